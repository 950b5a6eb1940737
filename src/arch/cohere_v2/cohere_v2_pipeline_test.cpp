// Cohere v2 runs through the C interface on the successor decoder, whose
// tokens are known whatever the audio: text, timestamps, the sequence cap,
// long-form pieces, abort and cache reuse; greedy decoding's stop rules.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/cohere_v2/cohere_v2.h"
#include "core/seams/test_files.h"
#include "fixtures/cohere_v2_fixture.h"

namespace fx = ravlin::fixtures;
namespace cv = ravlin::cohere_v2;

namespace {

const std::string kText = "hello the cat sat.";

std::vector<float> tone(double seconds) {
    std::vector<float> s(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * static_cast<float>(std::sin(0.05 * double(i)));
    return s;
}

// The successor model loaded through the C interface, with one session.
class Fixture {
public:
    explicit Fixture(fx::CohereV2Geometry g = fx::cohere_v2_successor_geometry(), int32_t n_ctx = 0, int32_t kv_type = 0) {
        fx::GgufWriter w;
        fx::cohere_v2_gguf_model(w, g, {.edit = fx::cohere_v2_successor_edit(g, fx::cohere_v2_english_script(g))});
        const std::string path = dir_.file("m.gguf");
        w.write(path);
        ravlin_log_set(
            [](ravlin_log_level level, const char* msg, void* ud) {
                if (level >= RAVLIN_LOG_WARN) static_cast<std::vector<std::string>*>(ud)->push_back(msg);
            },
            &log);
        EXPECT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &model_), RAVLIN_OK);
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = 2;
        sp.n_ctx = n_ctx;
        sp.kv_type = kv_type;
        EXPECT_EQ(ravlin_session_init(model_, &sp, &session_), RAVLIN_OK);
    }
    ~Fixture() {
        ravlin_log_set(nullptr, nullptr);
        ravlin_session_free(session_);
        ravlin_model_free(model_);
    }
    ravlin_status run(const std::vector<float>& pcm, int timestamps = RAVLIN_TIMESTAMPS_NONE,
                      const char* language = nullptr) {
        ravlin_run_params rp;
        ravlin_run_params_init(&rp);
        rp.timestamps = timestamps;
        rp.language = language;
        return ravlin_run(session_, pcm.data(), static_cast<int>(pcm.size()), &rp);
    }
    std::string text() const { return ravlin_full_text(session_); }
    int n_segments() const { return ravlin_n_segments(session_); }
    int n_words() const { return ravlin_n_words(session_); }
    ravlin_segment segment(int i) const {
        ravlin_segment seg;
        ravlin_segment_init(&seg);
        EXPECT_EQ(ravlin_get_segment(session_, i, &seg), RAVLIN_OK);
        return seg;
    }
    ravlin_word word(int i) const {
        ravlin_word w;
        ravlin_word_init(&w);
        EXPECT_EQ(ravlin_get_word(session_, i, &w), RAVLIN_OK);
        return w;
    }
    const cv::HParams& hp() const { return static_cast<const cv::CohereV2Model&>(*model_).hparams; }
    cv::CohereV2Session& s() const { return *static_cast<cv::CohereV2Session*>(session_); }
    ravlin_session* session() const { return session_; }

    std::vector<std::string> log;

private:
    ravlin::test_seams::TempDir dir_;
    ravlin_model* model_ = nullptr;
    ravlin_session* session_ = nullptr;
};

}  // namespace

TEST(CohereV2Run, DecodesTheScriptedText) {
    const struct {
        const char* name;
        int32_t kv_type;
        const char* language;
    } cases[] = {{"f32 cache, auto", 0, nullptr}, {"f16 cache, en", 2, "en"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture r(fx::cohere_v2_successor_geometry(), 0, c.kv_type);
        ASSERT_EQ(r.run(tone(1.0), RAVLIN_TIMESTAMPS_NONE, c.language), RAVLIN_OK);
        EXPECT_EQ(r.text(), kText);
        EXPECT_EQ(r.n_segments(), 1);
        EXPECT_EQ(r.n_words(), 0);
        ASSERT_EQ(r.s().kv_caches.size(), 1u);
        EXPECT_EQ(r.s().kv_caches[0]->type, c.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    }
}

TEST(CohereV2Run, WordTimestampsLieInsideTheSegment) {
    Fixture r;
    ASSERT_EQ(r.run(tone(1.0), RAVLIN_TIMESTAMPS_WORD), RAVLIN_OK);
    EXPECT_EQ(r.text(), kText);
    ASSERT_EQ(r.n_segments(), 1);
    const int64_t end = r.segment(0).t1_ms;
    EXPECT_EQ(end, 1000);  // 500 frames of 2 ms
    const std::vector<std::string> words = {"hello", "the", "cat", "sat."};
    ASSERT_EQ(r.n_words(), static_cast<int>(words.size())) << testing::PrintToString(r.log);
    int64_t prev = 0;
    for (int i = 0; i < static_cast<int>(words.size()); ++i) {
        EXPECT_EQ(std::string(r.word(i).text), words[size_t(i)]);
        const int64_t t0 = r.word(i).t0_ms, t1 = r.word(i).t1_ms;
        EXPECT_LE(prev, t0);
        EXPECT_LE(t0, t1);
        EXPECT_LE(t1, end);
        prev = t0;
    }
}

TEST(CohereV2Run, SequenceCapTruncatesAndKeepsTheText) {
    // The prompt is 3 tokens; a cap of 5 leaves room for two.
    Fixture r(fx::cohere_v2_successor_geometry(), 5);
    EXPECT_EQ(r.run(tone(0.5)), RAVLIN_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.text(), "hello the");
    EXPECT_TRUE(r.s().truncated);
}

TEST(CohereV2Run, LongAudioIsDecodedPieceByPiece) {
    fx::CohereV2Geometry g = fx::cohere_v2_successor_geometry();
    g.chunk_max_clip_s = 1.0f;
    g.chunk_overlap_s = 0.25f;
    Fixture r(g);
    ASSERT_EQ(r.run(tone(2.0), RAVLIN_TIMESTAMPS_SEGMENT), RAVLIN_OK);
    const int n = r.n_segments();
    ASSERT_GE(n, 2);
    std::string joined;
    for (int i = 0; i < n; ++i) joined += (i ? " " : "") + kText;
    EXPECT_EQ(r.text(), joined);
    EXPECT_EQ(r.segment(0).t0_ms, 0);
    for (int i = 1; i < n; ++i)
        EXPECT_EQ(r.segment(i).t0_ms, r.segment(i - 1).t1_ms);
    EXPECT_EQ(r.segment(n - 1).t1_ms, 2000);
}

TEST(CohereV2Run, AbortDuringTheDecodeKeepsThePartialText) {
    Fixture r;
    // Polls: run, before the piece, then before every step; the third step stops.
    int calls = 0;
    ravlin_set_abort_callback(
        r.session(), [](void* ud) { return ++*static_cast<int*>(ud) >= 5; }, &calls);
    EXPECT_EQ(r.run(tone(0.5)), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(r.s().aborted);
    EXPECT_EQ(r.text(), "hello the cat");
}

TEST(CohereV2Run, CachesAreReusedWhenTheSizesMatch) {
    Fixture r;
    ASSERT_EQ(r.run(tone(0.5)), RAVLIN_OK);
    const ggml_backend_buffer_t first = r.s().kv_caches.at(0)->buffer;
    ASSERT_EQ(r.run(tone(0.5)), RAVLIN_OK);
    EXPECT_EQ(r.s().kv_caches.at(0)->buffer, first);
    ASSERT_EQ(r.run(tone(0.75)), RAVLIN_OK);  // another encoder length: a new cache
    EXPECT_EQ(r.text(), kText);
    EXPECT_EQ(r.s().kv_caches.at(0)->n_enc, cv::subsample_length(375, r.hp()));
}

TEST(CohereV2Run, RefusesAudioTooShortForTheEncoder) {
    Fixture r;
    EXPECT_EQ(r.run(std::vector<float>(40, 0.1f)), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r.run(std::vector<float>(), RAVLIN_TIMESTAMPS_NONE), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(CohereV2Decode, StaticSpanDoublesFromSixtyFour) {
    const struct {
        int32_t need, n_ctx, span;
    } cases[] = {{1, 1024, 64}, {64, 1024, 64}, {65, 1024, 128}, {300, 1024, 512}, {300, 400, 400}, {5, 40, 40}};
    for (const auto& c : cases) EXPECT_EQ(cv::static_span(c.need, c.n_ctx), c.span) << c.need << " " << c.n_ctx;
}

TEST(CohereV2Run, RefusalsBeforeTheRunKeepThePreviousResult) {
    Fixture r;
    ASSERT_EQ(r.run(tone(0.5)), RAVLIN_OK);
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    const std::vector<float> pcm = tone(0.5);
    EXPECT_EQ(cv::run(r.session(), pcm.data(), 0, rp), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(cv::run(r.session(), nullptr, 100, rp), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r.text(), kText);
    ravlin_set_abort_callback(r.session(), [](void*) { return true; }, nullptr);
    EXPECT_EQ(cv::run(r.session(), pcm.data(), static_cast<int>(pcm.size()), rp), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(r.s().aborted);
    EXPECT_EQ(r.text(), kText);
}

TEST(CohereV2Decode, StopRulesPerStream) {
    Fixture r;
    cv::CohereV2Model& model = static_cast<cv::CohereV2Model&>(*r.s().model);
    const fx::CohereV2Vocab& v = fx::cohere_v2_successor_geometry().vocab;
    const int32_t sot = v.id("<|startoftranscript|>"), verbatim = v.id("<|verbatim|>");
    const struct {
        const char* language;
        int32_t room;  // n_ctx minus the prompt
        size_t tokens;
        bool ended, truncated;
    } cases[] = {{"<|en|>", 1, 1, false, true},
                 {"<|en|>", 5, 5, false, true},
                 {"<|en|>", 6, 5, true, false},
                 {"<|ja|>", 6, 0, true, false}};
    // Three streams of different encoder lengths decode together.
    std::vector<cv::Encoded> enc(3);
    for (size_t s = 0; s < enc.size(); ++s) {
        enc[s].n_enc_valid = static_cast<int32_t>(3 + 2 * s);
        enc[s].enc_out = fx::random_floats(size_t(enc[s].n_enc_valid) * size_t(model.hparams.dec_d_model), 5u + s);
    }
    const std::vector<const cv::Encoded*> pieces = {&enc[0], &enc[1], &enc[2]};
    for (const auto& c : cases) {
        for (const bool f16 : {false, true}) {
            SCOPED_TRACE(std::string(c.language) + " room " + std::to_string(c.room) + (f16 ? " f16" : " f32"));
            cv::RunConfig config;
            config.prompt_ids = {sot, verbatim, v.id(c.language)};
            const cv::DecodeRequest request{&config, 3 + c.room, f16, 0, false};
            std::vector<cv::StreamOut> out;
            ASSERT_EQ(cv::decode_streams(r.s(), model, pieces, request, out), RAVLIN_OK);
            ASSERT_EQ(out.size(), 3u);
            for (size_t s = 0; s < out.size(); ++s) {
                EXPECT_EQ(out[s].tokens.size(), c.tokens) << s;
                EXPECT_EQ(out[s].ended, c.ended) << s;
                EXPECT_EQ(out[s].truncated, c.truncated) << s;
                EXPECT_EQ(r.s().kv_caches[s]->n_enc, enc[s].n_enc_valid);
            }
            if (c.tokens == 5)
                EXPECT_EQ(model.text.decode(out[2].tokens.data(), out[2].tokens.size()), "hello the cat sat.");
        }
    }
    // No room after the prompt: refused before any graph.
    cv::RunConfig config;
    config.prompt_ids = {sot, verbatim, v.id("<|en|>")};
    std::vector<cv::StreamOut> out;
    EXPECT_EQ(cv::decode_streams(r.s(), model, pieces, {&config, 3, false, 0, false}, out), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out.size(), 3u);
}
