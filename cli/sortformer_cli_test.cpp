// The built ravlin-cli on a generated Sortformer model: the turns of a
// zero-weight model, worked out by hand from its head bias.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/sortformer_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

namespace fx = ravlin::fixtures;
using test::run_cli;

TEST(SortformerCli, ZeroWeightModelPrintsOneTurnOfTheBiasedSpeaker) {
    // Probabilities sigmoid(5) and sigmoid(-5) on every 80 ms frame; 1 s gives
    // 13 frames, so speaker 1 holds [0, 1.04] s and speaker 2 never speaks.
    test::TempDir dir;
    fx::SortformerGeometry g;
    g.max_speakers = 2;
    fx::ParakeetTensors enc;
    enc.zero = true;
    fx::SortformerHeadTensors head;
    head.zero = true;
    head.values["diar.single_spk_head.bias"] = {5.0f, -5.0f};
    fx::GgufWriter w;
    fx::sortformer_gguf_model(w, g, enc, head);
    w.write(dir.file("diar.gguf"));
    fx::WavSpec spec;
    spec.format = fx::WavFormat::float32;
    fx::write_wav(dir.file("a.wav"), fx::sine(1.0, 250.0), spec);
    // The whole recording, then pushed in 100 ms pieces.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                  std::vector<std::string>{"--stream-chunk-ms", "100"}}) {
        SCOPED_TRACE(extra.empty() ? "recording" : "stream");
        std::vector<std::string> args = {"--threads", "2", "-m", dir.file("diar.gguf"), dir.file("a.wav")};
        args.insert(args.begin(), extra.begin(), extra.end());
        const test::ProgramResult r = run_cli(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("  [   0.00 ->    1.04] S1\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("] S2"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace ravlin_cli
