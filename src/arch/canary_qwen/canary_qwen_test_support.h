// Test builds only: generated Canary-Qwen models loaded through the C
// interface with every log line kept, their sessions, and test audio.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "audio_llm/audio_llm_test_support.h"
#include "fixtures/canary_qwen_fixture.h"

namespace ravlin::canary_qwen::test {

namespace fx = ravlin::fixtures;

struct LoadOptions {
    fx::CanaryQwenTensors tensors{};
    fx::KeyEdit edit{};
    std::function<void(fx::GgufWriter&)> keys{};  // after the fixture's keys: values set here win
    bool session = true;
    int32_t n_ctx = 0;
    int32_t threads = 2;
};

// A model file written from a geometry and its tensors, loaded through the C
// interface (its log lines kept), and one session.
class Loaded : public audio_llm::test::LoadedModel<CanaryQwenModel, CanaryQwenSession> {
public:
    explicit Loaded(const fx::CanaryQwenGeometry& g, const LoadOptions& o = {})
        : LoadedModel([&](fx::GgufWriter& w) { fx::canary_qwen_gguf_model(w, g, o.tensors, o.edit); },
                      "canary_qwen.gguf", audio_llm::test::shared_options(o)) {}
};

// `seconds` of a gliding tone with a little noise at 16 kHz.
inline std::vector<float> audio(double seconds, unsigned seed = 3) {
    std::vector<float> s(static_cast<size_t>(seconds * 16000));
    uint32_t r = seed * 2654435761u;
    for (size_t i = 0; i < s.size(); ++i) {
        r = r * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        s[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (150 + 400 * t) * t) + 0.02 * ((r >> 8) / 16777216.0 - 0.5));
    }
    return s;
}

}  // namespace ravlin::canary_qwen::test
