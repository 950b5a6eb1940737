/*
 * Checks that a Tokenizer loads its vocabulary from GGUF keys, refuses malformed ones with the
 * right status, answers lookups and turns ids back into text. Loading cases fill a GgufWriter,
 * usually through base_keys, change or add one key, and hand it to load_via_file together with a
 * new Tokenizer. The decode-only loaders and direct field writes skip the writer where a case
 * needs just pieces and ids. The shared piece list is constant and the tokenizers are local, so
 * the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"

using ravlin::Tokenizer;
using ravlin::VocabKind;
using ravlin::fixtures::GgufWriter;
using ravlin::test::load_via_file;
using ravlin::test::LogCapture;

namespace {

// "a" stands at ids 2 and 5 on purpose, so lookups can show which duplicate wins. Its size of 6
// also fixes the length that per-piece arrays such as scores and token types must have.
const std::vector<std::string> k_pieces = {"<unk>", "<s>", "a", "b", "ab", "a"};

// A complete, valid vocabulary of the given model; cases then break one key.
void base_keys(GgufWriter& w, const std::string& model) {
    // Sets just the two keys a load can't do without; the optional ones stay absent, which lets
    // KindsAndDefaults see the defaults.
    w.set_str("tokenizer.ggml.model", model);
    w.set_arr_str("tokenizer.ggml.tokens", k_pieces);
}

}  // namespace

TEST(TokenizerLoad, KindsAndDefaults) {
    // Two model names share the sentencepiece kind, so model_name has to be compared separately
    // from vocab_kind.
    const std::vector<std::pair<std::string, VocabKind>> kinds = {
        {"unigram", VocabKind::sentencepiece},
        {"bpe", VocabKind::sentencepiece},
        {"gpt2", VocabKind::gpt2},
        {"char", VocabKind::raw_bytes},
    };
    for (const auto& [model, kind] : kinds) {
        GgufWriter w;
        base_keys(w, model);
        Tokenizer tok;
        // A failed load ends the test here, since the field checks below would mean nothing; the
        // streamed model name tells which round failed.
        ASSERT_EQ(load_via_file(w, tok), RAVLIN_OK) << model;
        EXPECT_EQ(tok.model_name, model);
        EXPECT_EQ(tok.vocab_kind, kind);
        // No "pre" key was written, so this is the fallback name, and it is the same for all four
        // models.
        EXPECT_EQ(tok.pre_name, "qwen2");
        EXPECT_EQ(tok.pieces, k_pieces);
        EXPECT_TRUE(tok.scores.empty());
        EXPECT_TRUE(tok.token_types.empty());
        EXPECT_TRUE(tok.merge_ranks.empty());
        // -1 marks a special id whose key is absent.
        EXPECT_EQ(tok.unk_id, -1);
        EXPECT_EQ(tok.bos_id, -1);
        EXPECT_EQ(tok.eos_id, -1);
        EXPECT_EQ(tok.blank_id, -1);
    }
}

TEST(TokenizerLoad, ReadsEveryKey) {
    GgufWriter w;
    base_keys(w, "gpt2");
    w.set_str("tokenizer.ggml.pre", "llama-bpe");
    w.set_arr_f32("tokenizer.ggml.scores", {0, 1, 2, 3, 4, 5});
    w.set_arr_i32("tokenizer.ggml.token_type", {2, 3, 1, 1, 1, 1});
    // A merge splits at the first space after its first character, and its rank is its index in
    // this list. " a b" therefore gives " a" and "b", while "x yz w" gives "x" and "yz w".
    w.set_arr_str("tokenizer.ggml.merges", {"a b", " a b", "a b", "x yz w"});
    // The ids alternate between i32 and u32 because both integer types must be accepted.
    w.set_i32("tokenizer.ggml.unknown_token_id", 0);
    w.set_u32("tokenizer.ggml.bos_token_id", 1);
    w.set_i32("tokenizer.ggml.eos_token_id", 5);
    w.set_u32("tokenizer.ggml.blank_token_id", 99999);  // not checked against the piece count
    Tokenizer tok;
    ASSERT_EQ(load_via_file(w, tok), RAVLIN_OK);
    EXPECT_EQ(tok.pre_name, "llama-bpe");
    EXPECT_EQ(tok.scores, (std::vector<float>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(tok.token_types, (std::vector<int32_t>{2, 3, 1, 1, 1, 1}));
    // Four entries leave three ranks, since "a b" occurs twice.
    ASSERT_EQ(tok.merge_ranks.size(), 3u);
    // The key is left text, 0x1F, right text. The literal is cut in two because "b" is a hex digit
    // and would otherwise be read as part of the \x escape.
    EXPECT_EQ(tok.merge_ranks.at("a\x1F" "b"), 0);  // the repeat keeps rank 0
    EXPECT_EQ(tok.merge_ranks.at(" a\x1F" "b"), 1);  // a leading space belongs to the left text
    // The skipped repeat at index 2 still uses up its number, so this merge has rank 3 and not 2.
    EXPECT_EQ(tok.merge_ranks.at("x\x1F" "yz w"), 3);
    EXPECT_EQ(tok.unk_id, 0);
    EXPECT_EQ(tok.bos_id, 1);
    EXPECT_EQ(tok.eos_id, 5);
    EXPECT_EQ(tok.blank_id, 99999);
}

// Each case breaks one thing and expects one exact status: a model name that is a string but not a
// known one is "not implemented", while missing, mistyped or wrongly sized keys are load errors.
TEST(TokenizerLoad, RefusesBrokenVocabularies) {
    struct Case {
        const char* name;
        // Writes the whole key set rather than a change to a finished one, so a case can leave out
        // a required key. The lambdas need no capture because k_pieces has namespace scope.
        std::function<void(GgufWriter&)> keys;
        ravlin_status status;
    };
    const std::vector<Case> cases = {
        {"no model", [](GgufWriter& w) { w.set_arr_str("tokenizer.ggml.tokens", k_pieces); }, RAVLIN_ERR_GGUF_LOAD},
        {"model not a string",
         [](GgufWriter& w) {
             w.set_u32("tokenizer.ggml.model", 1);
             w.set_arr_str("tokenizer.ggml.tokens", k_pieces);
         },
         RAVLIN_ERR_GGUF_LOAD},
        {"unknown model", [](GgufWriter& w) { base_keys(w, "wordpiece"); }, RAVLIN_ERR_NOT_IMPLEMENTED},
        {"pre not a string",
         [](GgufWriter& w) {
             base_keys(w, "gpt2");
             w.set_i32("tokenizer.ggml.pre", 3);
         },
         RAVLIN_ERR_GGUF_LOAD},
        {"no tokens", [](GgufWriter& w) { w.set_str("tokenizer.ggml.model", "gpt2"); }, RAVLIN_ERR_GGUF_LOAD},
        {"empty tokens",
         [](GgufWriter& w) {
             w.set_str("tokenizer.ggml.model", "gpt2");
             // The key exists with the right type but no elements, which must fail just like a
             // missing key.
             w.set_arr_str("tokenizer.ggml.tokens", {});
         },
         RAVLIN_ERR_GGUF_LOAD},
        {"tokens not strings",
         [](GgufWriter& w) {
             w.set_str("tokenizer.ggml.model", "gpt2");
             w.set_arr_i32("tokenizer.ggml.tokens", {1, 2});
         },
         RAVLIN_ERR_GGUF_LOAD},
        {"scores one short",
         [](GgufWriter& w) {
             base_keys(w, "unigram");
             // Five scores for six pieces: the array must match the piece count exactly.
             w.set_arr_f32("tokenizer.ggml.scores", {0, 0, 0, 0, 0});
         },
         RAVLIN_ERR_GGUF_LOAD},
        {"scores not float",
         [](GgufWriter& w) {
             base_keys(w, "unigram");
             // The length is right here, so the element type alone causes the refusal.
             w.set_arr_i32("tokenizer.ggml.scores", {0, 0, 0, 0, 0, 0});
         },
         RAVLIN_ERR_GGUF_LOAD},
        {"scores not an array",
         [](GgufWriter& w) {
             base_keys(w, "unigram");
             w.set_f32("tokenizer.ggml.scores", 1.0f);
         },
         RAVLIN_ERR_GGUF_LOAD},
        {"token types unsigned",
         [](GgufWriter& w) {
             base_keys(w, "unigram");
             // Signedness matters for this array: the same values written as i32 load in
             // ReadsEveryKey.
             w.set_arr_u32("tokenizer.ggml.token_type", {1, 1, 1, 1, 1, 1});
         },
         RAVLIN_ERR_GGUF_LOAD},
        {"token types too long",
         [](GgufWriter& w) {
             base_keys(w, "unigram");
             // Seven types for six pieces; too long is refused as well as too short.
             w.set_arr_i32("tokenizer.ggml.token_type", {1, 1, 1, 1, 1, 1, 1});
         },
         RAVLIN_ERR_GGUF_LOAD},
        {"merges not strings",
         [](GgufWriter& w) {
             base_keys(w, "gpt2");
             w.set_arr_i32("tokenizer.ggml.merges", {1});
         },
         RAVLIN_ERR_GGUF_LOAD},
        {"special id as string",
         [](GgufWriter& w) {
             base_keys(w, "gpt2");
             w.set_str("tokenizer.ggml.eos_token_id", "2");
         },
         RAVLIN_ERR_GGUF_LOAD},
        {"special id as 64-bit",
         [](GgufWriter& w) {
             base_keys(w, "gpt2");
             // Zero would fit any integer type, so this shows that the stored type decides, not
             // the value.
             w.set_i64("tokenizer.ggml.unknown_token_id", 0);
         },
         RAVLIN_ERR_GGUF_LOAD},
    };
    LogCapture log;
    for (const auto& c : cases) {
        GgufWriter w;
        c.keys(w);
        Tokenizer tok;
        // EXPECT rather than ASSERT, so one wrong status doesn't hide the cases after it.
        EXPECT_EQ(load_via_file(w, tok), c.status) << c.name;
    }
    Tokenizer tok;
    EXPECT_EQ(tok.load(nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
}

// The three texts have no space after their first character: none at all, an empty text, and a
// space only at index 0, which counts as part of the left text.
TEST(TokenizerLoad, MergeWithoutSeparatorIsLogged) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ab", "tokenizer.load: merge 1 has no space separator: \"ab\""},
        {"", "tokenizer.load: merge 1 has no space separator: \"\""},
        {" ab", "tokenizer.load: merge 1 has no space separator: \" ab\""},
    };
    for (const auto& [merge, message] : cases) {
        GgufWriter w;
        base_keys(w, "gpt2");
        // A good merge goes first so that the bad one has index 1, the zero-based number quoted in
        // the message.
        w.set_arr_str("tokenizer.ggml.merges", {"a b", merge});
        Tokenizer tok;
        // Created anew in each round so that the count of one below concerns this load alone.
        LogCapture log;
        EXPECT_EQ(load_via_file(w, tok), RAVLIN_ERR_GGUF_LOAD) << merge;
        EXPECT_EQ(log.count(RAVLIN_LOG_ERROR, message), 1u) << merge;
    }
}

TEST(TokenizerQueries, LookupsAndTypes) {
    GgufWriter w;
    base_keys(w, "unigram");
    w.set_arr_i32("tokenizer.ggml.token_type", {2, 3, 1, 1, 1, 1});
    Tokenizer tok;
    ASSERT_EQ(load_via_file(w, tok), RAVLIN_OK);

    EXPECT_EQ(tok.find("a"), 2);  // ids 2 and 5 share the text: the lower wins
    EXPECT_EQ(tok.find("zz"), -1);
    tok.add_special_piece("<|x|>", 5);
    // Adding a special text again replaces its id, hence the 7 expected below.
    tok.add_special_piece("<|x|>", 7);
    tok.add_special_piece("ab", 9);
    EXPECT_EQ(tok.find("<|x|>"), 7);
    EXPECT_EQ(tok.find("ab"), 4);  // ordinary pieces come first

    EXPECT_EQ(tok.token(4), "ab");
    EXPECT_EQ(tok.token(-1), "");
    // Id 6 is one past the last piece, the nearest out-of-range value.
    EXPECT_EQ(tok.token(6), "");
    // Compares addresses: out-of-range ids on both sides must yield a reference to one shared
    // empty string, not to a temporary.
    EXPECT_EQ(&tok.token(-1), &tok.token(1000));

    EXPECT_TRUE(tok.is_unknown(0));
    EXPECT_TRUE(tok.is_control(1));
    EXPECT_FALSE(tok.is_control(2));
    EXPECT_FALSE(tok.has_token_type(-1, 2));
    EXPECT_FALSE(tok.has_token_type(6, 1));
    EXPECT_TRUE(tok.has_token_type(3, 1));

    // Unknown (id 0) and control (id 1) pieces may be stripped; an ordinary piece and ids on
    // either side of the valid range may not.
    const std::vector<std::pair<int32_t, bool>> strip = {{0, true}, {1, true}, {2, false}, {-1, false}, {6, false}};
    for (auto [id, expected] : strip) EXPECT_EQ(tok.is_strippable_special(id), expected) << id;

    // Without token types: the unknown id and any "<unk>" text still count.
    Tokenizer plain;
    // The four ids are unknown, bos, eos and blank, in that order. Id 2 is strippable as the
    // unknown id, id 1 through its "<unk>" text, and id 0 has neither reason.
    ASSERT_EQ(plain.load_decode_only_raw_bytes({"x", "<unk>", "y"}, {2, -1, -1, -1}), RAVLIN_OK);
    EXPECT_FALSE(plain.is_strippable_special(0));
    EXPECT_TRUE(plain.is_strippable_special(1));
    EXPECT_TRUE(plain.is_strippable_special(2));
    EXPECT_FALSE(plain.is_control(1));
}

TEST(TokenizerQueries, HasEncoder) {
    auto loaded = [](const std::string& model, bool merges) {
        GgufWriter w;
        base_keys(w, model);
        if (merges) w.set_arr_str("tokenizer.ggml.merges", {"a b"});
        Tokenizer tok;
        // ASSERT can't be used here: on failure it returns without a value, and this lambda
        // returns bool.
        EXPECT_EQ(load_via_file(w, tok), RAVLIN_OK);
        return tok.has_encoder();
    };
    // Merges alone don't bring an encoder; the kind decides first, and gpt2 then needs merges
    // while raw bytes need nothing more.
    EXPECT_FALSE(loaded("unigram", true));
    EXPECT_FALSE(loaded("gpt2", false));
    EXPECT_TRUE(loaded("gpt2", true));
    EXPECT_TRUE(loaded("char", false));
    Tokenizer tok;
    EXPECT_FALSE(tok.has_encoder());
    // A decode-only gpt2 vocabulary has pieces but no merges, so it can't encode.
    ASSERT_EQ(tok.load_decode_only_gpt2({"a"}, {}), RAVLIN_OK);
    EXPECT_FALSE(tok.has_encoder());
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"a"}, {}), RAVLIN_OK);
    EXPECT_TRUE(tok.has_encoder());
}

// Starts from a tokenizer with many fields filled, because only leftovers from an earlier load can
// show whether a replacement clears everything.
TEST(TokenizerDecodeOnly, InstallsAndReplaces) {
    GgufWriter w;
    base_keys(w, "gpt2");
    w.set_str("tokenizer.ggml.pre", "gpt2");
    w.set_arr_i32("tokenizer.ggml.token_type", {1, 1, 1, 1, 1, 1});
    w.set_arr_str("tokenizer.ggml.merges", {"a b"});
    w.set_i32("tokenizer.ggml.eos_token_id", 1);
    Tokenizer tok;
    ASSERT_EQ(load_via_file(w, tok), RAVLIN_OK);
    tok.add_special_piece("<|sp|>", 3);

    // An empty list changes nothing.
    EXPECT_EQ(tok.load_decode_only_raw_bytes({}, {}), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tok.load_decode_only_gpt2({}, {}), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tok.pieces, k_pieces);
    EXPECT_EQ(tok.model_name, "gpt2");
    EXPECT_EQ(tok.find("<|sp|>"), 3);

    // Success replaces the whole state: names, types, merges and special pieces go, and the text
    // lookup is rebuilt, so "x" finds id 0 and "a" nothing.
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"x", "y", "x"}, {3, 4, 5, 6}), RAVLIN_OK);
    EXPECT_EQ(tok.vocab_kind, VocabKind::raw_bytes);
    EXPECT_EQ(tok.model_name, "");
    EXPECT_EQ(tok.pre_name, "");
    EXPECT_TRUE(tok.token_types.empty());
    EXPECT_TRUE(tok.merge_ranks.empty());
    EXPECT_EQ(tok.find("<|sp|>"), -1);
    EXPECT_EQ(tok.find("x"), 0);
    EXPECT_EQ(tok.find("a"), -1);
    EXPECT_EQ(tok.unk_id, 3);
    EXPECT_EQ(tok.bos_id, 4);
    EXPECT_EQ(tok.eos_id, 5);
    EXPECT_EQ(tok.blank_id, 6);

    ASSERT_EQ(tok.load_decode_only_gpt2({"\xC4\xA0hi"}, {}), RAVLIN_OK);
    EXPECT_EQ(tok.vocab_kind, VocabKind::gpt2);
    // Ids left out of the braces return to -1 instead of keeping the 3 and 5 set by the load
    // before.
    EXPECT_EQ(tok.unk_id, -1);
    EXPECT_EQ(tok.eos_id, -1);
}

TEST(TokenizerDecode, EachVocabularyKind) {
    struct Case {
        const char* name;
        VocabKind kind;
        std::vector<std::string> pieces;
        std::vector<int32_t> ids;
        std::string text;
    };
    // Sentencepiece turns U+2581 into a space and "<0xHH>" into one byte, in either hex case; near
    // misses stay literal. In gpt2 each mapped character becomes its byte, so U+010A gives a
    // newline, while unmapped characters and truncated sequences are copied unchanged.
    const std::vector<Case> cases = {
        {"sp word start", VocabKind::sentencepiece, {"\xE2\x96\x81Hello", "<0x21>", "<0xZZ>"}, {0, 1, 2},
         " Hello!<0xZZ>"},
        {"sp bytes", VocabKind::sentencepiece, {"<0x0a>", "<0xC3>", "<0xA9>", "a\xE2\x96\x81\xE2\x96\x81" "b"},
         {0, 1, 2, 3}, "\n\xC3\xA9" "a  b"},
        {"sp near-byte shapes", VocabKind::sentencepiece, {"<0x4>", "<1x41>", "<0x41", "\xE2\x96"}, {0, 1, 2, 3},
         "<0x4><1x41><0x41\xE2\x96"},
        {"gpt2", VocabKind::gpt2, {"\xC4\xA0hi", "\xC4\x8A", "\xE2\x86\x92"}, {0, 1, 2}, " hi\n\xE2\x86\x92"},
        {"gpt2 bytes", VocabKind::gpt2, {"caf", "\xC3\x83\xC2\xA9"}, {0, 1}, "caf\xC3\xA9"},
        {"gpt2 truncated", VocabKind::gpt2, {"ab\xE2\x86", "\xC4"}, {0, 1}, "ab\xE2\x86\xC4"},
        {"raw", VocabKind::raw_bytes, {"he", "llo", "\xFF"}, {0, 1, 2, 1}, "hello\xFFllo"},
        {"skips out of range", VocabKind::raw_bytes, {"a"}, {-1, 0, 99999, 1, 0}, "aa"},
        {"nothing known", VocabKind::raw_bytes, {"a"}, {-1, 99999}, ""},
    };
    for (const auto& c : cases) {
        Tokenizer tok;
        // Sets the fields directly without a load, so decode must work from the kind and pieces
        // alone.
        tok.vocab_kind = c.kind;
        tok.pieces = c.pieces;
        EXPECT_EQ(tok.decode(c.ids.data(), static_cast<int>(c.ids.size())), c.text) << c.name;
    }
    Tokenizer tok;
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"a"}, {}), RAVLIN_OK);
    const int32_t id = 0;
    // A null pointer must give empty text even with a positive count; the next two checks pair a
    // valid pointer with a zero and a negative count.
    EXPECT_EQ(tok.decode(nullptr, 3), "");
    EXPECT_EQ(tok.decode(&id, 0), "");
    EXPECT_EQ(tok.decode(&id, -2), "");
}
