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
#include "core/seams/test_files.h"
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

class Loaded {
public:
    explicit Loaded(const fx::CanaryQwenGeometry& g, const LoadOptions& o = {}) {
        fx::GgufWriter w;
        fx::canary_qwen_gguf_model(w, g, o.tensors, o.edit);
        if (o.keys) o.keys(w);
        path = dir.file("canary_qwen.gguf");
        w.write(path);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        {
            test_seams::LogCapture log;
            status = ravlin_model_load_file(path.c_str(), &lp, &model);
            lines = log.lines();
        }
        for (const auto& [level, text] : lines)
            if (level == RAVLIN_LOG_ERROR) errors.push_back(text);
        if (status != RAVLIN_OK || !o.session) return;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = o.threads;
        sp.n_ctx = o.n_ctx;
        status = ravlin_session_init(model, &sp, &session);
    }
    ~Loaded() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    CanaryQwenModel& m() const { return *dynamic_cast<CanaryQwenModel*>(model); }
    CanaryQwenSession& s() const { return *dynamic_cast<CanaryQwenSession*>(session); }
    bool logged(int level, const std::string& text) const {
        for (const auto& [l, t] : lines)
            if (l == level && t == text) return true;
        return false;
    }

    test_seams::TempDir dir;
    std::string path;
    ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<std::pair<int, std::string>> lines;
    std::vector<std::string> errors;
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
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
