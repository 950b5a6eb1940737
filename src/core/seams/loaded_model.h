// A model file loaded through the C interface with one session, for tests
// that run a family end to end, and the token ids of its last results.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ravlin.h"

namespace ravlin::test_seams {

struct LoadedModel {
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;

    LoadedModel() = default;
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;
    ~LoadedModel() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
    }

    // Loads `path` with default parameters and opens a session on `threads`.
    ravlin_status open(const std::string& path, int threads = 2) {
        if (ravlin_status st = ravlin_model_load_file(path.c_str(), nullptr, &model); st != RAVLIN_OK) return st;
        ravlin_session_params p;
        ravlin_session_params_init(&p);
        p.n_threads = threads;
        return ravlin_session_init(model, &p, &session);
    }

    // The token ids of the last run (utterance < 0) or of one batch result.
    std::vector<int32_t> ids(int utterance = -1) const {
        std::vector<int32_t> out;
        const int32_t n = utterance < 0 ? ravlin_n_tokens(session) : ravlin_batch_n_tokens(session, utterance);
        for (int32_t e = 0; e < n; ++e) {
            ravlin_token t{};
            t.struct_size = sizeof t;
            EXPECT_EQ(utterance < 0 ? ravlin_get_token(session, e, &t)
                                    : ravlin_batch_get_token(session, utterance, e, &t),
                      RAVLIN_OK);
            out.push_back(t.id);
        }
        return out;
    }
};

}  // namespace ravlin::test_seams
