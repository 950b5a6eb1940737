// Test builds only: a scripted recognition model with one session.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model.h"
#include "core/seams/test_family.h"
#include "core/seams/test_files.h"
#include "core/session.h"
#include "fixtures/gguf_writer.h"
#include "ravlin.h"

namespace ravlin::test_seams {

constexpr uint64_t feature(unsigned bit) { return uint64_t{1} << bit; }

// A scripted family under `name`; configure `fam.script` before open().
class RunRig {
public:
    // The GGUF holds just the architecture key, set to the family's own name so that the load can
    // match the file to this family.
    explicit RunRig(const char* name = "canary") : fam(name) {
        fam.script.roles = RAVLIN_ROLE_RECOGNITION;
        path_ = dir_.file(std::string(name) + ".gguf");
        fixtures::GgufWriter w;
        w.set_str("general.architecture", name);
        w.write(path_);
    }
    // The session goes before the model it was opened on. Both go before fam and dir_, since
    // members are destroyed after this body.
    ~RunRig() {
        ravlin_session_free(session);
        ravlin_model_free(model);
    }
    RunRig(const RunRig&) = delete;
    RunRig& operator=(const RunRig&) = delete;

    // Loads the model and opens a session over it.
    void open(const ravlin_session_params* params = nullptr) {
        ASSERT_EQ(ravlin_model_load_file(path_.c_str(), nullptr, &model), RAVLIN_OK);
        // A failed ASSERT returns from open() only. The test itself runs on with session still
        // null, so check for that before using it.
        ASSERT_EQ(ravlin_session_init(model, params, &session), RAVLIN_OK);
    }
    // The cast is unchecked and holds only for a session that this scripted family created.
    ScriptedSession* scripted() { return static_cast<ScriptedSession*>(session); }
    const std::string& path() const { return path_; }

    ScriptedFamily fam;
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
    std::vector<float> audio = std::vector<float>(1600, 0.0f);

private:
    TempDir dir_;
    std::string path_;
};

inline ravlin_run_params default_run_params() {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    return p;
}

}  // namespace ravlin::test_seams
