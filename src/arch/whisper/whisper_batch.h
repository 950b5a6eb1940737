// Batched Whisper decoding: utterances of at most one window decoded together,
// one decoder step for all of them at a time; everything else through whisper_run.
#pragma once

#include "arch/whisper/whisper_model.h"

namespace ravlin::whisper {

// What a batch did, for tests and benchmarks.
struct WhisperBatchStats {
    int batched = 0;     // rows decoded in the tiers
    int serial = 0;      // rows run by whisper_run
    int tiers = 0;       // tiers decoded
    int steps = 0;       // batched step graph calls
    int tokens = 0;      // tokens sampled by the batched rows
    int kv_window = 0;   // last KV window of the step graph
    int64_t decode_us = 0;
};

// Only GPU-kind backends (is_gpu_kind) with flash attention in the decoder
// decode batched; elsewhere the utterances go through the single run.
struct WhisperBatchOptions {
    WhisperBatchStats* stats = nullptr;  // filled when given
};

// The family's batch slot: appends one result per utterance, in order, to the
// session's batch results.
ravlin_status whisper_run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                                const ravlin_run_params& params);
ravlin_status whisper_run_batch_with(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                                     const ravlin_run_params& params, const WhisperBatchOptions& options);

// Every utterance through whisper_run, one result each.
ravlin_status whisper_run_batch_serial(WhisperSession& session, const float* const* samples, const int* n_samples,
                                       int n, const ravlin_run_params& params);

}  // namespace ravlin::whisper
