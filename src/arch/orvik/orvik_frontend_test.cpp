/*
 * Checks the host front end against a reference stream and against silence. One test feeds both
 * the same signal and compares mel values, energy and the carried context after each frame. The
 * other shows that a loud frame reaches the next frame's mel through the context but leaves its
 * energy alone. Both read their model from a temporary fixture file with a chosen transform size.
 */
#include "arch/orvik/orvik_frontend.h"

#include <gtest/gtest.h>

#include <cmath>

#include "arch/orvik/orvik_reference.h"
#include "core/seams/test_files.h"
#include "fixtures/orvik_fixture.h"
#include "frontend/test_reference.h"

namespace ravlin::orvik {
namespace {

using fixtures::OrvikFixture;
using test_seams::TempDir;

// The directory object lives only until the return, so callers work from the returned contents and
// not from the path.
reference::ModelFile tiny_model(uint32_t n_fft) {
    TempDir dir;
    OrvikFixture f;
    f.geometry = f.geometry.with_n_fft(n_fft);
    return reference::read_model(f.write_file(dir.file("m.gguf")));
}

TEST(OrvikFrontend, FrameFeaturesMatchADirectTransformAcrossFrames) {
    // 160 points split to odd length 5, 400 points to 25; with hop 80 a frame
    // of 400 points reaches three frames back through the audio context.
    for (uint32_t n_fft : {160u, 400u}) {
        const reference::ModelFile m = tiny_model(n_fft);
        const HParams& hp = m.hp;
        const int frames = 6;
        const auto audio = test_ref::test_signal(static_cast<size_t>(frames) * hp.frame_samples, 3 + n_fft);
        reference::Stream ref(hp, m.tensors);
        FrontendBuffers buf;
        buf.resize(hp);
        // Zeros stand for the audio before the first frame, as stream_reset leaves them.
        std::vector<float> context(static_cast<size_t>(hp.context_samples), 0.0f);
        std::vector<float> mel(static_cast<size_t>(hp.frame_mel_size));
        for (int f = 0; f < frames; ++f) {
            const float* samples = audio.data() + static_cast<size_t>(f) * hp.frame_samples;
            const float energy = frame_features(hp, m.tables, samples, context.data(), buf, mel.data());
            const reference::Frame want = ref.step(samples);
            ASSERT_EQ(want.mel.size(), mel.size());
            for (size_t i = 0; i < mel.size(); ++i)
                EXPECT_NEAR(mel[i], want.mel[i], 2e-6) << "n_fft " << n_fft << " frame " << f << " value " << i;
            EXPECT_NEAR(energy, want.log_energy, 2e-6) << "n_fft " << n_fft << " frame " << f;
            // The context holds the last context_samples samples heard (zeros before the first).
            std::vector<float> heard(static_cast<size_t>(hp.context_samples), 0.0f);
            // The zero prefix of context_samples values keeps the subtraction from the end valid
            // even while less audio than one context has been heard.
            heard.insert(heard.end(), audio.begin(), audio.begin() + static_cast<int64_t>(f + 1) * hp.frame_samples);
            // Exact equality is fair here because the context is copied, not computed.
            EXPECT_EQ(context, std::vector<float>(heard.end() - hp.context_samples, heard.end()));
        }
    }
}

TEST(OrvikFrontend, ContextCarriesSoundIntoTheNextFrameButNotItsEnergy) {
    // A loud frame, then silence: the silent frame's first mel frame still
    // covers the last 80 loud samples; its second and its energy see silence.
    const reference::ModelFile m = tiny_model(160);
    const HParams& hp = m.hp;
    FrontendBuffers buf;
    buf.resize(hp);
    std::vector<float> context(static_cast<size_t>(hp.context_samples), 0.0f);
    std::vector<float> mel(static_cast<size_t>(hp.frame_mel_size));
    const auto loud = test_ref::test_signal(static_cast<size_t>(hp.frame_samples), 9);
    const std::vector<float> silence(static_cast<size_t>(hp.frame_samples), 0.0f);
    // The returned energy is dropped; this call is made for the context it leaves behind.
    frame_features(hp, m.tables, loud.data(), context.data(), buf, mel.data());
    const float energy = frame_features(hp, m.tables, silence.data(), context.data(), buf, mel.data());
    // Same formula and cast as in frame_features for a band at the floor, which lets the silent
    // bands be compared exactly.
    const float floor_value = static_cast<float>((std::log10(static_cast<double>(hp.mel_floor)) + 4.0) * 0.25);
    for (int b = 0; b < hp.num_mels; ++b) {
        EXPECT_GT(mel[static_cast<size_t>(b)], floor_value + 0.5f) << "band " << b;
        EXPECT_EQ(mel[static_cast<size_t>(hp.num_mels + b)], floor_value) << "band " << b;
    }
    // The root mean square of silence is 0, so the floor is what reaches the logarithm.
    EXPECT_EQ(energy, std::log(hp.log_energy_floor));
}

}  // namespace
}  // namespace ravlin::orvik
