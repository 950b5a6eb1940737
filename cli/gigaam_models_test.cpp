// The built ravlin-cli on generated GigaAM and MedASR models: scripted CTC and
// RNN-T heads (zero encoder weights, the output bias picks every frame's class)
// and refusals.
#include <gtest/gtest.h>

#include "fixtures/gigaam_fixture.h"
#include "fixtures/medasr_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

namespace fx = ravlin::fixtures;
using test::run_cli;

// Both helpers write to a fixed name in the test's own folder, so a second call in one test
// overwrites the first file. That works because each program run has ended before the next call.
class GigaamCliRun : public testing::Test {
protected:
    std::string wav(double seconds) const {
        const std::string path = dir.file("a.wav");
        fx::write_wav(path, fx::sine(seconds, 250.0));
        return path;
    }
    std::string model(const fx::GigaamGeometry& g, int favoured) const {
        fx::GigaamWeightsSpec o;
        o.zero = true;
        // With zero weights the input has no influence and the scores equal this bias. The
        // favoured class gets 4 against 0 for the others and so wins on every frame.
        o.output_bias.assign(static_cast<size_t>(g.num_classes), 0.0f);
        o.output_bias[static_cast<size_t>(favoured)] = 4.0f;
        fx::GgufWriter w;
        fx::gigaam_gguf_model(w, g, o);
        w.write(dir.file("gigaam.gguf"));
        return dir.file("gigaam.gguf");
    }
    test::TempDir dir;
};

TEST_F(GigaamCliRun, CtcAndRnntHeadsTranscribeTheirScript) {
    struct Case {
        const char* head;
        int max_symbols;
        std::string text;  // 0.2 s: 19 mel frames, 5 encoder frames
    };
    // All 5 encoder frames pick "hello". CTC merges repeats of a class into one, so a single word
    // remains. RNN-T never sees a blank win, so the symbol limit ends each frame: 5 x 1 gives five
    // words and 5 x 2 gives ten.
    for (const Case& c : {Case{"ctc", -1, "text: hello\n"}, Case{"rnnt", 1, "text: hello hello hello hello hello\n"},
                          Case{"rnnt", 2, "text: hello hello hello hello hello hello hello hello hello hello\n"}}) {
        SCOPED_TRACE(c.head);
        fx::GigaamGeometry g = fx::GigaamGeometry::tiny();
        g.head = c.head;
        g.max_symbols = c.max_symbols;
        const test::ProgramResult r = run_cli({"--threads", "2", "-m", model(g, 1), wav(0.2)});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("\nrun: ok\n" + c.text), std::string::npos) << r.out;
    }
}

TEST_F(GigaamCliRun, ZapformerTranscribesItsScriptInTheRequestedLanguage) {
    fx::GigaamGeometry g = fx::GigaamGeometry::tiny_zapformer_languages();
    // One symbol per frame, so 5 frames give "the" five times.
    g.max_symbols = 1;
    const std::string m = model(g, 3);  // "▁the" on each of the 5 encoder frames of 0.2 s
    test::ProgramResult r = run_cli({"--threads", "2", "-l", "ru", "-m", m, wav(0.2)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nrun: ok\ntext: the the the the the\n"), std::string::npos) << r.out;
    r = run_cli({"-l", "xx", "-m", m, wav(0.2)});  // not among the model's codes
    EXPECT_NE(r.exit_code, 0);
}

TEST_F(GigaamCliRun, RefusedModelFailsWithItsMessage) {
    fx::GigaamGeometry g = fx::GigaamGeometry::tiny();
    g.feat_in = 60;
    fx::GgufWriter w;
    // Only the header keys are written, no tensors, so the expected message has to come from
    // comparing the keys: 60 features against 64 mel bands.
    fx::gigaam_gguf_keys(w, g);
    w.write(dir.file("bad.gguf"));
    const test::ProgramResult r = run_cli({"-m", dir.file("bad.gguf"), wav(0.2)});
    EXPECT_NE(r.exit_code, 0);
    // Both streams are joined, so the test does not depend on which of them carries the message.
    EXPECT_NE((r.out + r.err).find("feat_in=60 differs from stt.frontend.num_mels=64"), std::string::npos)
        << r.out << r.err;
}

TEST_F(GigaamCliRun, MedAsrScriptedCtcAndTheTooShortClip) {
    const fx::MedAsrGeometry g = fx::MedAsrGeometry::tiny();
    fx::MedAsrWeightsSpec o;
    o.zero = true;
    o.output_bias.assign(static_cast<size_t>(g.vocab_size), 0.0f);
    // Class 6 wins on every frame, and the CTC merge leaves one "is" however many frames the 0.5 s
    // clip has.
    o.output_bias[6] = 3.0f;  // "▁is"
    fx::GgufWriter w;
    fx::medasr_gguf_model(w, g, o);
    w.write(dir.file("medasr.gguf"));
    test::ProgramResult r = run_cli({"--threads", "2", "-m", dir.file("medasr.gguf"), wav(0.5)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nrun: ok\ntext: is\n"), std::string::npos) << r.out;
    // 0.05 s: 3 mel frames, too few for the two subsampling convolutions.
    r = run_cli({"-m", dir.file("medasr.gguf"), wav(0.05)});
    EXPECT_NE(r.exit_code, 0);
    // No encoder frames are left, and the run must end in this error rather than in an empty
    // transcript.
    EXPECT_NE((r.out + r.err).find("medasr: ctc_logits shape mismatch (vocab=12 T_enc=0)"), std::string::npos)
        << r.out << r.err;
}

}  // namespace
}  // namespace ravlin_cli
