/*
 * Checks the host side of a run against a small made-up vocabulary: the result built from decoded
 * tokens, the timestamp filter, the whitespace and special-token rules, the phrase booster with
 * its cache, the prompt lookup, and the result a stream rebuilds. The helpers build on one
 * another: tok() loads the vocabulary once, id() turns pieces into token ids, raw_tokens() makes a
 * fixed decode from them, and build() runs the result builder over such tokens with 80 ms frames.
 * Expected times are therefore frame numbers times 80. Warnings and errors are read back through
 * LogCapture.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/parakeet_stream.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "prompting/test_vocab.h"
#include "tokenizer/test_support.h"

namespace pk = ravlin::parakeet;
using ravlin::Tokenizer;
using ravlin::test_seams::LogCapture;
using Result = ravlin::RecognitionResult;

namespace {

const std::string W = "\xE2\x96\x81";  // word start

// A SentencePiece vocabulary: <unk>, a control piece, the mark, the ASCII
// letters and digits, a few joined pieces, and pieces shaped like language tags.
Tokenizer vocab() {
    // The order fixes the ids: <unk> is 0, which the unknown_token_id key below relies on, <ctl>
    // is 1 and the mark is 2.
    std::vector<std::string> pieces = {"<unk>", "<ctl>", W};
    std::vector<int32_t> types = {2, 3, 1};
    // One piece per character lets the encoder spell any ASCII word, while a term with an accented
    // letter has nothing to be written with.
    for (char c : std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) pieces.emplace_back(1, c);
    for (const std::string& p :
         {W + "h", W + "he", std::string("ll"), std::string("llo"), W + "world", W + "P", W + "p", std::string("<en-US>"),
          std::string("<zh-Hans>"), std::string("<abc-DEFG>"), std::string("<EN-us>"), std::string("<e-US>"),
          std::string("<abcd-EF>"), std::string("<en-USAXX>"), std::string("<en-U>"), std::string("<en-US")})
        pieces.push_back(p);
    // The first three entries keep their types (unknown, control, normal) and the rest become
    // normal. The tag-shaped pieces are thus ordinary to the tokenizer, and dropping them depends
    // on their spelling alone.
    types.resize(pieces.size(), 1);
    ravlin::fixtures::GgufWriter w;
    w.set_str("tokenizer.ggml.model", "unigram");
    w.set_arr_str("tokenizer.ggml.tokens", pieces);
    w.set_arr_i32("tokenizer.ggml.token_type", types);
    w.set_u32("tokenizer.ggml.unknown_token_id", 0);
    Tokenizer tok;
    // A throw is used because the fatal gtest assertions work only in functions that return void.
    if (ravlin::test::load_via_file(w, tok) != RAVLIN_OK) throw std::runtime_error("vocabulary did not load");
    return tok;
}

const Tokenizer& tok() {
    static const Tokenizer t = vocab();
    return t;
}

// Throws on an unknown piece, so that a misspelt test fails here and does not carry a negative id
// into its expectations.
int32_t id(const std::string& piece) {
    const int32_t i = tok().find(piece);
    if (i < 0) throw std::runtime_error("no piece " + piece);
    return i;
}

// Sets just the fields that give the frame length: 8 * 160 = 1280 samples, which at 16000 Hz last
// 80 ms.
pk::ParakeetHParams hparams() {
    pk::ParakeetHParams hp;
    hp.subsampling_factor = 8;
    hp.hop_length = 160;
    hp.sample_rate = 16000;  // 80 ms frames
    return hp;
}

// The init call comes first so that fields a test leaves alone, such as the vocabulary, hold the
// library's defaults.
ravlin_run_params params(int32_t timestamps, bool raw = false) {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.timestamps = timestamps;
    p.raw_tokens = raw ? 1 : 0;
    return p;
}

// <ctl>, he, llo, world, <en-US>: frames 0, 1, 2, 5, 6 with durations 1, 1, 2, 1, 1.
std::vector<pk::TdtToken> raw_tokens() {
    // "llo" covers frames 2 and 3 and "world" starts at 5, which leaves a gap from 320 to 400 ms.
    // The gap shows whether an end time comes from the token's own duration or from the next
    // token's start.
    return {{id("<ctl>"), 0.9f, 0, 1},
            {id(W + "he"), 0.8f, 1, 1},
            {id("llo"), 0.7f, 2, 2},
            {id(W + "world"), 0.6f, 5, 1},
            {id("<en-US>"), 0.5f, 6, 1}};
}

// The model granularity is fixed to token, so null params or an auto request keep every entry.
Result build(const std::vector<pk::TdtToken>& raw, const ravlin_run_params* p) {
    Result r;
    pk::build_result_from_raw_tokens(r, raw, tok(), hparams(), p, RAVLIN_TIMESTAMPS_TOKEN);
    return r;
}

// The structure of a phrase booster, to compare two boosters.
std::string trie(const ravlin::PhraseBoost& b) {
    // Writes each node's children as token>child and closes the node with a bar, so equal strings
    // mean equal nodes in equal order. The boost value is not part of the string and needs its own
    // check.
    std::string s;
    for (const auto& n : b.nodes) {
        for (const auto& [t, c] : n.children) s += std::to_string(t) + ">" + std::to_string(c) + " ";
        s += "|";
    }
    return s;
}

std::vector<int32_t> encode(const std::string& text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(tok().encode_sentencepiece_bpe(text, ids, 0, -1, true), RAVLIN_OK);
    return ids;
}

}  // namespace

TEST(ParakeetRun, ResultFromDecodedTokens) {
    const Result r = build(raw_tokens(), nullptr);
    ASSERT_TRUE(r.has_result);
    EXPECT_EQ(r.returned_timestamps, RAVLIN_TIMESTAMPS_TOKEN);
    // The plain text loses <ctl>, <en-US> and the space that the first word mark decodes to; the
    // raw text below keeps the specials.
    EXPECT_EQ(r.text, "hello world");
    EXPECT_EQ(r.raw_text, "<ctl> hello world<en-US>");
    struct Tok {
        std::string text;
        int64_t t0, t1;
        int32_t word;
        float p;
    };
    // Start is frame * 80 and end is (frame + duration) * 80: "llo" at frame 2 with duration 2
    // gives 160 to 320. A token's text keeps its leading space, unlike a word's.
    const std::vector<Tok> want = {{" he", 80, 160, 0, 0.8f}, {"llo", 160, 320, 0, 0.7f}, {" world", 400, 480, 1, 0.6f}};
    ASSERT_EQ(r.tokens.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(r.tokens[i].text, want[i].text);
        EXPECT_EQ(r.tokens[i].t0_ms, want[i].t0);
        EXPECT_EQ(r.tokens[i].t1_ms, want[i].t1);
        EXPECT_EQ(r.tokens[i].word, want[i].word);
        EXPECT_EQ(r.tokens[i].segment, 0);
        EXPECT_EQ(r.tokens[i].p, want[i].p);
    }
    ASSERT_EQ(r.words.size(), 2u);
    EXPECT_EQ(r.words[0].text, "hello");
    // The word runs from the start of " he" to the end of "llo".
    EXPECT_EQ(r.words[0].t0_ms, 80);
    EXPECT_EQ(r.words[0].t1_ms, 320);
    EXPECT_EQ(r.words[0].first_token, 0);
    EXPECT_EQ(r.words[0].n_tokens, 2);
    EXPECT_EQ(r.words[1].text, "world");
    EXPECT_EQ(r.words[1].t0_ms, 400);  // the third token's start
    EXPECT_EQ(r.words[1].first_token, 2);
    ASSERT_EQ(r.segments.size(), 1u);
    const auto& s = r.segments[0];
    EXPECT_EQ(s.text, "hello world");
    // The segment spans the kept tokens alone: 80 and not 0, where <ctl> starts, and 480 and not
    // 560, where <en-US> ends.
    EXPECT_EQ(s.t0_ms, 80);
    EXPECT_EQ(s.t1_ms, 480);
    EXPECT_EQ(s.n_words, 2);
    EXPECT_EQ(s.n_tokens, 3);
    EXPECT_EQ(s.speaker, 0);
}

TEST(ParakeetRun, RawTokensKeepSpecialsAndAllSpecialsGiveNoResult) {
    const ravlin_run_params keep = params(RAVLIN_TIMESTAMPS_AUTO, true);
    const Result r = build(raw_tokens(), &keep);
    ASSERT_EQ(r.tokens.size(), 5u);
    EXPECT_EQ(r.text, "<ctl> hello world<en-US>");
    ASSERT_EQ(r.words.size(), 3u);
    EXPECT_EQ(r.words[0].text, "<ctl>");  // the first token opens a word
    // The tag carries no word mark, so once it is kept it joins the word before it.
    EXPECT_EQ(r.words[2].text, "world<en-US>");

    // Raw tokens exist, yet every kept one is special: nothing, not even the raw text.
    const Result none = build({{id("<ctl>"), 1, 0, 1}, {id("<zh-Hans>"), 1, 1, 1}}, nullptr);
    EXPECT_FALSE(none.has_result);
    EXPECT_TRUE(none.tokens.empty());
    EXPECT_TRUE(none.segments.empty());
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(none.raw_text, "");
}

// Runs the same five decoded tokens through each requested kind. The text survives in every row;
// what varies is which entries, times and cross-references remain.
TEST(ParakeetRun, TimestampFilter) {
    struct Case {
        int32_t requested;
        int32_t kind;
        size_t tokens, words;
        int64_t seg_t0, seg_t1;
        int32_t seg_words, seg_tokens, word_tokens;
    };
    // In the word row the two words stay and the segment still counts them, but both token counts
    // fall to 0 because the tokens are gone. Auto takes the model's granularity, 4, and the
    // unknown kind 9 is returned unchanged with everything kept.
    const std::vector<Case> cases = {
        {RAVLIN_TIMESTAMPS_NONE, 0, 0, 0, 0, 0, 0, 0, 0},
        {RAVLIN_TIMESTAMPS_SEGMENT, 2, 0, 0, 80, 480, 0, 0, 0},
        {RAVLIN_TIMESTAMPS_WORD, 3, 0, 2, 80, 480, 2, 0, 0},
        {RAVLIN_TIMESTAMPS_TOKEN, 4, 3, 2, 80, 480, 2, 3, 2},
        {RAVLIN_TIMESTAMPS_AUTO, 4, 3, 2, 80, 480, 2, 3, 2},
        {9, 9, 3, 2, 80, 480, 2, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        const ravlin_run_params p = params(c.requested);
        const Result r = build(raw_tokens(), &p);
        EXPECT_TRUE(r.has_result);
        EXPECT_EQ(r.returned_timestamps, c.kind);
        EXPECT_EQ(r.tokens.size(), c.tokens);
        EXPECT_EQ(r.words.size(), c.words);
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].text, "hello world");
        EXPECT_EQ(r.segments[0].t0_ms, c.seg_t0);
        EXPECT_EQ(r.segments[0].t1_ms, c.seg_t1);
        EXPECT_EQ(r.segments[0].n_words, c.seg_words);
        EXPECT_EQ(r.segments[0].n_tokens, c.seg_tokens);
        if (!r.words.empty()) {
            EXPECT_EQ(r.words[0].n_tokens, c.word_tokens);
            EXPECT_EQ(r.words[1].t0_ms, 400);  // word times stay
        }
    }
}

TEST(ParakeetRun, TranscriptWhitespace) {
    // Tabs and newlines are not spaces here: they stay, and they split a run of spaces. In "a \t
    // b" the two spaces after the tab shrink to one while the one before it remains.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a  b   c ", "a b c"}, {"  lead", "lead"}, {"a\tb", "a\tb"}, {"a \t  b", "a \t b"},
        {"", ""},               {"   ", ""},        {"x\n\ny", "x\n\ny"},
    };
    for (const auto& [in, want] : cases) {
        std::string s = in;
        pk::normalize_transcript_whitespace(s);
        EXPECT_EQ(s, want) << testing::PrintToString(in);
    }
}

TEST(ParakeetRun, StrippableSpecials) {
    // The refused tags each miss the shape by one detail: an upper-case language, one or four
    // language letters, five or one letters after the hyphen, or no closing bracket.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"<unk>", true},      {"<ctl>", true},     {"<en-US>", true},  {"<zh-Hans>", true}, {"<abc-DEFG>", true},
        {"<EN-us>", false},   {"<e-US>", false},   {"<abcd-EF>", false}, {"<en-USAXX>", false}, {"<en-U>", false},
        {"<en-US", false},    {W + "he", false},   {"a", false},
    };
    for (const auto& [piece, want] : cases) EXPECT_EQ(pk::is_strippable_special(tok(), id(piece)), want) << piece;
    EXPECT_TRUE(pk::is_strippable_special(tok(), 0));
    EXPECT_FALSE(pk::is_strippable_special(tok(), 100000));  // out of range: an empty piece
}

TEST(ParakeetRun, VocabularyBoostPhrasesAndCaseVariants) {
    struct Case {
        std::vector<const char*> terms;
        std::vector<std::string> phrases;  // encoded in this order
        size_t warnings;
    };
    // Phrases are compared after encoding, so the padded "  world " is matched by its tokens and
    // its flipped form by those of "World". Null and empty terms are passed over without a
    // warning, unlike the term with the accented letter.
    const std::vector<Case> cases = {
        {{"hello"}, {"hello", "Hello"}, 0},
        {{"Paris"}, {"Paris", "paris"}, 0},
        {{"  world "}, {"  world ", "World"}, 0},
        {{"4x"}, {"4x"}, 0},  // no letter first: no variant
        {{"h\xC3\xA9llo", "world"}, {"world", "World"}, 1},
        {{nullptr, "", "hello"}, {"hello", "Hello"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phrases.front());
        ravlin_run_params p = params(RAVLIN_TIMESTAMPS_AUTO);
        p.vocabulary = c.terms.data();
        p.n_vocabulary = static_cast<int32_t>(c.terms.size());
        // A fresh cache for each case, so no booster can come from the case before.
        pk::VocabularyBoostCache cache;
        LogCapture log;
        const ravlin::PhraseBoost* b = pk::vocabulary_boost(cache, tok(), pk::k_head_tdt, &p);
        ASSERT_NE(b, nullptr);
        std::vector<std::vector<int32_t>> want;
        for (const std::string& ph : c.phrases) want.push_back(encode(ph));
        ravlin::PhraseBoost expected;
        // The expected booster is built from the same phrases in the same order, since node
        // numbers in the string follow the order of insertion.
        expected.build(want, pk::k_vocabulary_boost);
        EXPECT_EQ(trie(*b), trie(expected));
        // Written as a number, so that a change of the constant, which the expected booster would
        // follow, still fails here.
        EXPECT_EQ(b->boost, 3.0f);
        EXPECT_EQ(log.lines().size(), c.warnings);
    }
}

TEST(ParakeetRun, VocabularyBoostIsCachedPerTermList) {
    const char* terms[] = {"hello", "h\xC3\xA9llo"};
    ravlin_run_params p = params(RAVLIN_TIMESTAMPS_AUTO);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    pk::VocabularyBoostCache cache;
    LogCapture log;
    // One term can be written and one cannot: the booster exists and a single warning names the
    // skipped term.
    const ravlin::PhraseBoost* first = pk::vocabulary_boost(cache, tok(), pk::k_head_rnnt, &p);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, RAVLIN_LOG_WARN);
    EXPECT_EQ(log.lines()[0].second,
              "parakeet: vocabulary term 'h\xC3\xA9llo' has characters the model cannot write; skipped");
    // The same terms again: the same booster, no warning repeated.
    EXPECT_EQ(pk::vocabulary_boost(cache, tok(), pk::k_head_rnnt, &p), first);
    EXPECT_EQ(log.lines().size(), 1u);

    // Terms of which none can be written are retried, and warned about, on every run.
    p.n_vocabulary = 1;
    // The params point at this array, so the change reaches the next call; with the count cut to 1
    // it is the run's whole list.
    terms[0] = "\xC3\xA9";
    log.clear();
    EXPECT_EQ(pk::vocabulary_boost(cache, tok(), pk::k_head_rnnt, &p), nullptr);
    EXPECT_EQ(pk::vocabulary_boost(cache, tok(), pk::k_head_rnnt, &p), nullptr);
    // One warning from each of the two calls shows that a list without a usable term is not
    // remembered.
    EXPECT_EQ(log.lines().size(), 2u);

    // CTC heads and runs without terms get none, silently.
    log.clear();
    // The term can be written again, so the null below comes from the head kind and not from the
    // term.
    terms[0] = "hello";
    EXPECT_EQ(pk::vocabulary_boost(cache, tok(), pk::k_head_ctc, &p), nullptr);
    p.n_vocabulary = 0;
    EXPECT_EQ(pk::vocabulary_boost(cache, tok(), pk::k_head_tdt, &p), nullptr);
    EXPECT_EQ(pk::vocabulary_boost(cache, tok(), pk::k_head_tdt, nullptr), nullptr);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ParakeetRun, VocabularyBoostNeedsASentencePieceEncoder) {
    const auto gpt2 = ravlin::test::TestVocab::make();
    const char* terms[] = {"hello"};
    ravlin_run_params p = params(RAVLIN_TIMESTAMPS_AUTO);
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    pk::VocabularyBoostCache cache;
    ASSERT_NE(pk::vocabulary_boost(cache, tok(), pk::k_head_tdt, &p), nullptr);
    const std::string before = trie(cache.boost);
    // The term has to change: with "hello" again the cached booster would answer and the other
    // tokenizer would never be asked to encode.
    terms[0] = "world";
    LogCapture log;
    EXPECT_EQ(pk::vocabulary_boost(cache, *gpt2, pk::k_head_tdt, &p), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second, "parakeet: this tokenizer cannot encode vocabulary terms; ignoring them");
    // The cache is left as it was.
    EXPECT_EQ(cache.terms, std::vector<std::string>{"hello"});
    EXPECT_EQ(trie(cache.boost), before);
}

TEST(ParakeetRun, LanguageOutsideThePromptDictionary) {
    pk::ParakeetHParams hp;
    hp.has_prompt = true;
    hp.num_prompts = 2;
    hp.prompt_locales = {"en", "de"};
    hp.prompt_indices = {0, 1};
    // A value that no prompt has, so the 1 expected below must have been written by the call.
    int32_t id = -5;
    EXPECT_EQ(pk::resolve_prompt_for(hp, "de", "parakeet run", id), RAVLIN_OK);
    EXPECT_EQ(id, 1);
    LogCapture log;
    EXPECT_EQ(pk::resolve_prompt_for(hp, "xx", "parakeet run", id), RAVLIN_ERR_UNSUPPORTED_LANGUAGE);
    // With an empty dictionary even the automatic prompt of a null language cannot be found.
    hp.prompt_locales.clear();
    hp.prompt_indices.clear();
    EXPECT_EQ(pk::resolve_prompt_for(hp, nullptr, "parakeet stream", id), RAVLIN_ERR_UNSUPPORTED_LANGUAGE);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].second, "parakeet run: language \"xx\" not in prompt dictionary");
    EXPECT_EQ(log.lines()[1].second, "parakeet stream: language <null> not in prompt dictionary");
    EXPECT_EQ(log.lines()[1].first, RAVLIN_LOG_ERROR);
}

TEST(ParakeetRun, StreamingResultFromTheStreamTokens) {
    // Frames 0, 3, 4 and 5, each one frame long, so the tokens start at 0, 240, 320 and 400 ms.
    const std::vector<pk::TdtToken> raw = {{id("<ctl>"), 1.0f, 0, 1}, {id(W + "he"), 0.8f, 3, 1},
                                           {id("llo"), 0.7f, 4, 1},  {id(W + "world"), 0.6f, 5, 1}};
    struct Case {
        const char* what;
        bool keep, buffered;
        std::vector<std::pair<int64_t, int64_t>> times;
        std::string text;
    };
    // The 300999 us passed below count as 300 ms. In the buffered row "llo" would run from 320 to
    // 400; its end is cut to 300 and its start then follows, leaving an empty span at 300.
    const std::vector<Case> cases = {
        {"cache-aware", false, false, {{240, 320}, {320, 400}, {400, 480}}, "hello world"},
        {"buffered: clamped to the 300 ms received", false, true, {{240, 300}, {300, 300}, {300, 300}}, "hello world"},
        {"raw tokens kept", true, false, {{0, 80}, {240, 320}, {320, 400}, {400, 480}}, "<ctl> hello world"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r;
        // Left-over words and segments prove that the rebuild clears them.
        r.words.resize(2);
        r.segments.resize(1);
        pk::rebuild_streaming_result(r, raw, tok(), hparams(), c.keep, c.buffered, 300999);
        EXPECT_TRUE(r.has_result);
        EXPECT_EQ(r.returned_timestamps, RAVLIN_TIMESTAMPS_TOKEN);
        EXPECT_EQ(r.text, c.text);
        // The raw text holds <ctl> in all three cases, whether or not the tokens keep it.
        EXPECT_EQ(r.raw_text, "<ctl> hello world");
        EXPECT_TRUE(r.words.empty());
        EXPECT_TRUE(r.segments.empty());
        ASSERT_EQ(r.tokens.size(), c.times.size());
        for (size_t i = 0; i < c.times.size(); ++i) {
            EXPECT_EQ(r.tokens[i].t0_ms, c.times[i].first);
            EXPECT_EQ(r.tokens[i].t1_ms, c.times[i].second);
            EXPECT_EQ(r.tokens[i].word, -1);
        }
    }
    // No tokens yet: not present, no kind, the raw text left as it was.
    Result r;
    // Fills the result as an earlier update would have, to tell the fields that an empty token
    // list resets from the one it leaves.
    r.text = "old";
    r.raw_text = "old raw";
    r.has_result = true;
    r.returned_timestamps = RAVLIN_TIMESTAMPS_TOKEN;
    pk::rebuild_streaming_result(r, {}, tok(), hparams(), false, false, 0);
    EXPECT_FALSE(r.has_result);
    EXPECT_EQ(r.returned_timestamps, RAVLIN_TIMESTAMPS_NONE);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.raw_text, "old raw");
}
