// What the Parakeet benchmarks share: test audio, the model at real size,
// its encoder work, and a model file opened with a session on the CPU
// (warnings and decoder lines on stderr).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/parakeet_fixture.h"
#include "ravlin.h"

namespace ravlin::bench {

// A quiet tone with a little noise, `seconds` long at 16 kHz.
inline std::vector<float> parakeet_audio(double seconds, unsigned seed) {
    std::vector<float> a(static_cast<size_t>(seconds * 16000));
    uint32_t r = seed;
    for (size_t i = 0; i < a.size(); ++i) {
        r = r * 1664525u + 1013904223u;
        a[i] = 0.2f * std::sin(0.03f * static_cast<float>(i)) + 0.05f * (static_cast<float>(r >> 8) / 16777216.0f - 0.5f);
    }
    return a;
}

// The model of geometry `g` with random matrices (F16 unless another type is
// given). Random joint outputs would emit symbols on most frames; a bias
// towards the blank of duration 2 brings the rate nearer speech.
inline void write_parakeet(fixtures::GgufWriter& w, const fixtures::ParakeetGeometry& g,
                           int32_t matrix_type = GGML_TYPE_F16) {
    constexpr float k_blank_bias = 0.8f;
    fixtures::ParakeetTensors t;
    t.matrix_type = matrix_type;
    std::vector<float> bias = fixtures::random_floats(static_cast<size_t>(g.vocab) + g.durations.size(), 9, 0.1f);
    bias[static_cast<size_t>(g.vocab - 1)] += k_blank_bias;
    bias[static_cast<size_t>(g.vocab) + 2] += k_blank_bias;  // duration 2
    t.values["joint.out.bias"] = bias;
    fixtures::parakeet_gguf_model(w, g, t);
}

// Matrix-product FLOPs of the encoder over T frames after subsampling: both
// feed-forward modules, the four attention projections and the positional
// projection, scores and values over the attended span, the pointwise
// convolutions, and the subsampling front's output projection.
inline double parakeet_encoder_flops(const fixtures::ParakeetGeometry& g, double T) {
    const double d = g.d_model, f = g.d_ff;
    const double span = T <= 257 ? T : 640;  // full attention, else 128-frame blocks of 640 keys
    const double per_frame = 2 * (2 * 2 * d * f) + 4 * 2 * d * d + 2 * d * d + 3 * 2 * d * span + 2 * d * 2 * d +
                             2 * d * d;
    const double front = 2.0 * g.subsampling_channels * (g.num_mels / 8) * d;
    return T * (g.n_layers * per_frame + front);
}

// Opens `path` with a session of `threads` threads; aborts when it cannot.
inline ravlin_session* open_parakeet(const std::string& path, int threads) {
    ravlin_log_set([](ravlin_log_level level, const char* text, void*) {
        if (level <= RAVLIN_LOG_WARN || !std::strncmp(text, "decoder:", 8)) std::fprintf(stderr, "%s\n", text);
    }, nullptr);
    ravlin_model_load_params lp;
    ravlin_model_load_params_init(&lp);
    lp.backend = RAVLIN_BACKEND_CPU;
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    sp.n_threads = threads;
    ravlin_session* s = nullptr;
    if (ravlin_open(path.c_str(), &lp, &sp, &s) != RAVLIN_OK) std::abort();
    return s;
}

}  // namespace ravlin::bench
