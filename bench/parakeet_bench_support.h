// What the Parakeet benchmarks share: test audio, and a model file opened
// with a session on the CPU (warnings and decoder lines on stderr).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
