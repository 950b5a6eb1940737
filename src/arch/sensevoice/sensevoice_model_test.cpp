// The family through the C interface: scripted CTC models (zero encoder
// weights, the head's bias picks every frame's class) transcribed by hand,
// refusals at load and run, and batches against their single runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice.h"
#include "core/seams/loaded_model.h"
#include "core/seams/test_files.h"
#include "fixtures/sensevoice_fixture.h"
#include "fixtures/table_fixture.h"

namespace fx = ravlin::fixtures;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

namespace {

// A steady sine at amplitude 0.3, for the tests in which the model's answer does not depend on the
// sound.
std::vector<float> tone(int n, float step = 0.04f) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(step * static_cast<float>(i));
    return pcm;
}

// Bursts of changing pitch every 0.1 s with silences between, so that frames differ.
std::vector<float> bursts(int n, uint32_t seed) {
    std::vector<float> pcm(static_cast<size_t>(n), 0.0f);
    uint32_t r = seed;
    for (int start = 0; start < n; start += 1600) {
        // The unsigned product wraps around, which is well defined, so a seed gives the same clip
        // on every platform.
        r = r * 1664525u + 1013904223u;
        // The top eight bits choose the pitch, from 0.01 to 0.31 radians per sample.
        const float f = 0.01f + static_cast<float>(r >> 24) / 255.0f * 0.3f;
        // Bit 8 decides between sound and silence for the whole burst.
        const float a = (r >> 8) & 1 ? 0.5f : 0.0f;
        // The minimum cuts the last burst at the end of the clip: with n = 3000 the second one
        // covers samples 1600 to 2999.
        for (int i = start; i < std::min(n, start + 1600); ++i) pcm[size_t(i)] = a * std::sin(f * static_cast<float>(i));
    }
    return pcm;
}

// Adds a run with default parameters to the shared loader; a caller that passes its own must have
// initialised them.
struct Loaded : ravlin::test_seams::LoadedModel {
    ravlin_status run(const std::vector<float>& pcm, const ravlin_run_params* params = nullptr) {
        ravlin_run_params p;
        ravlin_run_params_init(&p);
        return ravlin_run(session, pcm.data(), static_cast<int>(pcm.size()), params ? params : &p);
    }
};

// Writes the model into dir and returns its path, so dir must outlive the use of the file. With a
// tensor change the weights come from the tensor table and the spec o is not used.
std::string write_model(const TempDir& dir, const fx::SenseVoiceGeometry& g, const fx::SenseVoiceWeightsSpec& o,
                        const fx::TensorChange& change = {}) {
    fx::GgufWriter w;
    fx::sensevoice_gguf_keys(w, g);
    if (change.op == fx::TensorChange::Op::none) {
        fx::sensevoice_gguf_tensors(w, g, o);
    } else {
        fx::write_table_tensors(w, ravlin::sensevoice::sensevoice_tensor_table(), fx::sensevoice_hparams(g),
                                GGML_TYPE_F32, 1, {}, {}, change);
    }
    w.write(dir.file("sv.gguf"));
    return dir.file("sv.gguf");
}

// The tiny model whose every frame favours `piece`.
std::string scripted(const TempDir& dir, const std::string& piece) {
    const fx::SenseVoiceGeometry g = fx::SenseVoiceGeometry::tiny();
    const fx::SpVocab v = fx::sensevoice_vocab();
    fx::SenseVoiceWeightsSpec o;
    // With the weights at zero the audio has no influence, and the bias alone decides: 3 for the
    // chosen piece against 0 for the others makes it the best class in every frame.
    o.zero = true;
    o.ctc_bias.assign(static_cast<size_t>(v.size()), 0.0f);
    o.ctc_bias[static_cast<size_t>(v.id(piece))] = 3.0f;
    return write_model(dir, g, o);
}

}  // namespace

// Covers the four kinds of outcome: a word, a language tag, another control token and the blank.
// The tag and the event token count as results with empty text, while the blank leaves no result
// at all.
TEST(SenseVoiceModel, ScriptedCtcTranscribesTheFavouredPieceOnce) {
    struct Case {
        const char* piece;
        const char* text;
        const char* language;  // detected
        bool valid;
    };
    // Every one of the T + 4 frames emits the same class: one token, or none for the blank.
    for (const Case c : {Case{" hello", "hello", "", true}, Case{"<|en|>", "", "en", true},
                         Case{"<|BGM|>", "", "", true}, Case{"<blank>", "", "", false}}) {
        SCOPED_TRACE(c.piece);
        TempDir dir;
        Loaded l;
        ASSERT_EQ(l.open(scripted(dir, c.piece)), RAVLIN_OK);
        ASSERT_EQ(l.run(tone(16000)), RAVLIN_OK);
        EXPECT_STREQ(ravlin_full_text(l.session), c.text);
        EXPECT_STREQ(ravlin_detected_language(l.session), c.language);
        // The flag is read from the session object itself, so the test can tell an empty
        // transcript from a missing one.
        const auto& s = *static_cast<const ravlin::sensevoice::SenseVoiceSession*>(l.session);
        EXPECT_EQ(s.has_result, c.valid);
        EXPECT_EQ(ravlin_n_tokens(l.session), c.valid ? 1 : 0);
        EXPECT_EQ(ravlin_n_segments(l.session), c.valid ? 1 : 0);
        if (c.valid) {
            // Many equal frames must collapse into a single id, the one that the bias favours.
            EXPECT_EQ(l.ids(), std::vector<int32_t>{fx::sensevoice_vocab().id(c.piece)});
            ravlin_segment seg{};
            seg.struct_size = sizeof seg;
            ASSERT_EQ(ravlin_get_segment(l.session, 0, &seg), RAVLIN_OK);
            // The segment ends with the audio: 16000 samples at 16000 per second are 1000 ms.
            EXPECT_EQ(seg.t1_ms, 1000);
        }
    }
}

// The model emits the English tag, but as the caller named the language, the tag is not reported
// as a detection.
TEST(SenseVoiceModel, LanguageAskedForIsNotDetected) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(l.open(scripted(dir, "<|en|>")), RAVLIN_OK);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.language = "en";
    p.raw_tokens = 1;
    ASSERT_EQ(l.run(tone(8000), &p), RAVLIN_OK);
    EXPECT_STREQ(ravlin_detected_language(l.session), "");
    EXPECT_STREQ(ravlin_full_text(l.session), "<|en|>");  // the flag keeps control tokens in the text
}

// The limit is advice and not a refusal: 31 s gives a warning and the text is still produced.
TEST(SenseVoiceModel, LongAudioWarnsAndIsTranscribed) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(l.open(scripted(dir, " hello")), RAVLIN_OK);
    ravlin_capabilities caps{};
    caps.struct_size = sizeof caps;
    ASSERT_EQ(ravlin_model_get_capabilities(l.model, &caps), RAVLIN_OK);
    EXPECT_EQ(caps.max_audio_ms, 30000);
    LogCapture log;
    ASSERT_EQ(l.run(tone(31 * 16000)), RAVLIN_OK);
    EXPECT_TRUE(log.contains("sensevoice run: audio is 31.0 s, beyond the ~30 s window"));
    EXPECT_STREQ(ravlin_full_text(l.session), "hello");
}

// The same 300 samples are an error for a single run, but in a batch they spoil only their own
// entry.
TEST(SenseVoiceModel, ClipShorterThanOneFrame) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(l.open(scripted(dir, " hello")), RAVLIN_OK);
    LogCapture log;
    EXPECT_EQ(l.run(tone(300)), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("sensevoice run: input too short for kaldi fbank (n_samples=300 → T_lfr=0)"));
    // In a batch the short clip sends every utterance through the single run.
    const std::vector<float> good = tone(8000), short_clip = tone(300);
    const float* ptrs[] = {good.data(), short_clip.data()};
    const int counts[] = {8000, 300};
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    // The batch call succeeds as a whole although one utterance fails; the failure appears in that
    // utterance's status.
    ASSERT_EQ(ravlin_run_batch(l.session, ptrs, counts, 2, &p), RAVLIN_OK);
    ASSERT_EQ(ravlin_batch_n_results(l.session), 2);
    EXPECT_EQ(ravlin_batch_status(l.session, 0), RAVLIN_OK);
    EXPECT_EQ(ravlin_batch_status(l.session, 1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(ravlin_batch_full_text(l.session, 0), "hello");
}

TEST(SenseVoiceModel, TensorRefusalsAtLoad) {
    struct Case {
        fx::TensorChange change;
        const char* message;
    };
    // Each message is just the tensor's name, so the test asks that the log names the culprit and
    // leaves the wording open.
    const Case cases[] = {
        {fx::TensorChange::drop("frontend.cmvn.shift"), "frontend.cmvn.shift"},
        {fx::TensorChange::reshape("enc.embed.weight"), "enc.embed.weight"},
        {fx::TensorChange::drop("enc.encoders.1.attn.fsmn.weight"), "enc.encoders.1.attn.fsmn.weight"},
        {fx::TensorChange::retype("enc.tp_encoders.0.ffn.fc2.weight"), "enc.tp_encoders.0.ffn.fc2.weight"},
        {fx::TensorChange::drop("ctc.head.bias"), "ctc.head.bias"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        const std::string path = write_model(dir, fx::SenseVoiceGeometry::tiny(), {}, c.change);
        LogCapture log;
        // The pointer must still be null after the failed load, so a caller has nothing to free.
        ravlin_model* model = nullptr;
        EXPECT_EQ(ravlin_model_load_file(path.c_str(), nullptr, &model), RAVLIN_ERR_GGUF_LOAD);
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains(c.message));
    }
}

TEST(SenseVoiceModel, BatchEqualsItsSingleRuns) {
    TempDir dir;
    fx::SenseVoiceWeightsSpec o;
    o.seed = 5;
    Loaded l;
    ASSERT_EQ(l.open(write_model(dir, fx::SenseVoiceGeometry::tiny(), o)), RAVLIN_OK);
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.itn = 1;
    // The first set has unequal lengths and needs padding with masks; the second has equal lengths
    // and takes the path without them. Both must give the ids of the single runs.
    for (const std::vector<int>& counts : {std::vector<int>{9000, 3000, 6500}, std::vector<int>{7000, 7000}}) {
        SCOPED_TRACE(counts.size());
        std::vector<std::vector<float>> pcm;
        std::vector<const float*> ptrs;
        std::vector<std::vector<int32_t>> single;
        for (int n : counts) {
            // The index is added to the seed because the two clips of 7000 samples would otherwise
            // be identical, and swapped results would go unnoticed.
            pcm.push_back(bursts(n, static_cast<uint32_t>(n + pcm.size())));
            ASSERT_EQ(l.run(pcm.back(), &p), RAVLIN_OK);
            single.push_back(l.ids());
            EXPECT_GE(single.back().size(), 4u);  // the frames differ enough to emit several tokens
        }
        for (const auto& v : pcm) ptrs.push_back(v.data());
        ASSERT_EQ(ravlin_run_batch(l.session, ptrs.data(), counts.data(), static_cast<int>(counts.size()), &p),
                  RAVLIN_OK);
        ASSERT_EQ(ravlin_batch_n_results(l.session), static_cast<int32_t>(counts.size()));
        for (int u = 0; u < static_cast<int>(counts.size()); ++u) {
            // The ids are compared rather than the scores, so small rounding differences between
            // the two graphs do not matter unless they change the best class.
            EXPECT_EQ(l.ids(u), single[size_t(u)]) << "utterance " << u;
            EXPECT_EQ(ravlin_batch_status(l.session, u), RAVLIN_OK);
        }
    }
}

TEST(SenseVoiceModel, AbortBeforeTheRun) {
    TempDir dir;
    Loaded l;
    ASSERT_EQ(l.open(scripted(dir, " hello")), RAVLIN_OK);
    // The callback asks for an abort from its first call, so the run ends before any audio is
    // processed.
    ravlin_set_abort_callback(l.session, [](void*) { return true; }, nullptr);
    EXPECT_EQ(l.run(tone(8000)), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(ravlin_was_aborted(l.session));
    EXPECT_STREQ(ravlin_full_text(l.session), "");
    // A batch that falls back to single runs stops before its first utterance.
    const std::vector<float> short_clip = tone(300);
    // The clip is too short for the batched path. The result must be the abort, not the argument
    // error that the clip would give by itself.
    const float* ptrs[] = {short_clip.data()};
    const int counts[] = {300};
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    EXPECT_EQ(ravlin_run_batch(l.session, ptrs, counts, 1, &p), RAVLIN_ERR_ABORTED);
}
