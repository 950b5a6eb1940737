// ravlin_run_batch, the batch helpers for families and the batched step loop.
#include "core/run_batch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/boundary.h"
#include "core/log.h"
#include "core/records.h"
#include "core/repetition_guard.h"
#include "core/run.h"

ravlin_session::ResultSet ravlin_session::capture_result(int32_t status) const {
    ResultSet r;
    static_cast<ravlin::RecognitionResult&>(r) = static_cast<const ravlin::RecognitionResult&>(*this);
    r.status = status;
    r.mel_us = mel_us;
    r.encode_us = encode_us;
    r.decode_us = decode_us;
    return r;
}

namespace ravlin {
namespace {

void clear_run_times(ravlin_session& s) { s.mel_us = s.encode_us = s.decode_us = 0; }

ravlin_session::ResultSet empty_result(int32_t status) {
    ravlin_session::ResultSet r;
    r.status = status;
    return r;
}

}  // namespace

ravlin_status run_batch_serial(ravlin_session* s, const float* const* samples, const int* n_samples, int n,
                               const BatchUtteranceFn& run_one) {
    if (n < 1) {
        s->truncated = false;
        return RAVLIN_OK;
    }
    bool any_truncated = false;
    ravlin_status result = RAVLIN_OK;
    for (int i = 0; i < n; ++i) {
        if (s->should_abort()) {
            result = RAVLIN_ERR_ABORTED;
            break;
        }
        s->clear_result();
        s->truncated = s->repetition = false;
        clear_run_times(*s);
        const ravlin_status st =
            !samples[i] || n_samples[i] <= 0 ? RAVLIN_ERR_INVALID_ARGUMENT : run_one(samples[i], n_samples[i]);
        if (st == RAVLIN_ERR_OUTPUT_TRUNCATED || st == RAVLIN_ERR_OUTPUT_REPETITION) any_truncated = true;
        s->batch_results.push_back(st == RAVLIN_OK || s->has_result ? s->capture_result(st) : empty_result(st));
        if (st == RAVLIN_ERR_ABORTED) {
            result = RAVLIN_ERR_ABORTED;
            break;
        }
    }
    if (any_truncated) s->truncated = true;
    return result;
}

ravlin_status decode_batch_slices(ravlin_session* s, int n, const float* buffer, int64_t values_per_utterance,
                                  int64_t encode_us, int64_t mel_us, const BatchSliceFn& decode_one) {
    const int64_t parts = std::max(n, 1);
    const int64_t mel_each = mel_us / parts;
    const int64_t encode_each = encode_us / parts;
    if (n <= 0) return RAVLIN_OK;
    for (int i = 0; i < n; ++i) {
        if (s->should_abort()) return RAVLIN_ERR_ABORTED;
        s->clear_result();
        const ravlin_status st = decode_one(i, buffer + static_cast<int64_t>(i) * values_per_utterance);
        ravlin_session::ResultSet r = s->capture_result(st);
        r.mel_us = mel_each;
        r.encode_us = encode_each;
        s->batch_results.push_back(std::move(r));
    }
    return RAVLIN_OK;
}

void pad_batch_results_aborted(ravlin_session* s, int n) {
    while (s->batch_results.size() < static_cast<size_t>(std::max(n, 0)))
        s->batch_results.push_back(empty_result(RAVLIN_ERR_ABORTED));
}

void restore_scratch_from_result(ravlin_session* s, const ravlin_session::ResultSet& r) {
    static_cast<RecognitionResult&>(*s) = static_cast<const RecognitionResult&>(r);
    s->result_from_batch = true;
}

// ---- Batched encoder-decoder step loop ------------------------------------------

namespace {

constexpr const char* k_loop = "batched decode";

bool holds(const ggml_tensor* t, size_t bytes) { return t && t->buffer && ggml_nbytes(t) >= bytes; }

// One step loop's host state.
class StepLoop {
public:
    StepLoop(ggml_backend_sched_t sched, const EncDecStepFn& step, int32_t rows, int32_t pos_cap)
        : sched_(sched), step_(step), B_(static_cast<size_t>(rows)), cap_(pos_cap), tokens_(B_), pos32_(B_),
          pos64_(B_), ids_(B_) {}

    ravlin_status start(int32_t cache_len) {
        K_ = std::max(cache_len, 0);
        if (ravlin_status st = step_(K_, io_); st != RAVLIN_OK) return st;
        mask_.assign(B_ * static_cast<size_t>(K_), ggml_fp32_to_fp16(-INFINITY));
        return RAVLIN_OK;
    }

    // Makes room for position p: doubles the cache up to the position cap.
    ravlin_status grow_for(int32_t p) {
        if (p < K_) return RAVLIN_OK;
        int64_t k = std::max(K_, 1);
        while (k <= p && k < cap_) k *= 2;
        const auto next = static_cast<int32_t>(std::min<int64_t>(k, cap_));
        if (next == K_) return RAVLIN_OK;
        std::vector<ggml_fp16_t> mask(B_ * static_cast<size_t>(next), ggml_fp32_to_fp16(-INFINITY));
        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
        for (size_t b = 0; b < B_; ++b)
            std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b * next), p, zero);
        mask_.swap(mask);
        K_ = next;
        const ravlin_status st = step_(K_, io_);
        if (st == RAVLIN_ERR_OUT_OF_MEMORY)
            log_msg(RAVLIN_LOG_ERROR,
                    "%s: step graph allocation failed \xE2\x80\x94 out of memory. Lower ravlin_session_params.n_ctx "
                    "or the batch size.",
                    k_loop);
        return st;
    }

    // Computes one step at position p with the current input tokens.
    ravlin_status step_at(int32_t p) {
        if (p >= K_) {
            log_msg(RAVLIN_LOG_ERROR, "%s: position %d lies outside the cache of %d positions", k_loop, p, K_);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
        for (size_t b = 0; b < B_; ++b) {
            pos32_[b] = p;
            pos64_[b] = p;
            mask_[b * static_cast<size_t>(K_) + static_cast<size_t>(p)] = zero;
        }
        if (!io_.graph || !holds(io_.tokens, B_ * 4) || !holds(io_.positions, B_ * 4) ||
            !holds(io_.kv_index, B_ * 8) || !holds(io_.kv_mask, mask_.size() * sizeof(ggml_fp16_t)) ||
            !holds(io_.argmax, B_ * 4)) {
            log_msg(RAVLIN_LOG_ERROR, "%s: the step graph's inputs do not fit %zu rows and %d cache positions", k_loop,
                    B_, K_);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
        ggml_backend_tensor_set(io_.tokens, tokens_.data(), 0, B_ * sizeof(int32_t));
        ggml_backend_tensor_set(io_.positions, pos32_.data(), 0, B_ * sizeof(int32_t));
        ggml_backend_tensor_set(io_.kv_index, pos64_.data(), 0, B_ * sizeof(int64_t));
        ggml_backend_tensor_set(io_.kv_mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
        const ggml_status gs = ggml_backend_sched_graph_compute(sched_, io_.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(RAVLIN_LOG_ERROR, "%s: step compute failed (%d)", k_loop, static_cast<int>(gs));
            return RAVLIN_ERR_BACKEND;
        }
        ggml_backend_tensor_get(io_.argmax, ids_.data(), 0, B_ * sizeof(int32_t));
        ++steps_;
        return RAVLIN_OK;
    }

    std::vector<int32_t>& tokens() { return tokens_; }
    const std::vector<int32_t>& ids() const { return ids_; }
    int32_t steps() const { return steps_; }

private:
    ggml_backend_sched_t sched_;
    const EncDecStepFn& step_;
    size_t B_;
    int32_t cap_;
    int32_t K_ = 0;
    EncDecStepIO io_;
    std::vector<ggml_fp16_t> mask_;  // row b's position k at b * K + k
    std::vector<int32_t> tokens_;
    std::vector<int32_t> pos32_;
    std::vector<int64_t> pos64_;
    std::vector<int32_t> ids_;
    int32_t steps_ = 0;
};

}  // namespace

ravlin_status run_batched_encdec_step_loop(SessionCore* session, ggml_backend_sched_t sched, const EncDecStepFn& step,
                                           const int32_t* prompt, int32_t n_prompt, int32_t initial_cache_len,
                                           int32_t max_new_tokens, int32_t pos_cap, int32_t eos_id, int32_t n_rows,
                                           const std::vector<bool>& active,
                                           std::vector<std::vector<int32_t>>& out_tokens, int32_t* out_steps,
                                           std::vector<int32_t>* out_stop_kinds) {
    if (!session || !sched || !step || !prompt || n_prompt < 1 || n_rows < 1 ||
        active.size() < static_cast<size_t>(n_rows))
        return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto B = static_cast<size_t>(n_rows);
    if (out_tokens.size() < B) out_tokens.resize(B);

    StepLoop loop(sched, step, n_rows, pos_cap);
    if (ravlin_status st = loop.start(initial_cache_len); st != RAVLIN_OK) return st;
    std::vector<bool> finished(B);
    std::vector<bool> repeating(B, false);
    std::vector<int32_t> last(B, eos_id);
    for (size_t b = 0; b < B; ++b) finished[b] = !active[b];

    for (int32_t s = 0; s < n_prompt; ++s) {
        if (session->should_abort()) return RAVLIN_ERR_ABORTED;
        if (ravlin_status st = loop.grow_for(s); st != RAVLIN_OK) return st;
        std::fill(loop.tokens().begin(), loop.tokens().end(), prompt[s]);
        if (ravlin_status st = loop.step_at(s); st != RAVLIN_OK) return st;
    }
    for (size_t b = 0; b < B; ++b) {
        if (finished[b]) continue;
        const int32_t id = loop.ids()[b];
        if (id == eos_id) {
            finished[b] = true;
        } else if (max_new_tokens >= 1) {
            out_tokens[b].push_back(id);
            last[b] = id;
        }
    }

    if (max_new_tokens >= 2) {
        const int64_t last_pos = int64_t{n_prompt} + max_new_tokens - 2;
        for (int32_t p = n_prompt;; ++p) {
            if (session->should_abort()) return RAVLIN_ERR_ABORTED;
            if (std::all_of(finished.begin(), finished.end(), [](bool f) { return f; }) || p >= pos_cap) break;
            if (ravlin_status st = loop.grow_for(p); st != RAVLIN_OK) return st;
            for (size_t b = 0; b < B; ++b) loop.tokens()[b] = finished[b] ? eos_id : last[b];
            if (ravlin_status st = loop.step_at(p); st != RAVLIN_OK) return st;
            for (size_t b = 0; b < B; ++b) {
                if (finished[b]) continue;
                const int32_t id = loop.ids()[b];
                if (id == eos_id) {
                    finished[b] = true;
                    continue;
                }
                out_tokens[b].push_back(id);
                last[b] = id;
                if (stop_on_repetition(out_tokens[b], k_loop, RAVLIN_LOG_WARN)) {
                    finished[b] = true;
                    repeating[b] = true;
                }
            }
            if (p >= last_pos) break;
        }
    }

    if (out_steps) *out_steps = loop.steps();
    if (out_stop_kinds) {
        out_stop_kinds->assign(B, 0);
        for (size_t b = 0; b < B; ++b) {
            if (!active[b]) continue;
            if (repeating[b]) {
                (*out_stop_kinds)[b] = 2;
            } else if (!finished[b]) {
                trim_repetition_at_budget_stop(out_tokens[b], k_loop, RAVLIN_LOG_WARN);
                (*out_stop_kinds)[b] = 1;
            }
        }
    }
    return RAVLIN_OK;
}

}  // namespace ravlin

// ---- ravlin_run_batch -----------------------------------------------------------

extern "C" ravlin_status ravlin_run_batch(ravlin_session* s, const float* const* samples, const int* n_samples, int n,
                                         const ravlin_run_params* params) {
    // Earlier batch results go first, so a refused call never shows them as its own.
    if (s) {
        s->batch_results.clear();
        if (s->result_from_batch) {
            s->clear_entries();
            s->result_from_batch = false;
        }
    }
    if (!s || !samples || !n_samples || n <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    for (int i = 0; i < n; ++i) {
        if (samples[i] && n_samples[i] > 0 && !ravlin::all_finite(samples[i], n_samples[i])) {
            ravlin::log_msg(RAVLIN_LOG_ERROR, "ravlin_run_batch: utterance %d has non-finite samples (NaN / Inf)", i);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
    }
    return ravlin::guard("ravlin_run_batch", [&]() -> ravlin_status {
        ravlin_run_params p;
        ravlin_run_params_init(&p);
        if (ravlin_status st = ravlin::read_params(params, p, 68); st != RAVLIN_OK) return st;
        if (s->stream.phase == ravlin::StreamPhase::active) return RAVLIN_ERR_INVALID_ARGUMENT;
        if (p.prefix && *p.prefix) {
            ravlin::log_msg(RAVLIN_LOG_ERROR,
                            "ravlin_run_batch: a transcript prefix is per-utterance and is not accepted in a batch");
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
        if (ravlin_status st = ravlin::check_run(*s, p); st != RAVLIN_OK) return st;
        const ravlin::Arch* arch = s->model ? s->model->arch : nullptr;
        if (!arch || !arch->run) return RAVLIN_ERR_NOT_IMPLEMENTED;
        ravlin::start_fresh_result(*s);
        s->stream.phase = ravlin::StreamPhase::idle;
        s->batch_results.clear();
        ravlin_status st;
        try {
            if (arch->run_batch) {
                st = arch->run_batch(s, samples, n_samples, n, p);
            } else {
                s->batch_results.reserve(static_cast<size_t>(n));
                st = ravlin::run_batch_serial(s, samples, n_samples, n, [&](const float* x, int count) {
                    bool touched = false;
                    return ravlin::run_proper(s, x, count, &p, touched);
                });
            }
            if (st == RAVLIN_ERR_ABORTED) ravlin::pad_batch_results_aborted(s, n);
            if (!s->batch_results.empty()) ravlin::restore_scratch_from_result(s, s->batch_results.front());
        } catch (...) {
            ravlin::release_scratch_quietly(*s, "ravlin_run_batch");
            throw;
        }
        s->release_scratch();
        return st;
    });
}
