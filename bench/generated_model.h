// Pieces the model benchmarks share: the thread count, a model file written
// at real size and loaded once through the C interface with one session,
// speech-like test audio and the milliseconds of a timed stage.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "ravlin.h"
#include "runtime/stage_clock.h"

namespace ravlin::bench {

// 8 threads unless RAVLIN_BENCH_THREADS says otherwise (a machine shared with
// other work: ggml's per-node barriers stall when threads lose their cores).
inline int bench_threads() {
    const char* v = std::getenv("RAVLIN_BENCH_THREADS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 8;
}

// A temporary model file from `write`, loaded with one session of `threads`.
class GeneratedModel {
public:
    GeneratedModel(const std::string& stem, const std::function<void(fixtures::GgufWriter&)>& write, int threads) {
        path_ = std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(::getpid()) + ".gguf");
        {
            fixtures::GgufWriter w;
            write(w);
            w.write(path_.string());
        }
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        if (ravlin_model_load_file(path_.c_str(), &lp, &model) != RAVLIN_OK) return;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = threads;
        if (ravlin_session_init(model, &sp, &session) != RAVLIN_OK) session = nullptr;
    }
    ~GeneratedModel() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    GeneratedModel(const GeneratedModel&) = delete;
    GeneratedModel& operator=(const GeneratedModel&) = delete;

    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;

private:
    std::filesystem::path path_;
};

// Speech-like audio: a gliding tone with a syllable envelope.
inline std::vector<float> speech_audio(double seconds, double base = 180.0) {
    std::vector<float> x(static_cast<size_t>(seconds * 16000.0));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
        x[i] = static_cast<float>(0.2 * env * std::sin(2.0 * M_PI * (base + 40.0 * std::sin(t)) * t));
    }
    return x;
}

// Build, allocation, compute and read time of one stage.
inline double stage_ms(const StageClock& c, Stage st) {
    double sum = 0;
    for (Phase p : {Phase::build, Phase::alloc, Phase::compute, Phase::read}) sum += c.at(st, p).ms();
    return sum;
}

}  // namespace ravlin::bench
