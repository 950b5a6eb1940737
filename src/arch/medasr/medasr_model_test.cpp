// The family through the C interface: a scripted CTC model (zero encoder
// weights, the bias picks every frame's class) transcribed by hand, the clip
// too short for one encoder frame, and a file without tensors.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/medasr/medasr.h"
#include "core/seams/loaded_model.h"
#include "core/seams/test_files.h"
#include "fixtures/medasr_fixture.h"

namespace fx = ravlin::fixtures;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

namespace {

struct Loaded : ravlin::test_seams::LoadedModel {
    // Feeds n samples of a quiet sine wave. Under a scripted model their values do not change the
    // class that wins, but their number decides how many encoder frames there are.
    ravlin_status run(int n) {
        std::vector<float> pcm(static_cast<size_t>(n));
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.04f * static_cast<float>(i));
        ravlin_run_params p;
        ravlin_run_params_init(&p);
        return ravlin_run(session, pcm.data(), n, &p);
    }
};

std::string scripted(const TempDir& dir, int favoured) {
    const fx::MedAsrGeometry g = fx::MedAsrGeometry::tiny();
    fx::MedAsrWeightsSpec o;
    o.zero = true;
    o.output_bias.assign(static_cast<size_t>(g.vocab_size), 0.0f);
    o.output_bias[static_cast<size_t>(favoured)] = 3.0f;
    fx::GgufWriter w;
    fx::medasr_gguf_model(w, g, o);
    w.write(dir.file("m.gguf"));
    return dir.file("m.gguf");
}

}  // namespace

TEST(MedAsrModel, ScriptedCtcTranscribesTheFavouredPieceOnce) {
    struct Case {
        int favoured;
        const char* text;
    };
    // 5 ("▁patient") once; 2 ("</s>") and 0 (the blank) are never emitted.
    for (const Case c : {Case{5, "patient"}, Case{2, ""}, Case{0, ""}}) {
        SCOPED_TRACE(c.favoured);
        TempDir dir;
        Loaded l;
        ASSERT_EQ(l.open(scripted(dir, c.favoured)), RAVLIN_OK);
        ASSERT_EQ(l.run(16000), RAVLIN_OK);
        EXPECT_STREQ(ravlin_full_text(l.session), c.text);
        // 16000 samples make 98 mel frames, 48 after the first convolution and 23 after the
        // second. All 23 pick the same class, and greedy CTC merges such a run into one token.
        EXPECT_EQ(ravlin_n_tokens(l.session), *c.text ? 1 : 0);
        if (*c.text) {
            ravlin_token t{};
            t.struct_size = sizeof t;
            ASSERT_EQ(ravlin_get_token(l.session, 0, &t), RAVLIN_OK);
            EXPECT_EQ(t.id, c.favoured);
            EXPECT_EQ(t.t0_ms, 0);
            // The token spans the one encoder frame where its run begins, although the class goes
            // on winning to the end of the clip.
            EXPECT_EQ(t.t1_ms, 40);
        }
    }
}

TEST(MedAsrModel, ClipTooShortForOneEncoderFrameIsRefused) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(l.open(scripted(dir, 5)), RAVLIN_OK);
    // The capture has to exist before the run whose message it is to catch.
    LogCapture log;
    // 4 mel frames: 1 after the first convolution, none after the second.
    EXPECT_EQ(l.run(400 + 3 * 160), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("medasr: ctc_logits shape mismatch (vocab=12 T_enc=0)"));
}

TEST(MedAsrModel, FileWithoutTensorsFailsAtLoad) {
    TempDir dir;
    const fx::MedAsrGeometry g = fx::MedAsrGeometry::tiny();
    fx::GgufWriter w;
    // Only keys are written, so the header can be read and loading stops at the tensors. The
    // filterbank is the first entry of the tensor table, hence the name looked for in the log.
    fx::medasr_gguf_keys(w, g);
    w.write(dir.file("m.gguf"));
    LogCapture log;
    ravlin_model* model = nullptr;
    EXPECT_EQ(ravlin_model_load_file(dir.file("m.gguf").c_str(), nullptr, &model), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains("frontend.mel_filterbank"));
}

TEST(MedAsrModel, RaggedBatchEqualsItsSingleRuns) {
    TempDir dir;
    const fx::MedAsrGeometry g = fx::MedAsrGeometry::tiny();
    fx::GgufWriter w;
    fx::medasr_gguf_model(w, g);
    w.write(dir.file("m.gguf"));
    Loaded l;
    ASSERT_EQ(l.open(dir.file("m.gguf")), RAVLIN_OK);
    std::vector<std::vector<float>> pcm;
    for (int n : {12000, 5000, 9000}) {
        std::vector<float> p(static_cast<size_t>(n));
        // The step depends on n: 0.36, 0.15 and 0.27 radians per sample, so the clips differ in
        // content as well as in length.
        for (size_t i = 0; i < p.size(); ++i) p[i] = 0.3f * std::sin(0.001f * n * 0.03f * static_cast<float>(i));
        pcm.push_back(p);
    }
    const auto ids_of = [&](int u) { return l.ids(u); };
    std::vector<std::vector<int32_t>> single;
    ravlin_run_params rp;
    ravlin_run_params_init(&rp);
    // The single runs come first and their ids are copied out, because each run on a session
    // replaces the result before it.
    for (const auto& p : pcm) {
        ASSERT_EQ(ravlin_run(l.session, p.data(), static_cast<int>(p.size()), &rp), RAVLIN_OK);
        single.push_back(ids_of(-1));
    }
    const float* ptrs[] = {pcm[0].data(), pcm[1].data(), pcm[2].data()};
    // The clips give 17, 6 and 12 encoder frames, and the batch pads the last two to 17. Their ids
    // can match the single runs only if padding neither leaks into real frames nor gets decoded.
    const int counts[] = {12000, 5000, 9000};
    ASSERT_EQ(ravlin_run_batch(l.session, ptrs, counts, 3, &rp), RAVLIN_OK);
    ASSERT_EQ(ravlin_batch_n_results(l.session), 3);
    for (int u = 0; u < 3; ++u) EXPECT_EQ(ids_of(u), single[size_t(u)]) << "utterance " << u;
}
