// Whisper decoding on models whose decoder emits scripted tokens: the expected
// token sequences below follow from the script and the decoding rules by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "arch/whisper/whisper.h"
#include "core/seams/test_family.h"
#include "core/seams/test_files.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"

namespace fx = ravlin::fixtures;

namespace {

// Ids of the multilingual vocabulary the fixture writes.
constexpr int32_t kEot = 50257, kDe = 50261, kNoSpeech = 50362, kT = 50364;
constexpr int32_t kA = 'a', kB = 'b', kH = 'h', kI = 'i';

struct Model {
    explicit Model(const std::vector<std::pair<int, int32_t>>& script) {
        static int counter = 0;
        path = (std::filesystem::temp_directory_path() /
                ("ravlin_whisper_script_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".gguf"))
                   .string();
        fx::WhisperGeometry g;
        g.n_audio_state = g.n_text_state = 64;
        g.n_audio_head = g.n_text_head = 2;
        g.n_audio_layer = g.n_text_layer = 1;
        fx::GgufWriter w;
        fx::whisper_gguf_scripted(w, g, script);
        w.write(path);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        lp.backend = RAVLIN_BACKEND_CPU;
        EXPECT_EQ(ravlin_model_load_file(path.c_str(), &lp, &model), RAVLIN_OK);
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = 2;
        EXPECT_EQ(ravlin_session_init(model, &sp, &session), RAVLIN_OK);
        ravlin_whisper_run_ext_init(&ext);
        ext.seed = 11;
        ravlin_run_params_init(&params);
        params.ext = &ext;
    }
    ~Model() {
        ravlin_session_free(session);
        ravlin_model_free(model);
        std::filesystem::remove(path);
    }
    ravlin_status run(double seconds = 2.0) {
        const auto audio = fx::sine(seconds, 300.0);
        return ravlin_run(session, audio.data(), static_cast<int>(audio.size()), &params);
    }
    ravlin_whisper_chunk_trace trace(int i) const {
        ravlin_whisper_chunk_trace t;
        ravlin_whisper_chunk_trace_init(&t);
        EXPECT_EQ(ravlin_get_whisper_chunk_trace(session, i, &t), RAVLIN_OK);
        return t;
    }
    std::string path;
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
    ravlin_whisper_run_ext ext;
    ravlin_run_params params;
};

std::vector<std::pair<int, int32_t>> alternating(int from, int count) {
    std::vector<std::pair<int, int32_t>> s;
    for (int p = from; p < from + count; ++p) s.emplace_back(p, p % 2 ? kB : kA);
    return s;
}

}  // namespace

// Prompt [sot en transcribe] at positions 0-2. The first token must be a
// timestamp, so the scripted "h" at position 2 yields <|0.00|> (all timestamps
// tie at 0; the lowest id wins); then h, i, <|1.00|>, and after that lone
// timestamp only end-of-text or a later timestamp may follow.
TEST(WhisperGolden, TimestampRulesShapeTheSegment) {
    Model m({{2, kH}, {3, kH}, {4, kI}, {5, kT + 50}, {6, kEot}});
    m.params.language = "en";
    m.params.timestamps = RAVLIN_TIMESTAMPS_SEGMENT;
    m.ext.temperature_inc = 0.0f;
    ASSERT_EQ(m.run(), RAVLIN_OK);
    EXPECT_STREQ(ravlin_raw_text(m.session), "<|0.00|>hi<|1.00|>");
    EXPECT_STREQ(ravlin_full_text(m.session), "hi");
    ASSERT_EQ(ravlin_n_segments(m.session), 1);
    ravlin_segment seg;
    ravlin_segment_init(&seg);
    ASSERT_EQ(ravlin_get_segment(m.session, 0, &seg), RAVLIN_OK);
    EXPECT_STREQ(seg.text, "hi");
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 1000);
    const auto t = m.trace(0);
    EXPECT_EQ(t.t0_ms, 0);
    EXPECT_EQ(t.t1_ms, 30000);
    // Only the first of the five sampled tokens is uncertain: the initial-timestamp
    // limit (1.0 s) leaves <|0.00|> .. <|1.00|> at about 0 (<|1.00|>, scripted for a
    // later position, a little below), so it has log-probability about -log(51).
    EXPECT_NEAR(t.avg_logprob, -std::log(51.0) / 5.0, 3e-3);
    EXPECT_EQ(t.no_speech, 0);
}

// Detection reads the start-of-transcript row (position 0): <|de|> wins. The
// prompt is then [sot de transcribe]; the first token is the lowest timestamp,
// after which end-of-text follows.
TEST(WhisperGolden, LanguageDetection) {
    Model m({{0, kDe}, {3, kEot}});
    m.ext.temperature_inc = 0.0f;
    ASSERT_EQ(m.run(), RAVLIN_OK);
    EXPECT_STREQ(ravlin_detected_language(m.session), "de");
    EXPECT_STREQ(ravlin_raw_text(m.session), "<|0.00|>");
    EXPECT_STREQ(ravlin_full_text(m.session), "");
}

// Without timestamps the prompt is [sot en transcribe notimestamps]; positions
// 3 onwards alternate a and b with no end: an attempt stops after 256 tokens.
TEST(WhisperGolden, StepLimitEndsAnAttempt) {
    Model m(alternating(3, 300));
    m.params.language = "en";
    m.params.timestamps = RAVLIN_TIMESTAMPS_NONE;
    m.ext.temperature_inc = 0.0f;
    ASSERT_EQ(m.run(), RAVLIN_OK);
    std::string want;
    for (int p = 3; p < 3 + 256; ++p) want += p % 2 ? 'b' : 'a';
    EXPECT_EQ(std::string(ravlin_full_text(m.session)), want);
    EXPECT_EQ(ravlin_get_whisper_chunk_count(m.session), 1);
    EXPECT_EQ(m.trace(0).temperature_index, 0);
    EXPECT_GT(m.trace(0).compression_ratio, 2.4f);
}

// A repetition that ends after 60 tokens fails the compression test at every
// temperature of the default ladder (0, 0.2, ..., 1.0): the last attempt is kept.
TEST(WhisperGolden, HighCompressionFallsBackThroughEveryTemperature) {
    auto script = alternating(3, 60);
    script.emplace_back(63, kEot);
    Model m(script);
    m.params.language = "en";
    m.params.timestamps = RAVLIN_TIMESTAMPS_NONE;
    ASSERT_EQ(m.run(), RAVLIN_OK);
    const auto t = m.trace(0);
    EXPECT_EQ(t.temperature_index, 5);
    EXPECT_NEAR(t.temperature, 1.0f, 1e-5f);
    EXPECT_GT(t.compression_ratio, 2.4f);
    EXPECT_EQ(std::string(ravlin_full_text(m.session)).substr(0, 6), "bababa");
}

// The start-of-transcript row favours <|nospeech|> and nothing else is
// scripted: the tokens are chosen from flat logits (average log-probability
// far below -1), so the window is judged silent and dropped.
TEST(WhisperGolden, NoSpeechWindowIsSkipped) {
    Model m({{0, kNoSpeech}, {12, kEot}});
    m.params.language = "en";
    m.params.timestamps = RAVLIN_TIMESTAMPS_SEGMENT;
    ASSERT_EQ(m.run(), RAVLIN_OK);
    const auto t = m.trace(0);
    EXPECT_EQ(t.no_speech, 1);
    EXPECT_GT(t.no_speech_prob, 0.99f);
    EXPECT_LT(t.avg_logprob, -1.0f);
    EXPECT_EQ(t.temperature_index, 0);
    EXPECT_EQ(ravlin_n_segments(m.session), 0);
    EXPECT_STREQ(ravlin_full_text(m.session), "");
}

// An abort between steps ends the run with status 13 and publishes what the
// finished windows decoded (none here).
TEST(WhisperGolden, AbortBetweenSteps) {
    Model m(alternating(3, 300));
    m.params.language = "en";
    m.params.timestamps = RAVLIN_TIMESTAMPS_NONE;
    static int polls;
    polls = 0;
    ravlin_set_abort_callback(m.session, [](void*) { return ++polls > 20; }, nullptr);
    EXPECT_EQ(m.run(), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(ravlin_was_aborted(m.session));
    EXPECT_GT(polls, 20);
}

// 40 s of audio: two windows, the second holding 10 s of real frames. Each
// window decodes <|0.00|> and then end-of-text, so nothing resumes inside a window.
TEST(WhisperGolden, LongAudioWalksWindows) {
    Model m({{3, kEot}});
    m.params.language = "en";
    m.params.timestamps = RAVLIN_TIMESTAMPS_SEGMENT;
    m.ext.temperature_inc = 0.0f;
    ASSERT_EQ(m.run(40.0), RAVLIN_OK);
    ASSERT_EQ(ravlin_get_whisper_chunk_count(m.session), 2);
    EXPECT_EQ(m.trace(0).t0_ms, 0);
    EXPECT_EQ(m.trace(0).t1_ms, 30000);
    EXPECT_EQ(m.trace(1).t0_ms, 30000);
    EXPECT_EQ(m.trace(1).t1_ms, 40000);
    ravlin_whisper_chunk_trace past = m.trace(0);
    ASSERT_EQ(ravlin_get_whisper_chunk_trace(m.session, 2, &past), RAVLIN_OK);
    EXPECT_EQ(past.t1_ms, 0) << "an index past the end reads as zeros";
    EXPECT_EQ(ravlin_returned_timestamp_kind(m.session), RAVLIN_TIMESTAMPS_SEGMENT);
    EXPECT_STREQ(ravlin_raw_text(m.session), "<|0.00|><|0.00|>");
    ravlin_timings t;
    ravlin_timings_init(&t);
    ASSERT_EQ(ravlin_get_timings(m.session, &t), RAVLIN_OK);
    EXPECT_GT(t.encode_ms, 0.0f);

    // Without timestamps: one segment holding the full text, times 0.
    m.params.timestamps = RAVLIN_TIMESTAMPS_NONE;
    ASSERT_EQ(m.run(), RAVLIN_OK);
    ASSERT_EQ(ravlin_n_segments(m.session), 1);
    ravlin_segment seg;
    ravlin_segment_init(&seg);
    ASSERT_EQ(ravlin_get_segment(m.session, 0, &seg), RAVLIN_OK);
    EXPECT_EQ(seg.t1_ms, 0);
    EXPECT_EQ(ravlin_returned_timestamp_kind(m.session), RAVLIN_TIMESTAMPS_NONE);
}

// Every position ends the text at once, so each case costs one short attempt.
TEST(WhisperGolden, PromptingInputsThroughTheCInterface) {
    std::vector<std::pair<int, int32_t>> script;
    for (int p = 0; p < 400; ++p) script.emplace_back(p, kEot);
    Model model(script);
    ravlin_session* s = model.session;
    const auto audio = fx::sine(2.0, 330.0);
    const int n = static_cast<int>(audio.size());
    ravlin_whisper_run_ext& ext = model.ext;
    ext.temperature_inc = 0.0f;
    ravlin::test_seams::LogCapture log;

    struct Case {
        const char* what;
        const char* prefix;
        int timestamps;
        const char* const* vocab;
        int n_vocab;
        const char* initial;
        ravlin_status status;
        const char* message;
    };
    static const char* const kTerms[] = {"cat", "tea"};
    const std::string long_prefix(600, 'a');
    const std::vector<Case> cases = {
        {"prefix with segment timestamps", "the", RAVLIN_TIMESTAMPS_SEGMENT, nullptr, 0, nullptr,
         RAVLIN_ERR_INVALID_ARGUMENT,
         "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO"},
        {"prefix too long", long_prefix.c_str(), RAVLIN_TIMESTAMPS_AUTO, nullptr, 0, nullptr,
         RAVLIN_ERR_INVALID_ARGUMENT, "whisper run: transcript prefix is"},
        {"prefix with auto timestamps", "the cat", RAVLIN_TIMESTAMPS_AUTO, nullptr, 0, nullptr, RAVLIN_OK, nullptr},
        {"vocabulary", nullptr, RAVLIN_TIMESTAMPS_AUTO, kTerms, 2, nullptr, RAVLIN_OK, nullptr},
        {"vocabulary with an initial prompt", nullptr, RAVLIN_TIMESTAMPS_AUTO, kTerms, 2, "   ",
         RAVLIN_ERR_INVALID_ARGUMENT,
         "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
         "initial_prompt/prompt_tokens"},
        {"initial prompt", nullptr, RAVLIN_TIMESTAMPS_SEGMENT, nullptr, 0, "the tea", RAVLIN_OK, nullptr},
        {"special piece in the initial prompt", nullptr, RAVLIN_TIMESTAMPS_SEGMENT, nullptr, 0, "a <|endoftext|> b",
         RAVLIN_ERR_INVALID_ARGUMENT, "whisper run: initial_prompt contains disallowed special token"},
    };
    for (const auto& c : cases) {
        log.clear();
        ravlin_run_params rp;
        ravlin_run_params_init(&rp);
        rp.language = "en";
        rp.prefix = c.prefix;
        rp.timestamps = c.timestamps;
        rp.vocabulary = c.vocab;
        rp.n_vocabulary = c.n_vocab;
        ext.initial_prompt = c.initial;
        rp.ext = &ext;
        EXPECT_EQ(ravlin_run(s, audio.data(), n, &rp), c.status) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what;
        }
        if (c.status == RAVLIN_OK) {
            // Every position ends the text at once: nothing is decoded past the prompt.
            EXPECT_STREQ(ravlin_full_text(s), "") << c.what;
            const bool prefixed = c.prefix != nullptr;
            EXPECT_EQ(ravlin_returned_timestamp_kind(s),
                      prefixed ? RAVLIN_TIMESTAMPS_NONE : RAVLIN_TIMESTAMPS_SEGMENT)
                << c.what;
            if (prefixed) {
                EXPECT_EQ(std::string(ravlin_raw_text(s)).rfind(" the cat", 0), 0u) << "the prefix leads the raw text";
            }
        }
    }
}

// Each window decodes <|0.00|> a <|2.00|> <|2.00|> b and ends: the tail "b" is
// unfinished, so the window's segment is "a" (0-2 s) and the next window starts
// 2 s later and decodes the tail again. Every stretch appears once in the text.
TEST(WhisperGolden, UnfinishedTailIsTakenFromTheNextWindowOnly) {
    Model m({{3, kA}, {4, kT + 100}, {5, kT + 100}, {6, kB}, {7, kEot}});
    m.params.language = "en";
    m.params.timestamps = RAVLIN_TIMESTAMPS_SEGMENT;
    m.ext.temperature_inc = 0.0f;
    ASSERT_EQ(m.run(40.0), RAVLIN_OK);
    const int windows = ravlin_get_whisper_chunk_count(m.session);
    ASSERT_EQ(windows, 20) << "4000 frames walked 200 at a time";
    EXPECT_EQ(m.trace(1).t0_ms, 2000);
    ASSERT_EQ(ravlin_n_segments(m.session), windows);
    std::string joined;
    for (int i = 0; i < windows; ++i) {
        ravlin_segment seg;
        ravlin_segment_init(&seg);
        ASSERT_EQ(ravlin_get_segment(m.session, i, &seg), RAVLIN_OK);
        EXPECT_EQ(seg.t0_ms, 2000 * i);
        joined += seg.text;
    }
    EXPECT_EQ(std::string(ravlin_full_text(m.session)), joined);
    EXPECT_EQ(std::string(ravlin_raw_text(m.session)).find('b'), std::string::npos);

    // Audio of one window or less is decoded once: nothing resumes inside the padding.
    ASSERT_EQ(m.run(6.0), RAVLIN_OK);
    EXPECT_EQ(ravlin_get_whisper_chunk_count(m.session), 1);
    EXPECT_EQ(m.trace(0).t1_ms, 30000);
    EXPECT_EQ(ravlin_n_segments(m.session), 1);
}

// Each window decodes <|0.00|> a <|1.00|> <|1.00|> b <|3.00|> <|3.00|> c <|4.00|>
// and ends: segments a 0-1 s, b 1-3 s, c 3-4 s of the window. Audio shorter
// than that, or a last window holding less, cuts a segment that runs past the
// end of the audio and drops one that would start at or after it. The text
// keeps every decoded token. Short audio is checked through the batched path
// too, which finishes its rows with the same rule.
TEST(WhisperGolden, SegmentTimesStayInsideTheAudio) {
    Model m({{2, kT}, {3, kA}, {4, kT + 50}, {5, kT + 50}, {6, kB}, {7, kT + 150}, {8, kT + 150}, {9, 'c'},
             {10, kT + 200}, {11, kEot}});
    m.params.language = "en";
    m.params.timestamps = RAVLIN_TIMESTAMPS_SEGMENT;
    m.ext.temperature_inc = 0.0f;
    struct Seg {
        const char* text;
        int64_t t0, t1;
    };
    struct Case {
        double seconds;
        std::vector<Seg> want;
        const char* text;
    };
    const std::vector<Case> cases = {
        {5.0, {{"a", 0, 1000}, {"b", 1000, 3000}, {"c", 3000, 4000}}, "abc"},
        {2.0, {{"a", 0, 1000}, {"b", 1000, 2000}}, "abc"},
        {1.0, {{"a", 0, 1000}}, "abc"},
        {0.5, {{"a", 0, 500}}, "abc"},
        {32.0,
         {{"a", 0, 1000}, {"b", 1000, 3000}, {"c", 3000, 4000}, {"a", 30000, 31000}, {"b", 31000, 32000}},
         "abcabc"},
    };
    auto* ws = dynamic_cast<ravlin::whisper::WhisperSession*>(m.session);
    ASSERT_NE(ws, nullptr);
    auto check = [](const std::vector<ravlin::RecognitionResult::SegmentEntry>& got, const std::vector<Seg>& want,
                    const std::string& what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].text, want[i].text) << what << ", segment " << i;
            EXPECT_EQ(got[i].t0_ms, want[i].t0) << what << ", segment " << i;
            EXPECT_EQ(got[i].t1_ms, want[i].t1) << what << ", segment " << i;
        }
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.seconds) + " s";
        ASSERT_EQ(m.run(c.seconds), RAVLIN_OK) << what;
        check(ws->segments, c.want, what);
        EXPECT_STREQ(ravlin_full_text(m.session), c.text) << what;
        if (c.seconds > 30.0) continue;

        const auto audio = fx::sine(c.seconds, 300.0);
        const float* clips[] = {audio.data(), audio.data()};
        const int counts[] = {static_cast<int>(audio.size()), static_cast<int>(audio.size())};
        ravlin::whisper::WhisperBatchStats stats;
        ravlin::whisper::WhisperBatchOptions o;
        o.stats = &stats;
        ws->batch_results.clear();
        ravlin::test_seams::ScopedGpuKind gpu(1);
        ASSERT_EQ(ravlin::whisper::whisper_run_batch_with(m.session, clips, counts, 2, m.params, o), RAVLIN_OK) << what;
        EXPECT_EQ(stats.batched, 2) << what;
        ASSERT_EQ(ws->batch_results.size(), 2u) << what;
        for (const auto& r : ws->batch_results) check(r.segments, c.want, what + ", batched");
    }
}

// With debug dumps on, every step builds its own single-token graph and the
// first window's tensors are written out; the decoded tokens are those of the
// reusable step graph (see TimestampRulesShapeTheSegment).
TEST(WhisperGolden, DumpsUseThePerTokenGraphsWithTheSameResult) {
    ravlin::test_seams::TempDir dir;
    setenv("RAVLIN_DUMP_DIR", dir.path().string().c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([] {
        Model m({{2, kH}, {3, kH}, {4, kI}, {5, kT + 50}, {6, kEot}});
        m.params.language = "en";
        m.params.timestamps = RAVLIN_TIMESTAMPS_SEGMENT;
        m.ext.temperature_inc = 0.0f;
        ASSERT_EQ(m.run(), RAVLIN_OK);
        EXPECT_STREQ(ravlin_raw_text(m.session), "<|0.00|>hi<|1.00|>");
        // The variable names the directory this process dumps into.
        bool encoder = false, decoder = false;
        for (const auto& e : std::filesystem::directory_iterator(std::getenv("RAVLIN_DUMP_DIR"))) {
            const std::string name = e.path().filename().string();
            encoder = encoder || name == "enc.final.f32";
            decoder = decoder || name == "dec.logits_raw.gen20.f32" || name == "dec.logits.f32";
        }
        EXPECT_TRUE(encoder);
        EXPECT_TRUE(decoder);
    });
    unsetenv("RAVLIN_DUMP_DIR");
}
