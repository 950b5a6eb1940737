// ravlin_run_batch and the batch helpers for families.
#include "core/run_batch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/boundary.h"
#include "base/log.h"
#include "base/records.h"
#include "core/run.h"

// Copies the session's current result out as a batch entry and leaves the session as it was, so
// the helpers must reset the session before the next utterance or old values get captured again.
ravlin_session::ResultSet ravlin_session::capture_result(int32_t status) const {
    ResultSet r;
    // Both casts select the shared base, so this assignment copies that part alone and not the
    // rest of the session.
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
    // Collected apart from the session flag, which is reset for each utterance; otherwise a later
    // utterance would hide an earlier truncation.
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
        // A failed run that still produced a result, such as truncated text, keeps it; other
        // failures get an entry with the status alone. The push comes before the abort check so
        // that a stopped utterance keeps its own entry.
        s->batch_results.push_back(st == RAVLIN_OK || s->has_result ? s->capture_result(st) : empty_result(st));
        if (st == RAVLIN_ERR_ABORTED) {
            result = RAVLIN_ERR_ABORTED;
            break;
        }
    }
    if (any_truncated) s->truncated = true;
    return result;
}

// Statuses from decode_one go into the entries and do not end the loop, so RAVLIN_OK means that
// the loop finished, not that each slice decoded.
ravlin_status decode_batch_slices(ravlin_session* s, int n, const float* buffer, int64_t values_per_utterance,
                                  int64_t encode_us, int64_t mel_us, const BatchSliceFn& decode_one) {
    // At least 1, so n = 0 cannot divide by zero. Integer division drops the remainder: 1000 us
    // over 3 utterances gives 333 each.
    const int64_t parts = std::max(n, 1);
    const int64_t mel_each = mel_us / parts;
    const int64_t encode_each = encode_us / parts;
    if (n <= 0) return RAVLIN_OK;
    for (int i = 0; i < n; ++i) {
        if (s->should_abort()) return RAVLIN_ERR_ABORTED;
        s->clear_result();
        const ravlin_status st = decode_one(i, buffer + static_cast<int64_t>(i) * values_per_utterance);
        ravlin_session::ResultSet r = s->capture_result(st);
        // Replaces the captured feature and encoder times with the even shares; decode_us stays as
        // read from the session.
        r.mel_us = mel_each;
        r.encode_us = encode_each;
        s->batch_results.push_back(std::move(r));
    }
    return RAVLIN_OK;
}

void pad_batch_results_aborted(ravlin_session* s, int n) {
    // The clamp keeps a negative n from turning into a huge size_t. With n = 4 and one entry,
    // three are added.
    while (s->batch_results.size() < static_cast<size_t>(std::max(n, 0)))
        s->batch_results.push_back(empty_result(RAVLIN_ERR_ABORTED));
}

void restore_scratch_from_result(ravlin_session* s, const ravlin_session::ResultSet& r) {
    static_cast<RecognitionResult&>(*s) = static_cast<const RecognitionResult&>(r);
    s->result_from_batch = true;
}

}  // namespace ravlin

// ---- ravlin_run_batch -----------------------------------------------------------

extern "C" ravlin_status ravlin_run_batch(ravlin_session* s, const float* const* samples, const int* n_samples, int n,
                                         const ravlin_run_params* params) {
    // Earlier batch results go first, so a refused call never shows them as its own.
    if (s) {
        s->batch_results.clear();
        // A single result that was copied from a batch goes together with its list; with the flag
        // unset it is left alone here.
        if (s->result_from_batch) {
            s->clear_entries();
            s->result_from_batch = false;
        }
    }
    if (!s || !samples || !n_samples || n <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    for (int i = 0; i < n; ++i) {
        // Utterances without samples skip the scan and get their own status in the serial path,
        // while one NaN or Inf refuses the whole batch before any run.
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
            // Padding precedes the copy, so after an abort before the first utterance the single
            // result becomes the empty aborted entry.
            if (st == RAVLIN_ERR_ABORTED) ravlin::pad_batch_results_aborted(s, n);
            if (!s->batch_results.empty()) ravlin::restore_scratch_from_result(s, s->batch_results.front());
        } catch (...) {
            // A throw skips the normal release below, so it happens here; the rethrow lets guard
            // turn the exception into a status.
            ravlin::release_scratch_quietly(*s, "ravlin_run_batch");
            throw;
        }
        s->release_scratch();
        return st;
    });
}
