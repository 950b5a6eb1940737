// The shared decode loop on a scripted step graph: rows in lock step, prompt
// feeding, window growth, budget, position cap, repetition guard, failures.
#include "decode/step_loop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/run_test_support.h"
#include "core/session.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace dec = ravlin::decode;
using ravlin::test_seams::LogCapture;
using Ids = std::vector<int32_t>;

namespace {

// Handles of the scripted step graph for B rows and K cache positions.
struct StepIO {
    ggml_tensor* tokens = nullptr;     // I32 [B]
    ggml_tensor* positions = nullptr;  // I32 [B]
    ggml_tensor* kv_index = nullptr;   // I64 [B], the cache slot this step writes
    ggml_tensor* kv_mask = nullptr;    // F16 [K, B]: 0 visible, -inf hidden
    ggml_tensor* argmax = nullptr;     // I32 [B], most probable next token
    ggml_cgraph* graph = nullptr;
};

}  // namespace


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

    // The step graph over K positions: the argmax of row b at position p is the
    // script's id, and every step records what the graph was fed.
    std::function<ravlin_status(int32_t K, StepIO& io)> step() {
        return [this](int32_t K, StepIO& io) -> ravlin_status {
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
    std::vector<int32_t> produced, n_past;
};

LoopRun run_loop(StepRig& rig, ravlin::SessionCore& session, const Ids& prompt, int32_t K, int32_t M, int32_t C,
                 const std::vector<bool>& active, const std::vector<int32_t>& row_budgets = {}) {
    LoopRun r{};
    r.steps = -1;
    r.kinds = {9, 9, 9, 9, 9};
    const auto build = rig.step();
    StepIO io;
    std::vector<int32_t> ids(active.size());
    dec::StepLoopHooks hooks;
    hooks.grow = [&](const dec::StepFeed& f) { return build(f.window, io); };
    hooks.step = [&](const dec::StepFeed& f) -> ravlin_status {
        ggml_backend_tensor_set(io.tokens, f.tokens.data(), 0, f.tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, f.positions.data(), 0, f.positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(io.kv_index, f.slots.data(), 0, f.slots.size() * sizeof(int64_t));
        ggml_backend_tensor_set(io.kv_mask, f.mask.data(), 0, f.mask.size() * sizeof(ggml_fp16_t));
        return ggml_backend_sched_graph_compute(rig.sched(), io.graph) == GGML_STATUS_SUCCESS ? RAVLIN_OK
                                                                                                : RAVLIN_ERR_BACKEND;
    };
    hooks.observe = [&](const dec::StepFeed&, bool) -> ravlin_status {
        ggml_backend_tensor_get(io.argmax, ids.data(), 0, ids.size() * sizeof(int32_t));
        return RAVLIN_OK;
    };
    hooks.choose = [&](size_t b, bool) { return ids[b]; };
    dec::StepLoopOptions o;
    o.tag = "batched decode";
    o.session = &session;
    o.end_token = k_eos;
    o.budget = M;
    o.cap = C;
    o.first_window = K;
    o.repetition_guard = true;
    std::vector<dec::StepRow> rows(active.size());
    for (size_t b = 0; b < rows.size(); ++b) {
        rows[b].active = active[b];
        rows[b].feed = prompt;
        if (b < row_budgets.size()) rows[b].budget = row_budgets[b];
    }
    const dec::StepLoopResult res = dec::run_step_loop(o, hooks, rows, r.out);
    r.status = res.status;
    if (res.status == RAVLIN_OK) {
        r.steps = res.steps;
        r.kinds.clear();
        for (dec::StopReason k : res.reasons) r.kinds.push_back(static_cast<int32_t>(k));
        r.produced = res.produced;
        r.n_past = res.n_past;
    }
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

TEST(StepLoop, RowsStopAtTheirOwnBudgets) {
    // Budgets of 2 and (above the loop's 5) 9, and none: 2, 5 and 5 new tokens.
    const Ids ids = varied_ids(12);
    StepRig rig(3, 16, {ids, ids, ids});
    ravlin::SessionCore session;
    const LoopRun r = run_loop(rig, session, {1}, 4, 5, 16, {true, true, true}, {2, 9, 0});
    ASSERT_EQ(r.status, RAVLIN_OK);
    EXPECT_EQ(r.out[0], Ids(ids.begin(), ids.begin() + 2));
    EXPECT_EQ(r.out[1], Ids(ids.begin(), ids.begin() + 5));
    EXPECT_EQ(r.out[2], Ids(ids.begin(), ids.begin() + 5));
    EXPECT_EQ(r.kinds, (std::vector<int32_t>{1, 1, 1}));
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

// A row that runs into its budget in a repeating block is trimmed there; the
// result keeps what was decoded before the trim and the position reached, the
// counts a caller's truncation message gives.
TEST(StepLoop, BudgetTrimKeepsTheCountsDecoded) {
    Ids ids = {3, 9, 11};
    for (int i = 0; i < 16; ++i) ids.insert(ids.end(), {7, 8});  // 35 ids, too short for the guard to stop
    StepRig rig(2, 64, {scripted({0}, ids), {0, 4, k_eos}});
    ravlin::SessionCore session;
    LogCapture log;
    const LoopRun r = run_loop(rig, session, {1, 2}, 64, 35, 64, {true, true});
    ASSERT_EQ(r.status, RAVLIN_OK);
    EXPECT_EQ(r.kinds, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(r.out[0], (Ids{3, 9, 11, 7, 8}));
    EXPECT_EQ(r.produced, (std::vector<int32_t>{35, 1}));
    // Two prompt positions, then 35 chosen tokens of which the last is not yet written.
    EXPECT_EQ(r.n_past, (std::vector<int32_t>{2 + 35 - 1, 2 + 1}));
    EXPECT_TRUE(log.contains("batched decode: dropped 30 tokens of a repeating 2-token block at the budget stop"));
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
        // A row without anything to feed is refused.
        EXPECT_EQ(run_loop(rig, session, {}, 4, 4, 32, {true}).status, RAVLIN_ERR_INVALID_ARGUMENT);
    }
}
