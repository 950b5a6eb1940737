// Greedy batched decoding over a prebuilt step graph, through the shared decode loop.
#include <algorithm>
#include <vector>

#include "base/log.h"
#include "causal_lm/causal_lm.h"
#include "decode/step_loop.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"

namespace ravlin::causal_lm {

namespace {

constexpr const char* k_name = "batched decode";

// More than n elements are accepted, since the transfers touch only the front of the tensor. It
// must be contiguous because they treat it as a flat array.
bool holds(const ggml_tensor* t, ggml_type type, int64_t n) {
    return t && t->type == type && ggml_nelements(t) >= n && ggml_is_contiguous(t);
}

}  // namespace

ravlin_status run_batched_step_loop(SessionCore* session, ggml_backend_sched_t sched, const StepBatchedIO& io, int B,
                                    int n_kv, int eos, int budget, const StepBatchedState& state,
                                    std::vector<std::vector<int32_t>>& tokens, StepLoopStats* stats,
                                    std::vector<uint8_t>* stop_reasons) {
    // A negative B becomes 0 here, because a direct cast to size_t would give a huge count.
    const auto nb = static_cast<size_t>(B > 0 ? B : 0);
    if (!session || !sched || B < 1 || n_kv < 1 || !io.graph || !holds(io.tokens, GGML_TYPE_I32, B) ||
        !holds(io.positions, GGML_TYPE_I32, B) || !holds(io.kv_idx, GGML_TYPE_I64, B) ||
        !holds(io.mask, GGML_TYPE_F16, int64_t{B} * n_kv) || !holds(io.argmax, GGML_TYPE_I32, B) ||
        state.active.size() < nb || state.last_token.size() < nb || state.n_past.size() < nb) {
        log_msg(RAVLIN_LOG_ERROR, "causal_lm %s: the step graph or the start state does not fit %d sequences and %d "
                                  "cache positions",
                k_name, B, n_kv);
        return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    // Only grows the list; entries already there are kept.
    if (tokens.size() < nb) tokens.resize(nb);
    // A token tensor without a buffer shows that the graph has not been allocated yet. A graph
    // that already has its buffers is reused as it is.
    if (!io.tokens->buffer && !alloc_sched_graph(sched, io.graph, "causal_lm", 0, -1)) {
        log_msg(RAVLIN_LOG_ERROR, "causal_lm %s: could not allocate the step graph", k_name);
        return RAVLIN_ERR_BACKEND;
    }

    std::vector<decode::StepRow> rows(nb);
    for (size_t b = 0; b < nb; ++b) {
        rows[b].active = state.active[b] != 0;
        // The first step feeds the token each sequence ended on, at its own n_past, so sequences
        // of different lengths can share the batch.
        rows[b].feed = {state.last_token[b]};
        rows[b].n_past = std::max(state.n_past[b], 0);
    }
    // Shared by two hooks: observe fills it from the graph and choose reads it, so observe must
    // have run for the step before choose is called.
    std::vector<int32_t> next(nb);
    decode::StepLoopHooks hooks;
    // One step uploads the whole batch, inactive rows included, because the graph has a fixed size
    // of B rows.
    hooks.step = [&](const decode::StepFeed& f) -> ravlin_status {
        graph::upload(io.tokens, f.tokens.data(), 0, nb * sizeof(int32_t));
        graph::upload(io.positions, f.positions.data(), 0, nb * sizeof(int32_t));
        graph::upload(io.kv_idx, f.slots.data(), 0, nb * sizeof(int64_t));
        graph::upload(io.mask, f.mask.data(), 0, f.mask.size() * sizeof(ggml_fp16_t));
        // Checked after the uploads, since it must see this step's indices, and before the compute
        // that would use them.
        if (!graph::host_row_indices_in_range(io.graph, "causal_lm batched decode")) return RAVLIN_ERR_BACKEND;
        const ggml_status gs = ggml_backend_sched_graph_compute(sched, io.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(RAVLIN_LOG_ERROR, "causal_lm %s: step compute failed (%d)", k_name, static_cast<int>(gs));
            return RAVLIN_ERR_BACKEND;
        }
        return RAVLIN_OK;
    };
    hooks.observe = [&](const decode::StepFeed&, bool choosing) -> ravlin_status {
        // The transfer from the backend is skipped on steps where no token is chosen.
        if (choosing) ggml_backend_tensor_get(io.argmax, next.data(), 0, nb * sizeof(int32_t));
        return RAVLIN_OK;
    };
    // The graph has already taken the argmax, so choosing is a plain lookup by row.
    hooks.choose = [&](size_t b, bool) { return next[b]; };

    decode::StepLoopOptions o;
    o.tag = k_name;
    o.session = session;
    o.end_token = eos;
    o.budget = budget;
    // Both limits equal the n_kv that the mask was checked against, B x n_kv values in all.
    o.cap = n_kv;
    o.window = n_kv;
    o.repetition_guard = true;
    o.keep_end = true;
    const int64_t t0 = ggml_time_us();
    const decode::StepLoopResult r = decode::run_step_loop(o, hooks, rows, tokens);
    // On failure `stats` and `stop_reasons` stay as the caller passed them, while `tokens` may
    // already have been resized.
    if (r.status != RAVLIN_OK) return r.status;
    if (stats) {
        stats->steps = r.steps;
        stats->elapsed_us = ggml_time_us() - t0;
    }
    if (stop_reasons) {
        // One entry per sequence, replacing whatever the vector held before.
        stop_reasons->assign(nb, 0);
        for (size_t b = 0; b < nb; ++b) (*stop_reasons)[b] = static_cast<uint8_t>(r.reasons[b]);
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::causal_lm
