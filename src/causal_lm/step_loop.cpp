// Greedy batched decoding over a prebuilt step graph.
#include <algorithm>
#include <cmath>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "core/log.h"
#include "core/repetition_guard.h"

namespace ravlin::causal_lm {

namespace {

constexpr const char* k_name = "batched decode";

bool holds(const ggml_tensor* t, ggml_type type, int64_t n) {
    return t && t->type == type && ggml_nelements(t) >= n && ggml_is_contiguous(t);
}

}  // namespace

ravlin_status run_batched_step_loop(SessionCore* session, ggml_backend_sched_t sched, const StepBatchedIO& io, int B,
                                    int n_kv, int eos, int budget, const StepBatchedState& state,
                                    std::vector<std::vector<int32_t>>& tokens, StepLoopStats* stats,
                                    std::vector<uint8_t>* stop_reasons) {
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
    if (tokens.size() < nb) tokens.resize(nb);

    std::vector<int32_t> last(state.last_token.begin(), state.last_token.begin() + B);
    std::vector<int32_t> pos(state.n_past.begin(), state.n_past.begin() + B);
    std::vector<int64_t> slot(nb);
    std::vector<int32_t> next(nb);
    std::vector<bool> finished(nb), repeated(nb, false);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(nb * size_t(n_kv), hidden);
    for (size_t b = 0; b < nb; ++b) {
        finished[b] = !state.active[b] || last[b] == eos;
        if (state.active[b] && pos[b] >= 0)
            std::fill_n(mask.begin() + b * n_kv, std::min(pos[b], n_kv - 1) + 1, open);
    }
    const int64_t t0 = ggml_time_us();
    int steps = 0;

    if (!io.tokens->buffer && !ggml_backend_sched_alloc_graph(sched, io.graph)) {
        log_msg(RAVLIN_LOG_ERROR, "causal_lm %s: could not allocate the step graph", k_name);
        return RAVLIN_ERR_BACKEND;
    }
    while (std::find(finished.begin(), finished.end(), false) != finished.end()) {
        if (session->should_abort()) return RAVLIN_ERR_ABORTED;
        // Every row writes somewhere; rows that take no part (or whose cache is
        // full) write into a slot of their own that is no longer read.
        for (size_t b = 0; b < nb; ++b) slot[b] = std::clamp<int64_t>(pos[b], 0, n_kv - 1);
        ggml_backend_tensor_set(io.tokens, last.data(), 0, nb * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, pos.data(), 0, nb * sizeof(int32_t));
        ggml_backend_tensor_set(io.kv_idx, slot.data(), 0, nb * sizeof(int64_t));
        ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const ggml_status gs = ggml_backend_sched_graph_compute(sched, io.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(RAVLIN_LOG_ERROR, "causal_lm %s: step compute failed (%d)", k_name, static_cast<int>(gs));
            return RAVLIN_ERR_BACKEND;
        }
        ggml_backend_tensor_get(io.argmax, next.data(), 0, nb * sizeof(int32_t));
        ++steps;

        for (size_t b = 0; b < nb; ++b) {
            if (finished[b]) continue;
            const int32_t t = next[b];
            last[b] = t;
            tokens[b].push_back(t);
            ++pos[b];
            if (pos[b] >= 0 && pos[b] < n_kv) mask[b * n_kv + size_t(pos[b])] = open;
            if (t == eos) {
                finished[b] = true;
            } else if (stop_on_repetition(tokens[b], k_name, RAVLIN_LOG_WARN)) {
                finished[b] = true;
                repeated[b] = true;
            } else if (static_cast<int64_t>(tokens[b].size()) >= budget) {
                finished[b] = true;
            } else if (pos[b] >= n_kv) {
                finished[b] = true;
            }
        }
    }

    if (stats) {
        stats->steps = steps;
        stats->elapsed_us = ggml_time_us() - t0;
    }
    std::vector<uint8_t> reasons(nb, 0);
    for (size_t b = 0; b < nb; ++b) {
        if (!state.active[b] || last[b] == eos) continue;
        if (repeated[b]) {
            reasons[b] = 2;
        } else {
            reasons[b] = 1;
            trim_repetition_at_budget_stop(tokens[b], k_name, RAVLIN_LOG_WARN);
        }
    }
    if (stop_reasons) *stop_reasons = std::move(reasons);
    return RAVLIN_OK;
}

}  // namespace ravlin::causal_lm
