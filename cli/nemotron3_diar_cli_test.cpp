// The built ravlin-cli on a generated Nemotron-3 diarizer: the turns of a
// zero-weight model, worked out by hand from its head bias.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/nemotron3_diar_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

namespace fx = ravlin::fixtures;
using test::run_cli;

TEST(Nemotron3DiarCli, ZeroWeightModelPrintsOneTurnOfTheBiasedSpeaker) {
    // Probabilities sigmoid(5) and sigmoid(-5) on every 10 ms output frame;
    // 1 s keeps 100 of them, so speaker 1 holds [0, 1.00] s and speaker 2
    // never speaks.
    test::TempDir dir;
    fx::Nemotron3DiarGeometry g;
    g.max_speakers = 2;
    fx::Nemotron3DiarTensors t;
    t.zero = true;
    t.values["diar.single_spk_head.bias"] = {5.0f, -5.0f};
    fx::GgufWriter w;
    fx::nemotron3_diar_gguf_model(w, g, t);
    w.write(dir.file("diar.gguf"));
    fx::WavSpec spec;
    spec.format = fx::WavFormat::float32;
    fx::write_wav(dir.file("a.wav"), fx::sine(1.0, 250.0), spec);
    // The whole recording, streamed in 100 ms pieces, and with a latency preset.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--stream-chunk-ms", "100"},
          std::vector<std::string>{"--diar-preset", "ultra_low_latency", "--stream-chunk-ms", "100"}}) {
        SCOPED_TRACE(extra.empty() ? "recording" : extra[0]);
        std::vector<std::string> args = {"--threads", "2", "-m", dir.file("diar.gguf"), dir.file("a.wav")};
        args.insert(args.begin(), extra.begin(), extra.end());
        const test::ProgramResult r = run_cli(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("  [   0.00 ->    1.00] S1\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("] S2"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace ravlin_cli
