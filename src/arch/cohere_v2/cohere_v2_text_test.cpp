/*
 * Builds small vocabularies in memory, writes them as tokenizer keys through a GgufWriter, loads
 * them into a TextProcessor and checks what comes out. Refusals of `load` are provoked by editing
 * the vocabulary before the keys are written or the keys afterwards. The remaining tests follow
 * text through the processor: character map, encoding, decoding and the mapping of words to CTC
 * labels. Expected ids and labels are looked up by piece text, so adding a piece to the shared
 * tiny vocabulary does not shift them. Processors are not shared between tests.
 */
#include "arch/cohere_v2/cohere_v2_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/seams/test_files.h"
#include "fixtures/cohere_v2_fixture.h"

namespace ravlin::cohere_v2 {
namespace {

using fixtures::CohereV2Vocab;
using fixtures::GgufWriter;
using test_seams::LogCapture;
using test_seams::TempDir;

const std::string WS = "\xE2\x96\x81";  // word-start mark

// EXPECT rather than ASSERT, because ASSERT_EQ only works in functions returning void. A failed
// load is therefore recorded and the caller goes on with whatever `load` left. The writer goes out
// of scope at the return, so callers use the processor without it.
TextProcessor load_ok(const CohereV2Vocab& v) {
    GgufWriter w;
    fixtures::cohere_v2_text_keys(w, v);
    TextProcessor tp;
    EXPECT_EQ(tp.load(w.gguf()), 0);
    return tp;
}

// Ids of the named pieces of `v`, in order.
std::vector<int32_t> ids_of(const CohereV2Vocab& v, const std::vector<std::string>& pieces) {
    std::vector<int32_t> out;
    for (const auto& p : pieces) {
        out.push_back(v.id(p));
        // Reports a piece that the vocabulary lacks by its name; otherwise a misspelt expectation
        // would look like an encoding error.
        EXPECT_GE(out.back(), 0) << p;
    }
    return out;
}

// A vocabulary of single letters without byte pieces.
CohereV2Vocab letters_vocab(const std::string& letters) {
    CohereV2Vocab v;
    // The unknown piece is needed even in this small vocabulary, since `load` refuses a missing or
    // out-of-range unknown id.
    v.unk_id = v.add("<unk>", fixtures::kCohereV2Unknown, fixtures::kCohereV2OutsideCtc);
    v.add(WS);
    for (char c : letters) v.add_labelled(std::string(1, c));
    v.charsmap = fixtures::cohere_v2_identity_charsmap();
    return v;
}

// Each case starts from the valid tiny vocabulary and spoils one aspect of it, so the logged
// reason can be traced to that edit alone.
TEST(CohereV2Text, LoadRefusalsGiveStatusFourAndOneLine) {
    using VocabEdit = std::function<void(CohereV2Vocab&)>;
    using KeyEdit = std::function<void(GgufWriter&)>;
    const VocabEdit same = [](CohereV2Vocab&) {};
    const KeyEdit keep = [](GgufWriter&) {};
    // The pointer is captured, not the text; that works because the callers pass string literals,
    // which outlive the lambda.
    const auto drop = [](const char* key) { return [key](GgufWriter& w) { gguf_remove_key(w.gguf(), key); }; };
    // Replaces the whole map. Its first four bytes are the trie size in bytes, little-endian,
    // followed by the trie and then the string pool. So {8, 0, 0, 0, ...} with eight bytes in
    // total claims eight bytes of trie where four remain, and a size of 2 is less than one
    // four-byte unit.
    const auto charsmap = [](std::vector<uint8_t> bytes) {
        return [bytes](CohereV2Vocab& v) { v.charsmap = bytes; };
    };
    // `reason` is the text after the "cohere_v2: tokenizer: " prefix, unless it already begins
    // with "cohere_v2: ", in which case it is the complete line.
    struct Case {
        const char* name;
        VocabEdit vocab;  // before the keys are written
        KeyEdit keys;     // after
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no tokens", same, drop("tokenizer.ggml.tokens"), "tokenizer.ggml.tokens missing or not a string array"},
        {"tokens of another type", same, [](GgufWriter& w) { w.set_arr_i32("tokenizer.ggml.tokens", {1}); },
         "tokenizer.ggml.tokens missing or not a string array"},
        {"empty tokens", same,
         [](GgufWriter& w) {
             // Both arrays are emptied together so that their lengths still agree; the refusal
             // must then come from the empty token list and not from the token types.
             w.set_arr_str("tokenizer.ggml.tokens", {});
             w.set_arr_i32("tokenizer.ggml.token_type", {});
         },
         "tokenizer.ggml.tokens missing or not a string array"},
        {"token types short", [](CohereV2Vocab& v) { v.types.pop_back(); }, keep,
         "tokenizer.ggml.token_type missing or not int32[n_tokens]"},
        {"no token types", same, drop("tokenizer.ggml.token_type"),
         "tokenizer.ggml.token_type missing or not int32[n_tokens]"},
        {"labels long", [](CohereV2Vocab& v) { v.ctc_labels.push_back(0); }, keep,
         "stt.cohere_v2.ctc.token_to_label missing or not int32[n_tokens]"},
        {"no labels", same, drop("stt.cohere_v2.ctc.token_to_label"),
         "stt.cohere_v2.ctc.token_to_label missing or not int32[n_tokens]"},
        {"label sentinel -3", [](CohereV2Vocab& v) { v.ctc_labels[5] = -3; }, keep,
         "stt.cohere_v2.ctc.token_to_label holds an unknown sentinel"},
        {"no unknown id", same, drop("tokenizer.ggml.unknown_token_id"),
         "tokenizer.ggml.unknown_token_id missing or out of range"},
        {"unknown id past the end", [](CohereV2Vocab& v) { v.unk_id = static_cast<int32_t>(v.pieces.size()); }, keep,
         "tokenizer.ggml.unknown_token_id missing or out of range"},
        {"unknown id 2^31 as uint32", same,
         [](GgufWriter& w) { w.set_u32("tokenizer.ggml.unknown_token_id", 0x80000000u); },
         "cohere_v2: KV tokenizer.ggml.unknown_token_id = 2147483648 lies outside [-1, 1048575] (the vocabulary "
         "ceiling)"},
        {"unknown id as float", same, [](GgufWriter& w) { w.set_f32("tokenizer.ggml.unknown_token_id", 0.0f); },
         "tokenizer.ggml.unknown_token_id missing or out of range"},
        {"no charsmap", same, drop("tokenizer.ggml.precompiled_charsmap"),
         "tokenizer.ggml.precompiled_charsmap missing or not a byte array"},
        {"charsmap as int32", same,
         [](GgufWriter& w) { w.set_arr_i32("tokenizer.ggml.precompiled_charsmap", {4, 0}); },
         "tokenizer.ggml.precompiled_charsmap missing or not a byte array"},
        {"no merges", same, drop("tokenizer.ggml.merges"), "tokenizer.ggml.merges missing or not a string array"},
        {"duplicate piece", [](CohereV2Vocab& v) { v.add("a"); }, keep, "duplicate token in tokenizer.ggml.tokens"},
        {"empty control piece", [](CohereV2Vocab& v) { v.add("", fixtures::kCohereV2Control); }, keep,
         "empty special token"},
        {"merge without space", [](CohereV2Vocab& v) { v.merges.push_back("ab"); }, keep,
         "tokenizer.ggml.merges entry without a space"},
        {"merge outside the vocabulary", [](CohereV2Vocab& v) { v.merges.push_back("q z"); }, keep,
         "tokenizer.ggml.merges entry outside the vocabulary"},
        {"charsmap of three bytes", charsmap({4, 0, 0}), keep, "precompiled charsmap too short"},
        {"trie size below one unit", charsmap({2, 0, 0, 0, 0, 0, 0, 0}), keep,
         "precompiled charsmap: trie size out of range"},
        {"trie beyond the array", charsmap({8, 0, 0, 0, 0, 0, 0, 0}), keep,
         "precompiled charsmap: trie size out of range"},
        {"pool not UTF-8", charsmap({4, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 0xC3, 0}), keep,
         "precompiled charsmap: normalized strings are not UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CohereV2Vocab v = fixtures::cohere_v2_tiny_vocab();
        c.vocab(v);
        GgufWriter w;
        fixtures::cohere_v2_text_keys(w, v);
        c.keys(w);
        // Capturing starts only after the vocabulary and keys are built, so the lines counted
        // below come from `load`.
        LogCapture log;
        TextProcessor tp;
        EXPECT_EQ(tp.load(w.gguf()), RAVLIN_ERR_GGUF_LOAD);
        const auto lines = log.lines();
        // ASSERT, because the first line is read next. Demanding exactly one line also catches a
        // refusal that is reported a second time further up.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, RAVLIN_LOG_ERROR);
        // The declared reader's refusals carry the family alone.
        const bool declared = c.reason.rfind("cohere_v2: ", 0) == 0;
        EXPECT_EQ(lines[0].second, declared ? c.reason : "cohere_v2: tokenizer: " + c.reason);
    }
}

// Covers the other accepted encodings of two keys, the character map as int8 and the unknown id as
// uint32, and a context read from disk instead of one held by the writer.
TEST(CohereV2Text, LoadsFromAFileWithSignedBytesAndUnsignedId) {
    CohereV2Vocab v = fixtures::cohere_v2_tiny_vocab();
    // The text "THE" can reach the lower-case piece only through these three rules, so the last
    // check fails if the signed bytes were altered on the way.
    v.charsmap = fixtures::cohere_v2_charsmap({{"T", "t"}, {"H", "h"}, {"E", "e"}});
    GgufWriter w;
    fixtures::cohere_v2_text_keys(w, v);
    // Writes the same bytes once more under the signed type, replacing the array set by the
    // fixture.
    w.set_arr_raw("tokenizer.ggml.precompiled_charsmap", GGUF_TYPE_INT8, v.charsmap.data(), v.charsmap.size());
    w.set_u32("tokenizer.ggml.unknown_token_id", 0);
    TempDir dir;
    const std::string path = dir.file("text.gguf");
    w.write(path);
    // The first field is `no_alloc` and the second the tensor context: only the metadata is
    // wanted, so no tensor data is loaded.
    gguf_init_params params{true, nullptr};
    gguf_context* ctx = gguf_init_from_file(path.c_str(), params);
    ASSERT_NE(ctx, nullptr);
    TextProcessor tp;
    EXPECT_EQ(tp.load(ctx), 0);
    // Freed before the processor is used, so the checks below must work from what `load` put into
    // the processor's own members.
    gguf_free(ctx);
    EXPECT_EQ(tp.n_pieces(), static_cast<int32_t>(v.pieces.size()));
    EXPECT_EQ(tp.encode("THE"), ids_of(v, {WS + "the"}));
}

TEST(CohereV2Text, CharsmapNormalization) {
    const std::string e_acute = "e\xCC\x81";  // e + combining acute: one cluster of 3 bytes
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> rules;
        std::string text, normalized;
    };
    // A lookup on a cluster succeeds as soon as some key is a prefix of it. For the three bytes of
    // `e_acute` the rule for "e" already hits, and its replacement stands for the whole cluster,
    // so the accent disappears. With three accents the cluster has 1 + 3 * 2 = 7 bytes, is looked
    // up one code point at a time, and keeps its accents.
    const std::vector<Case> cases = {
        {"identity keeps runs of spaces", {}, "a  b", WS + "a" + WS + WS + "b"},
        {"everything removed gives no mark", {{"x", ""}}, "xx", ""},
        {"empty text", {}, "", ""},
        {"multi-byte keys",
         {{"\xEF\xBC\xA1", "A"}, {"\xEF\xAC\x81", "fi"}, {"\xC3\xA9", "e"}},
         "\xEF\xBC\xA1\xEF\xAC\x81 \xC3\xA9",
         WS + "Afi" + WS + "e"},
        {"a cluster matched by its first code point drops the rest", {{"e", "E"}}, e_acute, WS + "E"},
        {"a failed cluster lookup goes code point by code point", {{"\xCC\x81", ""}}, "a\xCC\x81", WS + "a"},
        {"clusters of six bytes or more go code point by code point", {{"e", "E"}},
         "e\xCC\x81\xCC\x81\xCC\x81", WS + "E\xCC\x81\xCC\x81\xCC\x81"},
        {"the shortest key wins", {{"e", "1"}, {e_acute, "2"}}, e_acute, WS + "1"},
        {"a replacement may bring spaces", {{"_", " "}}, "a_b", WS + "a" + WS + "b"},
        {"faulty bytes are copied", {{"a", "b"}}, "\xFF" "a", WS + "\xFF" "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CohereV2Vocab v = fixtures::cohere_v2_tiny_vocab();
        v.charsmap = fixtures::cohere_v2_charsmap(c.rules);
        const TextProcessor tp = load_ok(v);
        EXPECT_EQ(tp.normalize(c.text), c.normalized);
    }
    // A map without rules is a trie size of 4 followed by a single zero unit and an empty string
    // pool.
    EXPECT_EQ(fixtures::cohere_v2_identity_charsmap(), (std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0, 0}));

    CohereV2Vocab v = fixtures::cohere_v2_tiny_vocab();
    // One key of two bytes and one with an empty replacement, to test the lookup directly, without
    // the splitting into clusters that `normalize` adds.
    v.charsmap = fixtures::cohere_v2_charsmap({{"ab", "X"}, {"c", ""}});
    const TextProcessor tp = load_ok(v);
    const char* rep = nullptr;
    // No replacement here is 99 bytes long, so a lookup that succeeds without setting the length
    // would be noticed.
    size_t len = 99;
    // The key "ab" ends before the input does; the trailing "z" must not spoil the match.
    EXPECT_TRUE(tp.charsmap_transform("abz", 3, rep, len));
    EXPECT_EQ(std::string(rep, len), "X");
    EXPECT_TRUE(tp.charsmap_transform("c", 1, rep, len));
    // Deleting is a success with length 0. Were it reported as a failed lookup, the character
    // would be copied instead of removed.
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(tp.charsmap_transform("a", 1, rep, len));     // input runs out before a leaf
    EXPECT_FALSE(tp.charsmap_transform("a\0b", 3, rep, len));  // stops at a NUL byte
    EXPECT_TRUE(tp.charsmap_first_byte['a']);
    // "b" occurs only as the second byte of a key, and the table flags bytes that can begin one.
    EXPECT_FALSE(tp.charsmap_first_byte['b']);
    EXPECT_FALSE(tp.charsmap_first_byte[0]);
}

TEST(CohereV2Text, CharsmapOfManyKeysFindsEachReplacement) {
    // Keys that share lead bytes and need many double-array bases.
    std::vector<std::pair<std::string, std::string>> rules;
    // These 192 code points take two bytes each and share only the lead bytes 0xC3 to 0xC5, which
    // gives trie nodes with many children.
    for (uint32_t cp = 0xC0; cp < 0x180; ++cp) rules.emplace_back(from_cps({cp}), std::string(1, 'a' + cp % 26));
    // The step of 3 keeps replacements and keys apart: U+3041 becomes U+3042 U+3043, and the next
    // key is U+3044.
    for (uint32_t cp = 0x3041; cp < 0x3097; cp += 3) rules.emplace_back(from_cps({cp}), from_cps({cp + 1, cp + 2}));
    rules.emplace_back("ab", "");
    CohereV2Vocab v = fixtures::cohere_v2_tiny_vocab();
    v.charsmap = fixtures::cohere_v2_charsmap(rules);
    const TextProcessor tp = load_ok(v);
    for (const auto& [key, replacement] : rules) {
        SCOPED_TRACE(key);
        const char* rep = nullptr;
        size_t len = 0;
        // ASSERT, because after a failed lookup `rep` may still be null and must not be turned
        // into a string.
        ASSERT_TRUE(tp.charsmap_transform(key.data(), key.size(), rep, len));
        EXPECT_EQ(std::string(rep, len), replacement);
    }
    // Near misses at different depths: U+0180 has a lead byte that no key uses, U+3042 differs
    // from the key U+3041 only in its last byte, "b" is the end of a key but no start, and "ac"
    // leaves the key "ab" at its second byte.
    for (const std::string& other : {from_cps({0x180}), from_cps({0x3042}), std::string("b"), std::string("ac")}) {
        const char* rep = nullptr;
        size_t len = 0;
        EXPECT_FALSE(tp.charsmap_transform(other.data(), other.size(), rep, len)) << other;
    }
}

TEST(CohereV2Text, EncodeMergesFallsBackAndSplitsAtSpecials) {
    const CohereV2Vocab v = fixtures::cohere_v2_tiny_vocab();
    const TextProcessor tp = load_ok(v);
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> pieces;
    };
    // Each stretch between special pieces is normalized by itself, so the word after
    // "<|endoftext|>" gets a word-start mark although no space precedes it, and two adjacent
    // special pieces have no mark between them. Of two spaces the first becomes a lone mark and
    // the second joins the following word.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"merged words", "the cat sat", {WS + "the", WS + "cat", WS + "sat"}},
        {"merge order by rank", "hello", {WS + "hello"}},
        {"letters without merges", "xyz", {WS, "x", "y", "z"}},
        {"byte fallback", "\xC3\xBC", {WS, "<0xC3>", "<0xBC>"}},
        {"faulty byte falls back to its byte", "\xFF", {WS, "<0xFF>"}},
        {"special piece splits the text", "hello<|endoftext|>the", {WS + "hello", "<|endoftext|>", WS + "the"}},
        {"special pieces alone", "<|en|><|clean|>", {"<|en|>", "<|clean|>"}},
        {"two spaces", "the  cat", {WS + "the", WS, WS + "cat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> want;
        for (const auto& p : c.pieces) want.push_back(v.id(p));
        EXPECT_EQ(tp.encode(c.text), want);
    }
    // With all 256 byte pieces no text produces the unknown piece.
    for (int32_t id : tp.encode("\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80 \x01\xFE"))
        EXPECT_NE(id, tp.unk_id);
}

TEST(CohereV2Text, UnknownRunsTiesAndRepeatedMerges) {
    {
        // Two adjacent code points without a piece or byte pieces become one unknown piece.
        const CohereV2Vocab v = letters_vocab("ab");
        const TextProcessor tp = load_ok(v);
        EXPECT_EQ(tp.encode("a\xC3\xBC\xC3\xB6" "b"), ids_of(v, {WS, "a", "<unk>", "b"}));
        // A known piece ends an unknown run, so the "a" in the middle keeps two unknown pieces
        // apart.
        EXPECT_EQ(tp.encode("\xC3\xBC" "a\xC3\xB6"), ids_of(v, {WS, "<unk>", "a", "<unk>"}));
    }
    {
        // Equal ranks merge the leftmost pair first.
        CohereV2Vocab v = letters_vocab("a");
        v.add_merge("a", "a");
        const TextProcessor tp = load_ok(v);
        // The pairs at positions 0 and 1 of "aaa" use the same rule. Merging the left one leaves
        // "aa" and "a", for which there is no rule; merging the right one first would give "a",
        // "aa".
        EXPECT_EQ(tp.encode("aaa"), ids_of(v, {WS, "aa", "a"}));
    }
    {
        // A pair listed twice keeps the rank of its later entry.
        CohereV2Vocab v = letters_vocab("abc");
        v.add_merge("a", "b");
        v.add_merge("b", "c");
        TextProcessor first = load_ok(v);
        // A rank is the position in the merge list and the lowest goes first: (a, b) has 0 and (b,
        // c) has 1, so "ab" forms and "c" is left over.
        EXPECT_EQ(first.encode("abc"), ids_of(v, {WS, "ab", "c"}));
        // The same pair as a third entry. The piece list must not gain a second "ab", as `load`
        // refuses duplicate pieces.
        v.add_merge("a", "b");
        const TextProcessor tp = load_ok(v);
        const auto* rule = tp.find_merge(v.id("a"), v.id("b"));
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->rank, 2);
        EXPECT_EQ(rule->result, v.id("ab"));
        // The order of the pair is part of the key, left id in the high half, so the reversed pair
        // is not found.
        EXPECT_EQ(tp.find_merge(v.id("b"), v.id("a")), nullptr);
        // With (a, b) moved to rank 2, (b, c) at rank 1 now goes first and takes the "b" away from
        // it.
        EXPECT_EQ(tp.encode("abc"), ids_of(v, {WS, "a", "bc"}));
    }
    {
        // The longest special piece wins, also inside a word.
        CohereV2Vocab v = letters_vocab("ab");
        v.add("<s>", fixtures::kCohereV2Control);
        v.add("<s>b", fixtures::kCohereV2Control);
        const TextProcessor tp = load_ok(v);
        // After the first "a" both "<s>" and "<s>b" match, and the longer one consumes the "b".
        // The "a" that follows begins a new stretch and so gets its own mark; nothing follows the
        // final "<s>", so no mark comes after it.
        EXPECT_EQ(tp.encode("a<s>ba<s>"), ids_of(v, {WS, "a", "<s>b", WS, "a", "<s>"}));
    }
}

TEST(CohereV2Text, DecodeJoinsPiecesAndBytes) {
    CohereV2Vocab v = fixtures::cohere_v2_tiny_vocab();
    // Has the shape of a byte piece, but with a sign in place of the first hexadecimal digit; "+F"
    // read as a number is 15.
    v.add("<0x+F>");
    const TextProcessor tp = load_ok(v);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string decoded, raw;
    };
    // `raw` is unstripped, yet it lacks the one space that the very first mark would give. In the
    // last case the three marks stand for two leading spaces and one trailing space, of which
    // `raw` keeps one on each side and `decoded` none.
    const std::vector<Case> cases = {
        {"empty", {}, "", ""},
        {"two words", {WS + "the", WS + "cat"}, "the cat", "the cat"},
        {"bytes form one character", {"<0xE2>", "<0x82>", "<0xAC>"}, "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"a cut byte run gives one replacement per byte", {"<0xE2>", WS + "cat"}, "\xEF\xBF\xBD cat",
         "\xEF\xBF\xBD cat"},
        {"<0x+F> is the byte 0x0F", {"<0x+F>", "a"}, "\x0F" "a", "\x0F" "a"},
        {"control pieces kept only unstripped", {"<|endoftext|>", WS + "the"}, "the", "<|endoftext|> the"},
        {"marks alone strip away", {WS, WS + "the", WS}, "the", " the "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> ids;
        for (const auto& p : c.pieces) ids.push_back(v.id(p));
        EXPECT_EQ(tp.decode(ids.data(), ids.size()), c.decoded);
        EXPECT_EQ(tp.tokens_to_string(ids.data(), ids.size()), c.raw);
    }
    // One valid id among ids below zero, exactly at the vocabulary size and far beyond it; only
    // the valid one may add text.
    const std::vector<int32_t> outside = {-1, v.id(WS + "the"), tp.n_pieces(), 1 << 30};
    EXPECT_EQ(tp.decode(outside.data(), outside.size()), "the");
    EXPECT_EQ(tp.token(-1), "");
    EXPECT_EQ(tp.token(tp.n_pieces()), "");
    // Compares addresses, not contents: ids outside the vocabulary share one empty string, so the
    // reference returned for them does not refer to a temporary.
    EXPECT_EQ(&tp.token(-1), &tp.token(tp.n_pieces()));
    EXPECT_TRUE(tp.is_special(v.id("<unk>")));
    EXPECT_TRUE(tp.is_special(v.id("<|en|>")));
    // Byte pieces must not count as special, or `decode` would drop the characters they spell.
    EXPECT_FALSE(tp.is_special(v.id("<0x41>")));
    EXPECT_FALSE(tp.is_special(-1));
}

TEST(CohereV2Text, CtcWordMapping) {
    const CohereV2Vocab v = fixtures::cohere_v2_tiny_vocab();
    const TextProcessor tp = load_ok(v);
    // Takes the expected labels from the vocabulary's own table, so the cases name pieces instead
    // of label numbers.
    const auto label = [&](const std::string& piece) { return v.ctc_labels[static_cast<size_t>(v.id(piece))]; };
    struct Case {
        const char* name;
        std::string text, language;
        std::vector<CtcWord> words;
        bool outside;
    };
    const std::string nichi = "\xE6\x97\xA5", hon = "\xE6\x9C\xAC", go = "\xE8\xAA\x9E";
    // With "ja" the leading mark is a piece of its own and so becomes a first word with empty text
    // and no labels. With "auto" words are cut at marks only, so two neighbouring characters share
    // one word. In the byte fallback case the pieces outside the CTC head raise the flag while
    // "b", "e" and "r" keep their labels.
    const std::vector<Case> cases = {
        {"words at word starts", "the cat", "en", {{"the", {label(WS + "the")}}, {"cat", {label(WS + "cat")}}}, false},
        {"case and punctuation normalized away", "Hello,", "en", {{"Hello,", {label(WS + "hello")}}}, false},
        {"a word of punctuation has no labels", "the , cat", "en",
         {{"the", {label(WS + "the")}}, {",", {}}, {"cat", {label(WS + "cat")}}}, false},
        {"decimal point kept between digits", "3.5", "en", {{"3.5", {label("3"), label("."), label("5")}}}, false},
        {"byte pieces lie outside the CTC head", "\xC3\xBC" "ber", "en", {{"\xC3\xBC" "ber", {label("b"), label("e"), label("r")}}},
         true},
        {"ja: every piece is a word", nichi + hon, "ja", {{"", {}}, {nichi, {label(nichi)}}, {hon, {label(hon)}}}, false},
        {"auto cuts at word starts whatever the script", nichi + hon + " " + go, "auto",
         {{nichi + hon, {label(nichi), label(hon)}}, {go, {label(go)}}}, false},
        {"empty", "", "en", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a leftover word and the flag set to the opposite of the expected value, so
        // the call has to clear the list and write the flag in both directions.
        std::vector<CtcWord> words = {{"stale", {1}}};
        bool outside = !c.outside;
        tp.map_to_ctc_labels(c.text, c.language, words, outside);
        // ASSERT, because the loop indexes both lists with the same counter.
        ASSERT_EQ(words.size(), c.words.size());
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i].text) << i;
            EXPECT_EQ(words[i].labels, c.words[i].labels) << i;
        }
        EXPECT_EQ(outside, c.outside);
    }
}

}  // namespace
}  // namespace ravlin::cohere_v2
