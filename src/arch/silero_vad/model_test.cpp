// The family through the engine's loader: the real model from GGUF and legacy
// files, variants, metadata-only loads, load refusals and debug traces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "arch/silero_vad/test_fixtures.h"
#include "runtime/debug_dump.h"

namespace ravlin::silero_vad::testing {
namespace {

using fixtures::GgufWriter;

// Both files hold the same network, so after loading through either path the probabilities must be
// identical bit for bit, not just close.
TEST(SileroModel, RealModelFromGgufAndLegacyGivesTheSameProbabilities) {
    const RealModel& rm = real_model();
    ASSERT_TRUE(rm.error.empty()) << rm.error;
    Loaded gguf;
    ASSERT_EQ(gguf.open(rm.gguf), RAVLIN_OK);
    ravlin_model* lm = nullptr;
    ASSERT_EQ(load_legacy(rm.legacy, &lm), RAVLIN_OK);
    Loaded legacy;
    legacy.adopt(lm);

    EXPECT_STREQ(ravlin_model_arch_string(gguf.model), "silero_vad");
    EXPECT_EQ(ravlin_model_roles(gguf.model), uint32_t(RAVLIN_ROLE_VAD));
    EXPECT_TRUE(ravlin_model_supports(gguf.model, 3));
    // The GGUF names its own variant, while the legacy variant is built from the version in the
    // file header, hence v5 against v5.1.2.
    EXPECT_STREQ(ravlin_model_variant_string(gguf.model), "silero-vad-v5");
    EXPECT_STREQ(ravlin_model_backend(gguf.model), "CPU");
    EXPECT_EQ(k_vad_ops.frame_samples(gguf.model), 512);
    EXPECT_EQ(legacy.m().variant, "silero-vad-v5.1.2");
    EXPECT_EQ(legacy.m().meta.at("general.version"), "5.1.2");
    EXPECT_EQ(legacy.m().meta.at("general.architecture"), "silero_vad");
    EXPECT_EQ(legacy.m().backend_name, "CPU");

    // 40 frames at the frame size of 512 checked above, giving one probability per frame.
    const std::vector<float> pcm = fixtures::random_floats(512 * 40, 9, 0.4f);
    std::vector<float> a(40), b(40);
    ASSERT_EQ(gguf.score(pcm.data(), 40, a.data()), RAVLIN_OK);
    ASSERT_EQ(legacy.score(pcm.data(), 40, b.data()), RAVLIN_OK);
    EXPECT_EQ(a, b);
    EXPECT_GT(gguf.session->encode_us + gguf.session->decode_us, 0);
}

TEST(SileroModel, EngineLoaderRoutesTheLegacyFileToTheFamily) {
    const RealModel& rm = real_model();
    ASSERT_TRUE(rm.error.empty()) << rm.error;
    // Registering returns the loader that was there before. It is kept because the registration
    // outlives this test.
    const LegacyLoader old =
        register_legacy_loader(LegacyKind::silero, LegacyLoader{load_from_bin_header, load_from_bin_weights});
    Loaded via_core, meta;
    const ravlin_status st = via_core.open(rm.legacy);
    // The second argument asks for a metadata-only load, so this model ends up with a variant but
    // no weight context.
    const ravlin_status st_meta = meta.open(rm.legacy, true);
    // The old loader goes back before the statuses are asserted. A failed ASSERT leaves the test
    // at once, which would otherwise keep the replacement registered for later tests.
    register_legacy_loader(LegacyKind::silero, old);
    ASSERT_EQ(st, RAVLIN_OK);
    ASSERT_EQ(st_meta, RAVLIN_OK);
    EXPECT_STREQ(ravlin_model_arch_string(via_core.model), "silero_vad");
    EXPECT_STREQ(ravlin_model_meta_val_str(via_core.model, "general.version"), "5.1.2");
    EXPECT_EQ(meta.m().weight_ctx, nullptr);
    EXPECT_EQ(meta.m().variant, "silero-vad-v5.1.2");
    Loaded gguf;
    ASSERT_EQ(gguf.open(rm.gguf), RAVLIN_OK);
    const std::vector<float> pcm = fixtures::random_floats(512 * 12, 4, 0.4f);
    std::vector<float> a(12), b(12);
    ASSERT_EQ(gguf.score(pcm.data(), 12, a.data()), RAVLIN_OK);
    ASSERT_EQ(via_core.score(pcm.data(), 12, b.data()), RAVLIN_OK);
    EXPECT_EQ(a, b);
}

TEST(SileroModel, VariantDefaultsAndMetadataOnlyLoads) {
    TempDir dir;
    struct Case {
        const char* file;
        const char* variant;  // written to stt.variant; null = absent
        const char* want;
    };
    // An absent and an empty variant both fall back to the default; a non-empty one is kept as
    // written.
    for (const Case& c : {Case{"none.gguf", nullptr, "silero-vad-v6.2"}, Case{"empty.gguf", "", "silero-vad-v6.2"},
                          Case{"named.gguf", "silero-vad-v6.2.1", "silero-vad-v6.2.1"}}) {
        SCOPED_TRACE(c.file);
        GgufWriter w;
        write_keys(w, standard_hparams());
        if (c.variant) w.set_str("stt.variant", c.variant);
        w.write(dir.file(c.file));  // no tensors: a metadata-only load never looks for them
        Loaded l;
        ASSERT_EQ(l.open(dir.file(c.file), true), RAVLIN_OK);
        EXPECT_EQ(l.m().variant, c.want);
        // A step of 2 in the second encoder layer halves the time steps from 4 to 2, the sizes
        // seen in the trace test below.
        EXPECT_EQ(l.m().net.hp.enc_steps[1], 2);
        EXPECT_EQ(l.m().weight_ctx, nullptr);
    }
    LegacyFile f;
    f.version[0] = 6, f.version[1] = 2, f.version[2] = 0;
    f.write(dir.file("v6.bin"));
    ravlin_model* m = nullptr;
    // Only the header phase runs here. The variant and metadata strings come from the version
    // words 6, 2, 0, with no GGUF keys involved.
    ASSERT_EQ(load_from_bin_header(dir.file("v6.bin").c_str(), &m), RAVLIN_OK);
    Loaded l;
    l.model = m;
    EXPECT_EQ(l.m().variant, "silero-vad-v6.2.0");
    EXPECT_EQ(l.m().meta.at("stt.variant"), "silero-vad-v6.2.0");
    EXPECT_EQ(l.m().meta.at("general.version"), "6.2.0");
    EXPECT_EQ(l.m().net.hp.padded_samples, 640);
    EXPECT_EQ(l.m().net.hp.lstm_hidden, 128);
    // The 15 record positions wait on the model for the weight phase, which has not run, so there
    // is no weight context yet.
    EXPECT_EQ(l.m().legacy_records.size(), 15u);
    EXPECT_EQ(l.m().weight_ctx, nullptr);
}

TEST(SileroModel, LoadRefusalsReturnTheirStatusAndNoModel) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(GgufWriter&)> build;
        const char* message;
    };
    const HParams hp = standard_hparams();
    const std::vector<Case> cases = {
        {"bad geometry",
         [&](GgufWriter& w) {
             write_keys(w, hp);
             // Set after write_keys so that 100 replaces the standard value. It is positive but
             // not a multiple of 8 (12 x 8 = 96).
             w.set_u32("stt.silero_vad.lstm_hidden", 100);
             write_tensors(w, hp);
         },
         "silero_vad: invalid hparams: lstm_hidden must be a positive multiple of 8"},
        {"tensor missing",
         [&](GgufWriter& w) {
             write_keys(w, hp);
             HParams other = hp;
             // The keys still promise 128 hidden units. The LSTM weight has four gates per unit,
             // so 4 x 128 = 512 is expected and 4 x 64 = 256 is found, the numbers in the message.
             other.lstm_hidden = 64;  // every LSTM and head tensor has the wrong size
             write_tensors(w, other);
         },
         "silero_vad: tensor \"lstm.weight_ih\" shape mismatch: expected ne[1]=512, got 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GgufWriter w;
        c.build(w);
        w.write(dir.file("m.gguf"));
        LogCapture log;
        // Starts as a non-null pointer that must never be followed, so a null afterwards proves
        // that the loader cleared it.
        ravlin_model* m = reinterpret_cast<ravlin_model*>(&log);  // must come back null
        EXPECT_EQ(ravlin_model_load_file(dir.file("m.gguf").c_str(), nullptr, &m), RAVLIN_ERR_GGUF_LOAD);
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(c.message)) << all_lines(log);
    }
}

TEST(SileroModel, ResetWritesTheTraceOfTheFramesScored) {
    TempDir dir;
    const std::string dumps = dir.file("dumps");
    std::filesystem::create_directories(dumps);
    // The variable has to be in place before debug::init and is removed right after, so it does
    // not leak into later tests.
    setenv("RAVLIN_DUMP_DIR", dumps.c_str(), 1);
    const bool on = debug::init();
    unsetenv("RAVLIN_DUMP_DIR");
    if (!on) GTEST_SKIP() << "dumping was set up earlier in this process";
    Loaded l;
    ASSERT_EQ(l.open(write_model(dir.file("m.gguf"), standard_hparams())), RAVLIN_OK);
    const std::vector<float> pcm = fixtures::random_floats(512 * 7, 2, 0.3f);
    std::vector<float> out(7);
    ASSERT_EQ(l.score(pcm.data(), 7, out.data()), RAVLIN_OK);
    // The trace gathers frames while scoring; nothing is expected on disk until the reset below.
    EXPECT_EQ(l.state().trace.frames, 7);
    k_vad_ops.reset(l.session);
    const char* names[] = {"fe.stft_mag", "enc.0.out", "enc.1.out", "enc.2.out",
                           "enc.3.out",   "dec.lstm_h", "dec.lstm_c", "vad.probs"};
    // Paired with names by index. Each entry is the frame count times the floats per frame: the
    // magnitudes take 4 steps x 129 bins = 516, so 7 frames make 3612 floats, or 14448 bytes.
    const size_t floats[] = {7 * 4 * 129, 7 * 4 * 128, 7 * 2 * 64, 7 * 64, 7 * 128, 7 * 128, 7 * 128, 7};
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(names[i]);
        const std::string base = dumps + "/" + names[i];
        ASSERT_TRUE(std::filesystem::exists(base + ".json"));
        EXPECT_EQ(std::filesystem::file_size(base + ".f32"), floats[i] * sizeof(float));
    }
    // The dumped probabilities must equal the returned ones exactly, and the reset must also have
    // set the frame count back to zero.
    EXPECT_EQ(read_f32_file(dumps + "/vad.probs.f32"), out);
    EXPECT_EQ(l.state().trace.frames, 0);
    // Emptying the directory first means that any file found after the second reset was written by
    // that reset.
    std::filesystem::remove_all(dumps);
    std::filesystem::create_directories(dumps);
    k_vad_ops.reset(l.session);  // nothing scored since: nothing written
    EXPECT_TRUE(std::filesystem::is_empty(dumps));
}

}  // namespace
}  // namespace ravlin::silero_vad::testing
