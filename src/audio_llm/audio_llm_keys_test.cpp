// Every header key the audio-language-model families read goes through the
// declared reader: loading each family's fixture reads no key around it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/gguf_keys.h"
#include "core/seams/test_files.h"
#include "fixtures/canary_qwen_fixture.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/moss_fixture.h"
#include "fixtures/qwen3_asr_fixture.h"
#include "fixtures/voxtral_fixture.h"
#include "ravlin.h"

namespace fx = ravlin::fixtures;

namespace {

// The name is also the file name, the trace label and the middle of the key prefix "stt.<name>.",
// so it must be spelled as in the header keys.
struct Family {
    const char* name;
    std::function<void(fx::GgufWriter&)> write;
};

// A string shorter than the prefix compares unequal, so no length check is needed.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

TEST(AudioLlmKeys, FixturesLoadWithEveryFamilyKeyDeclared) {
    const std::vector<Family> families = {
        {"qwen3_asr", [](fx::GgufWriter& w) { fx::qwen3_asr_gguf_model(w, fx::Qwen3AsrGeometry::tiny()); }},
        {"moss", [](fx::GgufWriter& w) { fx::moss_gguf_model(w, fx::MossGeometry::tiny()); }},
        {"canary_qwen", [](fx::GgufWriter& w) { fx::canary_qwen_gguf_model(w, fx::CanaryQwenGeometry::tiny()); }},
        {"voxtral", [](fx::GgufWriter& w) { fx::voxtral_gguf_model(w, fx::VoxtralGeometry::tiny()); }},
        {"voxtral_realtime",
         [](fx::GgufWriter& w) { fx::voxtral_realtime_gguf_model(w, fx::VoxtralRealtimeGeometry::tiny()); }},
    };
    ravlin::test_seams::TempDir dir;
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.file(std::string(f.name) + ".gguf");
        {
            // The writer's scope ends before the load, which then reads a finished file.
            fx::GgufWriter w;
            f.write(w);
            w.write(path);
        }
        // Made before the load and anew for each family, so that one family's keys are not counted
        // for the next.
        ravlin::KeyLog log;
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        ravlin_model* model = nullptr;
        ASSERT_EQ(ravlin_model_load_file(path.c_str(), &lp, &model), RAVLIN_OK);
        ravlin_model_free(model);
        // The closing dot keeps families apart: "stt.voxtral." does not match a key under
        // "stt.voxtral_realtime.".
        const std::string own = std::string("stt.") + f.name + ".";
        size_t declared_own = 0;
        for (const ravlin::DeclaredKey& k : log.declared()) declared_own += starts_with(k.key, own) ? 1 : 0;
        // At least 11 own keys must be declared. Without this floor an empty log would pass, as
        // the loop below would have nothing to report.
        EXPECT_GT(declared_own, 10u) << "the family's keys are declared";
        // ADD_FAILURE does not stop the test, so one run lists every undeclared key.
        for (const std::string& k : log.undeclared()) ADD_FAILURE() << k << " is read undeclared";
    }
}
