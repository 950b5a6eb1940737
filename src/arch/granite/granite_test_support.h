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
#include "audio_llm/audio_llm_test_support.h"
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
class Loaded : public audio_llm::test::LoadedModel<GraniteModel, GraniteSession> {
public:
    explicit Loaded(const fx::GraniteGeometry& g, const LoadOptions& o = {})
        : LoadedModel([&](fx::GgufWriter& w) { fx::granite_gguf_model(w, g, o.tensors, o.edit); }, "granite.gguf",
                      audio_llm::test::shared_options(o)) {}
};

using audio_llm::test::tone;

}  // namespace ravlin::granite::test
