// Helpers of the Silero VAD tests: generated model files, the converted real model
// and the ONNX Runtime reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/silero_fixture.h"

namespace ravlin::silero_vad::testing {


using test_seams::LogCapture;
using test_seams::TempDir;

// Every captured message, one a line.
std::string all_lines(LogCapture& log);

// Runs a program with arguments (no shell); returns its exit status, -1 when it
// could not be started. Standard output goes to `stdout_path` when given.
int run_program(const std::vector<std::string>& argv, const std::string& stdout_path = "");

std::string repo_root();
std::string deps_dir();
std::string onnx_model_path();  // the cached published model
std::string python();           // Debian's interpreter, which has onnx and numpy

// The converted real model (GGUF and legacy) in the dependency cache.
struct RealModel {
    std::string gguf;
    std::string legacy;
    std::string error;  // empty on success
};
const RealModel& real_model();

std::vector<float> read_f32_file(const std::string& path);
void write_f32_file(const std::string& path, const std::vector<float>& v);

// Runs ONNX Runtime frame by frame over `samples`; empty on failure.
std::vector<float> reference_probs(const std::vector<float>& samples, std::string* error = nullptr);


// A model loaded through the engine's loader with one voice-activity session,
// created and reset as the engine does.
struct Loaded {
    ravlin_model* model = nullptr;
    Session* session = nullptr;

    Loaded() = default;
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    ~Loaded();
    ravlin_status open(const std::string& path, bool metadata_only = false);
    // Takes a model loaded elsewhere and opens a session on it.
    void adopt(ravlin_model* m);
    Model& m() const { return static_cast<Model&>(*model); }
    const Net& net() const { return m().net; }
    ScoreState& state() const { return session->state; }
    ravlin_status score(const float* pcm, int n, float* out, int threads = 1);
};

// Loads a legacy file through the family's two phases.
ravlin_status load_legacy(const std::string& path, ravlin_model** out);

}  // namespace ravlin::silero_vad::testing
