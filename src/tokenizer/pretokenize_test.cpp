/*
 * Checks five pre-tokenizer functions against tables of expected pieces and against rules that
 * hold for them all. A table row names its splitter, which is looked up in one shared list. That
 * list also records whether the output is byte-mapped, so expected pieces are written as plain
 * UTF-8 and converted just before they are compared. The last two tests walk the whole list
 * instead of naming splitters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/test_support.h"
#include "tokenizer/unicode.h"

namespace u = ravlin::unicode;
using Pieces = std::vector<std::string>;

namespace {

struct Splitter {
    const char* name;
    std::function<Pieces(const std::string&)> fn;
    // Must agree with the flag the function passes to split(); otherwise the expected pieces are
    // converted when they should not be, or left plain when they should be mapped.
    bool byte_mapped;
};

// The list is static, so references handed out by splitter() stay valid. An entry added here is
// picked up by the common-rule and malformed-input tests, but needs its own rows in the tables.
const std::vector<Splitter>& splitters() {
    static const std::vector<Splitter> all = {
        {"qwen2", u::pretokenize_qwen2, true},
        {"granite", u::pretokenize_granite, true},
        {"tekken", u::pretokenize_tekken, true},
        {"gpt2", u::pretokenize_gpt2, true},
        {"gpt2_raw", u::pretokenize_gpt2_raw_bytes, false},
    };
    return all;
}

// Throws on an unknown name, so a misspelt table row fails the test instead of being skipped.
const Splitter& splitter(const std::string& name) {
    for (const auto& s : splitters()) {
        if (name == s.name) return s;
    }
    throw std::logic_error("no splitter " + name);
}

struct Case {
    const char* splitter;
    std::string text;
    Pieces expected;  // plain UTF-8
};

}  // namespace

TEST(Pretokenize, SplitsAsEachPatternDoes) {
    const std::vector<Case> cases = {
        {"qwen2", "Hello world", {"Hello", " world"}},
        {"qwen2", "I'M here", {"I", "'M", " here"}},
        {"qwen2", "don't WE'LL", {"don", "'t", " WE", "'LL"}},
        {"qwen2", "12345", {"1", "2", "3", "4", "5"}},
        {"qwen2", "a.\n\nb", {"a", ".\n\n", "b"}},
        {"qwen2", "a   b", {"a", "  ", " b"}},
        {"qwen2", "x \n \ny", {"x", " \n \n", "y"}},
        {"qwen2", "\n  y", {"\n", " ", " y"}},
        {"qwen2", "\tfoo !bar", {"\tfoo", " !", "bar"}},
        {"qwen2", "x!bar", {"x", "!bar"}},
        {"qwen2", "a ...b", {"a", " ...", "b"}},
        {"qwen2", "na\xC3\xAFve caf\xC3\xA9", {"na\xC3\xAFve", " caf\xC3\xA9"}},
        {"qwen2", "\xE4\xBD\xA0\xE5\xA5\xBD 42", {"\xE4\xBD\xA0\xE5\xA5\xBD", " ", "4", "2"}},
        {"granite", "12345", {"123", "45"}},
        {"granite", "a.\n\nb", {"a", ".", "\n\n", "b"}},
        {"granite", "I'm 1234567", {"I", "'m", " ", "123", "456", "7"}},
        {"tekken", "HelloWorld", {"Hello", "World"}},
        {"tekken", "ABCdef", {"ABCdef"}},
        {"tekken", "camelCase", {"camel", "Case"}},
        {"tekken", " Hello", {" Hello"}},
        {"tekken", "a!\n\nb", {"a", "!\n\n", "b"}},
        {"tekken", "NASA rocks", {"NASA", " rocks"}},
        {"tekken", "a/\nb 12", {"a", "/\n", "b", " ", "1", "2"}},
        {"tekken", "\xC3\x9C" "ber", {"\xC3\x9C" "ber"}},
        {"gpt2", "I'M here", {"I", "'", "M", " here"}},
        {"gpt2", "a   b", {"a", "  ", " b"}},
        {"gpt2", "it's 42!?", {"it", "'s", " 42", "!?"}},
        {"gpt2", "hello\tworld", {"hello", "\t", "world"}},
        {"gpt2", "a \n b", {"a", " \n", " b"}},
        {"gpt2_raw", "caf\xC3\xA9 ok", {"caf\xC3\xA9", " ok"}},
    };
    for (const auto& c : cases) {
        const Splitter& s = splitter(c.splitter);
        Pieces expected = c.expected;
        if (s.byte_mapped) {
            for (auto& p : expected) p = ravlin::test::byte_mapped(p);
        }
        EXPECT_EQ(s.fn(c.text), expected) << c.splitter << " on " << testing::PrintToString(c.text);
    }
}

// Two or more white-space code points before non-white space: one piece of all
// but the last, which then starts the next piece (joined to it only when it is
// a space before a letter, number or punctuation run).
TEST(Pretokenize, Gpt2WhiteSpaceRuns) {
    const std::string nbsp = "\xC2\xA0";
    const std::string ideo = "\xE3\x80\x80";  // U+3000
    // Only U+0020 joins the piece after it. In "a \t1" the run of two yields " ", then the tab
    // stands alone and "1" follows separately. A run that reaches the end of the text is not
    // shortened.
    const std::vector<std::pair<std::string, Pieces>> cases = {
        {"a\t\t\tb", {"a", "\t\t", "\t", "b"}},
        {"a\n\n\nb", {"a", "\n\n", "\n", "b"}},
        {"   a", {"  ", " a"}},
        {"x \t 42", {"x", " \t", " 42"}},
        {"a \t1", {"a", " ", "\t", "1"}},
        {"a   ...", {"a", "  ", " ..."}},
        {"a" + nbsp + nbsp + " ...", {"a", nbsp + nbsp, " ..."}},
        {"a" + ideo + ideo + "b", {"a", ideo, ideo, "b"}},
        {ideo + " " + nbsp + " 7", {ideo + " " + nbsp, " 7"}},
        {"a\n " + nbsp + "\t" + ideo + "!", {"a", "\n " + nbsp + "\t", ideo, "!"}},
        {"a \n\t  b", {"a", " \n\t ", " b"}},
        {"a \n\t ", {"a", " \n\t "}},
        {"\n\n\n", {"\n\n\n"}},
    };
    // Both share one rule, so the cuts are the same and only the spelling of the pieces differs.
    for (const char* name : {"gpt2", "gpt2_raw"}) {
        const Splitter& s = splitter(name);
        for (const auto& [text, pieces] : cases) {
            Pieces expected = pieces;
            if (s.byte_mapped) {
                for (auto& p : expected) p = ravlin::test::byte_mapped(p);
            }
            EXPECT_EQ(s.fn(text), expected) << name << " on " << testing::PrintToString(text);
        }
    }
}

TEST(Pretokenize, ByteMappedPiecesUseTheStandInCharacters) {
    const Pieces p = u::pretokenize_qwen2("Hello world");
    // Stops the test here on a wrong count, since p[1] is read next.
    ASSERT_EQ(p.size(), 2u);
    // Spelled out by hand, so the mapping is checked without the test helper.
    EXPECT_EQ(p[1], "\xC4\xA0world");  // U+0120 for the space
}

TEST(Pretokenize, EveryPatternCommonRules) {
    for (const auto& s : splitters()) {
        EXPECT_TRUE(s.fn("").empty()) << s.name;
        // A trailing white-space run is one piece.
        Pieces expected = {"x", "   "};
        if (s.byte_mapped) {
            for (auto& p : expected) p = ravlin::test::byte_mapped(p);
        }
        EXPECT_EQ(s.fn("x   "), expected) << s.name;
        // The pieces always cover the text exactly.
        const std::string text = "Mixed\tText,  with 123 numbers\r\n\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80!! 'S 's";
        std::string joined;
        for (const auto& p : s.fn(text)) joined += p;
        // Mapping works byte by byte, so joined pieces equal the mapped text wherever the cuts
        // fall. This catches lost, repeated or reordered text, not misplaced cuts.
        EXPECT_EQ(joined, s.byte_mapped ? ravlin::test::byte_mapped(text) : text) << s.name;
    }
}

TEST(Pretokenize, MalformedInputThrows) {
    for (const auto& s : splitters()) {
        // A lead byte with nothing after it, a stray continuation byte, and a three-byte sequence
        // cut short.
        for (const std::string bad : {"ab\xC3", "\x80x", "x\xE2\x82"}) {
            EXPECT_THROW(s.fn(bad), std::invalid_argument) << s.name << testing::PrintToString(bad);
        }
        // Decodes past U+10FFFF, then cannot be spelled back.
        try {
            // These bytes decode to 0x110000, one past the limit. The message is compared because
            // the exception type alone would not tell this failure from a decoding error.
            s.fn("a\xF4\x90\x80\x80");
            ADD_FAILURE() << s.name;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "ravlin::unicode: codepoint out of range") << s.name;
        }
    }
}
