#include "core/run_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/run_test_support.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

using ravlin::test_seams::default_run_params;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::RunRig;
using Ids = std::vector<int32_t>;

namespace {

// Utterance u is a buffer whose first sample is u; the scripted run names it
// in its text and takes its status from the second sample.
std::vector<float> utterance(int u, ravlin_status status = RAVLIN_OK) {
    std::vector<float> x(160, 0.0f);
    x[0] = static_cast<float>(u);
    x[1] = static_cast<float>(status);
    return x;
}

ravlin_status scripted_utterance(ravlin_session* s, const float* x, int) {
    const int u = static_cast<int>(x[0]);
    const auto st = static_cast<ravlin_status>(x[1]);
    if (st == RAVLIN_ERR_BACKEND) return st;  // fails without a result
    s->text = "utterance " + std::to_string(u);
    s->segments = {{s->text, 0, 10 * u, 0, 0, 0, 0, 0}};
    s->has_result = true;
    s->mel_us = 1000 * (u + 1);
    return st;
}

struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    void add(std::vector<float> x) {
        audio.push_back(std::move(x));
        ptrs.clear();
        counts.clear();
        for (auto& a : audio) {
            ptrs.push_back(a.data());
            counts.push_back(static_cast<int>(a.size()));
        }
    }
    ravlin_status run(ravlin_session* s, const ravlin_run_params* p = nullptr) {
        return ravlin_run_batch(s, ptrs.data(), counts.data(), static_cast<int>(ptrs.size()), p);
    }
};

std::vector<ravlin_status> statuses(const ravlin_session* s) {
    std::vector<ravlin_status> out;
    for (int32_t i = 0; i < ravlin_batch_n_results(s); ++i) out.push_back(ravlin_batch_status(s, i));
    return out;
}

// A serial rig: the family offers no batch operation of its own.
void serial(RunRig& rig) {
    rig.fam.record.run_batch = nullptr;
    rig.fam.script.run_hook = [](ravlin_session* s, const float* x, int n, const ravlin_run_params&) {
        return scripted_utterance(s, x, n);
    };
    rig.open();
}

}  // namespace

TEST(Batch, SerialResultsMapToTheirUtterances) {
    RunRig rig;
    serial(rig);
    Batch b;
    b.add(utterance(0));
    b.add(utterance(1, RAVLIN_ERR_OUTPUT_TRUNCATED));  // truncated, with its result
    b.add(utterance(2, RAVLIN_ERR_BACKEND));           // fails without a result
    b.add(utterance(3, RAVLIN_ERR_UNSUPPORTED_VARIANT));
    b.add(utterance(4));
    b.ptrs[4] = nullptr;  // no samples
    b.add(utterance(5));
    b.ptrs[4] = nullptr;
    ASSERT_EQ(b.run(rig.session), RAVLIN_OK);
    ravlin_session* s = rig.session;
    EXPECT_EQ(statuses(s), (std::vector<ravlin_status>{0, 18, 8, 6, 1, 0}));
    const std::vector<std::string> texts = {"utterance 0", "utterance 1", "", "utterance 3", "", "utterance 5"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(ravlin_batch_full_text(s, i), texts[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(ravlin_batch_n_segments(s, i), texts[static_cast<size_t>(i)].empty() ? 0 : 1) << i;
    }
    EXPECT_TRUE(ravlin_was_truncated(s));
    // The single getters read utterance 0.
    EXPECT_STREQ(ravlin_full_text(s), "utterance 0");
    ravlin_segment seg;
    ravlin_segment_init(&seg);
    ASSERT_EQ(ravlin_batch_get_segment(s, 5, 0, &seg), RAVLIN_OK);
    EXPECT_EQ(seg.t1_ms, 50);
    EXPECT_STREQ(seg.text, "utterance 5");
    EXPECT_EQ(ravlin_batch_get_segment(s, 5, 1, &seg), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(seg.text, nullptr);
    EXPECT_EQ(ravlin_batch_get_segment(s, 2, 0, &seg), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_batch_get_segment(s, 6, 0, &seg), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_batch_status(s, 6), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_batch_status(s, -1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(ravlin_batch_full_text(s, 9), "");

    ravlin_timings t;
    ravlin_timings_init(&t);
    ASSERT_EQ(ravlin_batch_get_timings(s, 3, &t), RAVLIN_OK);
    EXPECT_FLOAT_EQ(t.mel_ms, 4.0f);
    EXPECT_EQ(ravlin_batch_get_timings(s, 6, &t), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_batch_get_timings(s, -1, &t), RAVLIN_ERR_INVALID_ARGUMENT);
    t.struct_size = 20;
    EXPECT_EQ(ravlin_batch_get_timings(s, 0, &t), RAVLIN_ERR_STRUCT_SIZE);
    EXPECT_EQ(rig.scripted()->scratch_released, 1);

    // A single run drops the batch list; index 0 then stands for its result.
    ASSERT_EQ(ravlin_run(s, b.audio[3].data(), 160, nullptr), RAVLIN_ERR_UNSUPPORTED_VARIANT);
    ASSERT_EQ(ravlin_run(s, b.audio[5].data(), 160, nullptr), RAVLIN_OK);
    EXPECT_EQ(ravlin_batch_n_results(s), 1);
    EXPECT_EQ(ravlin_batch_status(s, 0), RAVLIN_OK);
    EXPECT_EQ(ravlin_batch_status(s, 1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(ravlin_batch_full_text(s, 0), "utterance 5");
    t.struct_size = 24;
    ASSERT_EQ(ravlin_batch_get_timings(s, 0, &t), RAVLIN_OK);
    EXPECT_FLOAT_EQ(t.mel_ms, 6.0f);
    EXPECT_EQ(ravlin_batch_get_timings(s, 1, &t), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_batch_n_results(nullptr), 0);
    EXPECT_EQ(ravlin_batch_status(nullptr, 0), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(Batch, AbortPadsTheRemainingUtterances) {
    RunRig rig;
    serial(rig);
    int polls = 0;
    ravlin_set_abort_callback(rig.session, [](void* ud) { return ++*static_cast<int*>(ud) >= 2; }, &polls);
    Batch b;
    for (int i = 0; i < 4; ++i) b.add(utterance(i));
    EXPECT_EQ(b.run(rig.session), RAVLIN_ERR_ABORTED);
    EXPECT_EQ(ravlin_batch_n_results(rig.session), 4);
    EXPECT_EQ(statuses(rig.session), (std::vector<ravlin_status>{0, 13, 13, 13}));
    EXPECT_STREQ(ravlin_batch_full_text(rig.session, 0), "utterance 0");
    EXPECT_STREQ(ravlin_batch_full_text(rig.session, 1), "");
    EXPECT_TRUE(ravlin_was_aborted(rig.session));
    EXPECT_EQ(rig.scripted()->scratch_released, 1);
}

TEST(Batch, FamilyBatchOperationAndItsAbort) {
    RunRig rig;
    rig.fam.script.text = "batched";
    rig.open();
    Batch b;
    for (int i = 0; i < 3; ++i) b.add(utterance(i));
    ASSERT_EQ(b.run(rig.session), RAVLIN_OK);
    EXPECT_EQ(rig.fam.calls.run_batch, 1);
    EXPECT_EQ(rig.fam.calls.run, 0);
    EXPECT_EQ(ravlin_batch_n_results(rig.session), 3);
    EXPECT_STREQ(ravlin_batch_full_text(rig.session, 2), "batched");

    // A family batch stopped by its abort check after one utterance.
    rig.fam.record.run_batch = [](ravlin_session* s, const float* const*, const int*, int,
                                  const ravlin_run_params&) -> ravlin_status {
        s->text = "first";
        s->has_result = true;
        s->batch_results.push_back(s->capture_result(RAVLIN_OK));
        s->aborted = true;
        return RAVLIN_ERR_ABORTED;
    };
    EXPECT_EQ(b.run(rig.session), RAVLIN_ERR_ABORTED);
    EXPECT_EQ(statuses(rig.session), (std::vector<ravlin_status>{0, 13, 13}));
    EXPECT_STREQ(ravlin_full_text(rig.session), "first");
}

TEST(Batch, ChecksBeforeAnyWork) {
    LogCapture log;
    RunRig rig;
    serial(rig);
    Batch b;
    b.add(utterance(0));
    b.add(utterance(1));
    ravlin_session* s = rig.session;
    ASSERT_EQ(b.run(s), RAVLIN_OK);
    ASSERT_EQ(ravlin_batch_n_results(s), 2);

    // A refused batch never shows the previous batch's results as its own.
    std::vector<float> nan = utterance(7);
    nan[50] = NAN;
    Batch bad = b;
    bad.add(nan);
    EXPECT_EQ(bad.run(s), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("ravlin_run_batch: utterance 2 has non-finite samples (NaN / Inf)"));
    EXPECT_EQ(ravlin_batch_n_results(s), 0);
    EXPECT_STREQ(ravlin_batch_full_text(s, 0), "");
    EXPECT_STREQ(ravlin_full_text(s), "");

    ravlin_run_params p = default_run_params();
    const int runs = rig.fam.calls.run;
    struct Case {
        const char* name;
        std::function<ravlin_status()> call;
        ravlin_status want;
    };
    const std::vector<Case> cases = {
        {"null session", [&] { return b.run(nullptr); }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"null samples", [&] { return ravlin_run_batch(s, nullptr, b.counts.data(), 2, nullptr); },
         RAVLIN_ERR_INVALID_ARGUMENT},
        {"null counts", [&] { return ravlin_run_batch(s, b.ptrs.data(), nullptr, 2, nullptr); },
         RAVLIN_ERR_INVALID_ARGUMENT},
        {"no utterances", [&] { return ravlin_run_batch(s, b.ptrs.data(), b.counts.data(), 0, nullptr); },
         RAVLIN_ERR_INVALID_ARGUMENT},
        {"small params", [&] {
             p = default_run_params();
             p.struct_size = 64;
             return b.run(s, &p);
         }, RAVLIN_ERR_STRUCT_SIZE},
        {"prefix", [&] {
             p = default_run_params();
             p.prefix = "earlier";
             return b.run(s, &p);
         }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"common check", [&] {
             p = default_run_params();
             p.task = 5;
             return b.run(s, &p);
         }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"family validation", [&] {
             rig.fam.script.run_validate_hook = [](ravlin_session*, const ravlin_run_params&) {
                 return RAVLIN_ERR_AUDIO_TOO_SHORT;
             };
             return b.run(s);
         }, RAVLIN_ERR_AUDIO_TOO_SHORT},
        {"stream running", [&] {
             rig.fam.script.run_validate_hook = nullptr;
             s->stream.phase = ravlin::StreamPhase::active;
             return b.run(s);
         }, RAVLIN_ERR_INVALID_ARGUMENT},
        {"no run operation", [&] {
             s->stream.phase = ravlin::StreamPhase::idle;
             rig.fam.record.run = nullptr;
             return b.run(s);
         }, RAVLIN_ERR_NOT_IMPLEMENTED},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
    EXPECT_TRUE(log.contains("ravlin_run_batch: a transcript prefix is per-utterance and is not accepted in a batch"));
    EXPECT_EQ(rig.fam.calls.run, runs);
    EXPECT_EQ(rig.scripted()->scratch_released, 1);
}

TEST(Batch, EmptyPrefixRunsAndThrownFailuresReleaseTheScratch) {
    LogCapture log;
    RunRig rig;
    serial(rig);
    Batch b;
    b.add(utterance(0));
    ravlin_run_params p = default_run_params();
    p.prefix = "";
    EXPECT_EQ(b.run(rig.session, &p), RAVLIN_OK);
    rig.fam.record.run_batch = [](ravlin_session*, const float* const*, const int*, int,
                                  const ravlin_run_params&) -> ravlin_status { throw std::runtime_error("late"); };
    EXPECT_EQ(b.run(rig.session), RAVLIN_ERR_BACKEND);
    EXPECT_TRUE(log.contains("ravlin_run_batch: caught backend exception: late"));
    EXPECT_EQ(rig.scripted()->scratch_released, 2);
}

TEST(Batch, DecodeSlicesSharesTheBatchTimes) {
    RunRig rig;
    rig.open();
    ravlin_session* s = rig.session;
    const std::vector<float> buffer = {0, 1, 10, 11, 20, 21};
    s->decode_us = 77;
    std::vector<float> firsts;
    const ravlin_status st = ravlin::decode_batch_slices(s, 3, buffer.data(), 2, 900, 300, [&](int i, const float* x) {
        firsts.push_back(x[0]);
        s->text = "slice " + std::to_string(i);
        s->has_result = true;
        return i == 1 ? RAVLIN_ERR_OUTPUT_REPETITION : RAVLIN_OK;
    });
    ASSERT_EQ(st, RAVLIN_OK);
    EXPECT_EQ(firsts, (std::vector<float>{0, 10, 20}));
    ASSERT_EQ(s->batch_results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s->batch_results[i].text, "slice " + std::to_string(i));
        EXPECT_EQ(s->batch_results[i].mel_us, 100);
        EXPECT_EQ(s->batch_results[i].encode_us, 300);
        EXPECT_EQ(s->batch_results[i].decode_us, 77);
    }
    EXPECT_EQ(s->batch_results[1].status, RAVLIN_ERR_OUTPUT_REPETITION);
    EXPECT_EQ(ravlin::decode_batch_slices(s, 0, nullptr, 2, 1, 1, nullptr), RAVLIN_OK);

    bool stop = true;
    ravlin_set_abort_callback(s, [](void* ud) { return *static_cast<bool*>(ud); }, &stop);
    s->batch_results.clear();
    EXPECT_EQ(ravlin::decode_batch_slices(s, 3, buffer.data(), 2, 0, 0, [](int, const float*) { return RAVLIN_OK; }),
              RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_TRUE(s->batch_results.empty());
}

// ---- Batched step loop ------------------------------------------------------

namespace {

constexpr int k_vocab = 16;
constexpr int32_t k_eos = 15;

// A decoder whose next id per row is scripted by position; the graph also
// records, per row and position, the token fed, the visible mask entries and
// the position, into a capture cache written through kv_index.
class StepRig {
public:
    StepRig(int rows, int pos_cap, const std::vector<Ids>& scripts) : B_(rows), C_(pos_cap) {
        backend_ = ggml_backend_cpu_init();
        ggml_init_params ip{ggml_tensor_overhead() * 8, nullptr, true};
        wctx_ = ggml_init(ip);
        script_ = ggml_new_tensor_3d(wctx_, GGML_TYPE_F32, k_vocab, C_, B_);
        tokval_ = ggml_new_tensor_2d(wctx_, GGML_TYPE_F32, 1, k_vocab);
        posval_ = ggml_new_tensor_2d(wctx_, GGML_TYPE_F32, 1, C_);
        capture_ = ggml_new_tensor_3d(wctx_, GGML_TYPE_F32, 3, C_, B_);
        wbuf_ = ggml_backend_alloc_ctx_tensors(wctx_, backend_);
        std::vector<float> sc(static_cast<size_t>(k_vocab) * C_ * B_, 0.0f);
        for (int b = 0; b < B_; ++b)
            for (int p = 0; p < C_; ++p) {
                const Ids& s = scripts[static_cast<size_t>(b)];
                const int32_t id = p < static_cast<int>(s.size()) ? s[static_cast<size_t>(p)] : k_eos;
                sc[(static_cast<size_t>(b) * C_ + p) * k_vocab + static_cast<size_t>(id)] = 1.0f;
            }
        ggml_backend_tensor_set(script_, sc.data(), 0, sc.size() * sizeof(float));
        std::vector<float> tv(k_vocab), pv(static_cast<size_t>(C_));
        for (int v = 0; v < k_vocab; ++v) tv[static_cast<size_t>(v)] = static_cast<float>(v);
        for (int p = 0; p < C_; ++p) pv[static_cast<size_t>(p)] = static_cast<float>(p);
        ggml_backend_tensor_set(tokval_, tv.data(), 0, tv.size() * sizeof(float));
        ggml_backend_tensor_set(posval_, pv.data(), 0, pv.size() * sizeof(float));
        std::vector<float> cap(static_cast<size_t>(3) * C_ * B_, -1.0f);
        ggml_backend_tensor_set(capture_, cap.data(), 0, cap.size() * sizeof(float));
        sched_ = ggml_backend_sched_new(&backend_, nullptr, 1, 256, false, false);
    }
    ~StepRig() {
        if (gctx_) ggml_free(gctx_);
        ggml_backend_sched_free(sched_);
        ggml_backend_buffer_free(wbuf_);
        ggml_free(wctx_);
        ggml_backend_free(backend_);
    }

    ravlin::EncDecStepFn step() {
        return [this](int32_t K, ravlin::EncDecStepIO& io) -> ravlin_status {
            cache_lens.push_back(K);
            if (K == fail_at_len) return fail_status;
            if (gctx_) ggml_free(gctx_);
            ggml_init_params ip{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
            gctx_ = ggml_init(ip);
            ggml_context* c = gctx_;
            io.tokens = ggml_new_tensor_1d(c, GGML_TYPE_I32, B_);
            io.positions = ggml_new_tensor_1d(c, GGML_TYPE_I32, B_);
            io.kv_index = ggml_new_tensor_2d(c, GGML_TYPE_I64, 1, B_);
            io.kv_mask = ggml_new_tensor_2d(c, GGML_TYPE_F16, K, B_);
            for (ggml_tensor* t : {io.tokens, io.positions, io.kv_index, io.kv_mask}) ggml_set_input(t);
            ggml_tensor* pos2 = ggml_reshape_2d(c, io.positions, 1, B_);
            ggml_tensor* logits = ggml_reshape_2d(c, ggml_get_rows(c, script_, pos2), k_vocab, B_);
            io.argmax = ggml_argmax(c, logits);
            ggml_set_output(io.argmax);
            ggml_tensor* fed = ggml_get_rows(c, tokval_, io.tokens);   // [1, B]
            ggml_tensor* pos = ggml_get_rows(c, posval_, io.positions);  // [1, B]
            ggml_tensor* vis = ggml_clamp(c, ggml_cast(c, io.kv_mask, GGML_TYPE_F32), -1.0f, 0.0f);
            vis = ggml_sum_rows(c, ggml_scale_bias(c, vis, 1.0f, 1.0f));  // [1, B]: visible entries
            ggml_tensor* rec = ggml_concat(c, ggml_concat(c, fed, vis, 0), pos, 0);  // [3, B]
            ggml_tensor* written = ggml_set_rows(c, capture_, ggml_reshape_3d(c, rec, 3, 1, B_), io.kv_index);
            io.graph = ggml_new_graph(c);
            ggml_build_forward_expand(io.graph, io.argmax);
            ggml_build_forward_expand(io.graph, written);
            ggml_backend_sched_reset(sched_);
            if (!ggml_backend_sched_alloc_graph(sched_, io.graph)) return RAVLIN_ERR_OUT_OF_MEMORY;
            return RAVLIN_OK;
        };
    }

    // capture[row][position] = {token fed, visible entries, position}.
    std::vector<float> captured(int row, int p) const {
        std::vector<float> v(3);
        ggml_backend_tensor_get(capture_, v.data(), (static_cast<size_t>(row) * C_ + p) * 3 * sizeof(float),
                                3 * sizeof(float));
        return v;
    }

    ggml_backend_sched_t sched() const { return sched_; }
    std::vector<int32_t> cache_lens;
    int32_t fail_at_len = -1;
    ravlin_status fail_status = RAVLIN_OK;

private:
    int B_;
    int C_;
    ggml_backend_t backend_ = nullptr;
    ggml_context* wctx_ = nullptr;
    ggml_backend_buffer_t wbuf_ = nullptr;
    ggml_tensor* script_ = nullptr;
    ggml_tensor* tokval_ = nullptr;
    ggml_tensor* posval_ = nullptr;
    ggml_tensor* capture_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context* gctx_ = nullptr;
};

// Ids produced at positions 0, 1, ...: the id at the last prompt position is the first new token.
struct LoopRun {
    ravlin_status status;
    std::vector<Ids> out;
    int32_t steps;
    std::vector<int32_t> kinds;
};

LoopRun run_loop(StepRig& rig, ravlin::SessionCore& session, const Ids& prompt, int32_t K, int32_t M, int32_t C,
                 const std::vector<bool>& active) {
    LoopRun r{};
    r.steps = -1;
    r.kinds = {9, 9, 9, 9, 9};
    const auto step = rig.step();
    r.status = ravlin::run_batched_encdec_step_loop(&session, rig.sched(), step, prompt.data(),
                                                    static_cast<int32_t>(prompt.size()), K, M, C, k_eos,
                                                    static_cast<int32_t>(active.size()), active, r.out, &r.steps,
                                                    &r.kinds);
    return r;
}

// Pseudo-random ids in [0, 15) that never fall into a loop the guard would stop.
Ids varied_ids(size_t n) {
    Ids out;
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out.push_back(static_cast<int32_t>((x >> 16) % 15));
    }
    return out;
}

Ids scripted(Ids prompt_part, Ids tail) {
    prompt_part.insert(prompt_part.end(), tail.begin(), tail.end());
    return prompt_part;
}

}  // namespace

TEST(StepLoop, RowsDecodeInLockStepUntilTheirEnd) {
    // Prompt of 3: outputs at positions 0 and 1 are ignored, position 2 gives the first new id.
    const std::vector<Ids> scripts = {
        scripted({0, 0}, {3, 4, 5, k_eos}),  // ends with eos after three tokens
        scripted({0, 0}, {k_eos}),           // ends straight after the prompt
        scripted({0, 0}, {7, 8, 9, 10, 11, 12, 13, 14, 1, 2}),  // runs into the budget
        scripted({0, 0}, {6}),               // inactive
    };
    StepRig rig(4, 64, scripts);
    ravlin::SessionCore session;
    const LoopRun r = run_loop(rig, session, {1, 2, 3}, 4, 6, 64, {true, true, true, false});
    ASSERT_EQ(r.status, RAVLIN_OK);
    EXPECT_EQ(r.out[0], (Ids{3, 4, 5}));
    EXPECT_EQ(r.out[1], Ids{});
    EXPECT_EQ(r.out[2], (Ids{7, 8, 9, 10, 11, 12}));  // six new tokens at most
    EXPECT_EQ(r.out[3], Ids{});
    EXPECT_EQ(r.kinds, (std::vector<int32_t>{0, 0, 1, 0}));
    EXPECT_EQ(r.steps, 3 + 5);
    EXPECT_EQ(rig.cache_lens, (std::vector<int32_t>{4, 8}));

    // What the graph saw: prompt tokens, then each row's last id (eos once finished),
    // the position itself, and exactly positions 0..p visible.
    for (int p = 0; p < 8; ++p) {
        for (int row = 0; row < 4; ++row) {
            const std::vector<float> seen = rig.captured(row, p);
            float fed;
            if (p < 3) fed = static_cast<float>(p + 1);
            else if (row == 0) fed = p <= 5 ? static_cast<float>(scripts[0][static_cast<size_t>(p - 1)]) : k_eos;
            else if (row == 2) fed = static_cast<float>(scripts[2][static_cast<size_t>(p - 1)]);
            else fed = k_eos;
            EXPECT_EQ(seen[0], fed) << "row " << row << " position " << p;
            EXPECT_EQ(seen[1], static_cast<float>(p + 1)) << "row " << row << " position " << p;
            EXPECT_EQ(seen[2], static_cast<float>(p)) << "row " << row << " position " << p;
        }
    }
}

TEST(StepLoop, BudgetOfOneAndPositionCap) {
    const std::vector<Ids> scripts = {{4, 5, 6, 7, 8, 9}, {k_eos}};
    {
        StepRig rig(2, 16, scripts);
        ravlin::SessionCore session;
        const LoopRun r = run_loop(rig, session, {1}, 4, 1, 16, {true, true});
        ASSERT_EQ(r.status, RAVLIN_OK);
        EXPECT_EQ(r.out[0], Ids{4});
        EXPECT_EQ(r.out[1], Ids{});
        EXPECT_EQ(r.steps, 1);
        EXPECT_EQ(r.kinds, (std::vector<int32_t>{1, 0}));
    }
    {
        // The position cap ends row 0 at position 4: ids from positions 0..3.
        StepRig rig(2, 16, scripts);
        ravlin::SessionCore session;
        const LoopRun r = run_loop(rig, session, {1}, 2, 50, 4, {true, true});
        ASSERT_EQ(r.status, RAVLIN_OK);
        EXPECT_EQ(r.out[0], (Ids{4, 5, 6, 7}));
        EXPECT_EQ(r.kinds, (std::vector<int32_t>{1, 0}));
        EXPECT_EQ(rig.cache_lens, (std::vector<int32_t>{2, 4}));
    }
}

TEST(StepLoop, CacheGrowsByDoublingUpToTheCap) {
    ravlin::SessionCore session;
    StepRig growing(1, 448, {varied_ids(448)});
    const LoopRun r = run_loop(growing, session, {1}, 64, 1000, 448, {true});
    ASSERT_EQ(r.status, RAVLIN_OK);
    EXPECT_EQ(growing.cache_lens, (std::vector<int32_t>{64, 128, 256, 448}));
    EXPECT_EQ(r.out[0].size(), 448u);
    EXPECT_EQ(r.kinds[0], 1);
}

TEST(StepLoop, RepeatingRowStopsWhileOthersContinue) {
    LogCapture log;
    Ids loop(80, 5);
    Ids varied = varied_ids(80);
    varied[70] = k_eos;
    StepRig rig(2, 128, {loop, varied});
    ravlin::SessionCore session;
    const LoopRun r = run_loop(rig, session, {1}, 128, 100, 128, {true, true});
    ASSERT_EQ(r.status, RAVLIN_OK);
    EXPECT_EQ(r.out[0], Ids{5});
    EXPECT_EQ(r.kinds[0], 2);
    EXPECT_EQ(r.out[1], Ids(varied.begin(), varied.begin() + 70));
    EXPECT_EQ(r.kinds[1], 0);
    EXPECT_TRUE(log.contains("batched decode: output began repeating a 1-token block; decode stopped with the "
                             "repeats dropped (1 tokens kept)."));
}

TEST(StepLoop, FailuresAndAbort) {
    LogCapture log;
    const std::vector<Ids> scripts = {{4, 5, 6, 7, 8, 9, 10, 11, 12}};
    {
        StepRig rig(1, 32, scripts);
        rig.fail_at_len = 4;
        rig.fail_status = RAVLIN_ERR_BACKEND;
        ravlin::SessionCore session;
        EXPECT_EQ(run_loop(rig, session, {1}, 4, 10, 32, {true}).status, RAVLIN_ERR_BACKEND);
    }
    {
        StepRig rig(1, 32, scripts);
        rig.fail_at_len = 4;
        rig.fail_status = RAVLIN_ERR_OUT_OF_MEMORY;
        ravlin::SessionCore session;
        EXPECT_EQ(run_loop(rig, session, {1}, 2, 10, 32, {true}).status, RAVLIN_ERR_OUT_OF_MEMORY);
        EXPECT_TRUE(log.contains("batched decode: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
                                 "ravlin_session_params.n_ctx or the batch size."));
    }
    {
        // A prompt longer than the position cap is refused instead of writing past the mask.
        StepRig rig(1, 32, scripts);
        ravlin::SessionCore session;
        EXPECT_EQ(run_loop(rig, session, {1, 2, 3}, 2, 10, 2, {true}).status, RAVLIN_ERR_INVALID_ARGUMENT);
    }
    {
        // Abort between steps: the fourth poll stops the loop.
        StepRig rig(1, 32, scripts);
        ravlin::SessionCore session;
        int polls = 0;
        session.abort_cb = [](void* ud) { return ++*static_cast<int*>(ud) >= 4; };
        session.abort_ud = &polls;
        const LoopRun r = run_loop(rig, session, {1, 2}, 8, 10, 32, {true});
        EXPECT_EQ(r.status, RAVLIN_ERR_ABORTED);
        EXPECT_TRUE(session.aborted);
        EXPECT_EQ(polls, 4);
    }
    {
        StepRig rig(1, 32, scripts);
        ravlin::SessionCore session;
        std::vector<std::vector<int32_t>> out;
        EXPECT_EQ(ravlin::run_batched_encdec_step_loop(&session, rig.sched(), rig.step(), nullptr, 0, 4, 4, 32, k_eos,
                                                       1, {true}, out, nullptr, nullptr),
                  RAVLIN_ERR_INVALID_ARGUMENT);
    }
}
