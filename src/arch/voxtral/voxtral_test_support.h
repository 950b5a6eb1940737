// Test builds only: key edits, refusal tables and the fixture vocabulary shared
// by the tests of both Voxtral families.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "audio_llm/audio_llm_test_support.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/voxtral_fixture.h"
#include "tokenizer/test_support.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::voxtral::test {

using Edit = std::function<void(fixtures::GgufWriter&)>;

inline Edit drop(const std::string& key) {
    return [key](fixtures::GgufWriter& w) { fixtures::apply_key_edit(w, fixtures::KeyEdit::drop(key)); };
}
inline Edit set_u32(const std::string& key, uint32_t v) {
    return [key, v](fixtures::GgufWriter& w) { w.set_u32(key, v); };
}
inline Edit set_str(const std::string& key, const std::string& v) {
    return [key, v](fixtures::GgufWriter& w) { w.set_str(key, v); };
}

// A key set the reader refuses with status 4 and exactly this one error line.
struct Refusal {
    Edit edit;
    std::string message;
};
// `read(edit)` gives a record with `status` and `errors` (a header read).
template <typename Read>
void expect_refusals(const std::vector<Refusal>& cases, Read read) {
    for (const Refusal& c : cases) {
        const auto r = read(c.edit);
        EXPECT_EQ(r->status, RAVLIN_ERR_GGUF_LOAD) << c.message;
        EXPECT_EQ(r->errors, std::vector<std::string>{c.message});
    }
}

// The decoder sizes both fixture geometries share, as the shared reader reads them.
inline void expect_fixture_decoder(const DecoderHParams& d) {
    EXPECT_EQ(d.n_layers, 2);
    EXPECT_EQ(d.hidden_size, 32);
    EXPECT_EQ(d.intermediate_size, 48);
    EXPECT_EQ(d.n_heads, 4);
    EXPECT_EQ(d.n_kv_heads, 2);
    EXPECT_EQ(d.head_dim, 8);
    EXPECT_EQ(d.hidden_act, "silu");
    EXPECT_FLOAT_EQ(d.rms_norm_eps, 1e-5f);
    EXPECT_FLOAT_EQ(d.rope_theta, 1e6f);
    EXPECT_EQ(d.vocab_size, fixtures::voxtral_vocab().size());
}

// The fixture vocabulary loaded as a model load loads it.
inline const Tokenizer& fixture_vocab() {
    static const Tokenizer tok = [] {
        fixtures::GgufWriter w;
        fixtures::voxtral_vocab_keys(w, fixtures::voxtral_vocab());
        Tokenizer t;
        EXPECT_EQ(ravlin::test::load_via_file(w, t), RAVLIN_OK);
        return t;
    }();
    return tok;
}

struct LoadOptions {
    fixtures::VoxtralTensors tensors{};
    Edit keys{};  // after the fixture's keys: values set here win
    bool session = true;
    int32_t n_ctx = 0;
    int32_t threads = 1;  // tiny graphs: more threads only wait for each other
};

// A model file written from a geometry and its tensors, loaded through the C
// interface (its error lines kept), and one session.
class Loaded : public audio_llm::test::LoadedModel<VoxtralModel, VoxtralSession> {
public:
    explicit Loaded(const fixtures::VoxtralGeometry& g, const LoadOptions& o = {})
        : LoadedModel([&](fixtures::GgufWriter& w) { fixtures::voxtral_gguf_model(w, g, o.tensors); },
                      "voxtral.gguf", audio_llm::test::shared_options(o)) {}
};

}  // namespace ravlin::voxtral::test
