// Small helpers over the engine's C interface shared by the runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "ravlin.h"

namespace ravlin_cli {

struct ModelFree {
    void operator()(ravlin_model* m) const { ravlin_model_free(m); }
};
using ModelPtr = std::unique_ptr<ravlin_model, ModelFree>;

// Status text that is never null.
const char* status_text(int status);

// The model-load record from --backend, --device and --no-mmap. False (after printing
// "error: --device index N is not available") when the device index has no device.
bool fill_load_params(const cli_args& args, ravlin_model_load_params& params);

// Reads a batch list: trailing blanks, tabs, CR and LF removed, empty lines skipped,
// leading blanks kept. False when the file cannot be opened.
bool read_batch_list(const std::string& path, std::vector<std::string>& files);

// The runs a loaded model is sent to; each takes ownership of `model`, frees it before
// returning, and returns the exit status.
int run_asr_file(const cli_args& args, ravlin_model* model, const std::vector<float>& samples, double duration_s,
                 FILE* out);
int run_langid_file(const cli_args& args, ravlin_model* model, const std::vector<float>& samples, FILE* out);
int run_turn_file(const cli_args& args, ravlin_model* model, const std::vector<float>& samples, double duration_s,
                  FILE* out);
int run_vad_file(const cli_args& args, ravlin_model* model, const std::vector<float>& samples, double duration_s,
                 FILE* out);
int run_diarize_file(const cli_args& args, ravlin_model* model, const std::vector<float>& samples, double duration_s,
                     FILE* out);

}  // namespace ravlin_cli
