// The run path shared by single runs, batches and streams: parameter checks,
// advisories, prompt preparation and the run proper.
#pragma once

#include "core/model.h"
#include "core/session.h"
#include "ravlin.h"

namespace ravlin {

// Enumerations, timestamp granularity, languages, translation targets and the
// prompting rules of the caller's run parameters.
ravlin_status validate_run_params_common(const ravlin_model& model, const ravlin_run_params& params);

// Warns about switches the model cannot honour; never fails.
void warn_unsupported_advisory(const ravlin_model& model, const ravlin_run_params& params);

// Drops inputs the model has no slot for (with a warning), turns empty texts
// into null and checks the rest for control tokens.
ravlin_status prepare_prompting(ravlin_model& model, ravlin_run_params& params);

// The checks of a run on the copied parameters: the extension record of the
// run slot, then (with a model) the common checks, advisories, translation,
// prompt preparation and the family's run validation.
ravlin_status check_run(ravlin_session& session, ravlin_run_params& params);

// Empties the result and the stream text, clears the flags, zeroes the times.
void start_fresh_result(ravlin_session& session);

// One utterance through the checks and the family's run. `touched` becomes
// true once the checks passed (the caller then releases the scratch).
ravlin_status run_proper(ravlin_session* session, const float* samples, int n_samples,
                         const ravlin_run_params* params, bool& touched);

// True when every sample is finite.
bool all_finite(const float* samples, int n_samples);

// Releases the scratch, logging a failure as a teardown warning.
void release_scratch_quietly(ravlin::SessionCore& session, const char* fn) noexcept;

}  // namespace ravlin
