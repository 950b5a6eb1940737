// Whisper decoding on models whose decoder emits scripted tokens: the expected
// token sequences below follow from the script and the decoding rules by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "arch/whisper/whisper_model.h"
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
