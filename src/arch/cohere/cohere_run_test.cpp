// Cohere ASR runs on generated models: decoders whose tokens follow from the
// weights by hand (a positional script, or a head bias that always wins).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/cohere/cohere.h"
#include "core/seams/test_family.h"
#include "encdec/encdec_run_test_support.h"
#include "fixtures/cohere_fixture.h"

namespace fx = ravlin::fixtures;
using ravlin::encdec::test::LoadedModel;
using ravlin::encdec::test::tone;

namespace {

// Ids of the fixture vocabulary: <unk>, <|endoftext|>, ▁, the seven task
// pieces, <|en|>, <|de|>, then ▁h ▁he ▁hel ▁hell ▁hello and ▁w ... ▁world.
constexpr int32_t kEos = 1, kHello = 16, kWorld = 21;
constexpr int kPrompt = 10;

fx::CohereGeometry geometry(int32_t max_seq_len = 64) {
    fx::CohereGeometry g;
    g.max_seq_len = max_seq_len;
    return g;
}

auto scripted(const std::vector<std::pair<int, int32_t>>& script, int32_t max_seq_len = 64) {
    return [=](fx::GgufWriter& w) {
        const fx::CohereGeometry g = geometry(max_seq_len);
        const int32_t V = fx::cohere_vocab(g).size();
        fx::cohere_gguf_model(w, g, GGML_TYPE_F32, 1,
                              fx::scripted_decoder(fx::cohere_decoder_script(), g.dec_hidden, V, max_seq_len, script));
    };
}

auto constant(int32_t token, int32_t max_seq_len = 64) {
    return [=](fx::GgufWriter& w) {
        fx::cohere_gguf_model(w, geometry(max_seq_len), GGML_TYPE_F32, 1,
                              fx::constant_decoder(fx::cohere_decoder_script(), token));
    };
}

}  // namespace

TEST(CohereRun, ScriptedTokensBecomeTheText) {
    LoadedModel m(scripted({{kPrompt - 1, kHello}, {kPrompt, kWorld}, {kPrompt + 1, kEos}}));
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    ASSERT_EQ(m.run(tone()), RAVLIN_OK);
    EXPECT_EQ(m.text(), "hello world");
    EXPECT_EQ(m.raw_text(), " hello world");
    EXPECT_EQ(ravlin_n_segments(m.session), 1);
}

namespace {

struct RunCase {
    const char* name;
    int32_t token;  // the constant decoder's token
    int32_t max_seq_len;
    int32_t n_ctx;
    ravlin_status status;
    std::string text;
    int32_t segments;
};

}  // namespace

// The stops of the decode loop on a decoder that always answers one token.
TEST(CohereRun, StopsAndTheirStatuses) {
    const RunCase cases[] = {
        // The first token ends the stream: nothing to show, not valid.
        {"end of stream first", kEos, 64, 0, RAVLIN_OK, "", 0},
        // 64 copies of one token: the repetition guard keeps one.
        {"repetition", kHello, 128, 0, RAVLIN_ERR_OUTPUT_REPETITION, "hello", 1},
        // n_ctx 11 leaves one position after the prompt: the first token is all there is.
        {"context of prompt + 1", kHello, 64, 11, RAVLIN_ERR_OUTPUT_TRUNCATED, "hello", 1},
        // A context of exactly the prompt still shows the prompt's choice.
        {"context of the prompt", kWorld, 64, 10, RAVLIN_ERR_OUTPUT_TRUNCATED, "world", 1},
        // Fewer positions than the prompt: refused before the prompt pass.
        {"context below the prompt", kHello, 64, 9, RAVLIN_ERR_INVALID_ARGUMENT, "", 0},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedModel m(constant(c.token, c.max_seq_len), c.n_ctx);
        ASSERT_EQ(m.load_status, RAVLIN_OK);
        ravlin::test_seams::LogCapture log;
        EXPECT_EQ(m.run(tone()), c.status);
        EXPECT_EQ(m.text(), c.text);
        EXPECT_EQ(ravlin_n_segments(m.session), c.segments);
        if (c.status == RAVLIN_ERR_INVALID_ARGUMENT) {
            EXPECT_TRUE(log.contains("n_ctx 9"));
        }
        if (c.status == RAVLIN_ERR_OUTPUT_TRUNCATED) {
            EXPECT_TRUE(log.contains("cohere run: output truncated at 1 tokens"));
        }
    }
}

TEST(CohereRun, PromptLanguageAndUnknownPieces) {
    const auto script = scripted({{kPrompt - 1, kHello}, {kPrompt, kEos}});
    // "fr" is a declared language without its "<|fr|>" piece.
    LoadedModel m([&](fx::GgufWriter& w) {
        script(w);
        w.set_arr_str("general.languages", {"en", "de", "fr"});
    });
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    m.params.language = "de";
    EXPECT_EQ(m.run(tone()), RAVLIN_OK);
    EXPECT_EQ(m.text(), "hello");
    ravlin::test_seams::LogCapture log;
    m.params.language = "fr";
    EXPECT_EQ(m.run(tone()), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("cohere run: unknown prompt token '<|fr|>'"));
}

// Two seconds give 201 mel frames, 26 encoder frames.
TEST(CohereRun, PositionalLimitOfTheEncoder) {
    for (const int32_t limit : {26, 25}) {
        SCOPED_TRACE(limit);
        LoadedModel m([&](fx::GgufWriter& w) {
            fx::CohereGeometry g = geometry();
            g.encoder.pos_emb_max_len = limit;
            fx::cohere_gguf_model(w, g, GGML_TYPE_F32, 1, fx::constant_decoder(fx::cohere_decoder_script(), kEos));
        });
        ASSERT_EQ(m.load_status, RAVLIN_OK);
        ravlin::test_seams::LogCapture log;
        EXPECT_EQ(m.run(tone(2.0)), limit == 26 ? RAVLIN_OK : RAVLIN_ERR_AUDIO_TOO_LONG);
        if (limit == 25) {
            EXPECT_TRUE(log.contains("cohere run: input too long \xE2\x80\x94 26 encoder frames exceed the 25 the model "
                                     "supports (~2 s max)"));
        }
    }
}

TEST(CohereRun, AbortDuringTheStepsKeepsThePartialText) {
    LoadedModel m(constant(kHello, 128));
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    static int polls;
    polls = 0;
    ravlin_set_abort_callback(m.session, [](void*) { return ++polls > 4; }, nullptr);
    EXPECT_EQ(m.run(tone()), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(ravlin_was_aborted(m.session));
    // The start poll, then one per step: the prompt's token and three steps.
    EXPECT_EQ(m.text(), "hello hello hello hello");
}

// The per-step graphs (CPU-type backends) and the fixed step graph (GPU-type)
// choose the same tokens, on a script and on random weights.
TEST(CohereRun, PerStepAndFixedGraphLoopsAgree) {
    std::vector<std::pair<int, int32_t>> script;
    for (int p = kPrompt - 1; p < kPrompt + 20; ++p) script.emplace_back(p, p % 3 ? kHello : kWorld);
    script.emplace_back(kPrompt + 20, kEos);
    const std::function<void(fx::GgufWriter&)> models[] = {
        scripted(script),
        [](fx::GgufWriter& w) { fx::cohere_gguf_model(w, geometry(), GGML_TYPE_F32, 3); },
    };
    for (int kv_type : {1, 2}) {
        for (const auto& write : models) {
            SCOPED_TRACE(kv_type);
            LoadedModel m(write, 0, kv_type);
            ASSERT_EQ(m.load_status, RAVLIN_OK);
            const ravlin_status per_step = m.run(tone());
            const std::string per_step_raw = m.raw_text();
            ravlin::test_seams::ScopedGpuKind gpu(1);
            EXPECT_EQ(m.run(tone()), per_step);
            EXPECT_EQ(m.raw_text(), per_step_raw);
        }
    }
}

TEST(CohereRun, CacheReusedForTheSameEncoderLength) {
    LoadedModel m(constant(kHello, 128));
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    auto* s = static_cast<ravlin::encdec::Session*>(m.session);
    ASSERT_EQ(m.run(tone()), RAVLIN_ERR_OUTPUT_REPETITION);
    const ggml_backend_buffer_t first = s->kv.buffer;
    EXPECT_EQ(s->kv.n_enc, 13);
    ASSERT_EQ(m.run(tone()), RAVLIN_ERR_OUTPUT_REPETITION);
    EXPECT_EQ(s->kv.buffer, first);
    ASSERT_EQ(m.run(tone(2.0)), RAVLIN_ERR_OUTPUT_REPETITION);
    EXPECT_EQ(s->kv.n_enc, 26);
}
