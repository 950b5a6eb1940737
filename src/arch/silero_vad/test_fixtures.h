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

namespace ravlin::silero_vad::testing {

// A GGUF writer holding the geometry keys of `hp` and random tensors of its shapes.
void write_keys(fixtures::GgufWriter& w, const HParams& hp);
void write_tensors(fixtures::GgufWriter& w, const HParams& hp, uint32_t seed = 1);
// A complete model file of geometry `hp` written to `path`; returns the path.
std::string write_model(const std::string& path, const HParams& hp, uint32_t seed = 1);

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

// One tensor record of a legacy file, as a test writes it.
struct LegacyTensor {
    std::string name;
    std::vector<uint32_t> dims;
    uint32_t type = 0;  // 0 F32, 1 F16
    std::vector<float> values;
};

// The parts of a legacy file; `bytes()` lays them out.
struct LegacyFile {
    uint32_t magic = 0x67676d6c;
    std::string tag = "silero-16k";
    uint32_t tag_len = 10;
    uint32_t version[3] = {5, 1, 2};
    std::vector<uint32_t> geometry = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
    std::vector<LegacyTensor> tensors;  // random values of the standard shapes by default

    LegacyFile();
    std::vector<uint8_t> bytes() const;
    void write(const std::string& path) const;
    LegacyTensor* find(const std::string& name);
};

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
