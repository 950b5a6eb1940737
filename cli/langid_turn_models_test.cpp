// The built ravlin-cli on generated language-identification and end-of-turn
// models: the reports of zero-weight models, worked out by hand, and the
// debug dumps of a language-identification run.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "fixtures/ecapa_fixture.h"
#include "fixtures/smart_turn_fixture.h"
#include "fixtures/wav_writer.h"
#include "test_util.h"

namespace ravlin_cli {
namespace {

namespace fx = ravlin::fixtures;
using test::run_cli;

// Helpers that write audio and models into a directory of the test's own, so the fixed file names
// used below do not clash between tests.
class RoleModelRun : public testing::Test {
protected:
    // Float samples reach the program without rounding to integers. The dump tests depend on this,
    // because they compare a run on this file with a run fed straight from fx::sine.
    std::string wav(const std::string& name, double seconds) const {
        const std::string path = dir.file(name);
        fx::WavSpec spec;
        spec.format = fx::WavFormat::float32;  // the samples as the tests make them
        fx::write_wav(path, fx::sine(seconds, 250.0), spec);
        return path;
    }
    // Uses one fixed file name, so a second call within a test replaces the first model.
    std::string ecapa(const fx::EcapaWeights& o) const {
        fx::GgufWriter w;
        const fx::EcapaGeometry g = fx::EcapaGeometry::tiny();
        fx::ecapa_gguf_keys(w, g);
        fx::ecapa_gguf_tensors(w, g, o);
        w.write(dir.file("ecapa.gguf"));
        return dir.file("ecapa.gguf");
    }
    test::TempDir dir;
};

TEST_F(RoleModelRun, LanguageOfAZeroWeightModelIsItsOutputBiasSoftmax) {
    fx::EcapaWeights o;
    // With the weights at zero the audio has no influence on the scores, and the output bias alone
    // decides them.
    o.zero = true;
    o.cls_out_bias = {0.0f, 3.0f, 1.0f};  // softmax: 0.042010, 0.843795, 0.114195
    const test::ProgramResult r = run_cli({"--threads", "2", "-m", ecapa(o), wav("a.wav", 0.6)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("model: " + dir.file("ecapa.gguf") + " -> ok\n"), std::string::npos) << r.out;
    // Index 1 has the largest bias: e^3 / (e^0 + e^3 + e^1) = 20.0855 / 23.8038 = 0.843795.
    EXPECT_NE(r.out.find("\nrun: ok\nlanguage: de index=1 p=0.843795\n"), std::string::npos) << r.out;
}

TEST_F(RoleModelRun, TurnOfAZeroHeadIsTheSigmoidOfItsOutputBias) {
    fx::SmartTurnGeometry g = fx::SmartTurnGeometry::tiny();
    // Set explicitly because the report prints it and the verdict depends on it: 0.880797 is above
    // 0.50, so ended=1.
    g.threshold = 0.5f;
    fx::SmartTurnHeadWeights head;
    head.zero = true;
    head.output_bias = 2.0f;  // sigmoid(2) = 0.880797
    fx::GgufWriter w;
    fx::smart_turn_gguf_model(w, g, head);
    w.write(dir.file("turn.gguf"));
    // Longer than the clip: only its last samples are scored.
    const test::ProgramResult r = run_cli({"--threads", "2", "-m", dir.file("turn.gguf"), wav("a.wav", 0.5)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nrun: ok\nturn: p=0.880797 ended=1 threshold=0.50\n"), std::string::npos) << r.out;
}

// Runs the same model and audio twice, first through the C interface without dumps and then
// through the program with dumps, and expects identical logits.
TEST_F(RoleModelRun, LanguageDumpsHoldTheLogitsOfARunWithoutThem) {
    fx::EcapaWeights o;
    o.seed = 9;
    const std::string model = ecapa(o), audio = wav("a.wav", 0.6);

    // In this process dumping is off.
    std::vector<float> logits(3, 0.0f);
    {
        ravlin_model* m = nullptr;
        ASSERT_EQ(ravlin_model_load_file(model.c_str(), nullptr, &m), RAVLIN_OK);
        ravlin_langid_session* s = nullptr;
        ravlin_langid_session_params sp;
        ravlin_langid_session_params_init(&sp);
        sp.n_threads = 2;
        ASSERT_EQ(ravlin_langid_session_init(m, &sp, &s), RAVLIN_OK);
        // Must keep the duration and frequency given to wav() above, or the two runs would score
        // different audio.
        const std::vector<float> pcm = fx::sine(0.6, 250.0);
        ASSERT_EQ(ravlin_langid_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), RAVLIN_OK);
        for (int i = 0; i < 3; ++i) {
            ravlin_langid_candidate c;
            ravlin_langid_candidate_init(&c);
            ASSERT_EQ(ravlin_langid_get_candidate(s, i, &c), RAVLIN_OK);
            // Candidates are stored by label index rather than by their position i, because the
            // dumped tensor is compared in label order.
            logits[static_cast<size_t>(c.label_index)] = c.logit;
        }
        // The session was created from the model, so it is released first.
        ravlin_langid_session_free(s);
        ravlin_model_free(m);
    }

    const std::string dumps = dir.file("dumps");
    std::filesystem::create_directories(dumps);
    // The second argument is a shell prefix, so the variable is set for the child process only and
    // this process keeps dumping off.
    const test::ProgramResult r = run_cli({"-q", "--threads", "2", "-m", model, audio}, "export RAVLIN_DUMP_DIR=" + dumps + "; ");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // These names must be present, but further dumps would not fail the test. The turn test below
    // compares the whole set instead.
    const char* names[] = {"fe.mel",          "enc.blk.0.out",       "enc.blk.1.tdnn1.out", "enc.blk.1.res2.out",
                           "enc.blk.1.se.out", "enc.blk.1.out",      "enc.blk.2.out",       "enc.blk.3.out",
                           "enc.mfa.out",     "enc.asp.attn_logits", "enc.asp.out",         "enc.emb",
                           "cls.hidden",      "cls.logits_raw"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".json"));
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32"));
    }
    const std::string raw = test::read_text(dumps + "/cls.logits_raw.f32");
    // Checked before the memcpy, which copies raw.size() bytes into room for exactly three floats.
    ASSERT_EQ(raw.size(), 3 * sizeof(float));
    std::vector<float> dumped(3);
    std::memcpy(dumped.data(), raw.data(), raw.size());
    // Exact comparison without a tolerance; both runs use two threads, so the thread count cannot
    // account for a difference.
    EXPECT_EQ(dumped, logits);  // the dump-only tensors change nothing
}

// The same comparison for an end-of-turn model: a probability obtained in process must equal the
// one dumped by the program.
TEST_F(RoleModelRun, TurnDumpsHoldTheProbabilityOfARunWithoutThem) {
    fx::GgufWriter w;
    fx::smart_turn_gguf_model(w, fx::SmartTurnGeometry::tiny(), {4, false, GGML_TYPE_F32, 0.0f, {}}, GGML_TYPE_F32, 4);
    w.write(dir.file("turn.gguf"));
    const std::string audio = wav("a.wav", 0.5);

    // Starts outside the range of a probability, so a value that was never filled in cannot match
    // the dump.
    float p = -1.0f;  // in this process dumping is off
    {
        ravlin_model* m = nullptr;
        ASSERT_EQ(ravlin_model_load_file(dir.file("turn.gguf").c_str(), nullptr, &m), RAVLIN_OK);
        ravlin_turn_session_params sp;
        ravlin_turn_session_params_init(&sp);
        sp.n_threads = 2;
        ravlin_turn_session* s = nullptr;
        ASSERT_EQ(ravlin_turn_session_init(m, &sp, &s), RAVLIN_OK);
        // The same 0.5 s, 250 Hz tone that wav() wrote to the audio file.
        const std::vector<float> pcm = fx::sine(0.5, 250.0);
        ASSERT_EQ(ravlin_turn_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), RAVLIN_OK);
        ravlin_turn_result r;
        ravlin_turn_result_init(&r);
        ASSERT_EQ(ravlin_turn_get_result(s, &r), RAVLIN_OK);
        p = r.probability;
        ravlin_turn_session_free(s);
        ravlin_model_free(m);
    }

    const std::string dumps = dir.file("dumps");
    std::filesystem::create_directories(dumps);
    const test::ProgramResult r =
        run_cli({"-q", "--threads", "2", "-m", dir.file("turn.gguf"), audio}, "export RAVLIN_DUMP_DIR=" + dumps + "; ");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> names;
    // Counts each dump once through its .json file. stem() drops only the last extension, so
    // "enc.mel.in.json" gives "enc.mel.in".
    for (const auto& e : std::filesystem::directory_iterator(dumps))
        if (e.path().extension() == ".json") names.insert(e.path().stem().string());
    const std::set<std::string> want = {"fe.window",     "enc.mel.in",       "enc.conv1.out", "enc.conv2.out",
                                        "enc.embed.out", "enc.block.0.out",  "enc.final",     "head.pool_weights",
                                        "head.pooled",   "head.logit",       "head.prob"};
    // Set equality fails on an extra dump as well as on a missing one, so adding or renaming a
    // dumped tensor means updating this list.
    EXPECT_EQ(names, want);
    const std::string raw = test::read_text(dumps + "/head.prob.f32");
    // The probability is a single float; the size is checked before the copy below reads that many
    // bytes.
    ASSERT_EQ(raw.size(), sizeof(float));
    float dumped = 0.0f;
    std::memcpy(&dumped, raw.data(), sizeof dumped);
    EXPECT_EQ(dumped, p);
}

}  // namespace
}  // namespace ravlin_cli
