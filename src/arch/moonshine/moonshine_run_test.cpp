// Moonshine runs through the C interface on generated models: scripted
// decoders whose tokens follow from the weights by hand (end token first, the
// position cap, a repeating output) on both decode paths, per-token and
// step-graph decoding of random models choosing the same tokens, batches equal
// to serial runs, refusals, and the cache kept for one encoder length.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "arch/moonshine/moonshine.h"
#include "arch/moonshine/moonshine_test_support.h"
#include "core/seams/test_family.h"
#include "core/seams/test_files.h"
#include "fixtures/moonshine_fixture.h"

namespace fx = ravlin::fixtures;
namespace ms = ravlin::moonshine;
using Loaded = ms::test::Loaded<ms::MoonshineModel, ms::MoonshineSession>;
using ms::test::repeated;
using ms::test::warnings;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::ScopedGpuKind;

namespace {

// The same length and seed give the same samples, so two runs can be fed identical input; values
// lie within 0.5 of zero, the default scale of the shared helper.
std::vector<float> audio(size_t n, unsigned seed) { return ms::test::noise(n, seed); }

}  // namespace

// Each case loads its model once and runs both decode paths in the same session, so the second
// pass also shows that the earlier text, segments and truncation flag are replaced.
TEST(MoonshineRun, ScriptedDecodersOnBothDecodePaths) {
    struct Case {
        const char* what;
        int32_t token;  // what the decoder chooses at every step
        int32_t positions;
        ravlin_status status;
        std::string text;
        std::vector<std::string> warnings;
    };
    // The three hex escapes are the UTF-8 bytes of an em dash. The space after the last one is
    // needed: a hex escape takes every hex digit that follows, so "decode" directly behind it
    // would be read into the escape.
    const std::string cap8 =
        "moonshine run: output truncated at 8 tokens \xE2\x80\x94 decode reached the position cap (8) before "
        "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
        "ravlin_capabilities.max_audio_ms.";
    // The position counts keep the stop rules apart: 8 positions end the decode long before 64
    // repeats can build up, while 100 leave room for the repetition guard to act before the cap.
    const std::vector<Case> cases = {
        {"the end token first", 2, 64, RAVLIN_OK, "", {}},
        {"the position cap", 3, 8, RAVLIN_ERR_OUTPUT_TRUNCATED, repeated("hello", 8), {cap8}},
        // 64 copies of one token make the guard stop with one kept.
        {"a repeating output", 4, 100, RAVLIN_ERR_OUTPUT_REPETITION, "world",
         {"moonshine run: output began repeating a 1-token block; decode stopped with the repeats dropped (1 tokens "
          "kept). The transcript may be incomplete."}},
    };
    for (const Case& c : cases) {
        fx::MoonshineGeometry g;
        g.max_positions = c.positions;
        const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_gguf_scripted(w, g, c.token); });
        // The model stays loaded on the CPU backend in both passes; only the reported GPU kind
        // changes, and with it the decode path.
        for (const int gpu : {-1, 1}) {
            SCOPED_TRACE(std::string(c.what) + (gpu == 1 ? ", step graph" : ", a graph per token"));
            ScopedGpuKind kind(gpu);
            // Opened anew in each pass, after the load, so the list compared below holds the
            // warnings of this one run.
            LogCapture log;
            EXPECT_EQ(l.run(audio(4000, 1)), c.status);
            EXPECT_EQ(std::string(ravlin_full_text(l.session)), c.text);
            // An empty transcript yields no segment at all, not one segment with empty text.
            EXPECT_EQ(ravlin_n_segments(l.session), c.text.empty() ? 0 : 1);
            // The truncation flag covers both early stops, the position cap and the repetition
            // guard.
            EXPECT_EQ(ravlin_was_truncated(l.session), c.status != RAVLIN_OK);
            EXPECT_EQ(warnings(log), c.warnings);
        }
    }
}

TEST(MoonshineRun, StepGraphAndPerTokenDecodingChooseTheSameTokens) {
    fx::MoonshineGeometry g;
    g.pad_head_dim_to = 24;  // heads of 16 padded to 24 on both paths
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_gguf_model(w, g, GGML_TYPE_F32, 3); });
    for (const size_t n : {1200, 3000, 8000}) {
        SCOPED_TRACE(n);
        const std::vector<float> a = audio(n, static_cast<unsigned>(n));
        // The status is recorded, not required to be OK: random weights may well run into the cap
        // or a repetition, and the step graph then has to stop the same way.
        const ravlin_status per_token = l.run(a);
        const std::string want = ravlin_raw_text(l.session);
        // Declared inside the loop body so that the override ends with the iteration and the next
        // length starts on the per-token path again.
        ScopedGpuKind gpu(1);
        EXPECT_EQ(l.run(a), per_token);
        EXPECT_EQ(std::string(ravlin_raw_text(l.session)), want);
        // Two empty texts would compare equal and prove nothing.
        EXPECT_FALSE(want.empty());
    }
}

TEST(MoonshineRun, BatchesEqualSerialRuns) {
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_gguf_model(w, {}, GGML_TYPE_F32, 5); });
    const std::vector<std::vector<float>> utterances = {audio(2000, 1), {}, audio(5200, 2), audio(3100, 3)};
    std::vector<const float*> ptrs;
    std::vector<int> lengths;
    // The empty utterance goes in as a null pointer with length 0, set explicitly because data()
    // of an empty vector need not be null.
    for (const auto& u : utterances) ptrs.push_back(u.empty() ? nullptr : u.data()), lengths.push_back(static_cast<int>(u.size()));
    // Serial: each utterance on its own.
    std::vector<std::pair<ravlin_status, std::string>> serial;
    // Skipping the empty utterance shifts the indices: serial results 0, 1 and 2 belong to batch
    // entries 0, 2 and 3.
    for (const auto& u : utterances) {
        if (u.empty()) continue;
        const ravlin_status st = l.run(u);
        serial.emplace_back(st, ravlin_full_text(l.session));
    }
    // Fails only when all three texts are empty, in which case the text comparisons below would
    // show nothing.
    ASSERT_FALSE(serial[0].second.empty() && serial[1].second.empty() && serial[2].second.empty());
    for (const int gpu : {-1, 1}) {  // the CPU runs them one by one; the GPU kind in lockstep
        SCOPED_TRACE(gpu == 1 ? "lockstep" : "serial");
        ScopedGpuKind kind(gpu);
        // One invalid utterance does not fail the call: the batch returns OK, and the refusal
        // appears only as the status of entry 1.
        ASSERT_EQ(ravlin_run_batch(l.session, ptrs.data(), lengths.data(), 4, nullptr), RAVLIN_OK);
        ASSERT_EQ(ravlin_batch_n_results(l.session), 4);
        EXPECT_EQ(ravlin_batch_status(l.session, 1), RAVLIN_ERR_INVALID_ARGUMENT);
        for (const auto& [index, want] : {std::pair{0, serial[0]}, std::pair{2, serial[1]}, std::pair{3, serial[2]}}) {
            EXPECT_EQ(ravlin_batch_status(l.session, index), want.first) << index;
            EXPECT_EQ(std::string(ravlin_batch_full_text(l.session, index)), want.second) << index;
        }
    }
}

TEST(MoonshineRun, BatchedDecodingStopsEachRowByItsOwnRule) {
    // Scripted rows in lockstep: every row chooses token 3 up to the cap of 8.
    fx::MoonshineGeometry g;
    g.max_positions = 8;
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_gguf_scripted(w, g, 3); });
    // Different lengths put rows with different encoder frame counts into one batch.
    const std::vector<float> a = audio(3000, 4), b = audio(1500, 5);
    const float* ptrs[] = {a.data(), b.data()};
    const int lengths[] = {3000, 1500};
    ScopedGpuKind gpu(1);
    LogCapture log;
    ASSERT_EQ(ravlin_run_batch(l.session, ptrs, lengths, 2, nullptr), RAVLIN_OK);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ravlin_batch_status(l.session, i), RAVLIN_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(std::string(ravlin_batch_full_text(l.session, i)), repeated("hello", 8));
    }
    // The whole list is compared, so the batch must log a single summary line and no warning per
    // row.
    EXPECT_EQ(warnings(log), std::vector<std::string>{
                                 "moonshine run_batch: 2 of 2 utterances truncated \xE2\x80\x94 decode reached the position "
                                 "cap (8) or began repeating before end-of-stream; those transcripts may be incomplete. "
                                 "This model is intended for short utterances. See ravlin_capabilities.max_audio_ms."});
}

TEST(MoonshineRun, InputTooShortForOneFrame) {
    fx::MoonshineGeometry g;
    g.kernels = {3, 3, 3};
    // With kernels of 3 and strides of 1 each convolution shortens the input by 2: 6 samples
    // become 4, 2, 0, while 7 become 5, 3, 1. These are the two sides of the limit.
    g.strides = {1, 1, 1};
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_gguf_scripted(w, g, 2); });
    LogCapture log;
    EXPECT_EQ(l.run(audio(6, 1)), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("moonshine encoder: input too short (n_samples=6 produces T_enc<=0)"));
    // Runs in the session that has just refused an input, so a refusal must leave it usable.
    EXPECT_EQ(l.run(audio(7, 1)), RAVLIN_OK);  // one frame
    EXPECT_EQ(l.s().t_enc, 1);
}

TEST(MoonshineRun, CacheKeptForTheSameEncoderLength) {
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_gguf_scripted(w, {}, 2); });
    ASSERT_EQ(l.run(audio(4000, 1)), RAVLIN_OK);
    const ggml_backend_buffer_t first = l.s().kv.buffer;
    ASSERT_EQ(l.run(audio(4000, 2)), RAVLIN_OK);
    // Same length but different audio: an unchanged buffer handle shows the cache was reused.
    EXPECT_EQ(l.s().kv.buffer, first);
    ASSERT_EQ(l.run(audio(6000, 3)), RAVLIN_OK);
    // Checks the recorded length, not the handle, since an allocator may hand out the same address
    // again.
    EXPECT_EQ(l.s().kv.n_enc, ms::encoder_t_enc(l.m().hparams, 6000));
}

TEST(MoonshineRun, LoadRefusalsThroughTheCInterface) {
    struct Case {
        const char* what;
        fx::TensorEdit edit;
        std::function<void(fx::GgufWriter&)> keys;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a check of the hyper-parameters", {},
         [](fx::GgufWriter& w) { w.set_str("stt.moonshine.decoder.activation", "gelu"); },
         "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
        {"the first failing check wins", {},
         [](fx::GgufWriter& w) {
             w.set_str("stt.moonshine.decoder.activation", "gelu");
             // Both keys are now wrong, yet the expected message names only the width mismatch,
             // which pins the order of the checks.
             w.set_u32("stt.moonshine.decoder.d_model", 48);
         },
         "moonshine: encoder d_model (32) != decoder d_model (48); cross-attn would mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ravlin::test_seams::TempDir dir;
        fx::GgufWriter w;
        fx::moonshine_gguf_model(w, {});
        // Has to follow the full model write, because it overrides keys that are already set.
        c.keys(w);
        w.write(dir.file("m.gguf"));
        LogCapture log;
        ravlin_model* m = nullptr;
        EXPECT_EQ(ravlin_model_load_file(dir.file("m.gguf").c_str(), nullptr, &m), RAVLIN_ERR_GGUF_LOAD);
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
    // A key projection narrower than D x D fails at binding.
    ravlin::test_seams::TempDir dir;
    fx::GgufWriter w;
    fx::moonshine_gguf_keys(w, {});
    const ms::MoonshineHParams hp = fx::moonshine_hparams({});
    ravlin::weights::for_each_tensor(ms::moonshine_tensor_table(), hp, [&](const auto&, const std::string& name,
                                                                          std::vector<int64_t> ne, int) {
        // The shape is a by-value copy, so the table stays intact and only this tensor shrinks,
        // from 32 x 32 to 32 x 16.
        if (name == "dec.blocks.1.self_attn.k.weight") ne[1] = 16;
        // Counted after the edit, so the data matches the declared shape (512 values, not 1024)
        // and the load fails on the shape check, not on a malformed file.
        int64_t count = 1;
        for (int64_t e : ne) count *= e;
        w.add_tensor_f32(name, ne, std::vector<float>(static_cast<size_t>(count), 0.0f));
    });
    w.write(dir.file("m.gguf"));
    LogCapture log;
    ravlin_model* m = nullptr;
    EXPECT_EQ(ravlin_model_load_file(dir.file("m.gguf").c_str(), nullptr, &m), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("moonshine: tensor \"dec.blocks.1.self_attn.k.weight\" shape mismatch: expected ne[1]=32, got 16"));
}
