// The ravlin-cli program: option handling, input and the runs, behind a thin main.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "ravlin.h"

namespace ravlin_cli {

// The whole program; returns the exit status (0 or 1). Never throws: any failure that
// escapes a step is reported as "error: ..." and gives 1.
int cli_main(int argc, char** argv);

// The log callback: "[info]", "[warn]", "[error]", "[debug]" lines on standard error.
void log_cb(ravlin_log_level level, const char* text, void* user_data);

// The line log_cb writes for one message ("" for level 0).
std::string log_line(int level, const char* text);

// Installs log_cb, or with -q silences the engine's log output entirely.
void install_logging(const cli_args& args);

// Engine-facing steps, defined in model_run.cpp.
int list_devices();
int run_model_file(const cli_args& args, const std::vector<float>& samples, FILE* out);
int run_asr_batch(const cli_args& args, FILE* out);

}  // namespace ravlin_cli
