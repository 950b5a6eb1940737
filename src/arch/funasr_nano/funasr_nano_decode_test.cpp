// Runs and batches through the C interface on successor decoders: greedy
// decoding follows a chain of pieces chosen here, so every answer, status and
// warning is known by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "audio_llm/audio_llm_test_support.h"
#include "fixtures/funasr_nano_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fn = ravlin::funasr_nano;
namespace fx = ravlin::fixtures;
namespace at = ravlin::audio_llm::test;
using at::tone;

namespace {

using Loaded = at::LoadedModel<fn::FunAsrNanoModel, fn::FunAsrNanoSession>;

// A model file written from a script, loaded with a session on it. Each token of the chain leads
// to the next, starting from the newline that ends the prompt. With cycle set the chain returns to
// that newline, so A, B, C decodes as "ABC\n" over and over until a guard or the budget stops it.
struct Scripted {
    explicit Scripted(const std::vector<std::string>& chain, bool cycle = false, int32_t n_ctx = 0,
                      int32_t layers = 1)
        : script(with_layers(fx::funasr_nano_scripted(chain, cycle), layers)),
          l([this](fx::GgufWriter& w) { fx::funasr_nano_scripted_model(w, script); }, "nano.gguf", options(n_ctx)) {}
    static fx::FunAsrNanoScripted with_layers(fx::FunAsrNanoScripted s, int32_t layers) {
        s.geometry.n_layers = layers;  // the later layers pass their input on
        return s;
    }
    static at::LoadOptions options(int32_t n_ctx) {
        at::LoadOptions o;
        o.n_ctx = n_ctx;
        return o;
    }
    // Declared before the loaded model because members are built in this order, and the model's
    // writer reads the script while it is being constructed.
    fx::FunAsrNanoScripted script;
    Loaded l;
};

using at::BatchOutcome;
using Outcome = at::RunOutcome;

Outcome run(const Loaded& l, const std::vector<float>& pcm, const ravlin_run_params* given = nullptr) {
    return at::run_outcome(l.session, pcm, given);
}

// A cycle long enough that the repetition guard does not fire within the budget, which leaves the
// budget as the only thing that stops it.
std::vector<std::string> long_chain() { return at::printable_chain(); }

// The text of the first n tokens of the long loop.
std::string long_text(const Loaded& l, size_t n) { return at::printable_loop_text(l.m().tok, n, "\n"); }

// The prompt of a plain run (no language, the default variant's ITN off)
// with n_audio placeholders.
std::vector<int32_t> plain_prompt(const Loaded& l, int32_t n_audio) {
    // The result holds the placeholders as well as the text around them, so its size is the P that
    // the context tests count with. A failed build is reported here but does not end the calling
    // test.
    std::vector<int32_t> ids;
    int32_t offset = 0;
    EXPECT_EQ(fn::build_funasr_nano_prompt(l.m().tok, l.m().chat, "", nullptr, false, n_audio, ids, offset), RAVLIN_OK);
    return ids;
}

// Compared as a whole, so any change to the wording shows up. The three escaped bytes are the dash
// in UTF-8.
const char* k_truncated =
    "funasr_nano run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation budget before "
    "end-of-stream; the transcript may be incomplete.";

}  // namespace

TEST(FunAsrNanoDecode, StopsAsTheChainSays) {
    // The text column is read for the cases that end well; the two stopped cases have their
    // expected text spelled out in the loop below.
    const struct {
        const char* name;
        std::vector<std::string> chain;
        bool cycle;
        ravlin_status status;
        std::string text;
    } cases[] = {
        {"an answer, then the end", {"hello", " world", "<|endoftext|>"}, false, RAVLIN_OK, "hello world"},
        {"the end first gives no text", {"<|endoftext|>"}, false, RAVLIN_OK, ""},
        {"a loop stops at the repetition guard", {"A", "B", "C"}, true, RAVLIN_ERR_OUTPUT_REPETITION, ""},
        {"the budget stops a loop the guard lets pass", long_chain(), true, RAVLIN_ERR_OUTPUT_TRUNCATED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Scripted sc(c.chain, c.cycle);
        const Loaded& l = sc.l;
        ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
        // The chain starts at the prompt's last token.
        ASSERT_EQ(plain_prompt(l, 3).back(), l.m().tok.find("\n"));
        const Outcome o = run(l, tone(1.0));
        EXPECT_EQ(o.status, c.status);
        // Nothing in these chains is there for the clean-up to remove, so the raw and the final
        // text agree.
        EXPECT_EQ(o.raw, o.text);
        // Both early stops count as truncated; the repetition flag on the next line tells them
        // apart.
        EXPECT_EQ(l.s().truncated, c.status != RAVLIN_OK);
        EXPECT_EQ(l.s().repetition, c.status == RAVLIN_ERR_OUTPUT_REPETITION);
        if (c.status == RAVLIN_OK) {
            EXPECT_EQ(o.text, c.text);
            EXPECT_TRUE(o.warnings.empty());
            // An answer without text still has one segment, as the case that starts with the end
            // token shows.
            EXPECT_EQ(ravlin_n_segments(l.session), 1);
        }
        if (c.status == RAVLIN_ERR_OUTPUT_REPETITION) {
            // The repeated block is the three letters plus the newline that closes the cycle,
            // hence 4 tokens in the warning. One copy of it stays in the text.
            EXPECT_EQ(o.text, "ABC\n");  // the repeats dropped
            ASSERT_EQ(o.warnings.size(), 1u);
            // Only the start of the message is compared; what follows the block length is left
            // open.
            EXPECT_NE(o.warnings[0].find("funasr_nano run: output began repeating a 4-token block"),
                      std::string::npos);
        }
        if (c.status == RAVLIN_ERR_OUTPUT_TRUNCATED) {
            // The budget is 256 tokens, and all of them stay in the transcript although the run
            // reports an error.
            EXPECT_EQ(o.text, long_text(l, 256));
            EXPECT_EQ(o.warnings, std::vector<std::string>{k_truncated});
        }
    }
}

// A 1 s clip has 3 placeholders: a context of P + 255 positions is refused
// with its message, P + 256 decodes.
TEST(FunAsrNanoDecode, ContextLeavesRoomForTheAnswer) {
    // P is measured on a first model rather than written down, because it depends on how the
    // fixture's tokenizer splits the prompt. That model is gone before the next one is loaded.
    int32_t P = 0;
    {
        const Scripted sc({"hello", "<|endoftext|>"});
        ASSERT_EQ(sc.l.status, RAVLIN_OK) << ::testing::PrintToString(sc.l.errors);
        P = static_cast<int32_t>(plain_prompt(sc.l, 3).size());
    }
    {
        // One position short: 255 are free after the prompt and 256 are needed.
        const Scripted sc({"hello", "<|endoftext|>"}, false, P + 255);
        const Outcome o = run(sc.l, tone(1.0));
        EXPECT_EQ(o.status, RAVLIN_ERR_AUDIO_TOO_LONG);
        // P counts the 3 placeholders, so the text part is P - 3. A prompt of 20 tokens would read
        // as 3 audio + 17 prompt tokens, a 275-token context and a need of 276.
        EXPECT_EQ(o.errors, std::vector<std::string>{
                                "funasr_nano run: input too long \xE2\x80\x94 3 audio + " + std::to_string(P - 3) +
                                " prompt tokens leave no room for output within the " + std::to_string(P + 255) +
                                "-token context (need " + std::to_string(P + 256) +
                                "). Shorten the audio (see ravlin_capabilities.max_audio_ms) or split it into "
                                "segments."});
    }
    // The same clip with one position more sits exactly on the limit and must decode.
    const Scripted sc({"hello", "<|endoftext|>"}, false, P + 256);
    const Outcome o = run(sc.l, tone(1.0));
    EXPECT_EQ(o.status, RAVLIN_OK);
    EXPECT_EQ(o.text, "hello");
}

// ---- Batches -----------------------------------------------------------------------

namespace {

// Calls the variant that fills in the batch statistics, since the tests need to know which path
// was taken. A null entry in the list stands for a clip without samples.
BatchOutcome run_batch(const Loaded& l, const std::vector<const std::vector<float>*>& pcm,
                       const ravlin_run_params* given = nullptr) {
    return at::batch_outcome(l.session, fn::run_batch_with, pcm, given);
}

}  // namespace

TEST(FunAsrNanoBatch, EachUtteranceAsItsSerialRun) {
    // The short clip has 100 samples at 16 kHz, about 6 ms, which is refused as an invalid
    // argument. The two clips that decode differ in length, so their prompts in the shared batch
    // differ in length too.
    const std::vector<float> one = tone(1.0), other = tone(1.7, 700.0), too_short = tone(100.0 / 16000.0),
                             too_long = tone(6.0, 300.0);
    // Measured with 4 placeholders, the need of the longer of the two clips that have to fit.
    int32_t P = 0;
    {
        const Scripted sc({"<|endoftext|>"});
        ASSERT_EQ(sc.l.status, RAVLIN_OK) << ::testing::PrintToString(sc.l.errors);
        P = static_cast<int32_t>(plain_prompt(sc.l, 4).size());
    }
    // Room for 1 s and 1.7 s (3 and 4 placeholders) but not 6 s (13).
    const int32_t C = P + 256;
    const struct {
        const char* name;
        std::vector<std::string> chain;
        bool cycle;
        ravlin_status status;
    } cases[] = {
        {"an answer", {"hello", " world", "<|endoftext|>"}, false, RAVLIN_OK},
        {"the end first", {"<|endoftext|>"}, false, RAVLIN_OK},
        {"a loop", {"A", "B", "C"}, true, RAVLIN_ERR_OUTPUT_REPETITION},
        {"past the budget", long_chain(), true, RAVLIN_ERR_OUTPUT_TRUNCATED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Scripted sc(c.chain, c.cycle, C);
        const Loaded& l = sc.l;
        ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
        // The refused clips stand between and after the good ones, so a result stored under the
        // wrong index would show.
        const BatchOutcome b = run_batch(l, {&one, nullptr, &other, &too_short, &too_long});
        // Refused clips and early stops are reported per row; the batch call itself succeeds.
        ASSERT_EQ(b.status, RAVLIN_OK);
        // Only the clips that reach the shared decode are counted as batched, and no clip may have
        // gone through a single run.
        EXPECT_EQ(b.stats.batched, 2);
        EXPECT_EQ(b.stats.serial, 0);
        ASSERT_EQ(b.rows.size(), 5u);
        EXPECT_EQ(b.rows[1].status, RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(b.rows[3].status, RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(b.rows[4].status, RAVLIN_ERR_AUDIO_TOO_LONG);
        // Read before the single runs below, which set the session's flag again.
        EXPECT_EQ(l.s().truncated, c.status != RAVLIN_OK);
        // Rows 0 and 2 are compared with single runs of the same clips on the same session, so
        // batching must not change an answer, a status or a warning.
        at::expect_rows_as_runs(b, {{0, &one}, {2, &other}}, c.status,
                                [&](const std::vector<float>& pcm) { return run(l, pcm); });
        // The refusals must agree as well: a single run gives each of these clips the status its
        // batch row had.
        EXPECT_EQ(run(l, too_short).status, RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(run(l, too_long).status, RAVLIN_ERR_AUDIO_TOO_LONG);
    }
}

TEST(FunAsrNanoBatch, NothingToDecodeKeepsEachStatus) {
    const std::vector<float> too_short = tone(100.0 / 16000.0);
    const Scripted sc({"hello", "<|endoftext|>"});
    ASSERT_EQ(sc.l.status, RAVLIN_OK) << ::testing::PrintToString(sc.l.errors);
    // Both clips fail before the decoder is reached, which takes the path that pushes statuses
    // only.
    const BatchOutcome b = run_batch(sc.l, {&too_short, nullptr});
    EXPECT_EQ(b.status, RAVLIN_OK);
    EXPECT_EQ(b.stats.batched, 0);
    ASSERT_EQ(b.rows.size(), 2u);
    for (const Outcome& o : b.rows) EXPECT_EQ(o.status, RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(FunAsrNanoBatch, SerialFallbacks) {
    const std::vector<float> one = tone(1.0), two = tone(1.6, 500.0);
    const Scripted sc({"hello", "<|endoftext|>"});
    const Loaded& l = sc.l;
    ASSERT_EQ(l.status, RAVLIN_OK) << ::testing::PrintToString(l.errors);
    // One clip is never batched, whatever the session supports.
    BatchOutcome b = run_batch(l, {&one});
    EXPECT_EQ(b.stats.serial, 1);
    ASSERT_EQ(b.rows.size(), 1u);
    EXPECT_EQ(b.rows[0].text, "hello");
    // Turned off on the session after loading. The next batch has two clips, so the missing flash
    // attention is the only reason left for single runs.
    l.s().dec_use_flash = false;
    b = run_batch(l, {&one, &two});
    EXPECT_EQ(b.stats.serial, 2);
    EXPECT_EQ(b.stats.batched, 0);
    ASSERT_EQ(b.rows.size(), 2u);
    for (const Outcome& o : b.rows) EXPECT_EQ(o.text, "hello");
}

// A hotword list that fits the shared budget C - 304 but not C - 304 - 3 of a
// 1 s utterance sends the batch through single runs, which drop the list.
TEST(FunAsrNanoBatch, HotwordsThatOnlyTheSharedBudgetFitsRunSerially) {
    // The vocabulary is a plain array of C strings, and the parameters keep only a pointer to it,
    // so it has to outlive the runs.
    const char* terms[] = {"hello"};
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    // The token count of the list depends on the tokenizer, so it is measured first and the
    // context is then built around it.
    int32_t n_hot = 0;
    {
        const Scripted sc({"hello", "<|endoftext|>"});
        ASSERT_EQ(sc.l.status, RAVLIN_OK) << ::testing::PrintToString(sc.l.errors);
        ravlin::prompting::FittedPrompt hot;
        // A budget of 1000 is ample for a single short word, so the count is that of the whole
        // list.
        ASSERT_EQ(fn::fit_hotwords(sc.l.m().tok, &p, 1000, "test", hot), RAVLIN_OK);
        n_hot = static_cast<int32_t>(hot.term_tokens.size());
        // With at least 4 tokens the context below has 309 positions or more, which still holds
        // the 304 reserved ones and 3 placeholders once the list is dropped.
        ASSERT_GT(n_hot, 3);
    }
    const std::vector<float> one = tone(1.0), two = tone(1.2, 500.0);
    // The shared budget is n_hot + 1, so the first fit succeeds. The 1 s clip takes 3 of it and
    // leaves n_hot - 2, too little for the list.
    const Scripted sc({"hello", "<|endoftext|>"}, false, n_hot + 304 + 1);
    const BatchOutcome b = run_batch(sc.l, {&one, &two}, &p);
    EXPECT_EQ(b.status, RAVLIN_OK);
    EXPECT_EQ(b.stats.serial, 2);
    EXPECT_EQ(b.stats.batched, 0);
    ASSERT_EQ(b.rows.size(), 2u);
    for (const Outcome& o : b.rows) {
        // Dropping the hotwords is not an error: both clips still give their full answer.
        EXPECT_EQ(o.status, RAVLIN_OK);
        EXPECT_EQ(o.text, "hello");
    }
}

TEST(FunAsrNanoBatch, AbortBeforeAnUtteranceGivesNoResults) {
    const std::vector<float> one = tone(1.0), two = tone(1.6, 500.0);
    const Scripted sc({"hello", "<|endoftext|>"});
    ASSERT_EQ(sc.l.status, RAVLIN_OK) << ::testing::PrintToString(sc.l.errors);
    // The callback asks for an abort at once, so the batch stops at its check before the first
    // encoder run.
    ravlin_set_abort_callback(sc.l.session, [](void*) { return true; }, nullptr);
    const BatchOutcome b = run_batch(sc.l, {&one, &two});
    EXPECT_EQ(b.status, RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(b.rows.empty());
    EXPECT_TRUE(sc.l.s().aborted);
}

// With dumps on, a run writes every stage under its label, the eighth step's
// logits included, and a batch goes through single runs.
TEST(FunAsrNanoDecode, DumpsEveryStageUnderItsLabel) {
    ravlin::test_seams::TempDir dumps;
    // Set before the fresh process starts, so that the dump setting is already there when it first
    // looks, and removed at the end to keep dumps out of the tests that follow.
    setenv("RAVLIN_DUMP_DIR", dumps.path().c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([&] {
        testing::internal::CaptureStderr();
        // The long cycle gets decoding past the eighth step, and two layers give the decoder a
        // last block that is not also its first.
        const Scripted sc(long_chain(), true, 0, 2);
        ASSERT_EQ(sc.l.status, RAVLIN_OK);
        const std::vector<float> one = tone(1.0);
        const Outcome o = run(sc.l, one);
        EXPECT_EQ(o.status, RAVLIN_ERR_OUTPUT_TRUNCATED);
        // Two clips, so that the single runs can only come from the dumps and not from the batch
        // size.
        const BatchOutcome b = run_batch(sc.l, {&one, &one});
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(b.stats.serial, 2);
        // Each pair is the file name of a dump and the stage label its JSON file must carry. The
        // two often differ: the last encoder block is labelled as the middle one, and the last
        // decoder block has no number.
        const std::pair<const char*, const char*> expected[] = {
            {"frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn"},
            {"enc.embed.out", "encoder.embed.pos_added"},
            {"enc.encoders0.0.out", "encoder.encoders0.0"},
            {"enc.encoders.0.out", "encoder.encoders.0"},
            {"enc.encoders.1.out", "encoder.encoders.mid"},
            {"enc.after_norm.out", "encoder.after_norm"},
            {"enc.tp_encoders.0.out", "encoder.tp_encoders.0"},
            {"enc.tp_norm.out", "encoder.tp_norm"},
            {"adaptor.linear1.out", "adaptor.linear1"},
            {"adaptor.linear2.out", "adaptor.linear2"},
            {"adaptor.blocks.0.out", "adaptor.blocks.0"},
            {"adaptor.out", "adaptor.out"},
            {"dec.token_emb", "dec.token_emb"},
            {"dec.inputs_embeds.with_audio", "dec.audio_injected"},
            {"dec.block.0.out", "dec.block.0"},
            {"dec.block.1.out", "dec.block.last"},
            {"dec.out_before_head", "dec.out_before_head"},
            {"dec.logits_raw.prefill", "decoder.logits.prefill"},
            {"dec.logits_raw.gen8", "decoder.logits.gen8"},
        };
        for (const auto& [name, stage] : expected) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".f32")));
            std::ifstream json(dumps.file(std::string(name) + ".json"));
            std::stringstream text;
            text << json.rdbuf();
            // The search includes the closing quote, so a label that merely begins with the
            // expected one does not match.
            EXPECT_NE(text.str().find(std::string("\"stage\": \"") + stage + "\""), std::string::npos) << text.str();
        }
    });
    unsetenv("RAVLIN_DUMP_DIR");
}
