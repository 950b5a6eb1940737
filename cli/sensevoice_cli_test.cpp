// The built ravlin-cli on generated SenseVoice models: a scripted CTC head
// (zero encoder weights, the head's bias picks every frame's class) and a
// refused file.
#include <gtest/gtest.h>

#include "fixtures/sensevoice_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

namespace fx = ravlin::fixtures;
using test::run_cli;

class SenseVoiceCliRun : public testing::Test {
protected:
    std::string wav(const char* name, double seconds) const {
        const std::string path = dir.file(name);
        fx::write_wav(path, fx::sine(seconds, 250.0));
        return path;
    }
    std::string model(const std::string& piece) const {
        const fx::SpVocab v = fx::sensevoice_vocab();
        fx::SenseVoiceWeightsSpec o;
        // With zero weights only the bias decides: the chosen piece scores 3 and the others 0, so
        // it wins in every frame. CTC merges the repeats, which is why " world" appears once
        // whatever the audio length.
        o.zero = true;
        o.ctc_bias.assign(static_cast<size_t>(v.size()), 0.0f);
        o.ctc_bias[static_cast<size_t>(v.id(piece))] = 3.0f;
        fx::GgufWriter w;
        fx::sensevoice_gguf_model(w, fx::SenseVoiceGeometry::tiny(), o);
        // The file name is fixed, so a second call in the same test overwrites the first model.
        w.write(dir.file("sv.gguf"));
        return dir.file("sv.gguf");
    }
    test::TempDir dir;
};

TEST_F(SenseVoiceCliRun, ScriptedHeadTranscribesOneFileAndABatch) {
    const std::string m = model(" world");
    test::ProgramResult r = run_cli({"--threads", "2", "-m", m, wav("a.wav", 0.5)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nrun: ok\ntext: world\n"), std::string::npos) << r.out;
    // A ragged batch of two, normalization off.
    const std::string one = wav("a.wav", 0.5), two = wav("b.wav", 1.2), list = dir.file("list.txt");
    test::write_text(list, one + "\n" + two + "\n");
    r = run_cli({"-q", "--threads", "2", "--no-itn", "-m", m, "--batch", list, "--batch-size", "2", "--batch-jsonl"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The text field loses the piece's leading space, while raw_text keeps it.
    for (const std::string& f : {one, two})
        EXPECT_NE(r.out.find("{\"file\":\"" + f + "\",\"text\":\"world\",\"raw_text\":\" world\""),
                  std::string::npos)
            << r.out;
}

TEST_F(SenseVoiceCliRun, RefusedModelFailsWithItsMessage) {
    fx::SenseVoiceGeometry g = fx::SenseVoiceGeometry::tiny();
    // An even kernel size breaks the rule quoted in the expected message.
    g.encoder.kernel_size = 4;
    fx::GgufWriter w;
    fx::sensevoice_gguf_keys(w, g);
    w.write(dir.file("bad.gguf"));
    const test::ProgramResult r = run_cli({"-m", dir.file("bad.gguf"), wav("a.wav", 0.2)});
    EXPECT_NE(r.exit_code, 0);
    // Both streams are searched together, so the test doesn't depend on which one carries the
    // message.
    EXPECT_NE((r.out + r.err).find("kernel=4 — kernel must be positive and odd"), std::string::npos)
        << r.out << r.err;
}

}  // namespace
}  // namespace ravlin_cli
