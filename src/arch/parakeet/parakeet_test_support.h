// Helpers of the Parakeet tests: generated model files loaded through the C
// interface, family sessions, test audio and host copies of weights.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "core/seams/test_files.h"
#include "fixtures/parakeet_fixture.h"
#include "graph/block_test_support.h"

namespace ravlin::parakeet::testing {

struct ModelDeleter {
    void operator()(ravlin_model* m) const { ravlin_model_free(m); }
};
using ModelPtr = std::unique_ptr<ravlin_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<ParakeetSession>;

// Loads the model file at `path` on the CPU.
inline ModelPtr load_file(const std::string& path, ravlin_status* status = nullptr) {
    ravlin_model_load_params p;
    ravlin_model_load_params_init(&p);
    p.backend = RAVLIN_BACKEND_CPU;
    ravlin_model* m = nullptr;
    const ravlin_status st = ravlin_model_load_file(path.c_str(), &p, &m);
    if (status) *status = st;
    return ModelPtr(m);
}

// Writes the fixture of `g` with `t` into `dir` and loads it on the CPU.
inline ModelPtr load_fixture(const test_seams::TempDir& dir, const fixtures::ParakeetGeometry& g,
                             const fixtures::ParakeetTensors& t = {}, ravlin_status* status = nullptr,
                             const std::string& name = "model.gguf") {
    fixtures::GgufWriter w;
    fixtures::parakeet_gguf_model(w, g, t);
    const std::string path = dir.file(name);
    w.write(path);
    return load_file(path, status);
}

inline SessionPtr family_session(ravlin_model* m, int threads = 2) {
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    sp.n_threads = threads;
    ravlin_session* s = nullptr;
    EXPECT_EQ(arch.init_context(m, sp, &s), RAVLIN_OK);
    return SessionPtr(static_cast<ParakeetSession*>(s));
}

inline ParakeetModel& model_of(ravlin_model* m) { return *static_cast<ParakeetModel*>(m); }

// A chirp with a little noise, `seconds` long at 16 kHz.
inline std::vector<float> test_audio(double seconds, unsigned seed = 3) {
    std::vector<float> s(static_cast<size_t>(seconds * 16000));
    uint32_t r = seed * 2654435761u;
    for (size_t i = 0; i < s.size(); ++i) {
        r = r * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        s[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (150 + 400 * t) * t) + 0.02 * ((r >> 8) / 16777216.0 - 0.5));
    }
    return s;
}

// Host copies of backend tensors (F32 or F16), read once each.
using BackendValues = block_test::BackendValues;

}  // namespace ravlin::parakeet::testing
