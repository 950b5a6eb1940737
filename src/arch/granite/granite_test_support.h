// Test builds only: Granite Speech header loads of edited fixture files, and
// expected prompt ids spelled as text with the chat pieces inline.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <cmath>
#include <functional>

#include "arch/granite/granite.h"
#include "core/seams/test_files.h"
#include "core/session.h"
#include "encdec/encdec_test_support.h"
#include "fixtures/granite_fixture.h"

namespace ravlin::granite::test {

using encdec::test::Edit;
using encdec::test::Outcome;

struct Header {
    GraniteModel model;
    Outcome outcome;
};

inline std::unique_ptr<Header> header(const fixtures::GraniteGeometry& g, const Edit& edit = {}) {
    auto h = std::make_unique<Header>();
    encdec::test::KeyFile f([g](fixtures::GgufWriter& w) { fixtures::granite_gguf_keys(w, g); }, edit);
    h->outcome = encdec::test::capture([&] { return read_granite_header(f.loader, h->model); });
    return h;
}

template <typename Change>
fixtures::GraniteGeometry with(Change change) {
    fixtures::GraniteGeometry g;
    change(g);
    return g;
}

// What ravlin_session_get_limits reports for a session on `model` with this cap.
inline ravlin_session_limits limits_of(ravlin_model& model, int32_t cap, int32_t kv_type = 0) {
    ravlin_session s;
    s.model = &model;
    s.n_ctx_cap = cap;
    s.kv_type = kv_type;
    ravlin_session_limits l{};
    l.struct_size = sizeof(l);
    EXPECT_EQ(ravlin_session_get_limits(&s, &l), RAVLIN_OK);
    s.model = nullptr;
    return l;
}

// The ids of `text` in the fixture vocabulary, chat pieces taken whole and
// every other character as its own piece.
inline std::vector<int32_t> ids_of(const Tokenizer& tok, const std::string& text) {
    std::vector<int32_t> ids;
    size_t i = 0;
    while (i < text.size()) {
        bool piece = false;
        for (const std::string& p : fixtures::granite_chat_pieces()) {
            if (text.compare(i, p.size(), p) == 0 && tok.find(p) >= 0) {
                ids.push_back(tok.find(p));
                i += p.size();
                piece = true;
                break;
            }
        }
        if (!piece) ids.push_back(tok.find(std::string(1, text[i++])));
    }
    return ids;
}

namespace fx = ravlin::fixtures;

struct LoadOptions {
    fx::GraniteTensors tensors{};
    fx::KeyEdit edit{};
    bool metadata_only = false;
    bool session = true;  // open a session once the model loaded
    int32_t n_ctx = 0;
    int32_t threads = 2;
};

// A model file written from a geometry and its tensors, loaded through the C
// interface (its error lines kept), and one session.
class Loaded {
public:
    explicit Loaded(const fx::GraniteGeometry& g, const LoadOptions& o = {}) {
        fx::GgufWriter w;
        fx::granite_gguf_model(w, g, o.tensors, o.edit);
        path = dir.file("granite.gguf");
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
        sp.n_ctx = o.n_ctx;
        status = ravlin_session_init(model, &sp, &session);
    }
    ~Loaded() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    GraniteModel& m() const { return *dynamic_cast<GraniteModel*>(model); }
    GraniteSession& s() const { return *dynamic_cast<GraniteSession*>(session); }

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

}  // namespace ravlin::granite::test
