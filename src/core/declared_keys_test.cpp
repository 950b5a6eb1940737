// Every header value a family reads goes through the declared key reader: a
// load and a short run of each fixture read no key outside it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/gguf_keys.h"
#include "core/seams/test_files.h"
#include "fixtures/canary_fixture.h"
#include "fixtures/cohere_fixture.h"
#include "fixtures/cohere_v2_fixture.h"
#include "fixtures/nemotron3_diar_fixture.h"
#include "fixtures/parakeet_fixture.h"
#include "fixtures/sortformer_fixture.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;

namespace {

struct Fixture {
    const char* name;
    std::function<void(fx::GgufWriter&)> write;
};

// A Parakeet file with an embedded Sortformer diarizer and speaker kernels.
void parakeet_multitalker(fx::GgufWriter& w) {
    fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny_cache_aware();
    g.spk_kernel_layers = {0};
    g.bg_spk_kernel = true;
    g.diarizer_embedded = true;
    fx::parakeet_gguf_model(w, g);
    fx::SortformerGeometry d;
    d.encoder = fx::ParakeetGeometry::tiny();
    fx::sortformer_keys(w, d);
    fx::ParakeetTensors enc;
    enc.prefix = "sortformer.";
    fx::sortformer_gguf_tensors(w, d, enc);
}

const std::vector<Fixture>& fixtures_of_the_families() {
    using W = fx::GgufWriter;
    static const std::vector<Fixture> list = {
        {"parakeet", [](W& w) { fx::parakeet_gguf_model(w, fx::ParakeetGeometry::tiny()); }},
        {"parakeet_cache_aware", [](W& w) { fx::parakeet_gguf_model(w, fx::ParakeetGeometry::tiny_cache_aware()); }},
        {"parakeet_buffered", [](W& w) { fx::parakeet_gguf_model(w, fx::ParakeetGeometry::tiny_buffered()); }},
        {"parakeet_multitalker", parakeet_multitalker},
        {"sortformer", [](W& w) { fx::sortformer_gguf_model(w, fx::SortformerGeometry::tiny()); }},
        {"nemotron3_diar", [](W& w) { fx::nemotron3_diar_gguf_model(w, fx::Nemotron3DiarGeometry::tiny()); }},
        {"canary", [](W& w) { fx::canary_gguf_model(w, fx::CanaryGeometry::tiny()); }},
        {"cohere", [](W& w) { fx::cohere_gguf_model(w, fx::CohereGeometry::tiny()); }},
        {"cohere_v2", [](W& w) { fx::cohere_v2_gguf_model(w, fx::CohereV2Geometry::tiny()); }},
    };
    return list;
}

// Runs the model's role on `clip` once (recognition or diarization).
void run_once(ravlin_model* m, const std::vector<float>& clip) {
    const int n = static_cast<int>(clip.size());
    if (ravlin_model_roles(m) & RAVLIN_ROLE_RECOGNITION) {
        ravlin_session* s = nullptr;
        ASSERT_EQ(ravlin_session_init(m, nullptr, &s), RAVLIN_OK);
        const ravlin_status st = ravlin_run(s, clip.data(), n, nullptr);
        EXPECT_TRUE(st == RAVLIN_OK || st == RAVLIN_ERR_OUTPUT_TRUNCATED || st == RAVLIN_ERR_OUTPUT_REPETITION) << st;
        ravlin_session_free(s);
    }
    if (ravlin_model_roles(m) & RAVLIN_ROLE_DIARIZATION) {
        ravlin_diarize_session* s = nullptr;
        ASSERT_EQ(ravlin_diarize_session_init(m, nullptr, &s), RAVLIN_OK);
        EXPECT_EQ(ravlin_diarize_run(s, clip.data(), n, nullptr), RAVLIN_OK);
        ravlin_diarize_session_free(s);
    }
}

}  // namespace

TEST(DeclaredKeys, LoadsAndRunsReadNoKeyWithoutARule) {
    ravlin::test_seams::TempDir dir;
    const std::vector<float> clip(4800, 0.05f);
    for (const Fixture& f : fixtures_of_the_families()) {
        SCOPED_TRACE(f.name);
        fx::GgufWriter w;
        f.write(w);
        const std::string path = dir.file(std::string(f.name) + ".gguf");
        w.write(path);

        ravlin::KeyLog log;
        ravlin_model* m = nullptr;
        ASSERT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &m), RAVLIN_OK);
        run_once(m, clip);
        ravlin_model_free(m);
        for (const std::string& key : log.undeclared()) ADD_FAILURE() << "read without a rule: " << key;
    }
}
