// Canary runs on generated models whose decoder tokens follow from the
// weights by hand: prompts, the transcript prefix, raw tokens, refusals and
// the padding-frame drop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary/canary.h"
#include "core/seams/test_family.h"
#include "encdec/encdec_run_test_support.h"
#include "fixtures/canary_fixture.h"

namespace fx = ravlin::fixtures;
using ravlin::encdec::test::LoadedModel;
using ravlin::encdec::test::tone;

namespace {

// Ids of the fixture vocabulary: <unk>, the 17 specials (startoftranscript 1,
// startofcontext 2, endoftext 3, <pad> 4, nospeech 5, ...), <|emo:undefined|>
// 18, <|en|> 19, <|de|> 20, <|fr|> 21, ▁ 22, then ▁t ▁th ▁the (25), ▁c ▁ca ▁cat
// (28), the German and the French word pieces.
constexpr int32_t kEos = 3, kNoSpeech = 5, kThe = 25, kCat = 28;
constexpr int kPrompt = 9;  // canary2 without single_sp

using Script = std::vector<std::pair<int, int32_t>>;

auto model(const Script& script, fx::CanaryGeometry g = {}) {
    return [=](fx::GgufWriter& w) {
        const int32_t V = fx::canary_vocab(g).vocab.size();
        fx::canary_gguf_model(w, g, GGML_TYPE_F32, 1,
                              fx::scripted_decoder(fx::canary_decoder_script(), g.dec_d_model, V, g.max_position, script));
    };
}

}  // namespace

TEST(CanaryRun, TextRawTextAndThePrefix) {
    struct Case {
        const char* name;
        Script script;
        const char* prefix;
        bool raw_tokens;
        std::string text, raw;
    };
    const Case cases[] = {
        {"plain", {{kPrompt - 1, kThe}, {kPrompt, kCat}, {kPrompt + 1, kEos}}, nullptr, false, "the cat", " the cat"},
        // The prefix "the" is one more prompt token; it shows in the raw text only.
        {"prefix", {{kPrompt, kCat}, {kPrompt + 1, kEos}}, "the", false, "cat", " the cat"},
        {"control token dropped", {{kPrompt - 1, kNoSpeech}, {kPrompt, kThe}, {kPrompt + 1, kEos}}, nullptr, false,
         "the", "<|nospeech|> the"},
        {"control token kept", {{kPrompt - 1, kNoSpeech}, {kPrompt, kThe}, {kPrompt + 1, kEos}}, nullptr, true,
         "<|nospeech|> the", "<|nospeech|> the"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedModel m(model(c.script));
        ASSERT_EQ(m.load_status, RAVLIN_OK);
        m.params.prefix = c.prefix;
        m.params.raw_tokens = c.raw_tokens;
        EXPECT_EQ(m.run(tone()), RAVLIN_OK);
        EXPECT_EQ(m.text(), c.text);
        EXPECT_EQ(m.raw_text(), c.raw);
    }
}

// The "canary" format: startoftranscript, source, task, target, punctuation.
TEST(CanaryRun, FirstFormatPrompt) {
    fx::CanaryGeometry g;
    g.prompt_format = "canary";
    LoadedModel m(model({{4, kThe}, {5, kEos}}, g));
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    EXPECT_EQ(m.run(tone()), RAVLIN_OK);
    EXPECT_EQ(m.text(), "the");
}

TEST(CanaryRun, RefusalsFromTheRunAndTheBatch) {
    fx::CanaryGeometry g;
    g.translation_pairs = {"en>de"};
    const Script script = {{kPrompt - 1, kThe}, {kPrompt, kEos}};
    // "it" is declared without a language token; "es" has a token but no sub-vocabulary.
    LoadedModel m([&](fx::GgufWriter& w) {
        model(script, g)(w);
        w.set_arr_str("general.languages", {"en", "de", "fr", "it", "es"});
        w.set_u32("stt.canary.special.lang.es_id", 20);
    });
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    struct Case {
        const char* name;
        const char* language;
        int32_t task;
        const char* target;
        const char* prefix;
        ravlin_status status;
        const char* line;
    };
    const Case cases[] = {
        // The core refuses a listed target's pair; without a target the family does.
        {"unlisted pair", "en", RAVLIN_TASK_TRANSLATE, "fr", nullptr, RAVLIN_ERR_UNSUPPORTED_LANGUAGE, nullptr},
        {"unlisted pair to the source", "en", RAVLIN_TASK_TRANSLATE, nullptr, nullptr,
         RAVLIN_ERR_UNSUPPORTED_LANGUAGE, "canary run: translation pair 'en>en' is not advertised"},
        {"listed pair", "en", RAVLIN_TASK_TRANSLATE, "de", nullptr, RAVLIN_OK, nullptr},
        {"no language token", "it", RAVLIN_TASK_TRANSCRIBE, nullptr, nullptr, RAVLIN_ERR_UNSUPPORTED_LANGUAGE,
         "canary run: source language 'it' has no token id (model supports 4 langs)"},
        {"prefix language outside the table", "es", RAVLIN_TASK_TRANSCRIBE, nullptr, "the",
         RAVLIN_ERR_UNSUPPORTED_LANGUAGE, "canary run: no tokenizer for prefix language 'es'"},
    };
    const auto audio = tone();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.params.language = c.language;
        m.params.task = c.task;
        m.params.target_language = c.target;
        m.params.prefix = c.prefix;
        {
            ravlin::test_seams::LogCapture log;
            EXPECT_EQ(m.run(audio), c.status);
            if (c.line) {
                EXPECT_TRUE(log.contains(c.line));
            }
        }
        if (c.prefix) continue;  // batches take no prefix
        // The batch refuses before any work, without a message.
        const float* ptr[2] = {audio.data(), audio.data()};
        const int counts[2] = {static_cast<int>(audio.size()), static_cast<int>(audio.size())};
        ravlin::test_seams::LogCapture log;
        EXPECT_EQ(ravlin_run_batch(m.session, ptr, counts, 2, &m.params), c.status);
        if (c.line) {
            EXPECT_FALSE(log.contains(c.line));
        }
    }
}

// A prefix of ctx - 9 ids fits; one more does not. The core asks run_validate first.
TEST(CanaryRun, PromptMustFitTheContext) {
    for (const int32_t n_ctx : {10, 9}) {
        SCOPED_TRACE(n_ctx);
        LoadedModel m(model({{kPrompt, kEos}}), n_ctx);
        ASSERT_EQ(m.load_status, RAVLIN_OK);
        m.params.prefix = "the";
        ravlin::test_seams::LogCapture log;
        EXPECT_EQ(m.run(tone()), n_ctx == 10 ? RAVLIN_OK : RAVLIN_ERR_INVALID_ARGUMENT);
        if (n_ctx == 9) {
            EXPECT_TRUE(log.contains("canary run: a 10-token decoder prompt does not fit the 9-token decoder context"));
        }
    }
    // A batch whose prompt does not fit goes through the single run, which refuses each utterance.
    LoadedModel m(model({{kPrompt, kEos}}), 8);
    ravlin::test_seams::ScopedGpuKind gpu(1);
    const auto audio = tone();
    const float* ptr[2] = {audio.data(), audio.data()};
    const int counts[2] = {static_cast<int>(audio.size()), static_cast<int>(audio.size())};
    ASSERT_EQ(ravlin_run_batch(m.session, ptr, counts, 2, &m.params), RAVLIN_OK);
    EXPECT_EQ(ravlin_batch_status(m.session, 0), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ravlin_batch_status(m.session, 1), RAVLIN_ERR_INVALID_ARGUMENT);
}

// A decode the decoder context stops says so on each step path, then truncates.
TEST(CanaryRun, ContextStopMessages) {
    for (const int gpu_kind : {0, 1}) {
        SCOPED_TRACE(gpu_kind);
        LoadedModel m(model({{kPrompt - 1, kThe}, {kPrompt, kCat}, {kPrompt + 1, kThe}, {kPrompt + 2, kCat}}), 12);
        ravlin::test_seams::ScopedGpuKind gpu(gpu_kind);
        ravlin::test_seams::LogCapture log;
        EXPECT_EQ(m.run(tone()), RAVLIN_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(m.text(), "the cat the");
        EXPECT_TRUE(log.contains(gpu_kind ? "canary run: hit max_n_kv=12 at n_past=11" : "canary run: KV cache full at n_past=11"));
        EXPECT_TRUE(log.contains("canary run: output truncated at 3 tokens"));
    }
}

// A repeating block that runs into the context is trimmed after the messages,
// which count what was decoded and the position reached before the trim.
TEST(CanaryRun, ContextStopCountsBeforeTheTrim) {
    Script script;
    for (int i = 0; i < 34; ++i) script.push_back({kPrompt - 1 + i, i % 2 ? kCat : kThe});
    LoadedModel m(model(script), kPrompt + 34);
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    ravlin::test_seams::LogCapture log;
    EXPECT_EQ(m.run(tone()), RAVLIN_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(m.text(), "the cat");
    std::vector<std::string> warnings;
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_WARN) warnings.push_back(text);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("canary run: KV cache full at n_past=42"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("canary run: output truncated at 34 tokens"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[2].find("canary run: dropped 32 tokens of a repeating 2-token block at the budget stop"),
              std::string::npos)
        << warnings[2];
}

// Canary keeps at most n / hop frames: 16640 samples give 104 frames (13
// encoder frames) where centred framing gives 105 (14).
TEST(CanaryRun, PaddingFrameDrop) {
    fx::CanaryGeometry g;
    g.encoder.pos_emb_max_len = 13;
    LoadedModel m(model({{kPrompt - 1, kThe}, {kPrompt, kEos}}, g));
    ASSERT_EQ(m.load_status, RAVLIN_OK);
    EXPECT_EQ(m.run(fx::sine(16640.0 / 16000.0, 300.0)), RAVLIN_OK);
    // Shorter than one hop: the front end gives no frame to keep and refuses the clip.
    {
        ravlin::test_seams::LogCapture log;
        EXPECT_EQ(m.run(std::vector<float>(100, 0.1f)), RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains("canary run: MelFrontend::compute failed (invalid argument)"));
    }
    const std::vector<float> a = fx::sine(1.0, 300.0), b(100, 0.1f);
    const float* ptr[2] = {a.data(), b.data()};
    const int counts[2] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
    ravlin::test_seams::ScopedGpuKind gpu(1);
    ASSERT_EQ(ravlin_run_batch(m.session, ptr, counts, 2, &m.params), RAVLIN_OK);
    EXPECT_EQ(ravlin_batch_status(m.session, 0), RAVLIN_OK);
    EXPECT_EQ(ravlin_batch_status(m.session, 1), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(ravlin_batch_full_text(m.session, 0), "the");
}
