// Test support: orvik models written from fixtures and loaded through the C
// interface, and streams stepped through the step graph.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch/orvik/orvik.h"
#include "arch/orvik/orvik_reference.h"
#include "core/seams/test_files.h"
#include "fixtures/orvik_fixture.h"
#include "frontend/test_reference.h"

namespace ravlin::orvik::testing {

// A fixture model written to a temporary file and loaded through the C interface.
struct Loaded {
    test_seams::TempDir dir;
    std::string path;
    ravlin_model* model = nullptr;

    explicit Loaded(const fixtures::OrvikFixture& f) {
        path = f.write_file(dir.file("orvik.gguf"));
        status = ravlin_model_load_file(path.c_str(), nullptr, &model);
    }
    ~Loaded() { ravlin_model_free(model); }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    const Model& m() const { return *static_cast<const Model*>(model); }
    reference::ModelFile reference() const { return reference::read_model(path); }
    ravlin_status status = RAVLIN_OK;
};

inline std::vector<float> audio(const HParams& hp, int64_t frames, uint32_t seed) {
    return test_ref::test_signal(static_cast<size_t>(frames) * hp.frame_samples, seed);
}

// A stream with its state, stepped alone in chunks of the given frame counts.
struct Stepped {
    std::vector<float> speech, turn;
};
inline Stepped step_alone(const Model& m, Stream& s, const std::vector<float>& pcm, const std::vector<int>& chunks,
                          int threads = 2) {
    Stepped out;
    int64_t done = 0;
    for (int b : chunks) {
        std::vector<float> sp(static_cast<size_t>(b)), tu(static_cast<size_t>(b));
        Stream* streams[] = {&s};
        const float* in[] = {pcm.data() + done * m.hparams.frame_samples};
        EXPECT_EQ(step(s.graph, m, streams, nullptr, 1, b, threads, in, tu.data(), sp.data()), RAVLIN_OK);
        out.speech.insert(out.speech.end(), sp.begin(), sp.end());
        out.turn.insert(out.turn.end(), tu.begin(), tu.end());
        done += b;
    }
    return out;
}

}  // namespace ravlin::orvik::testing
