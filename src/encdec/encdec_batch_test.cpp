// Batch runs of both families: the batched path (forced through the GPU-kind
// seam, which ggml's CPU backend computes alike) gives each utterance the
// status and text of the single run.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/canary/canary.h"
#include "arch/cohere/cohere.h"
#include "core/seams/test_family.h"
#include "encdec/encdec_run_test_support.h"
#include "fixtures/canary_fixture.h"
#include "fixtures/cohere_fixture.h"
#include "frontend/mel.h"
#include "graph/block_test_support.h"
#include "runtime/compute.h"

namespace fx = ravlin::fixtures;
using ravlin::encdec::test::LoadedModel;

namespace {

struct Outcome {
    ravlin_status status;
    std::string text, raw;
    bool operator==(const Outcome&) const = default;
};

struct Batch {
    ravlin_status status = RAVLIN_OK;
    std::vector<Outcome> rows;
};

Batch run_batch(LoadedModel& m, const std::vector<std::vector<float>>& audio, const std::vector<bool>& present) {
    std::vector<const float*> ptr;
    std::vector<int> counts;
    for (size_t i = 0; i < audio.size(); ++i) {
        ptr.push_back(present[i] ? audio[i].data() : nullptr);
        counts.push_back(present[i] ? static_cast<int>(audio[i].size()) : 0);
    }
    Batch b;
    b.status = ravlin_run_batch(m.session, ptr.data(), counts.data(), static_cast<int>(ptr.size()), &m.params);
    for (int i = 0; i < ravlin_batch_n_results(m.session); ++i)
        b.rows.push_back({ravlin_batch_status(m.session, i), ravlin_batch_full_text(m.session, i),
                          ravlin_batch_raw_text(m.session, i)});
    return b;
}

// Four utterances: two of their own lengths, one without samples, one beyond
// the positional limit of 20 encoder frames (2 s give 26).
std::vector<std::vector<float>> utterances() {
    using ravlin::encdec::test::chirp;
    return {chirp(1.0, 300.0, 3000.0), {}, chirp(2.0, 200.0, 900.0), chirp(1.5, 4000.0, 700.0)};
}
const std::vector<bool> present = {true, false, true, true};

// Subsampling and cross attention strong enough that each utterance decodes
// its own tokens (small random weights leave the encoder output to its biases).
bool audible(const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
    const bool pre = name.rfind("enc.pre_encode.", 0) == 0 && fx::ends_with(name, ".weight");
    const bool cross = name.find("cross_attn.") != std::string::npos && fx::ends_with(name, ".weight") &&
                       name.find(".q.") == std::string::npos && name.find(".k.") == std::string::npos;
    if (!pre && !cross) return false;
    for (float& x : v) x *= pre ? 8.0f : 12.0f;
    return true;
}

std::function<void(fx::GgufWriter&)> cohere_model() {
    return [](fx::GgufWriter& w) {
        fx::CohereGeometry g;
        g.encoder.pos_emb_max_len = 20;
        fx::cohere_gguf_model(w, g, GGML_TYPE_F32, 5, audible);
    };
}

std::function<void(fx::GgufWriter&)> canary_model() {
    return [](fx::GgufWriter& w) {
        fx::CanaryGeometry g;
        g.encoder.pos_emb_max_len = 20;
        fx::canary_gguf_model(w, g, GGML_TYPE_F32, 5, audible);
    };
}

}  // namespace

TEST(EncdecBatch, BatchedRowsMatchTheSingleRuns) {
    for (const auto& write : {cohere_model(), canary_model()}) {
        LoadedModel m(write);
        ASSERT_EQ(m.load_status, RAVLIN_OK);
        const Batch serial = run_batch(m, utterances(), present);
        ASSERT_EQ(serial.status, RAVLIN_OK);
        ASSERT_EQ(serial.rows.size(), 4u);
        EXPECT_EQ(serial.rows[1].status, RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(serial.rows[2].status, RAVLIN_ERR_AUDIO_TOO_LONG);
        EXPECT_NE(serial.rows[0].raw, serial.rows[3].raw);  // the encoder output reaches the decoder
        ravlin::test_seams::ScopedGpuKind gpu(1);
        ravlin::test_seams::LogCapture log;
        const Batch batched = run_batch(m, utterances(), present);
        ASSERT_EQ(batched.status, RAVLIN_OK);
        ASSERT_EQ(batched.rows.size(), 4u);
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(batched.rows[i], serial.rows[i]) << "utterance " << i;
        EXPECT_TRUE(log.contains("run_batch: utterance 2 too long"));
        // Each single run equals its batch row.
        const auto audio = utterances();
        for (size_t i : {0u, 3u}) {
            const ravlin_status st = m.run(audio[i]);
            EXPECT_EQ((Outcome{st, m.text(), m.raw_text()}), batched.rows[i]) << "utterance " << i;
        }
    }
}

TEST(EncdecBatch, PerfLineOncePerBatchedCall) {
    LoadedModel m(cohere_model());
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    ravlin::test_seams::ScopedGpuKind gpu(1);
    for (const char* flag : {"1", "0"}) {
        SCOPED_TRACE(flag);
        ravlin::block_test::ScopedEnv env("RAVLIN_PERF_DEBUG", flag);
        ravlin::test_seams::LogCapture log;
        run_batch(m, utterances(), present);
        int lines = 0;
        for (const auto& [level, text] : log.lines())
            lines += text.rfind("cohere run_batch: n=4 T_enc_max=19 kv_cap=64 prompt=10\n  mel=", 0) == 0 ? 1 : 0;
        EXPECT_EQ(lines, flag[0] == '1' ? 1 : 0);
    }
}

// The batch keeps its multi-stream cache while the batch looks the same, makes
// it anew for another batch size, and a single run makes its own.
TEST(EncdecBatch, CachesFollowTheBatch) {
    LoadedModel m(cohere_model());
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    auto* s = static_cast<ravlin::encdec::Session*>(m.session);
    ravlin::test_seams::ScopedGpuKind gpu(1);
    run_batch(m, utterances(), present);
    EXPECT_EQ(s->kv.n_rows, 4);
    const ggml_backend_buffer_t first = s->kv.buffer;
    run_batch(m, utterances(), present);
    EXPECT_EQ(s->kv.buffer, first);
    auto two = utterances();
    two.resize(2);
    run_batch(m, two, {true, true});
    EXPECT_EQ(s->kv.n_rows, 2);
    ASSERT_EQ(m.run(fx::sine(1.0, 300.0)) == RAVLIN_ERR_AUDIO_TOO_LONG, false);
    EXPECT_EQ(s->kv.n_rows, 1);
}

// A context below the prompt sends the batch through the single run, whose refusal each utterance gets.
TEST(EncdecBatch, ContextBelowThePromptGoesSerial) {
    LoadedModel m(cohere_model(), 9);
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    ravlin::test_seams::ScopedGpuKind gpu(1);
    const Batch b = run_batch(m, utterances(), present);
    ASSERT_EQ(b.status, RAVLIN_OK);
    ASSERT_EQ(b.rows.size(), 4u);
    EXPECT_EQ(b.rows[0].status, RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(b.rows[2].status, RAVLIN_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(b.rows[3].status, RAVLIN_ERR_INVALID_ARGUMENT);
}

// The batch computes its features on several threads at once: the front end
// keeps no shared scratch, so eight at once equal eight one after another.
TEST(EncdecBatch, FeaturesInParallelEqualSerialOnes) {
    ravlin::MelConfig cfg;
    const ravlin::MelFrontend mel(cfg);
    std::vector<std::vector<float>> audio, serial(8), parallel(8);
    for (int i = 0; i < 8; ++i) audio.push_back(ravlin::encdec::test::chirp(0.5 + 0.1 * i, 200.0 + 90 * i, 5000.0));
    for (int i = 0; i < 8; ++i) {
        int mels = 0, frames = 0;
        ASSERT_EQ(mel.compute(audio[i].data(), audio[i].size(), serial[i], mels, frames, 1, 0), 0);
    }
    ravlin::parallel_for_all(8, 8, [&](int i) {
        int mels = 0, frames = 0;
        return mel.compute(audio[i].data(), audio[i].size(), parallel[i], mels, frames, 1, 0) == 0;
    });
    for (int i = 0; i < 8; ++i) EXPECT_EQ(parallel[i], serial[i]) << i;
}
