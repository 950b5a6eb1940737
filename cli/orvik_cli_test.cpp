// ravlin-cli end to end on a generated orvik model: the program runs it as a
// turn model.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures/orvik_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

using test::run_cli;
using test::TempDir;

// A zero-matrix model leaves only the readout bias to decide the output, so the expected figures
// follow by hand.
TEST(OrvikProgram, ZeroMatrixModelPrintsTheTurnBiasProbability) {
    TempDir dir;
    ravlin::fixtures::OrvikFixture f;
    f.weights = ravlin::fixtures::OrvikWeights::zero_matrices;
    // The printed probability is sigmoid(2.0) = 0.880797, from the first bias value alone; a
    // softmax over both values would give 0.952574. It lies above the 0.50 threshold, hence
    // ended=1.
    f.edit_tensor = [](const std::string& name, std::vector<int64_t>&, std::vector<float>& v) {
        if (name == "head.turn.readout.bias") v = {2.0f, -1.0f};
        return true;
    };
    const std::string model = f.write_file(dir.file("orvik.gguf"));
    std::vector<float> samples(16000);
    // Integer arithmetic repeats the same samples, within -0.1 to 0.1, on each run.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * static_cast<float>((i * 37) % 101) / 101.0f - 0.1f;
    const std::string wav = dir.file("one_second.wav");
    ravlin::fixtures::write_wav(wav, samples);
    const auto r = run_cli({"-m", model, "--threads", "1", wav});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("turn: p=0.880797 ended=1 threshold=0.50\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  frames:     100 (160 samples each)\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ravlin_cli
