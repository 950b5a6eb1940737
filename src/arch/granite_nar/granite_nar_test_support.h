// Test builds only: a generated Granite Speech NAR model loaded through the C
// interface with one session, the values of every tensor it was written with,
// and the error lines of its load.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar.h"
#include "core/seams/key_file.h"
#include "core/seams/test_files.h"
#include "fixtures/granite_nar_fixture.h"

namespace ravlin::granite_nar::test {

namespace fx = ravlin::fixtures;

// Construction writes the model file, loads it and opens the session. Failure is reported through
// status and errors, not by an exception from this code, so tests can examine refused models.
struct Loaded {
    explicit Loaded(const fx::GraniteNarGeometry& g, fx::GraniteNarTensors t = {}, int n_ctx = 0) {
        // Copied before t.change is replaced; calling through t.change inside the new hook would
        // recurse without end.
        const auto change = t.change;
        t.change = [&, change](fx::FixtureTensor& f) {
            // The caller's hook runs first, so values records the altered numbers and omits
            // tensors it drops.
            if (change && !change(f)) return false;
            values[f.name] = f.values;
            return true;
        };
        fx::GgufWriter w;
        fx::granite_nar_gguf_model(w, g, t);
        path = dir.file("nar.gguf");
        w.write(path);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        // Created after the file is written, so it covers the load and the session setup.
        ravlin::test_seams::LogCapture log;
        status = ravlin_model_load_file(path.c_str(), &lp, &model);
        if (status == RAVLIN_OK) {
            ravlin_session_params sp;
            ravlin_session_params_init(&sp);
            sp.n_threads = 2;
            sp.n_ctx = n_ctx;
            status = ravlin_session_init(model, &sp, &session);
        }
        for (const auto& [level, text] : log.lines())
            if (level == RAVLIN_LOG_ERROR) errors.push_back(text);
    }
    ~Loaded() {
        // The session goes first because it points at the model.
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
    }
    // A copy would free the same handles twice.
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    // Valid only after a successful load, as the cast result is dereferenced unchecked; s()
    // likewise needs a session.
    GraniteNarModel& m() const { return *dynamic_cast<GraniteNarModel*>(model); }
    GraniteNarSession& s() const { return *dynamic_cast<GraniteNarSession*>(session); }
    bool said(const std::string& text) const {
        for (const std::string& e : errors)
            if (e.find(text) != std::string::npos) return true;
        return false;
    }
    // Throws std::out_of_range for a tensor that was dropped or not written.
    const std::vector<float>& t(const std::string& name) const { return values.at(name); }

    ravlin::test_seams::TempDir dir;
    std::string path;
    ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<std::string> errors;
    std::map<std::string, std::vector<float>> values;
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
};

// Starts from the tiny geometry so a test states just what it changes.
inline fx::GraniteNarGeometry with(const std::function<void(fx::GraniteNarGeometry&)>& f) {
    fx::GraniteNarGeometry g = fx::GraniteNarGeometry::tiny();
    f(g);
    return g;
}

}  // namespace ravlin::granite_nar::test
