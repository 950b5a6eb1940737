// Batch runs: the helpers families use to fill per-utterance results, and the
// greedy step loop that decodes many rows of an encoder-decoder model at once.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "ravlin.h"

namespace ravlin {

// Runs the utterances one after another through `run_one`, appending one result
// per utterance to the session's batch list. 0, or 13 when the abort callback
// stopped it. An utterance without samples gets status 1.
using BatchUtteranceFn = std::function<ravlin_status(const float* samples, int n_samples)>;
ravlin_status run_batch_serial(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                               const BatchUtteranceFn& run_one);

// Decodes utterance i from slice i of a batched host buffer (buffer + i * values
// per utterance) through `decode_one`, one result each; the batch's feature and
// encoder times are shared out evenly. 0, or 13 when aborted.
using BatchSliceFn = std::function<ravlin_status(int index, const float* slice)>;
ravlin_status decode_batch_slices(ravlin_session* session, int n, const float* buffer, int64_t values_per_utterance,
                                  int64_t encode_us, int64_t mel_us, const BatchSliceFn& decode_one);

// Appends empty results with status 13 until the list holds n.
void pad_batch_results_aborted(ravlin_session* session, int n);

// Copies a batch result back into the session's single result.
void restore_scratch_from_result(ravlin_session* session, const ravlin_session::ResultSet& result);

// Handles of one family's batched step graph for B rows and K cache positions.
struct EncDecStepIO {
    ggml_tensor* tokens = nullptr;     // I32 [B]
    ggml_tensor* positions = nullptr;  // I32 [B]
    ggml_tensor* kv_index = nullptr;   // I64 [B], the cache slot this step writes
    ggml_tensor* kv_mask = nullptr;    // F16 [K, B]: 0 visible, -inf hidden
    ggml_tensor* argmax = nullptr;     // I32 [B], most probable next token
    ggml_cgraph* graph = nullptr;
};

// Builds (or rebuilds, keeping what is cached) the step graph for a cache of
// `cache_len` positions, allocates it on the scheduler and fills `io`.
using EncDecStepFn = std::function<ravlin_status(int32_t cache_len, EncDecStepIO& io)>;

// Greedy decoding of n_rows rows in lock step, one graph computation per step:
// the prompt (the same for every row) is fed first, then each row's last id
// until it emits eos_id, hits the repetition guard, gets max_new_tokens ids or
// reaches pos_cap. The cache grows by doubling up to pos_cap. New ids are
// appended to out_tokens[row]. Stop kinds per row: 2 repeating, 1 cut by the
// budget or the position cap (report 19 and 18), 0 otherwise.
ravlin_status run_batched_encdec_step_loop(SessionCore* session, ggml_backend_sched_t sched, const EncDecStepFn& step,
                                           const int32_t* prompt, int32_t n_prompt, int32_t initial_cache_len,
                                           int32_t max_new_tokens, int32_t pos_cap, int32_t eos_id, int32_t n_rows,
                                           const std::vector<bool>& active,
                                           std::vector<std::vector<int32_t>>& out_tokens, int32_t* out_steps,
                                           std::vector<int32_t>* out_stop_kinds);

}  // namespace ravlin
