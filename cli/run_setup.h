// The engine records a recognition run is driven with, filled from the options.
#pragma once

#include <string>
#include <vector>

#include "args.h"
#include "ravlin.h"

namespace ravlin_cli {

void fill_session_params(const cli_args& args, ravlin_session_params& p);

// Instruct task, vocabulary array and count, prompt and prefix. `vocab` holds the string
// pointers and must outlive every use of `p`.
void apply_prompting(const cli_args& args, ravlin_run_params& p, std::vector<const char*>& vocab);

// The whole run record (after ravlin_run_params_init): task, prompting, language, target
// language, timestamps, draft length, the three switches, style and raw tokens.
void fill_run_params(const cli_args& args, ravlin_run_params& p, std::vector<const char*>& vocab);

// The Whisper extension record, always filled by its initialiser and changed only when a
// Whisper option was given; attached to `p` only then and when the model accepts "WHRN"
// in the run slot (otherwise the Whisper options are ignored).
void attach_whisper_ext(const cli_args& args, const ravlin_model* model, ravlin_whisper_run_ext& ext,
                        ravlin_run_params& p);

// The three stream extension records and the one chosen for the model (first match:
// Parakeet cache-aware, Parakeet buffered, Voxtral Realtime), with its report line.
struct stream_ext_choice {
    ravlin_parakeet_stream_ext parakeet{};
    ravlin_parakeet_buffered_stream_ext buffered{};
    ravlin_voxtral_realtime_stream_ext voxtral{};
    const void* chosen = nullptr;
    std::string line;  // "stream: ...\n", or "" when none is chosen
};
void choose_stream_ext(const cli_args& args, const ravlin_model* model, stream_ext_choice& c);

// Samples per streaming feed for --stream-chunk-ms: 16 per millisecond, at least 1.
int stream_slice_samples(int chunk_ms);

}  // namespace ravlin_cli
