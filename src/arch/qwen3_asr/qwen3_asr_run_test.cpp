// Runs and batches through the C interface on successor decoders: greedy
// decoding follows a chain of tokens chosen here, so every answer, status and
// warning is known by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_test_support.h"
#include "tokenizer/tokenizer.h"

namespace q = ravlin::qwen3_asr;
namespace fx = ravlin::fixtures;
using q::test::Loaded;
using q::test::LoadOptions;
namespace alt = ravlin::audio_llm::test;
using alt::BatchOutcome;
using alt::Outcome;
using Ids = std::vector<int32_t>;

namespace {

// The tiny model with whole pieces for the answers' words and a decoder wide
// enough for one-hot embeddings of the whole vocabulary.
fx::Qwen3AsrGeometry successor_geometry() {
    // The base stays the tiny model; only the vocabulary and the decoder's widths change below.
    fx::Qwen3AsrGeometry g = fx::Qwen3AsrGeometry::tiny();
    g.vocab.words.insert(g.vocab.words.end(), {"language", " German", " English", "Hallo"});
    // The size is taken after the words are appended. Taken earlier, it would miss the four new
    // pieces and the decoder could end up too narrow for one-hot rows.
    const int32_t V = fx::qwen3_asr_vocab(g).size();
    // Rounds V up to a multiple of 16, so that the width is never below the vocabulary: V = 300
    // gives 315 / 16 = 19, then 304, while V = 304 stays 304.
    g.decoder.hidden_size = (V + 15) / 16 * 16;
    g.decoder.intermediate_size = g.decoder.hidden_size;
    return g;
}

// Built once from the same geometry as the loaded models, so the ids used to write a chain are the
// ids those models decode. A geometry changed in only one of the two places would break every
// expected text.
const fx::LmVocab& vocab() {
    static const fx::LmVocab v = fx::qwen3_asr_vocab(successor_geometry());
    return v;
}
int32_t id(const std::string& piece) { return vocab().id(piece); }
// The newline as a byte piece. It ends the prompt when no language is forced, which is why most
// chains here start with it.
int32_t nl() { return vocab().bytes("\n")[0]; }
int32_t eos() { return vocab().eos_id; }

// Greedy decoding from the prompt's last token walks `chain` (closed into a
// loop with `cycle`).
LoadOptions chain_model(const Ids& chain, bool cycle = false, int32_t n_ctx = 0) {
    // The vocabulary size comes from `vocab()`, so a chain may name any id of the extended
    // vocabulary. The model must be loaded with `successor_geometry()` to match.
    return alt::chain_options<LoadOptions>(vocab().size(), chain, cycle, n_ctx);
}

// From the newline ending the prompt through every plain piece but the NUL
// byte in order: no end token and no repeat within the budget.
Ids long_chain() { return alt::plain_chain(vocab(), nl()); }

// The language argument is written after `given` is expanded, so it replaces any language in
// `given`, even when it is left null.
Outcome run(const Loaded& l, const std::vector<float>& pcm, const char* language = nullptr,
            const ravlin_run_params* given = nullptr) {
    ravlin_run_params p = alt::run_params(given);
    p.language = language;
    return alt::run_logged(l.session, pcm, p);
}

// Loads a model only for its tokenizer. The chain passed here has no effect on the returned text,
// and the ids need not be ones the model would generate.
std::string decoded(const Ids& ids) {
    const Loaded l(successor_geometry(), chain_model({nl(), eos()}));
    return l.m().tok.decode(ids.data(), static_cast<int>(ids.size()));
}

// The 256 is the smallest generation budget, which is what one second of audio gets; a longer tone
// could change the number in this message.
const char* k_truncated =
    "qwen3_asr run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation budget before "
    "end-of-stream; the transcript may be incomplete.";
// The block has 4 tokens because the looping chain is A, B, C and the newline that closes it; one
// copy is kept, hence "4 tokens kept".
const char* k_repeating =
    "qwen3_asr run: output began repeating a 4-token block; decode stopped with the repeats dropped (4 tokens "
    "kept). The transcript may be incomplete.";

}  // namespace

TEST(Qwen3AsrRun, DecodesTheChosenAnswer) {
    const Ids budget_chain = long_chain();
    // Entry 0 is the newline already in the prompt, so the generated tokens are entries 1 to 256,
    // exactly the budget. The chain therefore has to hold at least 257 entries.
    const std::string budget_text = decoded(Ids(budget_chain.begin() + 1, budget_chain.begin() + 257));
    // In the loop case C leads back to the newline, so the output runs A, B, C, newline, A and so
    // on, and one block "ABC\n" survives. With "en" forced, the prompt already ends in
    // "<asr_text>", so the chain starts there and the raw text has no language header to detect;
    // `detected` is then empty.
    const struct {
        const char* name;
        Ids chain;
        bool cycle;
        const char* language;
        ravlin_status status;
        std::string raw, text, detected;
        std::vector<std::string> warnings;
    } cases[] = {
        {"the language, the marker, the transcript",
         {nl(), id("language"), id(" German"), id("<asr_text>"), id("Hallo"), eos()}, false, nullptr, RAVLIN_OK,
         "language German<asr_text>Hallo", "Hallo", "de", {}},
        {"a forced language ends the prompt at the marker", {id("<asr_text>"), id("Hallo"), eos()}, false, "en",
         RAVLIN_OK, "Hallo", "Hallo", "", {}},
        {"the end token first", {nl(), eos()}, false, nullptr, RAVLIN_OK, "", "", "", {}},
        {"a loop stops with its repeats dropped", {nl(), 'A', 'B', 'C'}, true, nullptr, RAVLIN_ERR_OUTPUT_REPETITION,
         "ABC\n", "ABC\n", "", {k_repeating}},
        {"the budget stops a chain longer than it", budget_chain, false, nullptr, RAVLIN_ERR_OUTPUT_TRUNCATED,
         budget_text, budget_text, "", {k_truncated}},
    };
    const std::vector<float> pcm = q::test::tone(1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The chain is a load option, so each case needs a model of its own.
        const Loaded l(successor_geometry(), chain_model(c.chain, c.cycle));
        ASSERT_EQ(l.status, RAVLIN_OK);
        const Outcome o = run(l, pcm, c.language);
        // A truncated or repeating run still delivers its text: the status, the transcript and the
        // warning are all checked for the same run.
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.raw, c.raw);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.language, c.detected);
        EXPECT_EQ(o.warnings, c.warnings);
        // Both early stops are reported as warnings, not as error lines, although the status is an
        // error.
        EXPECT_TRUE(o.errors.empty());
        // `truncated` is set for either early stop, the loop as well as the spent budget;
        // `repetition` on the next line tells the two apart.
        EXPECT_EQ(l.s().truncated, c.status != RAVLIN_OK);
        EXPECT_EQ(l.s().repetition, c.status == RAVLIN_ERR_OUTPUT_REPETITION);
        // One segment is expected even for the empty transcript of the end-token-first case, so
        // callers can count on the audio's span.
        ASSERT_EQ(ravlin_n_segments(l.session), 1);
        ravlin_segment seg{};
        // The caller states the size of its struct before the call; the zeroed struct alone would
        // carry a size of 0.
        seg.struct_size = sizeof seg;
        ASSERT_EQ(ravlin_get_segment(l.session, 0, &seg), RAVLIN_OK);
        EXPECT_EQ(seg.t0_ms, 0);
        // The segment covers the whole tone of 1.0 s, whatever text was decoded.
        EXPECT_EQ(seg.t1_ms, 1000);
        EXPECT_EQ(std::string(seg.text), c.text);
    }
}

TEST(Qwen3AsrRun, UnknownLanguageBeforeAnyAudioWork) {
    const Loaded l(successor_geometry(), chain_model({nl(), eos()}));
    ASSERT_EQ(l.status, RAVLIN_OK);
    // Language codes are matched with their letter case: "EN" is refused although "en" is accepted
    // in the test above.
    const Outcome o = run(l, q::test::tone(1.0), "EN");
    EXPECT_EQ(o.status, RAVLIN_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_EQ(o.errors, std::vector<std::string>{"qwen3_asr: no canonical publisher name for language=\"EN\""});
    // Empty buffers and a null scheduler show that the refusal came before the mel, encoder and
    // decoder steps. This holds only because the session is fresh; no run may come before it in
    // this test.
    EXPECT_TRUE(l.s().mel.empty());
    EXPECT_TRUE(l.s().enc_out.empty());
    EXPECT_EQ(l.s().runner.sched, nullptr);
}

TEST(Qwen3AsrRun, PromptBudgetAndCacheOfARun) {
    const Loaded l(successor_geometry(), chain_model({nl(), eos()}));
    ASSERT_EQ(l.status, RAVLIN_OK);
    const q::QwenAsrModel& m = l.m();
    const q::ChatTokens& c = m.chat;
    const int32_t A = m.hparams.audio_token_id;
    // Encodes the expected system text with the model's own tokenizer, so the comparison does not
    // depend on how the words split into pieces.
    const auto enc = [&](const std::string& text) {
        Ids out;
        EXPECT_EQ(m.tok.encode(text, out), RAVLIN_OK);
        return out;
    };
    const char* terms[] = {"Kavri", "hub"};
    ravlin_run_params with_context;
    // Init fills the defaults first; the fields set after it would be overwritten if the order
    // were swapped.
    ravlin_run_params_init(&with_context);
    // The terms are listed before the prompt text and joined by single spaces, giving "Kavri hub
    // the show" in the second case.
    with_context.vocabulary = terms;
    with_context.n_vocabulary = 2;
    with_context.prompt = "the show";
    ravlin_run_params plain;
    ravlin_run_params_init(&plain);
    Ids language;
    ASSERT_EQ(q::encode_language_prefix(m.tok, "en", language), RAVLIN_OK);
    EXPECT_EQ(language, (Ids{id("language"), id(" English"), id("<asr_text>")}));

    // Spells out the prompt by hand: 3 tokens before the system text, 6 between it and the audio,
    // and 6 after the audio. That makes 15 fixed tokens, the number the room check relies on. The
    // forced language goes last, so decoding continues right behind it.
    const auto layout = [&](const Ids& system, int32_t T, const Ids& tail) {
        Ids p = {c.im_start, c.system, c.newline};
        p.insert(p.end(), system.begin(), system.end());
        p.insert(p.end(), {c.im_end, c.newline, c.im_start, c.user, c.newline, m.hparams.audio_start_token_id});
        p.insert(p.end(), static_cast<size_t>(T), A);
        p.insert(p.end(), {m.hparams.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
        p.insert(p.end(), tail.begin(), tail.end());
        return p;
    };
    // 80 ms per audio token: 12 tokens a second of audio, at least 256.
    const struct {
        const char* name;
        const ravlin_run_params* params;
        const Ids* language;
        int32_t v, T_enc;
        Ids prompt;
        int32_t budget, cache;
    } cases[] = {
        {"no terms, no context", &plain, nullptr, 4096, 100, layout({}, 100, {}), 256, 1024},
        {"terms, then the context", &with_context, nullptr, 4096, 100,
         layout(enc("Kavri hub the show"), 100, {}), 256, 1024},
        {"a forced language last", &plain, &language, 4096, 3, layout({}, 3, language), 256, 1024},
        {"a longer audio earns a larger budget", &plain, nullptr, 4096, 780, layout({}, 780, {}), 748, 2048},
        {"the context caps budget and cache", &plain, nullptr, 1000, 700, layout({}, 700, {}), 285, 1000},
    };
    // Budgets: 100 audio tokens are 8 s, so 96 rises to 256; 780 are 62.4 s, so 748. With a
    // 1000-token context the prompt takes 715 and leaves 285, less than the 672 that 56 s would
    // earn. Caches: 115 + 256 = 371 fits 1024, 795 + 748 = 1543 needs 2048, and the last case
    // stops at 1000.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        q::PromptPlan plan;
        ASSERT_EQ(q::plan_prompt(m, k.params, k.v, k.T_enc, k.language, plan), RAVLIN_OK);
        EXPECT_EQ(plan.prompt, k.prompt);
        EXPECT_EQ(plan.T_prompt, static_cast<int32_t>(k.prompt.size()));
        // The prefix is everything before the first audio token, so its length equals that token's
        // index: 3 + 6 = 9 without a system text.
        EXPECT_EQ(plan.prefix_len, plan.audio_positions.front());
        // Prefix, audio and suffix must cover the prompt without gap or overlap, for example 9 +
        // 100 + 6 = 115.
        EXPECT_EQ(plan.prefix_len + k.T_enc + plan.suffix_len, plan.T_prompt);
        EXPECT_EQ(plan.budget, k.budget);
        EXPECT_EQ(plan.n_cache, k.cache);
    }

    // The room check: 15 fixed tokens plus the forced language's reported.
    ravlin::test_seams::LogCapture log;
    // The exact limit: 1777 + 15 + 256 = 2048 just fits. The next call adds one audio token and 3
    // language tokens, so it needs 1778 + 18 + 256 = 2052.
    EXPECT_EQ(q::check_room(1777, 0, 2048), RAVLIN_OK);
    EXPECT_EQ(q::check_room(1778, 3, 2048), RAVLIN_ERR_AUDIO_TOO_LONG);
    // A single line also proves that the accepted call logged nothing.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second,
              "qwen3_asr run: input too long \xE2\x80\x94 1778 audio + 18 prompt tokens leave no room for output "
              "within the 2048-token context (need 2052). Shorten the audio (see ravlin_capabilities.max_audio_ms) or "
              "split it into segments.");
}

TEST(Qwen3AsrRun, CacheIsReusedThenGrownAndKept) {
    const Loaded l(successor_geometry(), chain_model({nl(), id("Hallo"), eos()}));
    ASSERT_EQ(l.status, RAVLIN_OK);
    // A reference, so the checks below see the session as each run leaves it.
    const q::QwenAsrSession& s = l.s();
    ASSERT_EQ(s.kv.n_ctx, 2048);
    // Kept for its address only: an equal pointer after a run means that the cache was not
    // allocated anew. It must not be read once the cache has grown.
    const ggml_tensor* first = s.kv.k;
    const std::vector<float> short_pcm = q::test::tone(1.0);
    EXPECT_EQ(run(l, short_pcm).text, "Hallo");
    EXPECT_EQ(s.kv.k, first) << "2048 positions cover the run: kept";
    EXPECT_EQ(s.kv.n_ctx, 2048);
    // 90 s: some 1126 audio tokens and a budget of about 1080 need 4096 positions.
    EXPECT_EQ(run(l, q::test::tone(90.0)).text, "Hallo");
    EXPECT_EQ(s.kv.n_ctx, 4096);
    // Taken after the growth, so the last check compares against the larger cache and not the
    // first one.
    const ggml_tensor* grown = s.kv.k;
    // The short run also has to decode correctly in a cache larger than it needs.
    EXPECT_EQ(run(l, short_pcm).text, "Hallo");
    EXPECT_EQ(s.kv.k, grown) << "caches never shrink";
    EXPECT_EQ(s.kv.n_ctx, 4096);
}

// ---- Batches -----------------------------------------------------------------------

namespace {

// Unlike `run`, this leaves the language as `given` has it.
BatchOutcome run_batch(const Loaded& l, const std::vector<const std::vector<float>*>& pcm,
                       const ravlin_run_params* given = nullptr) {
    return alt::run_batch_logged(l.session, q::run_batch_with, pcm, alt::run_params(given));
}

}  // namespace

TEST(Qwen3AsrBatch, EachUtteranceAsItsSerialRun) {
    // A 400-token context: at most 129 audio tokens, so 12 s is too long.
    const std::vector<float> one = q::test::tone(1.0), other = q::test::tone(2.5, 700.0), too_long = q::test::tone(12.0);
    // The limit of 129 is 400 - 15 fixed tokens - 256 of budget; 12 s come to about 150 audio
    // tokens. The two shorter tones leave room for the full budget.
    const struct {
        const char* name;
        Ids chain;
        bool cycle;
        ravlin_status status;
    } cases[] = {
        {"an answer", {nl(), id("language"), id(" German"), id("<asr_text>"), id("Hallo"), eos()}, false, RAVLIN_OK},
        {"a loop", {nl(), 'A', 'B', 'C'}, true, RAVLIN_ERR_OUTPUT_REPETITION},
        {"past the budget", long_chain(), false, RAVLIN_ERR_OUTPUT_TRUNCATED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l(successor_geometry(), chain_model(c.chain, c.cycle, 400));
        ASSERT_EQ(l.status, RAVLIN_OK);
        // A null utterance and an overlong one sit among the good ones, so the rows must keep
        // their input positions.
        const BatchOutcome b = run_batch(l, {&one, nullptr, &other, &too_long});
        ASSERT_EQ(b.status, RAVLIN_OK);
        // Only the two usable utterances count as batched; the bad ones neither fail the call nor
        // push the others to the serial path.
        EXPECT_EQ(b.stats.batched, 2);
        EXPECT_EQ(b.stats.serial, 0);
        EXPECT_EQ(l.s().truncated, c.status != RAVLIN_OK);
        ASSERT_EQ(b.rows.size(), 4u);
        EXPECT_EQ(b.rows[1].status, RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(b.rows[1].text, "");
        EXPECT_EQ(b.rows[3].status, RAVLIN_ERR_AUDIO_TOO_LONG);
        EXPECT_EQ(b.rows[3].text, "");
        for (size_t i : {size_t{0}, size_t{2}}) {
            // The serial runs reuse the session after the batch, so they also show that nothing
            // left over from the batch changes a later result.
            const Outcome serial = run(l, i == 0 ? one : other);
            EXPECT_EQ(serial.status, c.status);
            EXPECT_EQ(b.rows[i].status, serial.status) << i;
            EXPECT_EQ(b.rows[i].raw, serial.raw) << i;
            EXPECT_EQ(b.rows[i].text, serial.text) << i;
            EXPECT_EQ(b.rows[i].language, serial.language) << i;
        }
        // The overlong audio gets the same status alone as it got inside the batch.
        EXPECT_EQ(run(l, too_long).status, RAVLIN_ERR_AUDIO_TOO_LONG);
    }
}

TEST(Qwen3AsrBatch, RefusalsAndSerialFallbacks) {
    const std::vector<float> one = q::test::tone(1.0), eight = q::test::tone(8.0, 300.0);
    const Loaded l(successor_geometry(), chain_model({nl(), id("Hallo"), eos()}, false, 400));
    ASSERT_EQ(l.status, RAVLIN_OK);

    ravlin_run_params unknown;
    ravlin_run_params_init(&unknown);
    unknown.language = "EN";
    // The language is shared by the whole batch, so a bad one fails the call itself and leaves no
    // rows, unlike a bad utterance, which fails only its own row.
    BatchOutcome b = run_batch(l, {&one, &eight}, &unknown);
    EXPECT_EQ(b.status, RAVLIN_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(b.rows.empty());

    // A shared context that fits 1 s of audio but not 8 s: the whole batch runs
    // serially, each utterance with the context cut to its own room.
    std::string context;
    // The context must be long enough to matter: 8 s take about 100 of the 129 free tokens and
    // leave some 29, while 1 s leaves well over 100.
    for (int i = 0; i < 12; ++i) context += "Hallo language ";
    ravlin_run_params wide;
    ravlin_run_params_init(&wide);
    // The parameters hold a pointer into `context`, so the string has to be complete before this
    // line and stay unchanged through the loop.
    wide.prompt = context.c_str();
    const struct {
        const char* name;
        std::vector<const std::vector<float>*> pcm;
        const ravlin_run_params* params;
        bool flash;
    } fallbacks[] = {
        {"one utterance", {&one}, nullptr, true},
        {"flash attention off", {&one, &eight}, nullptr, false},
        {"a context too wide for one utterance", {&one, &eight}, &wide, true},
    };
    for (const auto& f : fallbacks) {
        SCOPED_TRACE(f.name);
        // The flag belongs to the session shared by all cases. It is put back right after the
        // call, before any assertion can leave the test, because the later cases and the final
        // batch expect it on.
        l.s().dec_use_flash = f.flash;
        b = run_batch(l, f.pcm, f.params);
        l.s().dec_use_flash = true;
        ASSERT_EQ(b.status, RAVLIN_OK);
        // The fallback takes every utterance of the batch, not just the one that does not fit.
        EXPECT_EQ(b.stats.serial, static_cast<int>(f.pcm.size()));
        EXPECT_EQ(b.stats.batched, 0);
        ASSERT_EQ(b.rows.size(), f.pcm.size());
        for (const Outcome& o : b.rows) {
            EXPECT_EQ(o.status, RAVLIN_OK);
            EXPECT_EQ(o.text, "Hallo");
        }
    }
    // Without the wide context the same pair is batched.
    b = run_batch(l, {&one, &eight});
    // Without the context, 8 s need about 115 + 256 = 371 of 400 tokens, so the long text alone
    // caused the third fallback.
    EXPECT_EQ(b.stats.batched, 2);
}
