// Batch runs: the helpers families use to fill per-utterance results. Rows
// decoded together go through the shared decode loop (decode/step_loop.h).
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

}  // namespace ravlin
