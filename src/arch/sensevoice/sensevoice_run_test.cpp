/*
 * Tests the steps of a SenseVoice run that need no network: choosing the query rows from the run
 * parameters, collapsing CTC scores to ids, building the transcript, reporting the language and
 * warning about long audio. Hyperparameters come from a hand-filled struct, while token ids and
 * the tokenizer come from the same fixture vocabulary, so ids built from pieces decode back to
 * those pieces. The tokenizer is loaded once and shared by the transcript and language tests.
 * Scores are made up as rows with a known winner, which makes the expected ids easy to derive by
 * hand.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "arch/sensevoice/sensevoice.h"
#include "core/seams/key_file.h"
#include "core/session.h"
#include "fixtures/sensevoice_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace sv = ravlin::sensevoice;
namespace ts = ravlin::test_seams;
using Ids = std::vector<int32_t>;

namespace {

// The row numbers set here differ from one another, so picking a wrong field shows up as a wrong
// number. The event and emotion rows are not set, yet QueryRowsOfARun expects 1 and 2 for them.
sv::SenseVoiceHParams rows() {
    sv::SenseVoiceHParams hp;
    hp.lang_auto = 0;
    hp.lang_zh = 3;
    hp.lang_en = 4;
    hp.lang_yue = 7;
    hp.lang_ja = 11;
    hp.lang_ko = 12;
    hp.lang_nospeech = 13;
    hp.withitn = 14;
    hp.woitn = 15;
    return hp;
}

// The lambda runs on the first call and later calls reuse its tokenizer. The key file is gone once
// the lambda returns, so the tokenizer has to keep what it needs from it. EXPECT is used because
// an ASSERT cannot return from a function that yields a value.
const ravlin::Tokenizer& vocab() {
    static const ravlin::Tokenizer tok = [] {
        ravlin::Tokenizer t;
        ts::KeyFile f([](fx::GgufWriter& w) { fx::sensevoice_gguf_keys(w, {}); });
        EXPECT_EQ(t.load(f.loader.gguf), RAVLIN_OK);
        return t;
    }();
    return tok;
}
int32_t id(const char* piece) { return fx::sensevoice_vocab().id(piece); }

// Log-probability rows whose arg-max is the given class.
std::vector<float> rows_of(const Ids& argmax, int32_t vocab_size) {
    // Row t starts at t * vocab_size. For ids {0, 5} with 8 classes, elements 0 and 13 become -0.1
    // and the rest stay at -5. An id must be below vocab_size, or it would mark a class in the
    // next row.
    std::vector<float> lp(argmax.size() * vocab_size, -5.0f);
    for (size_t t = 0; t < argmax.size(); ++t) lp[t * vocab_size + argmax[t]] = -0.1f;
    return lp;
}

}  // namespace

TEST(SenseVoiceRun, LanguageRows) {
    const sv::SenseVoiceHParams hp = rows();
    // Matching is exact: a different case, a trailing space, a prefix or a region suffix falls
    // back to lang_auto (row 0), as do null and the empty string.
    const std::vector<std::pair<const char*, int32_t>> cases = {
        {nullptr, 0}, {"", 0},    {"auto", 0}, {"zh", 3}, {"en", 4},  {"yue", 7},  {"ja", 11},
        {"ko", 12},   {"nospeech", 13}, {"EN", 0}, {"fr", 0}, {"en ", 0}, {"e", 0}, {"zh-CN", 0}};
    for (const auto& [language, row] : cases)
        EXPECT_EQ(sv::resolve_lid_idx(hp, language), row) << (language ? language : "(null)");
}

TEST(SenseVoiceRun, QueryRowsOfARun) {
    const sv::SenseVoiceHParams hp = rows();
    // Null parameters behave like the defaults: automatic language and withitn.
    const sv::QueryRows none = sv::query_rows(hp, nullptr);
    EXPECT_EQ(none.lid, 0);
    EXPECT_EQ(none.event, 1);
    EXPECT_EQ(none.emotion, 2);
    EXPECT_EQ(none.textnorm, 14);

    ravlin_run_params p;
    ravlin_run_params_init(&p);
    // itn 1 (off) selects woitn; the default and on select withitn.
    for (const auto& [itn, row] : std::vector<std::pair<int32_t, int32_t>>{{0, 14}, {1, 15}, {2, 14}}) {
        p.itn = itn;
        EXPECT_EQ(sv::query_rows(hp, &p).textnorm, row) << itn;
    }
    // Language and itn are set together here to show that neither choice disturbs the other or the
    // fixed event and emotion rows.
    p.itn = 1;
    p.language = "ja";
    const sv::QueryRows q = sv::query_rows(hp, &p);
    EXPECT_EQ(q.lid, 11);
    EXPECT_EQ(q.event, 1);
    EXPECT_EQ(q.emotion, 2);
    EXPECT_EQ(q.textnorm, 15);
}

TEST(SenseVoiceRun, GreedyCtcOverTheRows) {
    struct Case {
        Ids argmax;
        int32_t vocab;
        Ids emitted;
    };
    // Repeats merge first, then blanks (class 0) drop out. In the first case 5, 5 gives one 5, the
    // blank after it lets the next 5 count as new, and 7, 7 gives one 7: {5, 5, 7}.
    const std::vector<Case> cases = {
        {{0, 0, 5, 5, 0, 5, 7, 7}, 8, {5, 5, 7}},
        {{3, 3, 3}, 8, {3}},
        {{0, 0, 0}, 8, {}},
        {{}, 8, {}},
        {{0, 0}, 1, {}},  // one class: every row is the blank
    };
    for (const Case& c : cases) {
        const std::vector<float> lp = rows_of(c.argmax, c.vocab);
        // The leftover 99 must vanish, also when nothing is emitted, which shows that greedy_ids
        // replaces the output instead of appending to it.
        Ids ids = {99};
        sv::greedy_ids(lp.data(), static_cast<int32_t>(c.argmax.size()), c.vocab, ids);
        EXPECT_EQ(ids, c.emitted);
    }
    // Equal maxima: the first class.
    std::vector<float> tie = {-1.0f, -0.5f, -0.5f, -2.0f};
    // Classes 1 and 2 share the top score of -0.5, and the lower index is the one emitted.
    Ids ids;
    sv::greedy_ids(tie.data(), 1, 4, ids);
    EXPECT_EQ(ids, Ids{1});
}

// The language token, three more control tokens, then two words.
TEST(SenseVoiceRun, TranscriptOfAnEnglishDecode) {
    const Ids ids = {id("<|en|>"), id("<|NEUTRAL|>"), id("<|Speech|>"), id("<|withitn|>"), id(" hello"), id(" world")};
    ravlin::RecognitionResult r;
    // The false flag keeps control tokens out of the text, and the null language means none was
    // requested, so the leading <|en|> is reported as detected.
    sv::fill_transcript(r, vocab(), ids, false, nullptr, 24000, 16000);
    ASSERT_TRUE(r.has_result);
    EXPECT_EQ(r.detected_language, "en");
    EXPECT_EQ(r.text, "hello world");
    EXPECT_EQ(r.raw_text, "<|en|><|NEUTRAL|><|Speech|><|withitn|> hello world");
    // Tokens keep the control pieces that the text leaves out. The assert stops the test before
    // the loop indexes six entries.
    ASSERT_EQ(r.tokens.size(), 6u);
    const char* texts[] = {"<|en|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>", " hello", " world"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(r.tokens[i].id, ids[i]);
        EXPECT_EQ(r.tokens[i].text, texts[i]);
        // No timestamps are returned and no words are built, so token times stay 0 and the word
        // index stays -1.
        EXPECT_EQ(r.tokens[i].t0_ms, 0);
        EXPECT_EQ(r.tokens[i].t1_ms, 0);
        EXPECT_EQ(r.tokens[i].word, -1);
    }
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].text, "hello world");
    EXPECT_EQ(r.segments[0].t0_ms, 0);
    // The segment spans the whole clip: 24000 samples at 16000 Hz are 1500 ms.
    EXPECT_EQ(r.segments[0].t1_ms, 1500);
    EXPECT_EQ(r.segments[0].first_token, 0);
    // The count covers the four control tokens too, although the segment's text omits them.
    EXPECT_EQ(r.segments[0].n_tokens, 6);
    EXPECT_EQ(r.segments[0].speaker, 0);
    EXPECT_TRUE(r.words.empty());
    EXPECT_EQ(r.returned_timestamps, RAVLIN_TIMESTAMPS_NONE);

    // Keeping raw control tokens: the whole decode, less one leading space.
    ravlin::RecognitionResult raw;
    // Here the decode starts with <|en|> and not with a space, so nothing is stripped and the
    // space before "hello" survives. Asking for "auto" still reports the detected language.
    sv::fill_transcript(raw, vocab(), ids, true, "auto", 24000, 16000);
    EXPECT_EQ(raw.text, "<|en|><|NEUTRAL|><|Speech|><|withitn|> hello world");
    EXPECT_EQ(raw.segments[0].text, raw.text);
    EXPECT_EQ(raw.detected_language, "en");
}

TEST(SenseVoiceRun, DetectedLanguage) {
    struct Case {
        Ids ids;
        const char* requested;
        const char* detected;
    };
    // A language is reported when the request is null, empty or "auto" and the first id is one of
    // the five language tokens. "EN" counts as an explicit request here, although resolve_lid_idx
    // maps it to the automatic row.
    const std::vector<Case> cases = {
        {{id("<|zh|>"), id("cat")}, nullptr, "zh"},
        {{id("<|yue|>")}, "", "yue"},
        {{id("<|ko|>")}, "auto", "ko"},
        {{id("<|en|>"), id(" hello")}, "en", ""},      // asked for: nothing detected
        {{id("<|ja|>")}, "EN", ""},                    // another code the core let through
        {{id("<|nospeech|>"), id(".")}, nullptr, ""},  // not one of the five
        {{id(" hello"), id("<|en|>")}, nullptr, ""},   // the first id is not a control token
        {{id("<|Speech|>"), id("<|en|>")}, nullptr, ""},
    };
    // The failure message reads ids[0], so a new case needs at least one id.
    for (const Case& c : cases)
        EXPECT_EQ(sv::detect_language(vocab(), c.ids, c.requested), c.detected)
            << vocab().token(c.ids[0]) << " / " << (c.requested ? c.requested : "(null)");
}

TEST(SenseVoiceRun, TranscriptEdges) {
    // Nothing emitted: the result stays cleared and not valid.
    ravlin::RecognitionResult empty;
    sv::fill_transcript(empty, vocab(), {}, false, nullptr, 16000, 16000);
    EXPECT_FALSE(empty.has_result);
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_TRUE(empty.text.empty());

    // Only control tokens: an empty text, yet a valid result with its segment.
    ravlin::RecognitionResult controls;
    // 8 samples at 16000 Hz last 0.5 ms.
    sv::fill_transcript(controls, vocab(), {id("<|en|>"), id("<|BGM|>")}, false, nullptr, 8, 16000);
    EXPECT_TRUE(controls.has_result);
    EXPECT_EQ(controls.text, "");
    EXPECT_EQ(controls.raw_text, "<|en|><|BGM|>");
    ASSERT_EQ(controls.segments.size(), 1u);
    EXPECT_EQ(controls.segments[0].t1_ms, 1);  // 0.5 ms rounds up

    // Exactly one leading space is dropped from the text, none from the raw text.
    ravlin::RecognitionResult words;
    // The pieces join to " thecat.", since only a piece's own leading space separates words. With
    // the 0.5 ms case above, the 1000.44 ms length shows rounding to the nearest millisecond, not
    // always up.
    sv::fill_transcript(words, vocab(), {id(" the"), id("cat"), id(".")}, false, "zh", 16007, 16000);
    EXPECT_EQ(words.text, "thecat.");
    EXPECT_EQ(words.raw_text, " thecat.");
    EXPECT_EQ(words.detected_language, "");
    EXPECT_EQ(words.segments[0].t1_ms, 1000);  // 1000.44 ms
}

TEST(SenseVoiceRun, LongAudioOnlyWarns) {
    const std::string advice = "beyond the ~30 s window this model was trained on; accuracy may degrade and memory use "
                               "grows quadratically. Split long audio into <=30 s segments (e.g. with VAD). See "
                               "ravlin_capabilities.max_audio_ms.";
    std::vector<std::string> warnings;
    // Starting from true proves that the call really returned false.
    bool warned = true;
    ts::logged([&] { warned = sv::warn_long_audio(30 * 16000, 16000); return RAVLIN_OK; }, warnings, RAVLIN_LOG_WARN);
    EXPECT_FALSE(warned);  // exactly 30 s
    EXPECT_TRUE(warnings.empty());
    // 480016 samples are 30.001 s: over the limit, though the message prints 30.0 s. The warnings
    // vector holds just the latest call's lines, so one entry is expected each time.
    ts::logged([&] { warned = sv::warn_long_audio(30 * 16000 + 16, 16000); return RAVLIN_OK; }, warnings,
               RAVLIN_LOG_WARN);
    EXPECT_TRUE(warned);
    EXPECT_EQ(warnings, std::vector<std::string>{"sensevoice run: audio is 30.0 s, " + advice});
    // The third argument adds the utterance number to the message.
    ts::logged([&] { warned = sv::warn_long_audio(31 * 16000, 16000, 2); return RAVLIN_OK; }, warnings,
               RAVLIN_LOG_WARN);
    EXPECT_EQ(warnings, std::vector<std::string>{"sensevoice run: utterance 2: audio is 31.0 s, " + advice});
    // A sample rate of zero gives no duration to judge, so the answer is false however many
    // samples there are.
    EXPECT_FALSE(sv::warn_long_audio(1 << 30, 0));
}
