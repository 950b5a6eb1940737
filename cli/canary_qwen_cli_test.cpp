// ravlin-cli on a generated Canary-Qwen model: one file, then a batch of two.
#include <gtest/gtest.h>

#include "fixtures/canary_qwen_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

using test::run_cli;

TEST(Program, GeneratedCanaryQwenModelTranscribes) {
    test::TempDir dir;
    const std::string model = dir.file("canary_qwen.gguf");
    // The scripted answer does not depend on the audio, so both recordings must give the same
    // sentence and the test can compare exact text.
    const ravlin::fixtures::CanaryQwenAnswering a = ravlin::fixtures::canary_qwen_answering({"Hallo", " world"});
    ravlin::fixtures::GgufWriter w;
    ravlin::fixtures::canary_qwen_gguf_model(w, a.geometry, a.tensors);
    w.write(model);
    const std::string one = dir.file("one.wav"), two = dir.file("two.wav");
    ravlin::fixtures::write_wav(one, ravlin::fixtures::sine(1.5, 300.0));
    // Twice the length of the first recording, so the pair run with --batch-size 2 holds inputs of
    // unequal size.
    ravlin::fixtures::write_wav(two, ravlin::fixtures::sine(3.0, 500.0));

    auto r = run_cli({"-q", "--threads", "2", "-m", model, one});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nrun: ok\ntext: Hallo world\n"), std::string::npos) << r.out;

    const std::string list = dir.file("list.txt");
    test::write_text(list, one + "\n" + two + "\n");
    r = run_cli({"-q", "--threads", "2", "-m", model, "--batch", list, "--batch-size", "2", "--batch-jsonl"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // As both texts are equal, the path in each row ties a result to its file. Requiring "mel_ms"
    // right after the text rules out a failed-call row, which has "error" in that place.
    for (const std::string& f : {one, two})
        EXPECT_NE(r.out.find("{\"file\":\"" + f + "\",\"text\":\"Hallo world\",\"mel_ms\""), std::string::npos)
            << r.out;
}

}  // namespace
}  // namespace ravlin_cli
