// The family through the C interface: weight-load refusals, runs on the
// successor decoder (each answer worked out by hand from the chain), chunked
// prefill, cache growth, aborts, and batches against single runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral/voxtral_test_support.h"
#include "fixtures/audio_llm_fixture.h"
#include "graph/block_test_support.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace vx = ravlin::voxtral;
using namespace ravlin::voxtral::test;
using Ids = std::vector<int32_t>;
using V = fx::VoxtralVocab;

namespace {

// A sine at 16 kHz with a peak of 0.3. It has no random part, so two calls with the same arguments
// give the same samples and runs can be compared. n must not be negative, since it becomes a
// vector size.
std::vector<float> tone(int64_t n, double hz = 440.0) {
    std::vector<float> x(static_cast<size_t>(n));
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * hz * double(i) / 16000.0));
    return x;
}

// Weights that spell out text once the piece `after` has been fed. `after` must be the last piece
// of the prompt the run will build, [TRANSCRIBE] for transcription and [/INST] for the instruction
// layout, or the answer never starts. An n_ctx of 0 sets no cap of its own.
LoadOptions answering(const std::string& text, int32_t after = V::k_transcribe, int32_t n_ctx = 0) {
    LoadOptions o;
    o.tensors = fx::voxtral_answering(text, after);
    o.n_ctx = n_ctx;
    return o;
}

// A vocabulary of 200 pieces and a cycle through [/INST], [TRANSCRIBE] and
// every plain piece: longer than any block the repetition guard stops.
constexpr int32_t k_long_vocab = 200;
fx::VoxtralGeometry long_geometry(int32_t max_positions = 2048) {
    fx::VoxtralGeometry g = fx::VoxtralGeometry::tiny();
    g.vocab = k_long_vocab;
    g.hidden = g.intermediate = 208;
    g.enc_layers = g.dec_layers = 1;  // thousands of steps: the smallest graphs that decode the chain
    g.max_positions = max_positions;
    return g;
}
// The chain is closed, so its last piece leads back to the first, and it holds no end token:
// decoding can stop only at a budget, at the context cap or by an abort. Both possible prompt
// endings are in it, so the same weights serve transcriptions and instructions. One turn is 2 +
// (200 - 33) = 169 tokens.
LoadOptions long_cycle(int32_t n_ctx = 0) {
    Ids chain = {V::k_end_inst, V::k_transcribe};
    for (int32_t t = 33; t < k_long_vocab; ++t) chain.push_back(t);
    LoadOptions o;
    o.tensors.successors = fx::successor_chain(k_long_vocab, chain, true);
    o.n_ctx = n_ctx;
    return o;
}

// The defaults describe a run that produced nothing. end_ms stays -1 unless there is exactly one
// segment and it could be read.
struct Outcome {
    ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::string text, raw;
    int segments = 0;
    int64_t end_ms = -1;
    std::vector<std::string> warnings, errors;
};

// The log capture lives from just before the run to the return, so warnings and errors belong to
// this run and not to the load. The texts are copied into strings, which lets a test keep one
// outcome while it runs the same session again.
Outcome run(const Loaded& l, const std::vector<float>& pcm, const ravlin_run_params* given = nullptr) {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    // Replaces the defaults as a whole, so the given params must have been initialized themselves,
    // as task does.
    if (given) p = *given;
    Outcome o;
    ravlin::test_seams::LogCapture log;
    o.status = ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p);
    for (const auto& [level, text] : log.lines()) {
        if (level == RAVLIN_LOG_WARN) o.warnings.push_back(text);
        if (level == RAVLIN_LOG_ERROR) o.errors.push_back(text);
    }
    o.text = ravlin_full_text(l.session);
    o.raw = ravlin_raw_text(l.session);
    o.segments = ravlin_n_segments(l.session);
    if (o.segments == 1) {
        ravlin_segment seg{};
        // The size is filled in before the call, because the struct is passed to the C interface
        // for it to write to.
        seg.struct_size = sizeof seg;
        if (ravlin_get_segment(l.session, 0, &seg) == RAVLIN_OK) o.end_ms = seg.t1_ms;
    }
    return o;
}

// The string pointers are stored, not copied, so they must outlive the run; the tests pass
// literals.
ravlin_run_params task(int32_t t, const char* target = nullptr, const char* prompt = nullptr,
                       const char* language = nullptr) {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.task = t;
    p.target_language = target;
    p.prompt = prompt;
    p.language = language;
    return p;
}

}  // namespace

TEST(VoxtralLoad, WeightLoadRefusals) {
    // Valid ids run from 0 to V_size - 1, so V_size itself is the first one outside.
    const int32_t V_size = fx::voxtral_vocab().size();
    const std::string outside = "voxtral: stt.voxtral.audio_token_id (" + std::to_string(V_size) +
                                ") is outside the vocabulary (" + std::to_string(V_size) + ")";
    const std::string rates = "voxtral: frontend sample_rate and hop_length must be positive";
    // Each row spoils one key or one tensor of a file that otherwise loads. For the short window,
    // 3000 / 160 is 18.75 and gives 18 whole frames, below the 20 needed. The tied file shows that
    // the flag does not excuse a missing output head: dec.output.weight is required either way.
    const struct {
        const char* what;
        Edit keys;
        fx::TensorChange change;
        std::string message;  // empty: the binder's message naming `change.name`
    } cases[] = {
        // (fx::TensorChange{} rather than {}: g++ reads a braced one's name as uninitialized.)
        {"an audio id past the vocabulary", set_u32("stt.voxtral.audio_token_id", uint32_t(V_size)),
         fx::TensorChange{}, outside},
        {"no sample rate", set_u32("stt.frontend.sample_rate", 0), fx::TensorChange{}, rates},
        {"no hop", set_u32("stt.frontend.hop_length", 0), fx::TensorChange{}, rates},
        // Every run was refused: the window's mel held fewer frames than the encoder takes.
        {"a window too short for its frames", set_u32("stt.frontend.n_samples", 3000), fx::TensorChange{},
         "voxtral: a window of 3000 samples gives 18 mel frames, fewer than the 20 of stt.frontend.nb_max_frames"},
        {"a tied file without the head",
         [](fx::GgufWriter& w) { w.set_bool("stt.voxtral.decoder.tie_word_embeddings", true); },
         fx::TensorChange::drop("dec.output.weight"), ""},
        {"an encoder key projection of another type", {}, fx::TensorChange::retype("enc.blocks.1.attn.k.weight"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoadOptions o;
        o.keys = c.keys;
        o.tensors.change = c.change;
        // The refusal happens while the model loads, so no session is asked for.
        o.session = false;
        const Loaded l(fx::VoxtralGeometry::tiny(), o);
        EXPECT_EQ(l.status, RAVLIN_ERR_GGUF_LOAD);
        // One refusal gives one error line; the assertion also guards the errors[0] below.
        ASSERT_EQ(l.errors.size(), 1u);
        if (!c.message.empty())
            EXPECT_EQ(l.errors[0], c.message);
        else
            EXPECT_NE(l.errors[0].find(c.change.name), std::string::npos) << l.errors[0];
    }
}

// Binds tensors straight from a ggml context, with no file in between. One table drives both
// halves: make_tensors walks it to create every tensor with the right name and shape, and
// build_voxtral_weights then has to find them again. Only the up weight of layer 1 differs, so
// layer 0 passes and the message must name layer 1.
TEST(VoxtralLoad, GateAndUpOfOneLayerMustShareTheirType) {
    const fx::VoxtralGeometry g = fx::VoxtralGeometry::tiny();
    const vx::VoxtralHParams hp = fx::voxtral_hparams_of(g);
    // The last field is no_alloc: the 64 MiB pool holds tensor descriptions only and no weight
    // data, which is enough because just types and shapes are looked at.
    ggml_init_params ip{64 * 1024 * 1024, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    vx::VoxtralWeights w;
    ravlin::weights::make_tensors(vx::voxtral_tensor_table(), hp, w,
                                  [&](const auto&, const std::string& name, const std::vector<int64_t>& ne, int) {
                                      const bool f16 = name == "dec.blocks.1.ffn.up.weight";
                                      ggml_tensor* t = ggml_new_tensor(ctx, f16 ? GGML_TYPE_F16 : GGML_TYPE_F32,
                                                                       static_cast<int>(ne.size()), ne.data());
                                      // build_voxtral_weights gets the context and hp but not w,
                                      // so the names are what it can find the tensors by.
                                      ggml_set_name(t, name.c_str());
                                      return t;
                                  });
    vx::VoxtralWeights bound;
    ravlin::test_seams::LogCapture log;
    EXPECT_EQ(vx::build_voxtral_weights(ctx, hp, bound), RAVLIN_ERR_GGUF_LOAD);
    ASSERT_FALSE(log.lines().empty());
    // The numbers are ggml type values, gate first: 0 is GGML_TYPE_F32 and 1 is GGML_TYPE_F16.
    EXPECT_EQ(log.lines().back().second, "voxtral: ffn gate/up dtype mismatch at layer 1 (0 vs 1)");
    EXPECT_EQ(vx::build_voxtral_weights(nullptr, hp, bound), RAVLIN_ERR_INVALID_ARGUMENT);
    // Frees the tensors that w and bound point to, so neither may be used after this.
    ggml_free(ctx);
}

TEST(VoxtralLoad, CapabilitiesOfALoadedModel) {
    const Loaded on(fx::VoxtralGeometry::tiny());
    ASSERT_EQ(on.status, RAVLIN_OK);
    EXPECT_EQ(on.m().caps.supports_translate, 1);
    EXPECT_NE(on.m().features & (uint64_t{1} << RAVLIN_FEATURE_INSTRUCT), 0u);
    EXPECT_EQ(on.s().kv.n_ctx, 4096);
    // Different pointers: the output head is a tensor of its own and does not share the token
    // embedding.
    EXPECT_NE(on.m().weights.dec.output, on.m().weights.dec.token_embd);
    LoadOptions o;
    o.keys = [](fx::GgufWriter& w) { w.set_bool("stt.capability.translate", false); };
    const Loaded off(fx::VoxtralGeometry::tiny(), o);
    ASSERT_EQ(off.status, RAVLIN_OK);
    EXPECT_EQ(off.m().caps.supports_translate, 0);
}

TEST(VoxtralRun, EachTaskDecodesItsAnswer) {
    const ravlin_run_params translate = task(RAVLIN_TASK_TRANSLATE, "fr");
    const ravlin_run_params instruct = task(RAVLIN_TASK_INSTRUCT, nullptr, "Sum it up");
    const ravlin_run_params instruct_without_prompt = task(RAVLIN_TASK_INSTRUCT);
    const ravlin_run_params language = task(RAVLIN_TASK_TRANSCRIBE, nullptr, nullptr, "en");
    // The sample counts sit around the 3200-sample window: 16000 fills five, 3200 exactly one,
    // 3201 spills a single sample into a second, and 1 leaves nearly all of its window to padding.
    const struct {
        const char* what;
        int32_t after;  // the prompt's last piece
        const ravlin_run_params* params;
        int64_t samples;
    } cases[] = {
        {"transcription: after [TRANSCRIBE]", V::k_transcribe, nullptr, 16000},
        {"transcription with a language", V::k_transcribe, &language, 3200},
        {"translation: the instruction layout ends in [/INST]", V::k_end_inst, &translate, 3201},
        {"an instruction", V::k_end_inst, &instruct, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l(fx::voxtral_successor_geometry(), answering(" Hi!", c.after));
        ASSERT_EQ(l.status, RAVLIN_OK);
        const Outcome o = run(l, tone(c.samples), c.params);
        EXPECT_EQ(o.status, RAVLIN_OK);
        // The raw text keeps the leading space of the first piece; the full text has it trimmed.
        EXPECT_EQ(o.raw, " Hi!");
        EXPECT_EQ(o.text, "Hi!");
        EXPECT_EQ(o.segments, 1);
        // The segment ends with the audio given, not with the padded window. The division rounds
        // down: 3201 samples end at 200 ms and a single sample at 0.
        EXPECT_EQ(o.end_ms, c.samples * 1000 / 16000);
        EXPECT_TRUE(o.errors.empty());
        EXPECT_TRUE(o.warnings.empty());
    }
    // The core refuses an instruction without a prompt; the family's own run
    // falls back to the transcription layout.
    const Loaded l(fx::voxtral_successor_geometry(), answering(" Hi!"));
    const std::vector<float> pcm = tone(800);
    EXPECT_EQ(run(l, pcm, &instruct_without_prompt).status, RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(vx::run(l.session, pcm.data(), static_cast<int>(pcm.size()), instruct_without_prompt), RAVLIN_OK);
    // These weights answer after [TRANSCRIBE], so getting the answer shows that the transcription
    // layout was used.
    EXPECT_EQ(l.s().text, "Hi!");
}

TEST(VoxtralRun, EndTokenBudgetAndRepetition) {
    const std::vector<float> pcm = tone(4000);
    {
        SCOPED_TRACE("the end token first");
        // The piece after [TRANSCRIBE] is the end token at once. An empty transcript is still a
        // success and still has its one segment.
        const Loaded l(fx::voxtral_successor_geometry(), answering(""));
        const Outcome o = run(l, pcm);
        EXPECT_EQ(o.status, RAVLIN_OK);
        EXPECT_EQ(o.text, "");
        EXPECT_EQ(o.segments, 1);
    }
    {
        SCOPED_TRACE("a three-token loop");
        LoadOptions opt;
        // A closed chain, so b leads back to [TRANSCRIBE] and the output repeats a block of three.
        // The guard's stop counts as a truncation too, which is why both flags are set below.
        opt.tensors.successors = fx::successor_chain(fx::voxtral_vocab().size(),
                                                     {V::k_transcribe, V::char_id('a'), V::char_id('b')}, true);
        const Loaded l(fx::voxtral_successor_geometry(), opt);
        const Outcome o = run(l, pcm);
        EXPECT_EQ(o.status, RAVLIN_ERR_OUTPUT_REPETITION);
        EXPECT_TRUE(l.s().truncated);
        EXPECT_TRUE(l.s().repetition);
        EXPECT_EQ(o.segments, 1);
        ASSERT_EQ(o.warnings.size(), 1u);
        EXPECT_EQ(o.warnings[0].find("voxtral run: output began repeating a 3-token block"), 0u) << o.warnings[0];
    }
    {
        SCOPED_TRACE("a cycle longer than the guard's blocks reaches the 448-token budget");
        // A turn of the cycle is 169 tokens, so 448 tokens are two full turns and 110 more, and
        // the guard stays quiet.
        const Loaded l(long_geometry(), long_cycle());
        const Outcome o = run(l, pcm);
        EXPECT_EQ(o.status, RAVLIN_ERR_OUTPUT_TRUNCATED);
        EXPECT_TRUE(l.s().truncated);
        EXPECT_FALSE(l.s().repetition);
        ASSERT_GE(o.warnings.size(), 1u);
        EXPECT_EQ(o.warnings[0],
                  "voxtral run: output truncated at 448 tokens \xE2\x80\x94 decode reached the generation budget "
                  "before end-of-stream; the transcript may be incomplete.");
        EXPECT_EQ(o.segments, 1);
    }
}

// An instruction is not held to the 448-token budget of a transcription and decodes until the
// context is full, which is reported as truncated output. The cache ends at exactly 4200 and not
// at a doubled 8192, and more than 4096 filled positions show that decoding went on after it had
// grown.
TEST(VoxtralRun, InstructionsGrowTheStepLengthAndTheCacheUpToTheCap) {
    // 4200 positions: the step length goes 1024, 2048, 4096, then the cap,
    // where the initial 4096-position cache grows.
    const Loaded l(long_geometry(4200), long_cycle());
    ASSERT_EQ(l.status, RAVLIN_OK);
    ASSERT_EQ(l.s().kv.n_ctx, 4096);
    const ravlin_run_params p = task(RAVLIN_TASK_INSTRUCT, nullptr, "go");
    const Outcome o = run(l, tone(100), &p);
    EXPECT_EQ(o.status, RAVLIN_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(l.s().kv.n_ctx, 4200);
    EXPECT_GT(l.s().kv.n_filled, 4096);
    EXPECT_TRUE(o.errors.empty());
}

TEST(VoxtralRun, ChunkedPrefillGivesTheOneShotTokens) {
    // Random weights: the tokens depend on every audio row.
    LoadOptions o;
    // Scales the projector's weights by 20, which makes the audio rows weigh more in the decoder's
    // input, so an audio row lost or misplaced between chunks is more likely to change the tokens.
    o.tensors.edit = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name.rfind("proj.", 0) == 0)
            for (float& x : v) x *= 20.0f;
        return true;
    };
    const Loaded l(fx::VoxtralGeometry::tiny(), o);
    ASSERT_EQ(l.status, RAVLIN_OK);
    const std::vector<float> pcm = tone(3 * 3200 - 7, 300.0);  // three windows: 15 audio tokens, 25 positions
    const Outcome whole = run(l, pcm);
    // Random weights may end, loop or run to the budget, so each of these is a proper result; what
    // matters is that the chunked runs end the same way.
    ASSERT_TRUE(whole.status == RAVLIN_OK || whole.status == RAVLIN_ERR_OUTPUT_REPETITION ||
                whole.status == RAVLIN_ERR_OUTPUT_TRUNCATED);
    // Two empty texts would compare equal and prove nothing.
    ASSERT_FALSE(whole.raw.empty());
    for (const char* chunk : {"1", "7"}) {
        SCOPED_TRACE(chunk);
        // Set after the model was loaded, so the variable has to be read during the run. A chunk
        // of 1 feeds single positions, and 7 leaves a shorter last chunk. The old environment
        // returns at the end of each pass.
        const ravlin::block_test::ScopedEnv env("RAVLIN_PREFILL_CHUNK", chunk);
        const Outcome c = run(l, pcm);
        EXPECT_EQ(c.status, whole.status);
        EXPECT_EQ(c.raw, whole.raw);
    }
}

TEST(VoxtralRun, RoomAndArguments) {
    // One window: 5 audio tokens in a 10-token prompt; 10 + 448 is one above a cap of 457.
    const Loaded l(fx::voxtral_successor_geometry(), answering("x", V::k_transcribe, 457));
    ASSERT_EQ(l.status, RAVLIN_OK);
    const Outcome o = run(l, tone(100));
    EXPECT_EQ(o.status, RAVLIN_ERR_AUDIO_TOO_LONG);
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0],
              "voxtral run: input too long \xE2\x80\x94 5 audio tokens + 5 prompt exceed the 457-token context (need "
              "458 incl. generation reserve). Shorten the audio (see ravlin_capabilities.max_audio_ms) or split it "
              "into segments.");
    EXPECT_EQ(o.segments, 0);
    // With a cap of 458 the need of 10 + 448 is met exactly, so the limit is inclusive.
    const Loaded fits(fx::voxtral_successor_geometry(), answering("x", V::k_transcribe, 458));
    EXPECT_EQ(run(fits, tone(100)).text, "x");
    const float one = 0.0f;
    // The pointer is not null, so it is the sample count of zero that is put to the test.
    EXPECT_EQ(ravlin_run(fits.session, &one, 0, nullptr), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(VoxtralRun, AbortBeforeAWindowOrAStepLeavesNoResult) {
    // Polls: the run's start, one per window (two windows), then one per step.
    for (int at : {1, 2, 3, 4, 6}) {
        SCOPED_TRACE(at);
        const Loaded l(fx::voxtral_successor_geometry(), answering("abcdef"));
        // The callback is a plain function pointer and cannot capture, so its state travels
        // through the void pointer. counter is declared in the loop body and outlives the run that
        // uses it.
        struct Counter {
            int calls = 0, at = 0;
        } counter{0, at};
        ravlin_set_abort_callback(
            l.session,
            [](void* u) {
                auto* c = static_cast<Counter*>(u);
                return ++c->calls >= c->at;
            },
            &counter);
        const Outcome o = run(l, tone(3300));
        EXPECT_EQ(o.status, RAVLIN_ERR_ABORTED);
        EXPECT_TRUE(l.s().aborted);
        EXPECT_EQ(o.text, "");
        EXPECT_EQ(o.segments, 0);
        // An equal count shows that polling stops with the first true; a run that carried on would
        // ask again.
        EXPECT_EQ(counter.calls, at);
    }
}

namespace {

struct BatchOutcome {
    ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<ravlin_status> statuses;
    std::vector<std::string> texts;
};

// Calls the family's run_batch_with itself, which reports through stats how many utterances were
// batched and how many ran serially; stats may be null. An entry marked in `null` is passed as a
// null pointer but keeps its sample count. `null` may be shorter than pcm, and entries beyond its
// end count as unmarked.
BatchOutcome batch(const Loaded& l, const std::vector<std::vector<float>>& pcm, const ravlin_run_params& p,
                   ravlin::audio_llm::BatchStats* stats, const std::vector<bool>& null = {}) {
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (size_t i = 0; i < pcm.size(); ++i) {
        ptrs.push_back(i < null.size() && null[i] ? nullptr : pcm[i].data());
        counts.push_back(static_cast<int>(pcm[i].size()));
    }
    BatchOutcome o;
    l.s().batch_results.clear();  // as ravlin_run_batch does
    ravlin::test_seams::LogCapture log;
    o.status = vx::run_batch_with(l.session, ptrs.data(), counts.data(), static_cast<int>(pcm.size()), p, stats);
    for (int32_t i = 0; i < ravlin_batch_n_results(l.session); ++i) {
        o.statuses.push_back(ravlin_batch_status(l.session, i));
        o.texts.push_back(ravlin_batch_full_text(l.session, i));
    }
    return o;
}

}  // namespace

TEST(VoxtralBatch, BatchedTokensEqualSingleRuns) {
    LoadOptions o;
    o.tensors.edit = [](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
        if (name.rfind("proj.", 0) == 0)
            for (float& x : v) x *= 20.0f;
        return true;
    };
    const Loaded l(fx::VoxtralGeometry::tiny(), o);
    ASSERT_EQ(l.status, RAVLIN_OK);
    // One window and three: prompts of 10 and 20 positions padded to one length.
    const std::vector<std::vector<float>> pcm = {tone(3200, 200.0), tone(9000, 1300.0)};
    // Remembers the cache tensor of the first task's batch for comparison with the second's; it is
    // compared as an address and never read through.
    const ggml_tensor* cache = nullptr;
    for (const ravlin_run_params& p : {task(RAVLIN_TASK_TRANSCRIBE), task(RAVLIN_TASK_TRANSLATE, "de")}) {
        SCOPED_TRACE(p.task);
        ravlin::audio_llm::BatchStats stats;
        const BatchOutcome b = batch(l, pcm, p, &stats);
        ASSERT_EQ(b.status, RAVLIN_OK);
        EXPECT_EQ(stats.batched, 2);
        EXPECT_EQ(stats.serial, 0);
        ASSERT_EQ(b.texts.size(), 2u);
        const auto& results = l.s().batch_results;
        // The rows are computed together, so each result carries the time of the shared work and
        // not a share of its own.
        EXPECT_EQ(results[0].decode_us, results[1].decode_us);
        EXPECT_EQ(results[0].mel_us, results[1].mel_us);
        // The same rows and length reuse the batched cache.
        if (cache) {
            // The single runs in between work on the session's own kv, so they leave kv_batched in
            // place.
            EXPECT_EQ(l.s().kv_batched.k, cache);
        }
        cache = l.s().kv_batched.k;
        for (size_t i = 0; i < pcm.size(); ++i) {
            const Outcome one = run(l, pcm[i], &p);
            // The statuses are compared with the single run's and not with RAVLIN_OK, as random
            // weights may end in a repetition or a truncation.
            EXPECT_EQ(b.statuses[i], one.status) << i;
            EXPECT_EQ(b.texts[i], one.text) << i;
        }
    }
    EXPECT_NE(cache, nullptr);
}

TEST(VoxtralBatch, PerUtteranceStatusesAndSerialFallbacks) {
    // A cap of 470: one window (10 positions) fits, four windows (25) do not.
    const Loaded l(fx::voxtral_successor_geometry(), answering("ok", V::k_transcribe, 470));
    ASSERT_EQ(l.status, RAVLIN_OK);
    // 12000 / 3200 is 3.75, so four windows: 20 audio tokens and 5 others, and 25 + 448 = 473
    // exceeds 470. One window needs 10 + 448 = 458 and fits.
    const std::vector<std::vector<float>> pcm = {tone(3000), tone(12000), tone(100)};
    ravlin::audio_llm::BatchStats stats;
    BatchOutcome b = batch(l, pcm, task(RAVLIN_TASK_TRANSCRIBE), &stats, {false, false, true});
    // The batch as a whole succeeds even though two of its utterances fail; failures are reported
    // per utterance.
    ASSERT_EQ(b.status, RAVLIN_OK);
    EXPECT_EQ(b.statuses, (std::vector<ravlin_status>{RAVLIN_OK, RAVLIN_ERR_AUDIO_TOO_LONG, RAVLIN_ERR_INVALID_ARGUMENT}));
    EXPECT_EQ(b.texts[0], "ok");
    EXPECT_EQ(stats.batched, 1);
    // The batch keeps a row for each of the three utterances, although only one is decoded.
    EXPECT_EQ(l.s().batched_rows, 3);
    EXPECT_EQ(l.s().batch_results[1].decode_us, 0);

    // With every pointer null there is nothing to decode, yet the call succeeds and each utterance
    // still gets its own status.
    b = batch(l, pcm, task(RAVLIN_TASK_TRANSCRIBE), nullptr, {true, true, true});
    EXPECT_EQ(b.status, RAVLIN_OK);
    EXPECT_EQ(b.statuses, std::vector<ravlin_status>(3, RAVLIN_ERR_INVALID_ARGUMENT));

    // Instructions and single utterances run one at a time.
    const Loaded inst(fx::voxtral_successor_geometry(), answering("ok", V::k_end_inst));
    stats = {};
    b = batch(inst, {tone(3000), tone(100)}, task(RAVLIN_TASK_INSTRUCT, nullptr, "go"), &stats);
    EXPECT_EQ(stats.serial, 2);
    EXPECT_EQ(b.texts, (std::vector<std::string>{"ok", "ok"}));
    stats = {};
    // Translations are batched when there are two or more, as the test above shows; a lone one
    // takes the serial path. Its prompt also ends in [/INST], so the same weights answer it.
    b = batch(inst, {tone(3000)}, task(RAVLIN_TASK_TRANSLATE), &stats);
    EXPECT_EQ(stats.serial, 1);
    EXPECT_EQ(b.texts, std::vector<std::string>{"ok"});
}
