// The built ravlin-cli on a generated Fun-ASR-Nano model whose decoder is
// scripted to say "hello" and stop.
#include <gtest/gtest.h>

#include "fixtures/funasr_nano_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

namespace fx = ravlin::fixtures;
using test::run_cli;

TEST(FunAsrNanoCliRun, ScriptedDecoderTranscribes) {
    test::TempDir dir;
    fx::GgufWriter w;
    fx::funasr_nano_gguf_model(w, fx::FunAsrNanoGeometry::tiny(), 1, true);
    // The program under test is a separate process, so the model and the recording must be on disk
    // before it starts.
    w.write(dir.file("nano.gguf"));
    const std::string wav = dir.file("a.wav");
    fx::write_wav(wav, fx::sine(1.0, 250.0));
    const test::ProgramResult r = run_cli({"--threads", "2", "-m", dir.file("nano.gguf"), wav});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The leading line feed ties "run:" to the start of a line, and the text must follow on the
    // very next one. "hello" closed by a line feed also shows that the decoder stopped after one
    // word.
    EXPECT_NE(r.out.find("\nrun: ok\ntext: hello\n"), std::string::npos) << r.out << r.err;
}

TEST(FunAsrNanoCliRun, ScriptedDecoderTranscribesABatch) {
    test::TempDir dir;
    fx::GgufWriter w;
    fx::funasr_nano_gguf_model(w, fx::FunAsrNanoGeometry::tiny(), 1, true);
    w.write(dir.file("nano.gguf"));
    const std::string one = dir.file("a.wav"), two = dir.file("b.wav"), list = dir.file("list.txt");
    fx::write_wav(one, fx::sine(1.0, 250.0));
    // Length and pitch differ from the first file, yet the script gives both the same word.
    fx::write_wav(two, fx::sine(1.7, 400.0));
    test::write_text(list, one + "\n" + two + "\n");
    const test::ProgramResult r =
        run_cli({"-q", "--threads", "2", "-m", dir.file("nano.gguf"), "--batch", list, "--batch-size", "2",
                 "--batch-jsonl"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Each path is looked up with its own text, so a missing row fails even when the other file
    // succeeded. The order of the rows is not checked.
    for (const std::string& f : {one, two})
        EXPECT_NE(r.out.find("{\"file\":\"" + f + "\",\"text\":\"hello\",\"mel_ms\""), std::string::npos)
            << r.out;
}

}  // namespace
}  // namespace ravlin_cli
