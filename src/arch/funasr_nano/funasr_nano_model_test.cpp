// The family's record through the C interface: a generated model loads with
// its tables bound, and missing, reshaped or retyped tensors are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "core/seams/loaded_model.h"
#include "core/seams/test_files.h"
#include "fixtures/funasr_nano_fixture.h"

namespace fx = ravlin::fixtures;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

namespace {

// The keys are written unchanged and the change reaches just the tensors, so a refusal of this
// file comes from binding its tensors and not from its header.
std::string write_model(const TempDir& dir, const fx::FunAsrNanoGeometry& g, const fx::TensorChange& change = {}) {
    fx::GgufWriter w;
    fx::funasr_nano_gguf_keys(w, g);
    fx::funasr_nano_gguf_tensors(w, g, 1, GGML_TYPE_F32, change);
    w.write(dir.file("nano.gguf"));
    return dir.file("nano.gguf");
}

TEST(FunAsrNanoModel, LoadsWithEveryTableBound) {
    // Declared before the model so that it is destroyed after it: the directory outlives the model
    // loaded from it.
    TempDir dir;
    fx::FunAsrNanoGeometry g;
    // The default is 1, so a count of 2 in the bound table must come from the file.
    g.adaptor_blocks = 2;
    ravlin::test_seams::LoadedModel m;
    ASSERT_EQ(m.open(write_model(dir, g)), RAVLIN_OK);
    // The cast is unchecked. It is valid because the load just succeeded on a file of this family.
    const auto& model = static_cast<const ravlin::funasr_nano::FunAsrNanoModel&>(*m.model);
    // The table holds one entry fewer than the block count; the default of 3 gives 2.
    EXPECT_EQ(model.weights.enc.blocks.size(), size_t(g.encoder.n_blocks - 1));
    EXPECT_EQ(model.weights.adaptor.size(), 2u);
    // Fatal, because the loop below would pass without checking anything if the table were empty.
    ASSERT_EQ(model.weights.dec.blocks.size(), size_t(g.n_layers));
    for (const auto& b : model.weights.dec.blocks) {
        EXPECT_NE(b.gate_up, nullptr);
        EXPECT_NE(b.q_norm, nullptr);
    }
    ASSERT_NE(model.frontend, nullptr);
    EXPECT_EQ(model.frontend->params().feat_dim, g.encoder.d_input);
    EXPECT_EQ(model.dec_keys.hidden_size, g.hidden_size);
}

// A fixed sine with a peak of 0.3, the same on each run. At 16 kHz, 0.05 radians per sample is
// about 127 Hz.
std::vector<float> tone(int n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return pcm;
}

// The closing true asks the fixture for the scripted decoder; the prefill tests call the same
// builder without it and get random weights.
std::string scripted(const TempDir& dir) {
    fx::GgufWriter w;
    fx::funasr_nano_gguf_model(w, fx::FunAsrNanoGeometry::tiny(), 1, true);
    w.write(dir.file("hello.gguf"));
    return dir.file("hello.gguf");
}

// The scripted decoder says "hello" then the eos, whatever the audio; a second
// run (longer audio, one more placeholder) reuses and clears the cache.
TEST(FunAsrNanoModel, ScriptedDecoderTranscribes) {
    TempDir dir;
    ravlin::test_seams::LoadedModel m;
    ASSERT_EQ(m.open(scripted(dir)), RAVLIN_OK);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    // 16000 samples make 98 frames, 17 LFR frames and, at 8 to a placeholder, 3 placeholders. The
    // extra 11200 samples add 70 frames: 168 make 28 LFR frames and 4 placeholders. The longer
    // clip comes second so that the run after a finished one also has the larger prompt.
    for (int n : {16000, 27200}) {
        SCOPED_TRACE(n);
        const std::vector<float> pcm = tone(n);
        ASSERT_EQ(ravlin_run(m.session, pcm.data(), n, &p), RAVLIN_OK);
        EXPECT_STREQ(ravlin_full_text(m.session), "hello");
    }
}

TEST(FunAsrNanoModel, InputShorterThanOneFrame) {
    TempDir dir;
    ravlin::test_seams::LoadedModel m;
    ASSERT_EQ(m.open(scripted(dir)), RAVLIN_OK);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    const std::vector<float> pcm = tone(300);
    // Started after the load, so the message looked for below comes from the run.
    LogCapture log;
    EXPECT_EQ(ravlin_run(m.session, pcm.data(), 300, &p), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("funasr_nano run: input too short (n_samples=300 -> T_lfr=0)"));
}

TEST(FunAsrNanoModel, TensorRefusalsAtLoad) {
    struct Case {
        fx::TensorChange change;
        // Looked for as a part of the log, so some cases give just the tensor's name and others
        // the full wording.
        const char* message;
    };
    // The changes cover the encoder, the adaptor and the decoder. The reshaped table has a first
    // dimension of 33 where the hidden size asks for 32.
    const Case cases[] = {
        {fx::TensorChange::drop("enc.encoders0.0.attn.qkv.weight"), "enc.encoders0.0.attn.qkv.weight"},
        {fx::TensorChange::drop("adaptor.linear1.bias"), "adaptor.linear1.bias"},
        {fx::TensorChange::retype("adaptor.blocks.0.attn.q.weight"), "adaptor.blocks.0.attn.q.weight"},
        {fx::TensorChange::drop("dec.token_embd.weight"), "funasr_nano: missing tensor \"dec.token_embd.weight\""},
        {fx::TensorChange::reshape("dec.token_embd.weight"),
         "funasr_nano: dec.token_embd.weight ne[0]=33, expected 32"},
        // Its rows are looked up: an integer table would abort in the graph.
        {fx::TensorChange::retype("dec.token_embd.weight"), "funasr_nano: tensor dec.token_embd.weight has type i32"},
        {fx::TensorChange::drop("dec.layers.1.ffn.down.weight"), "dec.layers.1.ffn.down.weight"},
        {fx::TensorChange::drop("dec.output_norm.weight"), "dec.output_norm.weight"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A new directory per case, since write_model uses the same file name each time.
        TempDir dir;
        const std::string path = write_model(dir, fx::FunAsrNanoGeometry::tiny(), c.change);
        LogCapture log;
        ravlin_model* model = nullptr;
        EXPECT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &model), RAVLIN_ERR_GGUF_LOAD);
        // A refused load hands out no model, so there is nothing to free.
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains(c.message));
    }
}

}  // namespace
