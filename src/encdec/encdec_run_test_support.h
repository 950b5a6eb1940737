// Test builds only: generated encoder-decoder models written, loaded through
// the C interface on the CPU, with one session each.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/wav_writer.h"
#include "ravlin.h"

namespace ravlin::encdec::test {

class LoadedModel {
public:
    // Writes the model with `write`, loads it on the CPU and opens a session with `n_ctx` (0: the model's).
    LoadedModel(const std::function<void(fixtures::GgufWriter&)>& write, int32_t n_ctx = 0, int32_t kv_type = 0) {
        fixtures::GgufWriter w;
        write(w);
        path = dir_.file("model.gguf");
        w.write(path);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        lp.backend = RAVLIN_BACKEND_CPU;
        load_status = ravlin_model_load_file(path.c_str(), &lp, &model);
        if (load_status != RAVLIN_OK) return;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = 2;
        sp.n_ctx = n_ctx;
        sp.kv_type = kv_type;
        EXPECT_EQ(ravlin_session_init(model, &sp, &session), RAVLIN_OK);
        ravlin_run_params_init(&params);
    }
    ~LoadedModel() {
        ravlin_session_free(session);
        ravlin_model_free(model);
    }
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;

    ravlin_status run(const std::vector<float>& audio) {
        return ravlin_run(session, audio.data(), static_cast<int>(audio.size()), &params);
    }
    std::string text() const { return ravlin_full_text(session) ? ravlin_full_text(session) : ""; }
    std::string raw_text() const { return ravlin_raw_text(session) ? ravlin_raw_text(session) : ""; }

    std::string path;
    ravlin_status load_status = RAVLIN_OK;
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
    ravlin_run_params params;

private:
    test_seams::TempDir dir_;
};

// One second of a tone: 101 mel frames, 13 encoder frames.
inline std::vector<float> tone(double seconds = 1.0) { return fixtures::sine(seconds, 300.0); }

// A rising tone from f0 to f1 Hz: features that change over time (a steady
// tone normalises to nothing per feature).
inline std::vector<float> chirp(double seconds, double f0, double f1) {
    const int n = static_cast<int>(seconds * 16000);
    std::vector<float> v(static_cast<size_t>(n));
    double phase = 0;
    for (int i = 0; i < n; ++i) {
        phase += 2 * 3.14159265358979 * (f0 + (f1 - f0) * i / n) / 16000;
        v[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(phase));
    }
    return v;
}

}  // namespace ravlin::encdec::test
