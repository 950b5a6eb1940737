/*
 * Runs the text functions over small tables of inputs and exact results, from UTF-8 decoding up to
 * clusters, normalization, CTC text, stripping and script detection. Inputs are mostly spelled as
 * code points and encoded by from_cps, which the first test checks against literal bytes. Cluster
 * bounds are byte offsets, so the expected numbers depend on the encoded length of each character.
 * Each loop names its case with SCOPED_TRACE, so a failure shows which row it came from.
 */
#include "arch/cohere_v2/cohere_v2_unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravlin::cohere_v2 {
namespace {

std::string u8(const std::vector<uint32_t>& cps) { return from_cps(cps); }

// After a fault the decoder moves one byte and tries again. In E2 28 A1 the lead byte fails
// because 28 is no continuation byte, then 28 decodes as '(', and A1 is a stray continuation,
// which makes three results from three bytes.
TEST(CohereV2Utf8, FaultsGiveOneReplacementPerByte) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<uint32_t> cps;
        bool valid;
    };
    // The literal "\x80" "a" is split because a hex escape would otherwise take the letter as
    // another digit. The row with an encoded U+FFFD shows that validity cannot be judged from the
    // decoded output: the same code point may be real text or the sign of a fault.
    const std::vector<Case> cases = {
        {"ascii and two to four bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {'a', 0xE9, 0x20AC, 0x1F600}, true},
        {"stray continuation", "\x80" "a", {0xFFFD, 'a'}, false},
        {"lead byte F8", "\xF8\x88\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, false},
        {"overlong two bytes", "\xC0\xAF", {0xFFFD, 0xFFFD}, false},
        {"overlong three bytes", "\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}, false},
        {"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, false},
        {"cut sequence", "\xE2\x82", {0xFFFD, 0xFFFD}, false},
        {"bad continuation", "\xE2\x28\xA1", {0xFFFD, '(', 0xFFFD}, false},
        {"encoded replacement character", "\xEF\xBF\xBD", {0xFFFD}, true},
        {"empty", "", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_cps(c.bytes), c.cps);
        EXPECT_EQ(utf8_valid(c.bytes.data(), c.bytes.size()), c.valid);
    }
    // These are the values on both sides of each length limit, taking 1, 2, 2, 3, 3 and 4 bytes.
    EXPECT_EQ(from_cps({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000}),
              "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80");
}

TEST(CohereV2Unicode, GraphemeClusters) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<size_t> bounds;
    };
    // The byte lengths explain the bounds: man, ZWJ and woman take 4 + 3 + 4 = 11 bytes and form
    // one cluster. After "a" the ZWJ joins the letter (1 + 3 = 4) but does not bind the emoji,
    // which starts a cluster of its own.
    const std::string man = u8({0x1F468}), woman = u8({0x1F469}), zwj = u8({0x200D});
    const std::string ri = u8({0x1F1E6});  // regional indicator A, 4 bytes
    // Regional indicators pair up from the left, so four of them break at 8 and not at 4 or 12.
    // The virama links the two Devanagari consonants into one cluster; without it they split.
    const std::vector<Case> cases = {
        {"empty", "", {0}},
        {"e and combining acute", u8({0x65, 0x301}), {0, 3}},
        {"CR LF", "\r\n", {0, 2}},
        {"CR CR", "\r\r", {0, 1, 2}},
        {"four regional indicators", ri + ri + ri + ri, {0, 8, 16}},
        {"man ZWJ woman", man + zwj + woman, {0, 11}},
        {"ZWJ then emoji without one before", "a" + zwj + woman, {0, 4, 8}},
        {"KA VIRAMA SSA", u8({0x915, 0x94D, 0x937}), {0, 9}},
        {"KA SSA", u8({0x915, 0x937}), {0, 3, 6}},
        {"Hangul L V T", u8({0x1100, 0x1161, 0x11A8}), {0, 9}},
        {"faulty bytes are single clusters", "\xFF\xFE", {0, 1, 2}},
        {"letters", "ab", {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grapheme_bounds(c.text.data(), c.text.size()), c.bounds);
        EXPECT_EQ(detail::grapheme_boundaries(c.text), c.bounds);
    }
}

// Canonical ordering comes before composition: in the reordered case U+0323 has the lower
// combining class and moves ahead of U+0302, and only then can A take both marks and become
// U+1EAC.
TEST(CohereV2Unicode, NfkcAndCaseFolding) {
    struct Case {
        const char* name;
        std::vector<uint32_t> in, out;
    };
    // The Hangul result is arithmetic: the first L and first V give U+AC00, and U+11A8 is the
    // first trailing consonant, which adds 1.
    const std::vector<Case> nfkc = {
        {"ligature fi", {0xFB01}, {0x66, 0x69}},
        {"A ring composes", {0x41, 0x30A}, {0xC5}},
        {"Hangul jamo compose", {0x1100, 0x1161, 0x11A8}, {0xAC01}},
        {"marks reordered then composed", {0x41, 0x302, 0x323}, {0x1EAC}},
        {"circled one", {0x2460}, {0x31}},
        {"Hangul syllable round trip", {0xAC01}, {0xAC01}},
        {"leading mark blocks nothing after a starter", {0x301, 0x65, 0x301}, {0x301, 0xE9}},
        {"excluded composite stays decomposed", {0x958}, {0x915, 0x93C}},
        {"single code point", {0x41}, {0x41}},
        {"empty", {}, {}},
    };
    for (const Case& c : nfkc) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nfkc_cps(c.in), c.out);
    }
    EXPECT_EQ(detail::nfkc(u8({0xFB01, 0x2460})), "fi1");

    // Folding may lengthen the text, which is why casefold_append appends to a vector instead of
    // returning one code point. Cherokee small letters fold to the capital forms, so folding is
    // not the same as lowercasing.
    const std::vector<Case> fold = {
        {"sharp s", {0xDF}, {0x73, 0x73}},
        {"dotted capital I", {0x130}, {0x69, 0x307}},
        {"Cherokee small letter", {0xAB70}, {0x13A0}},
        {"ASCII", {'A', 'z', '0'}, {'a', 'z', '0'}},
        {"Greek capital sigma", {0x3A3}, {0x3C3}},
    };
    for (const Case& c : fold) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> out;
        for (uint32_t cp : c.in) casefold_append(out, cp);
        EXPECT_EQ(out, c.out);
    }
    EXPECT_EQ(detail::casefold("Stra" + u8({0xDF}) + "E"), "strasse");
}

// A full stop survives only between digits: "3.14" keeps it, while "end." and ".5" lose it. The
// digits need not be ASCII, as the Arabic-Indic row shows, and U+066B between digits turns into a
// plain full stop.
TEST(CohereV2Unicode, CtcNormalization) {
    struct Case {
        std::string text;
        bool use_language;
        std::string language, out;
    };
    const std::string ideo1 = u8({0x65E5}), ideo2 = u8({0x672C});
    // With `use_language` false the spaces go even for "en". The literal "tab\x01" "bed" is split
    // because b, e and d are hex digits and would join the escape.
    const std::vector<Case> cases = {
        {"Hello, World!", true, "en", "hello world"},
        {"3.14", true, "en", "3.14"},
        {"end.", true, "en", "end"},
        {".5", true, "en", "5"},
        {u8({0x61, 0xA0, 0x62}), true, "en", "a b"},
        {"a \t\n b", true, "en", "a b"},
        {"  padded  ", true, "en", "padded"},
        {"x - y", true, "en", "x  y"},  // a dropped sign between two spaces keeps both
        {ideo1 + u8({0x3002}) + ideo2, true, "ja", ideo1 + ideo2},
        {".", true, "ja", "."},
        {"a b", true, "zh", "ab"},
        {"a b", false, "en", "ab"},
        {u8({0x31, 0x66B, 0x35}), true, "en", "1.5"},
        {u8({0x661}) + "." + u8({0x662}), true, "en", u8({0x661}) + "." + u8({0x662})},
        {"Caf" + u8({0xC9}), true, "en", "caf" + u8({0xE9})},
        {u8({0xFB01}) + "ne", true, "en", "fine"},
        {"tab\x01" "bed\x7F", true, "en", "tabbed"},
        {u8({0x200B}) + "z", true, "en", "z"},
        {"$5&10%", true, "en", "510"},
        {"", true, "en", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.language);
        EXPECT_EQ(normalize_ctc_text(c.text, c.use_language, c.language), c.out);
    }
}

TEST(CohereV2Unicode, StripAndScriptTest) {
    EXPECT_EQ(py_strip(u8({0x3000, 0x20}) + "a" + u8({0xA0})), "a");
    EXPECT_EQ(py_strip(u8({0x2028, 0x20, 0x85})), "");
    EXPECT_EQ(py_strip(""), "");
    EXPECT_EQ(py_strip(" a b "), "a b");
    EXPECT_EQ(py_strip(u8({0x200B}) + "a"), u8({0x200B}) + "a");  // zero width space is no whitespace
    EXPECT_EQ(py_strip("\xFF "), "\xFF");                         // a faulty byte is kept

    struct Case {
        const char* name;
        std::string text;
        bool cjk;
    };
    const std::string ideo = u8({0x65E5}), kana = u8({0x3042});
    // Letters alone form the base of the share: three ideographs in five letters pass, two in
    // seven do not, and two in four fail because the comparison is strict. Text with no letters
    // gives false.
    const std::vector<Case> cases = {
        {"two ideographs, five Latin letters", ideo + ideo + "abcde", false},
        {"kana and ideographs", kana + ideo + kana, true},
        {"digits only", "12345", false},
        {"empty", "", false},
        {"three ideographs, two letters", ideo + ideo + ideo + "ab", true},
        {"half exactly is not more than half", ideo + ideo + "ab", false},
        {"punctuation does not count", ideo + "!?.,", true},
        {"halfwidth katakana", u8({0xFF76, 0xFF77}), true},
        {"Hangul letters are not CJK here", u8({0xAC00, 0xAC01}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_chinese_or_japanese_script(c.text), c.cjk);
    }
}

}  // namespace
}  // namespace ravlin::cohere_v2
