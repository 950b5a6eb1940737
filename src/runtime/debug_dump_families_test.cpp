// Every family's debug dumps on a tiny model, one row per family: with dumping
// on, every dump the family writes is written (none rejected, none of a tensor
// that was not marked or not computed), the names a row lists are among them,
// and every graph dump holds its tensor's values as they were computed (the
// seam reads each marked tensor the moment the scheduler computes it).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "arch/silero_vad/net.h"
#include "core/seams/test_files.h"
#include "fixtures/canary_fixture.h"
#include "fixtures/canary_qwen_fixture.h"
#include "fixtures/cohere_fixture.h"
#include "fixtures/cohere_v2_fixture.h"
#include "fixtures/ecapa_fixture.h"
#include "fixtures/funasr_nano_fixture.h"
#include "fixtures/gigaam_fixture.h"
#include "fixtures/granite5_ctc_fixture.h"
#include "fixtures/granite_fixture.h"
#include "fixtures/granite_nar_fixture.h"
#include "fixtures/medasr_fixture.h"
#include "fixtures/moonshine_fixture.h"
#include "fixtures/moonshine_streaming_fixture.h"
#include "fixtures/moss_fixture.h"
#include "fixtures/nemotron3_diar_fixture.h"
#include "fixtures/orvik_fixture.h"
#include "fixtures/parakeet_fixture.h"
#include "fixtures/qwen3_asr_fixture.h"
#include "fixtures/sensevoice_fixture.h"
#include "fixtures/silero_fixture.h"
#include "fixtures/smart_turn_fixture.h"
#include "fixtures/sortformer_fixture.h"
#include "fixtures/temp_model_file.h"
#include "fixtures/voxtral_fixture.h"
#include "fixtures/voxtral_realtime_fixture.h"
#include "fixtures/wav_writer.h"
#include "fixtures/whisper_fixture.h"
#include "ravlin.h"
#include "runtime/debug_dump.h"

namespace fx = ravlin::fixtures;
namespace dbg = ravlin::debug;

namespace {

enum class Role { recognize, diarize, langid, vad, turn };

struct FamilyCase {
    const char* name;
    Role role;
    std::function<void(fx::GgufWriter&)> write;
    std::vector<const char*> names;  // dumps the family must write
    bool dumps = true;               // false: the family writes none
};

// One session of a role on `pcm`, through the role's C functions.
template <typename SessionParams, typename Session, typename Params>
void run_session(ravlin_model* model, void (*session_params_init)(SessionParams*),
                 ravlin_status (*init)(ravlin_model*, const SessionParams*, Session**), void (*params_init)(Params*),
                 ravlin_status (*run)(Session*, const float*, int, const Params*), void (*free_session)(Session*),
                 const std::vector<float>& pcm) {
    SessionParams sp;
    session_params_init(&sp);
    sp.n_threads = 2;
    Session* s = nullptr;
    ASSERT_EQ(init(model, &sp, &s), RAVLIN_OK);
    Params p;
    params_init(&p);
    run(s, pcm.data(), static_cast<int>(pcm.size()), &p);  // the status is not the point here
    free_session(s);
}

void run_role(ravlin_model* m, Role role, const std::vector<float>& pcm) {
    switch (role) {
        case Role::recognize:
            return run_session(m, ravlin_session_params_init, ravlin_session_init, ravlin_run_params_init, ravlin_run,
                               ravlin_session_free, pcm);
        case Role::diarize:
            return run_session(m, ravlin_diarize_session_params_init, ravlin_diarize_session_init,
                               ravlin_diarize_params_init, ravlin_diarize_run, ravlin_diarize_session_free, pcm);
        case Role::langid:
            return run_session(m, ravlin_langid_session_params_init, ravlin_langid_session_init,
                               ravlin_langid_params_init, ravlin_langid_run, ravlin_langid_session_free, pcm);
        case Role::vad:
            return run_session(m, ravlin_vad_session_params_init, ravlin_vad_session_init, ravlin_vad_params_init,
                               ravlin_vad_run, ravlin_vad_session_free, pcm);
        case Role::turn:
            return run_session(m, ravlin_turn_session_params_init, ravlin_turn_session_init, ravlin_turn_params_init,
                               ravlin_turn_run, ravlin_turn_session_free, pcm);
    }
}

std::vector<FamilyCase> family_cases() {
    using W = fx::GgufWriter;
    return {
        // 24 text tokens, then the end: past the step-20 logits, without a long decode.
        {"whisper", Role::recognize,
         [](W& w) { fx::whisper_gguf_scripted(w, fx::WhisperGeometry::small(), fx::distinct_text_script(3, 24)); },
         {"dec.logits_raw.gen20"}},
        {"parakeet", Role::recognize, [](W& w) { fx::parakeet_gguf_model(w, fx::ParakeetGeometry::tiny()); },
         {"enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out"}},
        // Chunked attention: the mask is an input too.
        {"parakeet (chunked)", Role::recognize,
         [](W& w) { fx::parakeet_gguf_model(w, fx::ParakeetGeometry::tiny_cache_aware()); },
         {"enc.pos_emb", "enc.attn.chunked_mask"}},
        {"canary", Role::recognize, [](W& w) { fx::canary_gguf_model(w, fx::CanaryGeometry::tiny()); },
         {"enc.pre_encode.out", "enc.block.0.out"}},
        {"cohere", Role::recognize, [](W& w) { fx::cohere_gguf_model(w, fx::CohereGeometry::tiny()); },
         {"enc.pre_encode.out", "enc.block.0.out"}},
        {"cohere_v2", Role::recognize, [](W& w) { fx::cohere_v2_gguf_model(w, fx::CohereV2Geometry::tiny()); }, {}},
        {"qwen3_asr", Role::recognize, [](W& w) { fx::qwen3_asr_gguf_model(w, fx::Qwen3AsrGeometry::tiny()); },
         {"dec.block.0.out"}},
        {"moss", Role::recognize, [](W& w) { fx::moss_gguf_model(w, fx::MossGeometry::tiny()); }, {}},
        {"canary_qwen", Role::recognize, [](W& w) { fx::canary_qwen_gguf_model(w, fx::CanaryQwenGeometry::tiny()); },
         {}},
        {"voxtral", Role::recognize, [](W& w) { fx::voxtral_gguf_model(w, fx::VoxtralGeometry::tiny()); }, {}},
        {"voxtral_realtime", Role::recognize,
         [](W& w) { fx::voxtral_realtime_gguf_model(w, fx::VoxtralRealtimeGeometry::tiny()); }, {}},
        {"granite", Role::recognize, [](W& w) { fx::granite_gguf_model(w, fx::GraniteGeometry::tiny()); }, {}},
        {"granite5_ctc", Role::recognize, [](W& w) { fx::granite5_ctc_gguf_model(w, fx::Granite5CtcGeometry::tiny()); },
         {}},
        {"granite_nar", Role::recognize, [](W& w) { fx::granite_nar_gguf_model(w, fx::GraniteNarGeometry::tiny()); },
         {}},
        {"moonshine", Role::recognize, [](W& w) { fx::moonshine_gguf_model(w, fx::MoonshineGeometry::tiny()); }, {}},
        {"moonshine_streaming", Role::recognize,
         [](W& w) { fx::moonshine_streaming_gguf_model(w, fx::MoonshineStreamingGeometry::tiny()); },
         {"enc.embedder.conv1.out"}},
        {"sensevoice", Role::recognize, [](W& w) { fx::sensevoice_gguf_model(w, fx::SenseVoiceGeometry::tiny()); }, {}},
        {"funasr_nano", Role::recognize, [](W& w) { fx::funasr_nano_gguf_model(w, fx::FunAsrNanoGeometry::tiny()); },
         {}},
        {"gigaam", Role::recognize, [](W& w) { fx::gigaam_gguf_model(w, fx::GigaamGeometry::tiny()); }, {}},
        {"medasr", Role::recognize, [](W& w) { fx::medasr_gguf_model(w, fx::MedAsrGeometry::tiny()); }, {}, false},
        {"sortformer", Role::diarize, [](W& w) { fx::sortformer_gguf_model(w, fx::SortformerGeometry::tiny()); }, {}},
        {"nemotron3_diar", Role::diarize,
         [](W& w) { fx::nemotron3_diar_gguf_model(w, fx::Nemotron3DiarGeometry::tiny()); }, {}},
        {"ecapa_tdnn", Role::langid,
         [](W& w) {
             fx::ecapa_gguf_keys(w, fx::EcapaGeometry::tiny());
             fx::ecapa_gguf_tensors(w, fx::EcapaGeometry::tiny());
         },
         {}},
        {"silero_vad", Role::vad,
         [](W& w) {
             const ravlin::silero_vad::HParams hp = ravlin::silero_vad::standard_hparams();
             ravlin::silero_vad::testing::write_keys(w, hp);
             ravlin::silero_vad::testing::write_tensors(w, hp);
         },
         {}},
        {"orvik", Role::vad, [](W& w) { fx::OrvikFixture{}.write(w); }, {}},
        {"smart_turn", Role::turn, [](W& w) { fx::smart_turn_gguf_model(w, fx::SmartTurnGeometry::tiny()); }, {}},
    };
}

}  // namespace

TEST(DebugDumpFamilies, EveryDumpHoldsItsTensor) {
    for (const FamilyCase& c : family_cases()) {
        SCOPED_TRACE(c.name);
        const fx::TempModelFile file((std::string("dumps_") + c.name + ".gguf").c_str(), c.write);
        ravlin::test_seams::TempDir dir;
        testing::internal::CaptureStderr();
        {
            dbg::test::ScopedDumps dumps(dir.path().string());
            ravlin_model* model = nullptr;
            ASSERT_EQ(ravlin_model_load_file(file.path().c_str(), nullptr, &model), RAVLIN_OK);
            run_role(model, c.role, fx::sine(1.0, 300.0));
            ravlin_model_free(model);
            const dbg::test::Capture& cap = dumps.capture();
            EXPECT_EQ(cap.dumps.empty(), !c.dumps);
            for (const std::string& e : cap.errors) ADD_FAILURE() << e;
            for (const char* name : c.names) EXPECT_TRUE(cap.has(name)) << name;
            int checked = 0;
            for (const auto& r : cap.dumps) checked += r.checked ? 1 : 0;
            std::printf("%s: %zu dumps, %d checked against the graph\n", c.name, cap.dumps.size(), checked);
        }
        testing::internal::GetCapturedStderr();
    }
}
