// Runs and batches through the C interface on successor decoders: greedy
// decoding follows a chain of tokens chosen here, so every answer, status and
// warning is known by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_test_support.h"
#include "tokenizer/tokenizer.h"

namespace cq = ravlin::canary_qwen;
namespace fx = ravlin::fixtures;
using cq::test::Loaded;
using cq::test::LoadOptions;
namespace alt = ravlin::audio_llm::test;
using alt::BatchOutcome;
using alt::Outcome;
using Ids = std::vector<int32_t>;

namespace {

// Whole pieces for "Hallo" and " world"; `pad_to` plain pieces in all (a
// vocabulary long enough for chains past a budget of 720).
fx::CanaryQwenGeometry successor_geometry(int32_t pad_to = 0) {
    fx::CanaryQwenGeometry g = fx::canary_qwen_answering({"Hallo", " world"}).geometry;
    if (pad_to > 0) {
        g.vocab.pad_to = pad_to;
        // Counted from the padded vocabulary itself, so the decoder is sized by the real number of
        // pieces.
        const int32_t V = fx::canary_qwen_vocab(g).size();
        // Rounds V up to a multiple of 16 and keeps the head count even. If head_dim is 8, V = 800
        // gives 815 / 16 * 2 = 100 heads and a width of 800, and V = 801 gives 102 heads and 816,
        // so the width does not fall below V.
        g.decoder.n_heads = (V + 15) / 16 * 2;
        g.decoder.hidden_size = g.decoder.n_heads * g.decoder.head_dim;
        g.decoder.intermediate_size = g.decoder.hidden_size;
    }
    return g;
}

const fx::LmVocab& vocab() {
    // Built once from the unpadded geometry. Tests with a padded vocabulary still take nl() from
    // here, so padding must not move the ids of the existing pieces.
    static const fx::LmVocab v = fx::canary_qwen_vocab(successor_geometry());
    return v;
}
int32_t id(const std::string& piece) { return vocab().id(piece); }
// The prompt ends in this token, which is why the chains below begin with it: its successor is the
// first token of the answer.
int32_t nl() { return vocab().bytes("\n")[0]; }
int32_t eos() { return vocab().eos_id; }

// With `cycle` the last token leads back to the first, so {nl, A, B, C} answers A, B, C, newline,
// A and so on. The chain is part of the model, so each different answer needs a model of its own.
LoadOptions chain_model(const fx::CanaryQwenGeometry& g, const Ids& chain, bool cycle = false, int32_t n_ctx = 0) {
    return alt::chain_options<LoadOptions>(fx::canary_qwen_vocab(g).size(), chain, cycle, n_ctx);
}

// From the newline ending the prompt through every plain piece but the NUL
// byte in order: no end token and no repeat within the budget.
Ids long_chain(const fx::CanaryQwenGeometry& g) { return alt::plain_chain(fx::canary_qwen_vocab(g), nl()); }

Outcome run(const Loaded& l, const std::vector<float>& pcm) {
    return alt::run_logged(l.session, pcm, alt::run_params(nullptr));
}

std::string truncated_at(int n) {
    // Warnings are compared as whole strings, so a change in the decoder's wording must be
    // repeated here.
    return "canary_qwen run: output truncated at " + std::to_string(n) +
           " tokens \xE2\x80\x94 decode reached the generation budget before end-of-stream; the transcript may be "
           "incomplete.";
}

// The block is A, B, C and the newline; the four tokens kept are its first pass.
const char* k_repeating =
    "canary_qwen run: output began repeating a 4-token block; decode stopped with the repeats dropped (4 tokens "
    "kept). The transcript may be incomplete.";

}  // namespace

TEST(CanaryQwenRun, DecodesTheChosenAnswer) {
    const fx::CanaryQwenGeometry g = successor_geometry();
    const Ids budget_chain = long_chain(g);
    // The newline, 256 answer tokens and at least one more: the budget, not the end of the chain,
    // has to be what stops the decode.
    ASSERT_GT(budget_chain.size(), 257u);
    // Loaded for its tokenizer alone, which turns the expected ids into text.
    const Loaded plain(g, chain_model(g, {nl(), eos()}));
    // Skips entry 0, the newline that belongs to the prompt, and takes the 256 tokens the budget
    // lets through.
    const Ids first_256(budget_chain.begin() + 1, budget_chain.begin() + 257);
    const std::string budget_text = plain.m().tok.decode(first_256.data(), 256);
    const struct {
        const char* name;
        Ids chain;
        bool cycle;
        double seconds;
        ravlin_status status;
        std::string text;
        std::vector<std::string> warnings;
    } cases[] = {
        {"the transcript, then the end token", {nl(), id("Hallo"), id(" world"), eos()}, false, 1.0, RAVLIN_OK,
         "Hallo world", {}},
        {"the end token first", {nl(), eos()}, false, 1.0, RAVLIN_OK, "", {}},
        {"a loop stops with its repeats dropped", {nl(), 'A', 'B', 'C'}, true, 1.0, RAVLIN_ERR_OUTPUT_REPETITION,
         "ABC\n", {k_repeating}},
        // 10 s: 125 audio frames, 120 tokens by the audio rate, so the floor of 256.
        {"the budget stops a chain longer than it", budget_chain, false, 10.0, RAVLIN_ERR_OUTPUT_TRUNCATED,
         budget_text, {truncated_at(256)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l(g, chain_model(g, c.chain, c.cycle));
        ASSERT_EQ(l.status, RAVLIN_OK);
        const Outcome o = run(l, cq::test::audio(c.seconds));
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.raw, c.text);
        EXPECT_EQ(o.warnings, c.warnings);
        EXPECT_TRUE(o.errors.empty());
        // A stop on repetition is also expected to set `truncated`, so the flag accompanies both
        // error statuses.
        EXPECT_EQ(l.s().truncated, c.status != RAVLIN_OK);
        EXPECT_EQ(l.s().repetition, c.status == RAVLIN_ERR_OUTPUT_REPETITION);
        // Holds for the empty answer too: one segment with empty text, not zero segments.
        ASSERT_EQ(ravlin_n_segments(l.session), 1);
        ravlin_segment seg{};
        seg.struct_size = sizeof seg;
        ASSERT_EQ(ravlin_get_segment(l.session, 0, &seg), RAVLIN_OK);
        EXPECT_EQ(seg.t0_ms, 0);
        // The segment's end comes from the audio's length, not from the tokens: 10.0 s must give
        // 10000 ms even though the transcript was cut.
        EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(c.seconds * 1000));
        EXPECT_EQ(std::string(seg.text), c.text);
    }
}

TEST(CanaryQwenRun, PromptAndContextRoom) {
    const fx::CanaryQwenGeometry g = successor_geometry();
    // Loaded first to learn the fixed prompt parts, because the context sizes of the two models
    // below depend on T_prompt.
    const Loaded probe(g, chain_model(g, {nl(), eos()}));
    ASSERT_EQ(probe.status, RAVLIN_OK);
    const cq::CanaryQwenModel& m = probe.m();
    // 1 s: 100 mel frames, then 50, 25 and 13 after the three halvings.
    const int32_t T_audio = 13;
    const Ids prompt = cq::build_prompt(m, T_audio);
    ASSERT_EQ(prompt.size(), m.prefix_ids.size() + 13 + m.suffix_ids.size());
    // The placeholders must lie between prefix and suffix without a gap, since the encoder frames
    // take exactly these positions.
    EXPECT_EQ(Ids(prompt.begin() + static_cast<long>(m.prefix_ids.size()),
                  prompt.begin() + static_cast<long>(m.prefix_ids.size()) + 13),
              Ids(13, id("<|audio_locator|>")));
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    {
        // Exactly the prompt plus the output reserve of 256, the smallest context that is
        // accepted.
        const Loaded fits(g, chain_model(g, {nl(), id("Hallo"), eos()}, false, T_prompt + 256));
        const Outcome o = run(fits, cq::test::audio(1.0));
        EXPECT_EQ(o.status, RAVLIN_OK);
        EXPECT_EQ(o.text, "Hallo");
    }
    // One position fewer. The refusal must name 13 audio tokens, the remaining prompt tokens, the
    // limit and the need, which is one above the limit.
    const Loaded tight(g, chain_model(g, {nl(), eos()}, false, T_prompt + 255));
    const Outcome o = run(tight, cq::test::audio(1.0));
    EXPECT_EQ(o.status, RAVLIN_ERR_AUDIO_TOO_LONG);
    const std::string L = std::to_string(T_prompt + 255), need = std::to_string(T_prompt + 256);
    EXPECT_EQ(o.errors, std::vector<std::string>{
                            "canary_qwen run: input too long \xE2\x80\x94 13 audio + " + std::to_string(T_prompt - 13) +
                            " prompt tokens leave no room for output within the " + L + "-token context (need " + need +
                            "). Shorten the audio (see ravlin_capabilities.max_audio_ms) or split it into segments."});
}

// 60 s: 750 audio frames, 720 tokens by the audio rate; the cache grows to
// 2048 positions and a shorter run keeps it.
TEST(CanaryQwenRun, LongBudgetAndCacheReuse) {
    // At least 800 pieces, so that the chain runs past 720 tokens without an end token.
    const fx::CanaryQwenGeometry g = successor_geometry(800);
    const Loaded l(g, chain_model(g, long_chain(g)));
    ASSERT_EQ(l.status, RAVLIN_OK);
    Outcome o = run(l, cq::test::audio(60.0));
    EXPECT_EQ(o.status, RAVLIN_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(o.warnings, std::vector<std::string>{truncated_at(720)});
    // 750 audio positions and 720 output tokens already make 1470 before the fixed prompt parts,
    // so 1024 is too small and the next power of two is taken.
    EXPECT_EQ(l.s().kv.n_ctx, 2048);
    // The tensor's address is kept so that the comparison below would reveal a new allocation,
    // which an equal size alone would not.
    const ggml_tensor* k = l.s().kv.k;
    // One second has 13 audio frames, so the budget falls back to the floor of 256 while the cache
    // keeps its 2048 positions.
    o = run(l, cq::test::audio(1.0));
    EXPECT_EQ(o.status, RAVLIN_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(o.warnings, std::vector<std::string>{truncated_at(256)});
    EXPECT_EQ(l.s().kv.k, k) << "the larger cache is kept";
    EXPECT_EQ(l.s().kv.n_ctx, 2048);
}

TEST(CanaryQwenRun, AbortIsPolledOnceAtEntry) {
    const fx::CanaryQwenGeometry g = successor_geometry();
    const Loaded l(g, chain_model(g, {nl(), id("Hallo"), eos()}));
    ASSERT_EQ(l.status, RAVLIN_OK);
    int calls = 0;
    // Counts its calls and asks for an abort from the first one on.
    const auto from_first = [](void* p) { return ++*static_cast<int*>(p) >= 1; };
    ravlin_set_abort_callback(l.session, from_first, &calls);
    EXPECT_EQ(run(l, cq::test::audio(1.0)).status, RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(ravlin_was_aborted(l.session));
    // The poll comes before the mel computation and the scheduler's creation, so a fresh session
    // still has neither.
    EXPECT_TRUE(l.s().mel.empty()) << "nothing computed";
    EXPECT_EQ(l.s().runner.sched, nullptr);
    // Without this reset the next callback would reach 2 on its first call and abort the run at
    // once.
    calls = 0;
    // Would abort on a second poll, so success together with calls == 1 shows that a run polls
    // once. It also shows that the session works again after an abort.
    const auto from_second = [](void* p) { return ++*static_cast<int*>(p) >= 2; };
    ravlin_set_abort_callback(l.session, from_second, &calls);
    const Outcome o = run(l, cq::test::audio(1.0));
    EXPECT_EQ(o.status, RAVLIN_OK);
    EXPECT_EQ(o.text, "Hallo");
    EXPECT_EQ(calls, 1);
}

// ---- Batches ----------------------------------------------------------------------------------

namespace {

BatchOutcome run_batch(const Loaded& l, const std::vector<const std::vector<float>*>& pcm) {
    return alt::run_batch_logged(l.session, cq::run_batch_with, pcm, alt::run_params(nullptr));
}

}  // namespace

TEST(CanaryQwenBatch, EachUtteranceAsItsSerialRun) {
    // A 400-token context: 2.5 s (32 frames) fits, 12 s (150 frames) does not.
    const std::vector<float> one = cq::test::audio(1.0), other = cq::test::audio(2.5, 5),
                             too_long = cq::test::audio(12.0);
    const fx::CanaryQwenGeometry g = successor_geometry();
    const struct {
        const char* name;
        Ids chain;
        bool cycle;
        ravlin_status status;
    } cases[] = {
        {"an answer", {nl(), id("Hallo"), id(" world"), eos()}, false, RAVLIN_OK},
        {"a loop", {nl(), 'A', 'B', 'C'}, true, RAVLIN_ERR_OUTPUT_REPETITION},
        {"past the budget", long_chain(g), false, RAVLIN_ERR_OUTPUT_TRUNCATED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a context of 400, 150 audio positions and the reserve of 256 make 406 before any
        // prompt text, so the 12 s input cannot fit. The 2.5 s input needs 288 and leaves 112
        // positions for the prompt text.
        const Loaded l(g, chain_model(g, c.chain, c.cycle, 400));
        ASSERT_EQ(l.status, RAVLIN_OK);
        // Row 1 has no audio and row 3 is too long; both must fail alone, without failing the
        // batch or shifting the other rows.
        const BatchOutcome b = run_batch(l, {&one, nullptr, &other, &too_long});
        ASSERT_EQ(b.status, RAVLIN_OK);
        // Counts just rows 0 and 2, the ones that reach the decoder.
        EXPECT_EQ(b.stats.batched, 2);
        EXPECT_EQ(b.stats.serial, 0);
        EXPECT_EQ(l.s().truncated, c.status != RAVLIN_OK);
        ASSERT_EQ(b.rows.size(), 4u);
        EXPECT_EQ(b.rows[1].status, RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(b.rows[3].status, RAVLIN_ERR_AUDIO_TOO_LONG);
        EXPECT_EQ(b.rows[3].text, "");
        for (size_t i : {size_t{0}, size_t{2}}) {
            // The serial runs use the same session after the batch, so they also show that the
            // batch leaves it usable for single runs.
            const Outcome serial = run(l, i == 0 ? one : other);
            EXPECT_EQ(serial.status, c.status);
            EXPECT_EQ(b.rows[i].status, serial.status) << i;
            EXPECT_EQ(b.rows[i].text, serial.text) << i;
        }
        EXPECT_EQ(run(l, too_long).status, RAVLIN_ERR_AUDIO_TOO_LONG);
    }
}

TEST(CanaryQwenBatch, CacheReuseFallbacksAndAbort) {
    const std::vector<float> one = cq::test::audio(1.0), two = cq::test::audio(2.0, 9);
    const fx::CanaryQwenGeometry g = successor_geometry();
    const Loaded l(g, chain_model(g, {nl(), id("Hallo"), eos()}));
    ASSERT_EQ(l.status, RAVLIN_OK);
    BatchOutcome b = run_batch(l, {&one, &two});
    ASSERT_EQ(b.status, RAVLIN_OK);
    EXPECT_EQ(b.stats.batched, 2);
    // Batches have a cache of their own, separate from the `kv` of single runs.
    const ggml_tensor* k = l.s().kv_batched.k;
    ASSERT_NE(k, nullptr);
    // The order is swapped but the count and the longest input are the same, so the cache still
    // fits.
    b = run_batch(l, {&two, &one});
    EXPECT_EQ(l.s().kv_batched.k, k) << "same count and size: the cache is kept";
    for (const Outcome& o : b.rows) EXPECT_EQ(o.text, "Hallo");
    b = run_batch(l, {&two, &one, &one});
    EXPECT_EQ(l.s().batched_rows, 3) << "another count makes a new cache";

    // Two ways into the serial path: a single utterance with flash on, then two utterances with
    // flash off. The expected serial counts are 1 and 2.
    for (const bool flash : {true, false}) {
        l.s().dec_use_flash = flash;
        const std::vector<const std::vector<float>*> pcm =
            flash ? std::vector<const std::vector<float>*>{&one} : std::vector<const std::vector<float>*>{&one, &two};
        b = run_batch(l, pcm);
        // Restored before the assertions, so the abort check after the loop runs with flash on
        // again.
        l.s().dec_use_flash = true;
        ASSERT_EQ(b.status, RAVLIN_OK);
        EXPECT_EQ(b.stats.serial, static_cast<int>(pcm.size())) << flash;
        EXPECT_EQ(b.stats.batched, 0);
        for (const Outcome& o : b.rows) EXPECT_EQ(o.text, "Hallo");
    }

    // An abort before the second utterance's encoder: 13 and no results.
    int calls = 0;
    // The first poll passes and the second aborts, so the first utterance's finished work has to
    // be discarded with the batch.
    ravlin_set_abort_callback(l.session, [](void* p) { return ++*static_cast<int*>(p) >= 2; }, &calls);
    b = run_batch(l, {&one, &two});
    EXPECT_EQ(b.status, RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(l.s().batch_results.empty()) << "no result sets";
    EXPECT_EQ(calls, 2);
}
