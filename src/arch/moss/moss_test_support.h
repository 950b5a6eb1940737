// Test builds only: generated Moss models loaded through the C interface,
// with their sessions, and test audio.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "core/seams/test_files.h"
#include "fixtures/moss_fixture.h"

namespace ravlin::moss::test {

namespace fx = ravlin::fixtures;

struct LoadOptions {
    fx::MossTensors tensors{};
    fx::KeyEdit edit{};
    std::function<void(fx::GgufWriter&)> keys{};  // after the fixture's keys: values set here win
    bool metadata_only = false;
    bool session = true;  // open a session once the model loaded
    int32_t n_ctx = 0;
    int32_t threads = 2;
    int32_t kv_type = 0;
};

// A model file written from a geometry and its tensors, loaded through the C
// interface (its error lines kept), and one session.
class Loaded {
public:
    explicit Loaded(const fx::MossGeometry& g, const LoadOptions& o = {}) {
        fx::GgufWriter w;
        fx::moss_gguf_model(w, g, o.tensors, o.edit);
        if (o.keys) o.keys(w);
        path = dir.file("moss.gguf");
        w.write(path);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        lp.metadata_only = o.metadata_only ? 1 : 0;
        {
            test_seams::LogCapture log;
            status = ravlin_model_load_file(path.c_str(), &lp, &model);
            for (const auto& [level, text] : log.lines())
                if (level == RAVLIN_LOG_ERROR) errors.push_back(text);
        }
        if (status != RAVLIN_OK || !o.session || o.metadata_only) return;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = o.threads;
        sp.kv_type = o.kv_type;
        sp.n_ctx = o.n_ctx;
        status = ravlin_session_init(model, &sp, &session);
    }
    ~Loaded() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    MossModel& m() const { return *dynamic_cast<MossModel*>(model); }
    MossSession& s() const { return *dynamic_cast<MossSession*>(session); }

    test_seams::TempDir dir;
    std::string path;
    ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<std::string> errors;  // of the load
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
};

// `seconds` of a tone at 16 kHz.
inline std::vector<float> tone(double seconds, double hz = 440.0, float amplitude = 0.3f) {
    std::vector<float> x(static_cast<size_t>(seconds * 16000.0));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 16000.0));
    return x;
}

}  // namespace ravlin::moss::test
