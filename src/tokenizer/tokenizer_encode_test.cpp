#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"

using ravlin::Tokenizer;
using ravlin::fixtures::GgufWriter;
using ravlin::test::byte_mapped;
using ravlin::test::byte_pieces;
using ravlin::test::load_via_file;
using ravlin::test::LogCapture;
using Ids = std::vector<int32_t>;

namespace {

const std::string k_mark = "\xE2\x96\x81";  // the SentencePiece word-start mark

// A byte-level BPE vocabulary: the 256 byte characters, then one piece per merge.
struct Bpe {
    std::vector<std::string> pieces = byte_pieces();
    std::vector<std::string> merges;

    // Left and right are plain text; the vocabulary holds them byte-mapped.
    Bpe& merge(const std::string& l, const std::string& r) {
        merges.push_back(byte_mapped(l) + " " + byte_mapped(r));
        pieces.push_back(byte_mapped(l + r));
        return *this;
    }
    // Merges that build the ASCII word one character at a time.
    Bpe& word(const std::string& w) {
        for (size_t i = 1; i < w.size(); ++i) {
            if (id(w.substr(0, i + 1)) < 0) merge(w.substr(0, i), w.substr(i, 1));
        }
        return *this;
    }
    int32_t id(const std::string& plain) const {
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (pieces[i] == byte_mapped(plain)) return static_cast<int32_t>(i);
        }
        return -1;
    }
    Tokenizer load(const std::string& pre) const {
        GgufWriter w;
        w.set_str("tokenizer.ggml.model", "gpt2");
        if (!pre.empty()) w.set_str("tokenizer.ggml.pre", pre);
        w.set_arr_str("tokenizer.ggml.tokens", pieces);
        if (!merges.empty()) w.set_arr_str("tokenizer.ggml.merges", merges);
        Tokenizer tok;
        if (load_via_file(w, tok) != RAVLIN_OK) throw std::runtime_error("fixture vocabulary did not load");
        return tok;
    }
};

Bpe english() {
    Bpe b;
    b.merge("h", "e").merge("l", "l").merge("he", "ll").merge("hell", "o").merge(" ", "w").merge("o", "r");
    b.merge(" w", "or").merge("l", "d").merge(" wor", "ld").merge("\n", "\n").merge("1", "2");
    return b;
}

Ids encode(const Tokenizer& tok, const std::string& text, ravlin_status expect = RAVLIN_OK) {
    Ids out = {12345};
    EXPECT_EQ(tok.encode(text, out), expect) << testing::PrintToString(text);
    return out;
}

std::string decode(const Tokenizer& tok, const Ids& ids) { return tok.decode(ids.data(), static_cast<int>(ids.size())); }

}  // namespace

TEST(TokenizerEncode, Gpt2RoundTripsWithEveryPretokenizer) {
    const Bpe bpe = english();
    const std::vector<std::string> texts = {
        "hello world", "Hello, World!\n\nhello", "caf\xC3\xA9 \xE2\x98\x95 123 12", " leading", "trailing  ",
        "tabs\tand\r\nlines  \n x", "it's don'T", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "a",
    };
    for (const char* pre : {"gpt2", "qwen2", "granite", "tekken", ""}) {
        const Tokenizer tok = bpe.load(pre);
        for (const auto& text : texts) EXPECT_EQ(decode(tok, encode(tok, text)), text) << pre;
        EXPECT_EQ(encode(tok, "hello world"), (Ids{bpe.id("hello"), bpe.id(" world")})) << pre;
    }
}

TEST(TokenizerEncode, EmptyTextAndUnknownPretokenizer) {
    const Bpe bpe = english();
    LogCapture log;
    const Tokenizer odd = bpe.load("llama3");
    EXPECT_EQ(odd.pre_name, "llama3");
    EXPECT_TRUE(encode(odd, "").empty());
    EXPECT_TRUE(log.lines.empty());  // no pre-tokenizer ran

    const Tokenizer qwen = bpe.load("qwen2");
    const std::string text = "hello   world\n\n12";
    EXPECT_EQ(encode(odd, text), encode(qwen, text));
    EXPECT_EQ(encode(odd, text), encode(qwen, text));
    EXPECT_EQ(log.count(RAVLIN_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"llama3\"; falling back to qwen2"),
              2u);
    EXPECT_NE(encode(bpe.load("gpt2"), text), encode(qwen, text));  // the splitting really differs
}

TEST(TokenizerEncode, Gpt2BlankLinesAndIndentation) {
    Bpe bpe;
    bpe.merge("\n", "\n");
    for (const char* w : {"First", " line", " lines", "Second", " paragraph", " after", " blank", " indented", " code"}) {
        bpe.word(w);
    }
    // Cut as GPT-2's own pattern cuts it: a white-space run before a word
    // gives all but its last code point as one piece.
    const std::vector<std::string> pieces = {"First", " line", ".", "\n\n", "\n", "Second", " paragraph", " after",
                                             " blank", " lines", ".", "\n\n", " ", " ", " ", " indented", " code", "\n"};
    Ids expected;
    for (const auto& p : pieces) expected.push_back(bpe.id(p));
    const std::string text = "First line.\n\n\nSecond paragraph after blank lines.\n\n    indented code\n";
    EXPECT_EQ(encode(bpe.load("gpt2"), text), expected);
}

TEST(TokenizerEncode, MergeOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> merges;
        std::string text;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"equal ranks merge leftmost first", {{"a", "a"}}, "aaa", {"aa", "a"}},
        {"stale candidate never merges", {{"a", "b"}, {"b", "c"}}, "abc", {"ab", "c"}},
        {"lower rank wins over position", {{"b", "c"}, {"a", "b"}}, "abc", {"a", "bc"}},
        {"merged symbols merge again", {{"a", "a"}, {"aa", "aa"}}, "aaaaa", {"aaaa", "a"}},
        {"new pair offered on the left", {{"b", "c"}, {"a", "bc"}}, "abcbc", {"abc", "bc"}},
    };
    for (const auto& c : cases) {
        Bpe bpe;
        for (const auto& [l, r] : c.merges) bpe.merge(l, r);
        Ids expected;
        for (const auto& p : c.pieces) expected.push_back(bpe.id(p));
        EXPECT_EQ(encode(bpe.load("gpt2"), c.text), expected) << c.name;
    }
}

TEST(TokenizerEncode, Gpt2Failures) {
    LogCapture log;
    Tokenizer sp;
    sp.model_name = "unigram";
    sp.pieces = {"a"};
    EXPECT_EQ(encode(sp, "a", RAVLIN_ERR_NOT_IMPLEMENTED), Ids{});

    Tokenizer decode_only;
    ASSERT_EQ(decode_only.load_decode_only_gpt2(byte_pieces(), {}), RAVLIN_OK);
    EXPECT_EQ(encode(decode_only, "a", RAVLIN_ERR_NOT_IMPLEMENTED), Ids{});

    const Tokenizer no_merges = Bpe{}.load("gpt2");
    EXPECT_EQ(encode(no_merges, "a", RAVLIN_ERR_GGUF_LOAD), Ids{});
    EXPECT_EQ(log.count(RAVLIN_LOG_ERROR,
                        "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable"),
              1u);

    // A vocabulary missing the character for 'z'.
    Bpe holes;
    holes.merge("a", "b");
    holes.pieces['z'] = "<missing>";
    const Tokenizer tok = holes.load("gpt2");
    EXPECT_EQ(encode(tok, "ab z", RAVLIN_ERR_GGUF_LOAD), (Ids{holes.id("ab"), ' '}));
    EXPECT_EQ(log.count(RAVLIN_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"z\")"), 1u);

    EXPECT_THROW(encode(english().load("gpt2"), "ok\xC3"), std::invalid_argument);
}

TEST(TokenizerEncode, RawBytes) {
    // Raw-byte pieces rank by id: "bc" (4) before "ab" (5).
    std::vector<std::string> pieces = {"a", "b", "c", " ", "bc", "ab", "\xC3\xA9"};
    GgufWriter w;
    w.set_str("tokenizer.ggml.model", "char");
    w.set_arr_str("tokenizer.ggml.tokens", pieces);
    LogCapture log;
    Tokenizer tok;
    ASSERT_EQ(load_via_file(w, tok), RAVLIN_OK);
    EXPECT_EQ(tok.pre_name, "qwen2");
    EXPECT_EQ(encode(tok, "abc", RAVLIN_ERR_INVALID_ARGUMENT), Ids{});
    EXPECT_EQ(log.count(RAVLIN_LOG_ERROR, "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"),
              1u);

    w.set_str("tokenizer.ggml.pre", "gpt2");
    ASSERT_EQ(load_via_file(w, tok), RAVLIN_OK);
    EXPECT_EQ(encode(tok, "abc ab"), (Ids{0, 4, 3, 5}));
    EXPECT_EQ(encode(tok, ""), Ids{});

    // Decode-only raw bytes (no pre-tokenizer name) encode too, and round-trip.
    Tokenizer legacy;
    ASSERT_EQ(legacy.load_decode_only_raw_bytes(pieces, {}), RAVLIN_OK);
    const std::string text = "ab c\xC3\xA9";
    const Ids ids = encode(legacy, text);
    EXPECT_EQ(decode(legacy, ids), text);

    EXPECT_EQ(encode(legacy, "ab\xC3\xA8", RAVLIN_ERR_GGUF_LOAD), (Ids{5}));
    EXPECT_EQ(log.count(RAVLIN_LOG_ERROR, "tokenizer.encode: byte 0xC3 not in vocab"), 1u);

    Tokenizer empty;
    empty.vocab_kind = ravlin::VocabKind::raw_bytes;
    EXPECT_EQ(encode(empty, "a", RAVLIN_ERR_GGUF_LOAD), Ids{});
    EXPECT_EQ(encode(empty, "", RAVLIN_ERR_GGUF_LOAD), Ids{});
}

namespace {

// <unk>, a control piece, the mark, single characters, then a few joined pieces.
Tokenizer sentencepiece_vocab(int32_t unk_key = 0) {
    std::vector<std::string> pieces = {"<unk>", "<s>", k_mark};
    std::vector<int32_t> types = {2, 3, 1};
    for (char c : std::string("abcdefghijklmnopqrstuvwxyz0123456789.<>")) {
        pieces.emplace_back(1, c);
        types.push_back(1);
    }
    for (const std::string& p : std::vector<std::string>{"fi", "ne", "fine", k_mark + "fine", "<s"}) {
        pieces.push_back(p);
        types.push_back(1);
    }
    GgufWriter w;
    w.set_str("tokenizer.ggml.model", "unigram");
    w.set_arr_str("tokenizer.ggml.tokens", pieces);
    w.set_arr_i32("tokenizer.ggml.token_type", types);
    if (unk_key >= 0) w.set_i32("tokenizer.ggml.unknown_token_id", unk_key);
    Tokenizer tok;
    if (load_via_file(w, tok) != RAVLIN_OK) throw std::runtime_error("fixture vocabulary did not load");
    return tok;
}

Ids sp_encode(const Tokenizer& tok, const std::string& text, bool squeeze, int32_t first = 0, int32_t end = -1,
              ravlin_status expect = RAVLIN_OK) {
    Ids out = {12345};
    EXPECT_EQ(tok.encode_sentencepiece_bpe(text, out, first, end, squeeze), expect) << testing::PrintToString(text);
    return out;
}

}  // namespace

TEST(TokenizerSentencePiece, NormalisesText) {
    const Tokenizer tok = sentencepiece_vocab();
    struct Case {
        std::string text;
        bool squeeze;
        std::string decoded;
    };
    const std::vector<Case> cases = {
        {"\xEF\xAC\x81ne", false, " fine"},                    // U+FB01 ligature
        {"\xEF\xAC\x80\xEF\xAC\x84", false, " ffffl"},         // U+FB00, U+FB04
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", false, " 123"},  // fullwidth digits
        {"a\xE2\x80\xA6", false, " a..."},
        {"a\tb\nc\r", false, " a b c "},
        {"  a\t\tb  ", true, " a b"},
        {"a\xC2\xA0" "b\xE3\x80\x80" "c", false, " a b c"},
        {"   ", false, "    "},
    };
    for (const auto& c : cases) {
        const Ids ids = sp_encode(tok, c.text, c.squeeze);
        EXPECT_EQ(decode(tok, ids), c.decoded) << testing::PrintToString(c.text);
        for (int32_t id : ids) EXPECT_NE(id, 0) << testing::PrintToString(c.text);
    }
    EXPECT_EQ(sp_encode(tok, "fine", false), (Ids{tok.find(k_mark + "fine")}));
    EXPECT_EQ(sp_encode(tok, "   ", false), (Ids(4, 2)));
    EXPECT_EQ(sp_encode(tok, "   ", true), Ids{});
    EXPECT_EQ(sp_encode(tok, "", false), Ids{});
}

TEST(TokenizerSentencePiece, UnknownsAndWindows) {
    const Tokenizer tok = sentencepiece_vocab();
    const int32_t a = tok.find("a");
    // Unknown characters, malformed bytes included, collapse into one unknown id per run.
    EXPECT_EQ(sp_encode(tok, "a\xC2\xA7\xC2\xB6", false), (Ids{2, a, 0}));
    EXPECT_EQ(sp_encode(tok, "\xC2\xA7" "a\xFF\xC3", false), (Ids{2, 0, a, 0}));
    // A control piece never forms, even when its parts do.
    EXPECT_EQ(sp_encode(tok, "<s>", false), (Ids{2, tok.find("<s"), tok.find(">")}));

    // A window without the unknown piece falls back to unk_id ...
    const Ids windowed = sp_encode(tok, "a\xC2\xA7", false, 2, static_cast<int32_t>(tok.pieces.size()));
    EXPECT_EQ(windowed, (Ids{2, a, 0}));
    // ... and ids outside the window are never emitted.
    for (int32_t id : sp_encode(tok, "ab", false, a + 1, -1)) EXPECT_TRUE(id == 0 || id > a) << id;
    // Negative bounds mean the whole vocabulary.
    EXPECT_EQ(sp_encode(tok, "fine", false, -5, 1 << 30), (Ids{tok.find(k_mark + "fine")}));

    const Tokenizer no_unk = sentencepiece_vocab(-1);
    EXPECT_EQ(no_unk.unk_id, -1);
    EXPECT_EQ(sp_encode(no_unk, "a", false, 2, -1, RAVLIN_ERR_GGUF_LOAD), Ids{});
    EXPECT_EQ(sp_encode(no_unk, "a", false, 0, -1), (Ids{2, a}));  // the <unk> piece is in the window

    Tokenizer gpt2 = english().load("gpt2");
    EXPECT_EQ(sp_encode(gpt2, "a", false, 0, -1, RAVLIN_ERR_NOT_IMPLEMENTED), Ids{});
}

TEST(TokenizerSentencePiece, LowerIdMergesFirst) {
    for (bool ab_first : {true, false}) {
        Tokenizer tok;
        tok.model_name = "bpe";
        tok.pieces = {"<unk>", k_mark, "a", "b", "c", ab_first ? "ab" : "bc", ab_first ? "bc" : "ab"};
        const Ids expected = ab_first ? Ids{1, 5, 4} : Ids{1, 2, 5};
        EXPECT_EQ(sp_encode(tok, "abc", false), expected) << ab_first;
    }
}

namespace {

// A unigram vocabulary with log-probability scores, in which "▁world" has no
// chain of smaller pieces that merges up to it.
struct Scored {
    std::vector<std::string> pieces;
    std::vector<float> scores;
    std::vector<int32_t> types;
    int32_t add(const std::string& p, float score, int32_t type = 1) {
        pieces.push_back(p);
        scores.push_back(score);
        types.push_back(type);
        return static_cast<int32_t>(pieces.size()) - 1;
    }
    void load_into(Tokenizer& tok, const std::string& model = "unigram") const {
        GgufWriter w;
        w.set_str("tokenizer.ggml.model", model);
        w.set_arr_str("tokenizer.ggml.tokens", pieces);
        w.set_arr_f32("tokenizer.ggml.scores", scores);
        w.set_arr_i32("tokenizer.ggml.token_type", types);
        w.set_u32("tokenizer.ggml.unknown_token_id", 0);
        if (load_via_file(w, tok) != RAVLIN_OK) throw std::runtime_error("fixture vocabulary did not load");
    }
    Tokenizer load(const std::string& model = "unigram") const {
        Tokenizer tok;
        load_into(tok, model);
        return tok;
    }
};

Scored hello_world() {
    Scored v;
    v.add("<unk>", 0.0f, 2);
    v.add("<s>", 0.0f, 3);
    v.add(k_mark, -2.5f);
    for (const char* p : {"o", "r", "l", "d", "e", "w", "H"}) v.add(p, -3.25f);
    v.add(k_mark + "w", -3.5f);
    v.add("ld", -3.75f);
    v.add(k_mark + "H", -4.5f);
    v.add("ell", -4.75f);
    v.add(k_mark + "world", -5.5f);
    return v;
}

}  // namespace

TEST(TokenizerEncode, ArbitraryBytesNeverCrash) {
    const Tokenizer gpt2 = english().load("tekken");
    const Tokenizer sp = sentencepiece_vocab();
    const Tokenizer scored = hello_world().load();
    std::vector<std::string> bytes;
    for (int b = 0; b < 256; ++b) bytes.emplace_back(1, static_cast<char>(b));
    Tokenizer raw;
    ASSERT_EQ(raw.load_decode_only_raw_bytes(bytes, {}), RAVLIN_OK);
    const std::vector<const Tokenizer*> all = {&gpt2, &raw, &sp};
    int round_trips = 0;
    uint32_t seed = 1;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 2000; ++round) {
        std::string text(next() % 12, '\0');
        for (char& c : text) c = static_cast<char>((next() >> 24) & (next() % 4 ? 0x7F : 0xFF));
        Ids ids;
        for (const Tokenizer* tok : {all[0], all[1]}) {
            try {
                if (tok->encode(text, ids) == RAVLIN_OK) {
                    EXPECT_EQ(decode(*tok, ids), text);
                    ++round_trips;
                }
            } catch (const std::invalid_argument&) {
                // malformed UTF-8 is reported this way
            }
        }
        EXPECT_EQ(sp.encode_sentencepiece_bpe(text, ids, 0, -1, round % 2 == 0), RAVLIN_OK);
        EXPECT_EQ(scored.encode_sentencepiece_bpe(text, ids, static_cast<int32_t>(round % 3) - 1, -1, round % 2 == 0),
                  RAVLIN_OK);
        for (int32_t id : ids) EXPECT_TRUE(id >= 0 && id < static_cast<int32_t>(scored.pieces.size())) << id;
        for (int32_t& id : ids) id = static_cast<int32_t>(next() % 400) - 50;
        for (const Tokenizer* tok : all) decode(*tok, ids);
    }
    EXPECT_GT(round_trips, 500);
}

// Cut by the best total score: the long piece the merges cannot reach, the
// unknown piece for what no piece covers, user-defined pieces always, byte and
// unused pieces never, and only ids of the window.
TEST(TokenizerSentencePiece, UnigramScoresCutByBestTotal) {
    Scored v = hello_world();
    const int32_t user = v.add("<x>", 0.0f, Tokenizer::k_type_user_defined);
    const int32_t byte = v.add("<0x41>", 0.0f, Tokenizer::k_type_byte);
    const int32_t unused = v.add("Hell", -0.5f, Tokenizer::k_type_unused);
    const Tokenizer tok = v.load();
    ASSERT_TRUE(tok.cuts_by_score());
    auto ids = [&](std::initializer_list<std::string> ps) {
        Ids out;
        for (const std::string& p : ps) out.push_back(p == "<unk>" ? 0 : tok.find(p));
        return out;
    };
    EXPECT_EQ(sp_encode(tok, "Hello world", true), ids({k_mark + "H", "ell", "o", k_mark + "world"}));
    EXPECT_EQ(sp_encode(tok, "  Hello   world ", false),
              ids({k_mark, k_mark, k_mark + "H", "ell", "o", k_mark, k_mark, k_mark + "world", k_mark}));
    // Unknown characters: one unknown id per run.
    EXPECT_EQ(sp_encode(tok, "w\xCE\xB1\xCE\xB2o z", true), ids({k_mark + "w", "<unk>", "o", k_mark, "<unk>"}));
    EXPECT_EQ(sp_encode(tok, "\xFF\xC3", true), ids({k_mark, "<unk>"}));
    EXPECT_EQ(sp_encode(tok, "w<x>o", true), (Ids{tok.find(k_mark + "w"), user, tok.find("o")}));
    for (int32_t id : sp_encode(tok, "Hell<0x41>", true)) EXPECT_TRUE(id != byte && id != unused) << id;
    // A window without "▁world" spells it out of what the window holds.
    const int32_t world = tok.find(k_mark + "world");
    EXPECT_EQ(sp_encode(tok, "world", true, 0, world), ids({k_mark + "w", "o", "r", "ld"}));
    // Equal totals keep the longer piece that starts first.
    Scored tie;
    tie.add("<unk>", 0.0f, 2);
    tie.add(k_mark, -1.5f);
    tie.add("a", -1.0f);
    tie.add("b", -1.0f);
    tie.add("ab", -2.0f);
    EXPECT_EQ(sp_encode(tie.load(), "ab", true), (Ids{1, 4}));
}

// Only a unigram vocabulary with log-probability scores is cut by score;
// whole-number scores (minus the merge rank, also restarting per language
// block) and missing scores keep the merges, as does a "bpe" vocabulary.
TEST(TokenizerSentencePiece, WhichVocabulariesCutByScore) {
    const Scored v = hello_world();
    EXPECT_TRUE(v.load().cuts_by_score());
    EXPECT_FALSE(v.load("bpe").cuts_by_score());
    Scored ranks = v;
    for (size_t i = 0; i < ranks.scores.size(); ++i) ranks.scores[i] = -static_cast<float>(i % 7);
    const Tokenizer merged = ranks.load();
    EXPECT_FALSE(merged.cuts_by_score());
    EXPECT_EQ(sp_encode(merged, "Hello world", true),
              (Ids{merged.find(k_mark + "H"), merged.find("e"), merged.find("l"), merged.find("l"), merged.find("o"),
                   merged.find(k_mark + "w"), merged.find("o"), merged.find("r"), merged.find("ld")}));
    Scored special = ranks;  // fractions on special pieces alone do not count
    special.scores[0] = -0.5f;
    special.scores[1] = 0.25f;
    EXPECT_FALSE(special.load().cuts_by_score());
    Tokenizer unscored = v.load();
    unscored.scores.clear();
    EXPECT_FALSE(unscored.cuts_by_score());
}

namespace {

// A unigram vocabulary of a few thousand pieces: the unknown and a control
// piece, the mark, single letters, then syllables and words of them, with and
// without the mark, scored as log-probabilities.
Scored generated_unigram() {
    Scored v;
    v.add("<unk>", 0.0f, 2);
    v.add("<s>", 0.0f, 3);
    v.add(k_mark, -2.0f);
    const std::string letters = "abcdefghiklmnoprstuvy";
    for (char c : letters) v.add(std::string(1, c), -6.5f);
    uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 3000; ++i) {
        std::string p = (next() >> 8) % 3 == 0 ? k_mark : "";
        const size_t len = 2 + (next() >> 8) % 6;
        for (size_t k = 0; k < len; ++k) p += letters[(next() >> 8) % letters.size()];
        v.add(p, -3.0f - static_cast<float>((next() >> 8) % 1000) / 137.0f);
    }
    return v;
}

struct Call {
    std::string text;
    int32_t first, end;
    bool squeeze;
};

std::vector<Call> generated_calls(const Tokenizer& tok) {
    const auto n = static_cast<int32_t>(tok.pieces.size());
    std::vector<Call> calls;
    uint32_t seed = 3;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 60; ++i) {
        std::string text;
        const size_t len = 1 + (next() >> 8) % 120;
        for (size_t k = 0; k < len; ++k) text += "abcdefghiklmnoprstuvy  z\xC3\xA9"[(next() >> 8) % 26];
        const int32_t windows[][2] = {{0, -1}, {2, n}, {0, n / 2}, {n / 3, -1}};
        const auto& w = windows[i % 4];
        calls.push_back({text, w[0], w[1], i % 3 != 0});
    }
    return calls;
}

std::vector<Ids> encode_all(const Tokenizer& tok, const std::vector<Call>& calls, size_t start = 0) {
    std::vector<Ids> out(calls.size());
    for (size_t k = 0; k < calls.size(); ++k) {
        const size_t i = (start + k) % calls.size();
        const Call& c = calls[i];
        EXPECT_EQ(tok.encode_sentencepiece_bpe(c.text, out[i], c.first, c.end, c.squeeze), RAVLIN_OK) << c.text;
    }
    return out;
}

}  // namespace

// Threads that start encoding at once with a tokenizer no call has used yet,
// each window's piece index not built, get the ids of one thread alone: the cut
// and the merge path, over several windows.
TEST(TokenizerSentencePiece, ThreadsEncodingAtOnceGetTheIdsOfOne) {
    const Tokenizer scored = generated_unigram().load();
    ASSERT_TRUE(scored.cuts_by_score());
    Tokenizer merged = scored;
    merged.scores.clear();
    for (const Tokenizer* vocab : {&scored, const_cast<const Tokenizer*>(&merged)}) {
        const std::vector<Call> calls = generated_calls(*vocab);
        const std::vector<Ids> alone = encode_all(Tokenizer(*vocab), calls);
        const Tokenizer shared = *vocab;  // a copy starts without indexes
        constexpr int k_threads = 8;
        std::vector<std::vector<Ids>> got(k_threads);
        std::latch start(k_threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int round = 0; round < 3; ++round) got[t] = encode_all(shared, calls, static_cast<size_t>(t) * 7);
            });
        }
        for (auto& th : threads) th.join();
        for (int t = 0; t < k_threads; ++t) EXPECT_EQ(got[t], alone) << "thread " << t;
    }
    // The cut and the merges tell these texts apart.
    const std::vector<Call> calls = generated_calls(scored);
    EXPECT_NE(encode_all(scored, calls), encode_all(merged, calls));
}

// The kept indexes follow the vocabulary: a second load replaces them, a copy
// builds its own from what it holds, and the unknown id is part of the window's
// key.
TEST(TokenizerSentencePiece, KeptIndexesFollowTheVocabulary) {
    // Loaded again with as many pieces, one of them other: the ids of the new
    // vocabulary.
    Scored first = hello_world();
    first.pieces.back() = k_mark + "wor";
    Tokenizer tok = first.load();
    EXPECT_EQ(sp_encode(tok, "world", true), (Ids{tok.find(k_mark + "wor"), tok.find("ld")}));
    hello_world().load_into(tok);
    const Ids hello = {tok.find(k_mark + "H"), tok.find("ell"), tok.find("o"), tok.find(k_mark + "world")};
    EXPECT_EQ(sp_encode(tok, "Hello world", true), hello);

    // A copy of a used tokenizer, its scores dropped: the merge path.
    Tokenizer merged = tok;
    merged.scores.clear();
    Tokenizer unused = hello_world().load();
    unused.scores.clear();
    EXPECT_EQ(sp_encode(merged, "Hello world", true), sp_encode(unused, "Hello world", true));
    EXPECT_NE(sp_encode(merged, "Hello world", true), hello);

    // A window without the unknown piece takes unk_id as it is at the call.
    EXPECT_EQ(sp_encode(tok, "Hz", true, 2, -1), (Ids{tok.find(k_mark + "H"), 0}));
    tok.unk_id = -1;
    EXPECT_EQ(sp_encode(tok, "Hz", true, 2, -1, RAVLIN_ERR_GGUF_LOAD), Ids{});
    EXPECT_EQ(sp_encode(tok, "Hz", true), (Ids{tok.find(k_mark + "H"), 0}));  // <unk> is in the whole window
}
