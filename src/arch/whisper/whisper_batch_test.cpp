// Batched Whisper decoding on small generated models: batched rows give the
// single run's results, rows and settings the batch cannot take go through the
// single run, failures and aborts end the batch without results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "arch/whisper/whisper.h"
#include "arch/whisper/whisper_test_support.h"
#include "core/seams/test_family.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"

namespace fx = ravlin::fixtures;
namespace wh = ravlin::whisper;
using wh::testing::ModelPtr;

namespace {

enum class Model { plain, english, timed, untimed, flat };

constexpr float kLogitScale = 4.0f, kTimedLean = 0.3f, kEotLean = 0.05f;

// Generated models. `timed` is steered so that timestamp rules produce closed
// segments: the final norm gets a bias and the last timestamp's embedding row
// leans on it, so "<|30.00|>" wins wherever a timestamp may stand. `untimed`
// suppresses every timestamp token and leans the end-of-text row a little, so
// rows end at different steps (every other special token is suppressed). Token embeddings are widened so that the best
// token leads by far more than rounding differences between graphs.
const std::string& model_path(Model kind) {
    static wh::testing::TempFile files[5] = {
        wh::testing::TempFile("ravlin_wbatch_plain_"), wh::testing::TempFile("ravlin_wbatch_en_"),
        wh::testing::TempFile("ravlin_wbatch_timed_"), wh::testing::TempFile("ravlin_wbatch_untimed_"),
        wh::testing::TempFile("ravlin_wbatch_flat_")};
    static bool written[5] = {};
    const int k = static_cast<int>(kind);
    if (written[k]) return files[k].path;
    const auto g = fx::WhisperGeometry::small(kind == Model::english ? 51864 : 51865);
    if (kind == Model::flat) {
        // A scripted decoder with an empty script: every logit is exactly 0 in
        // every graph, so sampled tokens depend on the generator alone.
        fx::GgufWriter w;
        fx::whisper_gguf_scripted(w, g, {});
        std::vector<int32_t> ids;  // text tokens and end-of-text only
        for (int32_t id = 50258; id < g.n_vocab; ++id) ids.push_back(id);
        w.set_arr_i32("stt.whisper.suppress_tokens", ids);
        w.write(files[k].path);
        written[k] = true;
        return files[k].path;
    }
    const int64_t D = g.n_text_state, last_ts = g.n_vocab - 1, eot = 50257;
    auto lean = [&](std::vector<float>& embd, int64_t row, float by) {
        for (int64_t i = 0; i < D; ++i) embd[static_cast<size_t>(row * D + i)] += by;
    };
    fx::TensorEdit edit = [&](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (kind == Model::timed && name == "dec.final_norm.bias") std::fill(v.begin(), v.end(), 1.0f);
        if (name != "dec.token_embd.weight") return false;
        for (float& x : v) x *= kLogitScale;
        if (kind == Model::timed) lean(v, last_ts, kTimedLean);
        if (kind == Model::untimed) lean(v, eot, kEotLean);
        return false;  // keep the tensor's type
    };
    fx::GgufWriter w;
    fx::whisper_gguf_model(w, g, GGML_TYPE_F16, 1, edit);
    if (kind == Model::untimed) {
        std::vector<int32_t> ids;
        for (int32_t id = static_cast<int32_t>(eot) + 1; id < g.n_vocab; ++id) ids.push_back(id);
        w.set_arr_i32("stt.whisper.suppress_tokens", ids);
    }
    w.write(files[k].path);
    written[k] = true;
    return files[k].path;
}

// Utterances of different tones and lengths, all within one window.
struct Audio {
    std::vector<std::vector<float>> clips;
    std::vector<const float*> ptrs;
    std::vector<int> counts;

    void add(std::vector<float> clip) {
        clips.push_back(std::move(clip));
        refresh();
    }
    void add_missing(int count) {
        clips.emplace_back();
        refresh();
        ptrs.back() = nullptr;
        counts.back() = count;
    }
    void refresh() {
        ptrs.clear();
        counts.clear();
        for (auto& c : clips) {
            ptrs.push_back(c.data());
            counts.push_back(static_cast<int>(c.size()));
        }
    }
    int n() const { return static_cast<int>(clips.size()); }
};

Audio tones(std::initializer_list<std::pair<double, double>> spec) {
    Audio a;
    for (const auto& [seconds, hz] : spec) a.add(fx::sine(seconds, hz));
    return a;
}

struct Settings {
    const char* language = "en";
    int timestamps = RAVLIN_TIMESTAMPS_SEGMENT;
    std::function<void(ravlin_whisper_run_ext&)> ext;
};

struct Params {
    ravlin_run_params rp;
    ravlin_whisper_run_ext ext;
    explicit Params(const Settings& s) {
        ravlin_run_params_init(&rp);
        ravlin_whisper_run_ext_init(&ext);
        ext.temperature_inc = 0.0f;  // greedy, one tier: batched and single runs agree exactly
        if (s.ext) s.ext(ext);
        rp.language = s.language;
        rp.timestamps = s.timestamps;
        rp.ext = &ext;
    }
};

class WhisperBatch : public ::testing::Test {
protected:
    void open(Model kind = Model::timed) {
        model_ = wh::testing::load_cpu(model_path(kind));
        ASSERT_TRUE(model_);
        session_ = wh::testing::family_session(model_.get());
    }

    // One single run per utterance, as the batch's serial path makes them.
    std::vector<ravlin_session::ResultSet> singles(const Audio& a, const ravlin_run_params& rp) {
        std::vector<ravlin_session::ResultSet> out;
        for (int i = 0; i < a.n(); ++i) {
            if (!a.ptrs[i] || a.counts[i] <= 0) {
                out.emplace_back();
                out.back().status = RAVLIN_ERR_INVALID_ARGUMENT;
                continue;
            }
            const ravlin_status st = wh::whisper_run(session_.get(), a.ptrs[i], a.counts[i], rp);
            out.push_back(st == RAVLIN_OK ? session_->capture_result(st) : ravlin_session::ResultSet{});
            out.back().status = st;
        }
        return out;
    }

    ravlin_status batch(const Audio& a, const ravlin_run_params& rp, bool any_backend = true) {
        session_->batch_results.clear();
        stats_ = {};
        wh::WhisperBatchOptions o;
        o.stats = &stats_;
        // The CPU backend decodes serially unless the GPU-kind test is forced.
        ravlin::test_seams::ScopedGpuKind gpu(any_backend ? 1 : -1);
        return wh::whisper_run_batch_with(session_.get(), a.ptrs.data(), a.counts.data(), a.n(), rp, o);
    }

    void expect_results(const std::vector<ravlin_session::ResultSet>& want, const std::string& what) {
        ASSERT_EQ(session_->batch_results.size(), want.size()) << what;
        for (size_t i = 0; i < want.size(); ++i) {
            const auto& got = session_->batch_results[i];
            EXPECT_EQ(got.status, want[i].status) << what << ", row " << i;
            wh::testing::expect_same_result(got, want[i], what + ", row " + std::to_string(i));
        }
    }

    ModelPtr model_;
    std::unique_ptr<wh::WhisperSession> session_;
    wh::WhisperBatchStats stats_;
};

TEST_F(WhisperBatch, BatchedRowsMatchSingleRuns) {
    struct Case {
        const char* name;
        Model model;
        Settings settings;
        bool all_in_batch = true;  // no row resumes inside its window
    };
    const Case cases[] = {
        {"segment timestamps", Model::timed, {}},
        {"no timestamps", Model::untimed, {"en", RAVLIN_TIMESTAMPS_NONE, {}}},
        {"detected language", Model::timed, {nullptr, RAVLIN_TIMESTAMPS_AUTO, {}}},
        {"english-only model", Model::english, {"en", RAVLIN_TIMESTAMPS_SEGMENT, {}}, false},
        {"prompt tokens", Model::timed,
         {"en", RAVLIN_TIMESTAMPS_SEGMENT,
          [](ravlin_whisper_run_ext& e) {
              static const int32_t ids[] = {400, 1200, 77, 9000, 31};
              e.prompt_tokens = ids;
              e.n_prompt_tokens = 5;
          }}},
        {"every row silent", Model::plain,
         {"en", RAVLIN_TIMESTAMPS_NONE,
          [](ravlin_whisper_run_ext& e) {
              e.no_speech_threshold = -1.0f;
              e.logprob_threshold = 1e9f;
          }}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.model);
        const Audio a = tones({{10.0, 220.0}, {3.0, 660.0}, {30.0, 1500.0}});
        const Params p(c.settings);
        const auto want = singles(a, p.rp);
        ASSERT_EQ(batch(a, p.rp), RAVLIN_OK);
        EXPECT_EQ(stats_.batched, a.n());
        if (c.all_in_batch) {
            EXPECT_EQ(stats_.serial, 0);
        }
        expect_results(want, c.name);
    }
}

TEST_F(WhisperBatch, WhatTheBatchCannotTakeGoesThroughTheSingleRun) {
    struct Case {
        const char* name;
        Settings settings;
        int utterances;
        bool any_backend;
        bool flash;
    };
    static const std::vector<int32_t> long_prompt(460, 400);
    const Case cases[] = {
        {"one utterance", {}, 1, true, true},
        {"cpu backend", {}, 2, false, true},
        {"flash attention off", {}, 2, true, false},
        {"word timestamps", {"en", RAVLIN_TIMESTAMPS_WORD, {}}, 2, true, true},
        {"unknown language", {"xx", RAVLIN_TIMESTAMPS_SEGMENT, {}}, 2, true, true},
        {"all segments without conditioning",
         {"en", RAVLIN_TIMESTAMPS_SEGMENT,
          [](ravlin_whisper_run_ext& e) {
              e.prompt_condition = RAVLIN_WHISPER_PROMPT_ALL_SEGMENTS;
              e.condition_on_prev_tokens = 0;
          }},
         2, true, true},
        {"prompt filling the text context",
         {"en", RAVLIN_TIMESTAMPS_SEGMENT,
          [](ravlin_whisper_run_ext& e) {
              e.prompt_tokens = long_prompt.data();
              e.n_prompt_tokens = long_prompt.size();
              e.max_prompt_tokens = 500;
          }},
         2, true, true},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_->flash_dec = c.flash;
        const Audio all = tones({{3.0, 220.0}, {5.0, 880.0}});
        Audio a;
        for (int i = 0; i < c.utterances; ++i) a.add(all.clips[static_cast<size_t>(i)]);
        const Params p(c.settings);
        const auto want = singles(a, p.rp);
        ASSERT_EQ(batch(a, p.rp, c.any_backend), RAVLIN_OK);
        EXPECT_EQ(stats_.batched, 0);
        expect_results(want, c.name);
    }
    EXPECT_EQ(std::count_if(session_->batch_results.begin(), session_->batch_results.end(),
                            [](const auto& r) { return r.status == RAVLIN_ERR_INVALID_ARGUMENT; }),
              2)
        << "the over-long prompt is refused per utterance, as the single run does";
}

TEST_F(WhisperBatch, ThroughTheEngineOnTheCpuEveryUtteranceRunsAlone) {
    open();
    const Audio a = tones({{3.0, 220.0}, {5.0, 880.0}});
    const Params p(Settings{});
    const auto want = singles(a, p.rp);
    session_->batch_results.clear();
    ASSERT_EQ(ravlin_run_batch(session_.get(), a.ptrs.data(), a.counts.data(), a.n(), &p.rp), RAVLIN_OK);
    expect_results(want, "ravlin_run_batch");
    EXPECT_EQ(ravlin_batch_n_results(session_.get()), 2);
}

TEST_F(WhisperBatch, MixedRowsKeepTheirOrderAndStatuses) {
    open();
    Audio a;
    a.add(fx::sine(10.0, 220.0));
    a.add(fx::sine(45.0, 330.0));  // longer than a window: the single run's long form
    a.add_missing(16000);
    a.add(std::vector<float>{});  // no samples
    a.add(fx::sine(30.0, 550.0)); // exactly one window
    a.add(fx::sine(30.0 + 1.0 / 16000, 550.0));
    ASSERT_EQ(a.counts[4], 480000);
    const Params p(Settings{});
    const auto want = singles(a, p.rp);
    ASSERT_EQ(batch(a, p.rp), RAVLIN_OK);
    EXPECT_EQ(stats_.batched, 2);
    EXPECT_EQ(stats_.serial, 2);
    expect_results(want, "mixed");
    const int32_t statuses[] = {0, 0, 1, 1, 0, 0};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(session_->batch_results[i].status, statuses[i]) << "row " << i;
    EXPECT_GT(session_->batch_results[0].mel_us + session_->batch_results[0].encode_us, 0);
}

TEST_F(WhisperBatch, AbortsAndRefusalsLeaveNoResults) {
    open();
    const Audio a = tones({{3.0, 220.0}, {5.0, 880.0}});
    const Params p(Settings{});
    struct Counter {
        int calls = 0;
        int fire_at = 0;
    };
    // Polls: one before each row's encoder, then one a position while decoding.
    for (int fire_at : {1, 2, 3, 6, 40}) {
        SCOPED_TRACE(fire_at);
        Counter counter{0, fire_at};
        session_->abort_cb = [](void* ud) {
            auto* c = static_cast<Counter*>(ud);
            return ++c->calls >= c->fire_at;
        };
        session_->abort_ud = &counter;
        session_->aborted = false;
        EXPECT_EQ(batch(a, p.rp), RAVLIN_ERR_ABORTED);
        EXPECT_TRUE(session_->aborted);
        EXPECT_TRUE(session_->batch_results.empty());
    }
    session_->abort_cb = nullptr;

    ravlin_whisper_run_ext bad = p.ext;
    bad.struct_size = 72;
    ravlin_run_params rp = p.rp;
    rp.ext = &bad;
    EXPECT_EQ(batch(a, rp), RAVLIN_ERR_STRUCT_SIZE);
    EXPECT_TRUE(session_->batch_results.empty());
    EXPECT_EQ(wh::whisper_run_batch(session_.get(), nullptr, a.counts.data(), 2, p.rp), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(wh::whisper_run_batch(session_.get(), a.ptrs.data(), a.counts.data(), 0, p.rp),
              RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(wh::whisper_run_batch(nullptr, a.ptrs.data(), a.counts.data(), 2, p.rp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Sampled tiers follow one seed rule with the single run: every row's generator
// starts from the run's seed, so a batch gives each utterance the tokens its
// single run gives, and the same batch repeats.
TEST_F(WhisperBatch, SampledTiersFollowTheSingleRunSeed) {
    open(Model::flat);
    const Audio a = tones({{3.0, 220.0}, {5.0, 880.0}, {4.0, 1500.0}});
    Settings st;
    st.timestamps = RAVLIN_TIMESTAMPS_NONE;
    // No tier passes the test, so every temperature is decoded.
    st.ext = [](ravlin_whisper_run_ext& e) {
        e.temperature_inc = 0.5f;
        e.compression_ratio_threshold = 0.0f;
        e.seed = 7;
    };
    const Params p(st);
    const auto want = singles(a, p.rp);
    ASSERT_EQ(batch(a, p.rp), RAVLIN_OK);
    EXPECT_EQ(stats_.tiers, 3);
    EXPECT_EQ(stats_.serial, 0);
    expect_results(want, "sampled tiers");
    const auto first = session_->batch_results;
    ASSERT_EQ(batch(a, p.rp), RAVLIN_OK);
    ASSERT_EQ(session_->batch_results.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i)
        wh::testing::expect_same_result(session_->batch_results[i], first[i], "repeat, row " + std::to_string(i));
    // The same seed for every row: utterances the decoder cannot tell apart decode alike.
    EXPECT_EQ(first[0].text, first[2].text);
    EXPECT_FALSE(first[0].text.empty());
}

}  // namespace
