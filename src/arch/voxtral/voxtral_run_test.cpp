/*
 * Checks the prompt, window, context and prefill arithmetic of the Voxtral run without loading a
 * model or decoding audio. Most tests walk a table of inputs and expected results, using a small
 * fixture vocabulary whose ids can be written out by hand. Helpers build run records and expected
 * prompts, and a log-capturing seam lets error texts be compared as well as statuses. Two tests go
 * further: one replays how step length and cache grow together, the other tries every chunk size
 * on several prompts.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "causal_lm/causal_lm.h"
#include "core/seams/key_file.h"
#include "arch/voxtral/voxtral_test_support.h"
#include "fixtures/voxtral_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace vx = ravlin::voxtral;
using V = fx::VoxtralVocab;

namespace {

const ravlin::Tokenizer& vocab() { return ravlin::voxtral::test::fixture_vocab(); }

// Positional, so the order must follow the fields of PromptSpecials.
const vx::PromptSpecials k_specials{V::k_bos, V::k_inst, V::k_begin_audio, V::k_end_inst, V::k_transcribe, V::k_eos};

// Goes through the init call so that struct_size covers the whole record; otherwise
// instruct_instruction would ignore the prompt. The strings are kept as pointers, so callers pass
// literals.
ravlin_run_params run_params(int32_t task, const char* target = nullptr, const char* prompt = nullptr) {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    p.task = task;
    p.target_language = target;
    p.prompt = prompt;
    return p;
}

// Prompt ids: the opening, n placeholders, then `tail`.
std::vector<int32_t> opened(int32_t n, std::vector<int32_t> tail) {
    // Written out separately from open_prompt, so a changed opening shows up as a failing layout.
    std::vector<int32_t> ids = {V::k_bos, V::k_inst, V::k_begin_audio};
    ids.insert(ids.end(), static_cast<size_t>(n), V::k_audio);
    ids.insert(ids.end(), tail.begin(), tail.end());
    return ids;
}

// One id per character. Right only for text in which the fixture vocabulary merges nothing, such
// as "Hi, you."; "[laugh]" contains the piece "la" and is spelled out by hand further down.
std::vector<int32_t> chars(const std::string& text) {
    std::vector<int32_t> ids;
    for (char c : text) ids.push_back(V::char_id(c));
    return ids;
}

}  // namespace

TEST(VoxtralPrompt, InstructionOfEachTask) {
    // The table separates a missing prompt, which does not apply, from an empty one, which does.
    // For translation it covers null, empty, known, unknown and wrongly cased targets.
    const struct {
        const char* what;
        ravlin_run_params p;
        bool applies;
        const char* text;
    } cases[] = {
        {"transcription", run_params(RAVLIN_TASK_TRANSCRIBE, "fr", "ignored"), false, ""},
        {"instruct without a prompt", run_params(RAVLIN_TASK_INSTRUCT), false, ""},
        {"instruct", run_params(RAVLIN_TASK_INSTRUCT, nullptr, "Summarise the talk."), true, "Summarise the talk."},
        {"instruct with an empty prompt", run_params(RAVLIN_TASK_INSTRUCT, nullptr, ""), true, ""},
        {"translate without a target", run_params(RAVLIN_TASK_TRANSLATE), true, "Translate this to English."},
        {"translate to an empty target", run_params(RAVLIN_TASK_TRANSLATE, ""), true, "Translate this to English."},
        {"translate to fr", run_params(RAVLIN_TASK_TRANSLATE, "fr"), true, "Translate this to French."},
        {"translate to hi", run_params(RAVLIN_TASK_TRANSLATE, "hi"), true, "Translate this to Hindi."},
        {"a code outside the table", run_params(RAVLIN_TASK_TRANSLATE, "ja"), true, "Translate this to ja."},
        {"codes match exactly", run_params(RAVLIN_TASK_TRANSLATE, "EN"), true, "Translate this to EN."},
        {"a name is used as given", run_params(RAVLIN_TASK_TRANSLATE, "Basque"), true, "Translate this to Basque."},
    };
    for (const auto& c : cases) {
        // The preset value shows that a false result leaves the output alone.
        std::string out = "untouched";
        EXPECT_EQ(vx::instruct_instruction(&c.p, out), c.applies) << c.what;
        EXPECT_EQ(out, c.applies ? c.text : "untouched") << c.what;
    }
    std::string out;
    EXPECT_FALSE(vx::instruct_instruction(nullptr, out));
    // A first-version record (68 bytes) holds no prompt.
    ravlin_run_params short_record = run_params(RAVLIN_TASK_INSTRUCT, nullptr, "Summarise.");
    // Shortened after the prompt was set, so the pointer is there but must be ignored because the
    // stated size ends before it.
    short_record.struct_size = 68;
    EXPECT_FALSE(vx::instruct_instruction(&short_record, out));
}

TEST(VoxtralPrompt, Layouts) {
    const int32_t lang = fx::voxtral_vocab().id("lang"), en = fx::voxtral_vocab().id("en");
    // The suffix counts everything behind the audio. For "en" that is end_inst, "lang", ":", "en"
    // and transcribe, so 5. "EN" is split into two characters, which makes 6.
    const struct {
        const char* what;
        bool instruct;
        const char* text;  // language or instruction
        int32_t n_audio;
        std::vector<int32_t> want;
        int32_t suffix;
    } cases[] = {
        {"transcription", false, nullptr, 5, opened(5, {V::k_end_inst, V::k_transcribe}), 2},
        {"empty language", false, "", 5, opened(5, {V::k_end_inst, V::k_transcribe}), 2},
        {"language between the closing tags", false, "en", 10,
         opened(10, {V::k_end_inst, lang, V::char_id(':'), en, V::k_transcribe}), 5},
        {"language as given", false, "EN", 2,
         opened(2, {V::k_end_inst, lang, V::char_id(':'), V::char_id('E'), V::char_id('N'), V::k_transcribe}), 6},
        {"instruction before the closing tag", true, "Hi, you.", 5, [] {
             // Eight characters plus the closing tag give the suffix of 9.
             std::vector<int32_t> tail = chars("Hi, you.");
             tail.push_back(V::k_end_inst);
             return opened(5, tail);
         }(),
         9},
        {"empty instruction", true, "", 1, opened(1, {V::k_end_inst}), 1},
        {"no audio", false, nullptr, 0, opened(0, {V::k_end_inst, V::k_transcribe}), 2},
    };
    for (const auto& c : cases) {
        // The stale id must vanish, since the builders clear the vector. The -1 values show that
        // prefix and suffix are really written.
        std::vector<int32_t> ids = {99};
        int32_t prefix = -1, suffix = -1;
        const ravlin_status st =
            c.instruct ? vx::build_instruct_prompt(vocab(), k_specials, V::k_audio, c.text, c.n_audio, ids, prefix, suffix)
                       : vx::build_transcription_prompt(vocab(), k_specials, V::k_audio, c.text, c.n_audio, ids, prefix,
                                                        suffix);
        ASSERT_EQ(st, RAVLIN_OK) << c.what;
        EXPECT_EQ(ids, c.want) << c.what;
        EXPECT_EQ(prefix, 3) << c.what;
        EXPECT_EQ(suffix, c.suffix) << c.what;
        // The three parts must cover the prompt without gap or overlap, as chunked prefill relies
        // on this sum.
        EXPECT_EQ(prefix + c.n_audio + suffix, static_cast<int32_t>(ids.size())) << c.what;
    }
}

TEST(VoxtralPrompt, ControlTokensInAnInstructionAreRefused) {
    // Covers a control token in the middle, alone and at the end of the text.
    for (const char* text : {"Answer [INST] now", "[TRANSCRIBE]", "stop at </s>"}) {
        std::vector<int32_t> ids;
        int32_t prefix = 0, suffix = 0;
        std::vector<std::string> errors;
        const ravlin_status st = ravlin::test_seams::logged(
            [&] { return vx::build_instruct_prompt(vocab(), k_specials, V::k_audio, text, 5, ids, prefix, suffix); },
            errors);
        EXPECT_EQ(st, RAVLIN_ERR_INVALID_ARGUMENT) << text;
        // An ASSERT, because the lines below index both entries. The first message comes from the
        // shared encoder, the second from the Voxtral builder.
        ASSERT_EQ(errors.size(), 2u) << text;
        EXPECT_NE(errors[0].find("prompt contains the control token"), std::string::npos) << errors[0];
        EXPECT_EQ(errors[1], "voxtral: failed to encode instruction text");
    }
    // Brackets that name no control piece are ordinary text.
    std::vector<int32_t> ids;
    int32_t prefix = 0, suffix = 0;
    EXPECT_EQ(vx::build_instruct_prompt(vocab(), k_specials, V::k_audio, "[laugh]", 1, ids, prefix, suffix), RAVLIN_OK);
    // "la" is a single piece in the fixture vocabulary, so the expected ids hold it in place of
    // two characters.
    const int32_t la = fx::voxtral_vocab().id("la");
    EXPECT_EQ(ids, opened(1, {V::char_id('['), la, V::char_id('u'), V::char_id('g'), V::char_id('h'), V::char_id(']'),
                              V::k_end_inst}));
}

TEST(VoxtralWindows, GeometryAndCount) {
    // Small numbers that are easy to check: 10 positions with a factor of 2 give the 5 audio
    // tokens expected in every row.
    vx::VoxtralHParams hp;
    hp.encoder.max_source_positions = 10;
    hp.projector.downsample_factor = 2;
    hp.frontend.sample_rate = 16000;
    hp.frontend.hop_length = 160;
    // When both are given, 3200 samples beat the 32000 that 2 seconds would make. With neither, 30
    // seconds at 16000 Hz give 480000. A hop of 160 turns 3200 samples into 20 frames.
    const struct {
        const char* what;
        int32_t chunk_length, n_samples, nb_max_frames;
        int64_t samples;
        int32_t frames;
    } cases[] = {
        {"samples and frames given", 0, 3200, 20, 3200, 20},
        {"frames from the samples", 0, 3200, 0, 3200, 20},
        {"samples from the seconds", 2, 0, 0, 32000, 200},
        {"samples win over seconds", 2, 3200, 0, 3200, 20},
        {"30 s by default", 0, 0, 3000, 480000, 3000},
    };
    for (const auto& c : cases) {
        hp.frontend.chunk_length = c.chunk_length;
        hp.frontend.n_samples = c.n_samples;
        hp.frontend.nb_max_frames = c.nb_max_frames;
        const vx::WindowGeometry g = vx::window_geometry(hp);
        EXPECT_EQ(g.samples, c.samples) << c.what;
        EXPECT_EQ(g.mel_frames, c.frames) << c.what;
        EXPECT_EQ(g.audio_tokens, 5) << c.what;
    }
    // Without a hop (the load refuses it) no frame count comes from the samples.
    hp.frontend.hop_length = 0;
    // Both sources of a frame count are now gone, so the field must stay 0 and nothing may be
    // divided by the hop.
    hp.frontend.nb_max_frames = 0;
    EXPECT_EQ(vx::window_geometry(hp).mel_frames, 0);
    // A zero factor must give 0 tokens instead of a division by zero.
    hp.projector.downsample_factor = 0;
    EXPECT_EQ(vx::window_geometry(hp).audio_tokens, 0);

    const struct {
        int64_t n;
        int32_t windows;
    } counts[] = {{1, 1}, {3199, 1}, {3200, 1}, {3201, 2}, {6400, 2}, {6401, 3}, {0, 1}};
    for (const auto& c : counts) EXPECT_EQ(vx::window_count(c.n, 3200), c.windows) << c.n;
    // A window size of 0 is the case that yields no windows at all.
    EXPECT_EQ(vx::window_count(100, 0), 0);
}

TEST(VoxtralContext, CapBudgetAndTheRunCheck) {
    const struct {
        int32_t requested, max;
        int32_t cap;
    } caps[] = {{0, 32768, 32768}, {-5, 32768, 32768}, {40000, 32768, 32768}, {32768, 32768, 32768}, {1000, 32768, 1000}};
    for (const auto& c : caps) EXPECT_EQ(vx::context_cap(c.requested, c.max), c.cap) << c.requested;

    const struct {
        int32_t n_audio, t_prompt, cap;
        int32_t budget;
    } budgets[] = {
        {600, 608, 32768, 600},  // the audio's own length, not the reserve
        {5, 13, 32768, 448},     // at least the reserve
        {600, 608, 1100, 492},   // what the cap leaves
        {10, 900, 600, 0},       // never negative
    };
    for (const auto& b : budgets)
        EXPECT_EQ(vx::generation_budget(b.n_audio, b.t_prompt, b.cap), b.budget) << b.n_audio << " " << b.cap;
    EXPECT_EQ(vx::max_new_tokens(RAVLIN_TASK_TRANSCRIBE, 448, 13, 4096), 448);
    EXPECT_EQ(vx::max_new_tokens(RAVLIN_TASK_TRANSLATE, 448, 13, 4096), 448);
    // An instruct run gets all the room left, 4096 - 13 = 4083, whatever the budget says.
    EXPECT_EQ(vx::max_new_tokens(RAVLIN_TASK_INSTRUCT, 448, 13, 4096), 4083);
    // The prompt is longer than the cap, so the difference is negative and must come out as 0.
    EXPECT_EQ(vx::max_new_tokens(RAVLIN_TASK_INSTRUCT, 0, 5000, 4096), 0);

    // T_prompt + 448 exactly at the cap runs; one above is 17 before any decoding.
    std::vector<std::string> errors;
    // The exact edge: 1600 + 448 = 2048. The empty error list shows that a fitting prompt logs
    // nothing.
    EXPECT_EQ(ravlin::test_seams::logged([] { return vx::check_run_context(500, 1600, 2048); }, errors), RAVLIN_OK);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(ravlin::test_seams::logged([] { return vx::check_run_context(500, 1601, 2048); }, errors),
              RAVLIN_ERR_AUDIO_TOO_LONG);
    // The whole text is compared, which fixes its numbers too: 1601 - 500 = 1101 prompt tokens and
    // 1601 + 448 = 2049 needed.
    EXPECT_EQ(errors, std::vector<std::string>{
                          "voxtral run: input too long \xE2\x80\x94 500 audio tokens + 1101 prompt exceed the 2048-token "
                          "context (need 2049 incl. generation reserve). Shorten the audio (see "
                          "ravlin_capabilities.max_audio_ms) or split it into segments."});
}

TEST(VoxtralContext, BatchChecks) {
    std::vector<std::string> errors;
    // Same figures as the single run, so the only new number in the message is the utterance
    // index.
    EXPECT_EQ(ravlin::test_seams::logged([] { return vx::check_batch_context(2, 500, 1601, 2048); }, errors),
              RAVLIN_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(errors, std::vector<std::string>{
                          "voxtral run_batch: utterance 2 input too long \xE2\x80\x94 500 audio tokens + 1101 prompt "
                          "exceed the 2048-token context (need 2049 incl. generation reserve). Shorten the audio (see "
                          "ravlin_capabilities.max_audio_ms) or split it into segments."});
    EXPECT_EQ(vx::check_batch_context(2, 500, 1600, 2048), RAVLIN_OK);

    // Five tokens per 3200-sample window against a chunk of 10 prompt tokens.
    const vx::WindowGeometry g{3200, 20, 5};
    // Equality does not need chunks: 6400 samples make 10 tokens against 10. One sample more opens
    // a third window and makes 15. A single sample already costs a full window of 5, and no
    // samples cost nothing.
    const struct {
        int64_t n;
        int32_t chunk;
        bool serial;
    } cases[] = {{6400, 10, false}, {6401, 10, true}, {1, 4, true}, {1, 5, false}, {0, 1, false}};
    for (const auto& c : cases) EXPECT_EQ(vx::needs_chunked_prefill(c.n, g, c.chunk), c.serial) << c.n << " " << c.chunk;
}

TEST(VoxtralContext, StepLengthDoublesFrom1024AndTheCacheFollows) {
    // A need of 1024 stays at the first length and 1025 doubles it. In the last row the limit of
    // 600 is below the starting length and wins.
    const struct {
        int64_t needed;
        int32_t limit, want;
    } firsts[] = {{1, 4096, 1024}, {1024, 4096, 1024}, {1025, 4096, 2048}, {5000, 4096, 4096}, {5000, 32768, 8192},
                  {10, 600, 600}};
    for (const auto& f : firsts) EXPECT_EQ(vx::step_length(f.needed, f.limit), f.want) << f.needed << " " << f.limit;

    // An instruct chain running to a cap of 10000 positions: the step length
    // doubles from 1024, and the cache (4096 at first) grows once the length
    // passes it, to whole cache sizes, ending at the cap.
    const int32_t cap = 10000;
    // 13 prompt tokens and a budget of 448 need 461 positions, so the first length is 1024.
    int32_t nkv = vx::step_length(13 + 448, vx::k_initial_cache_positions);
    int32_t cache = vx::k_initial_cache_positions;
    std::vector<int32_t> lengths = {nkv}, caches;
    // Walks the positions one at a time. Growth happens only when a position no longer fits the
    // current length, first at 1024.
    for (int32_t pos = 13; pos < cap; ++pos) {
        if (pos < nkv) continue;
        nkv = vx::grown_step_length(nkv, cap);
        ASSERT_GT(nkv, 0) << pos;
        lengths.push_back(nkv);
        // Lengths 2048 and 4096 still fit the first cache, so only 8192 and 10000 make it grow.
        // That is why caches has two entries and lengths has five.
        if (cache < nkv) {
            cache = ravlin::causal_lm::pick_kv_cache_context(nkv, cap);
            caches.push_back(cache);
        }
    }
    EXPECT_EQ(lengths, (std::vector<int32_t>{1024, 2048, 4096, 8192, 10000}));
    EXPECT_EQ(caches, (std::vector<int32_t>{8192, 10000}));
    EXPECT_EQ(vx::grown_step_length(cap, cap), 0);  // at the cap decoding stops
}

TEST(VoxtralPrefill, ChunksSplitThePromptIntoItsParts) {
    // Every chunk size gives pieces that cover the prompt in order, each
    // position once and in its own part, with the audio rows in sequence.
    for (const auto& [prefix, n_audio, suffix] : {std::tuple{3, 10, 4}, std::tuple{3, 0, 2}, std::tuple{3, 1, 1}}) {
        const int32_t t = prefix + n_audio + suffix;
        // Runs from one token per chunk to a chunk larger than the prompt, which must give a
        // single piece.
        for (int32_t chunk = 1; chunk <= t + 1; ++chunk) {
            const int32_t n = vx::prefill_chunk_count(t, chunk);
            ASSERT_EQ(n, (t + chunk - 1) / chunk);
            // Position and audio row at which the next chunk has to begin.
            int32_t next = 0, next_row = 0;
            for (int32_t i = 0; i < n; ++i) {
                const vx::PrefillChunk c = vx::prefill_chunk(i, chunk, t, prefix, n_audio);
                ASSERT_EQ(c.start, next) << chunk;
                ASSERT_EQ(c.end, c.start + c.length);
                ASSERT_GE(c.length, 1);
                for (int32_t pos = c.start; pos < c.end; ++pos) {
                    const int32_t k = pos - c.start;
                    // Works out the part twice, from the position in the whole prompt and from the
                    // sizes within the chunk. Both must agree at every position.
                    const int32_t part = pos < prefix ? 0 : pos < prefix + n_audio ? 1 : 2;
                    const int32_t at = k < c.prefix ? 0 : k < c.prefix + c.audio ? 1 : 2;
                    ASSERT_EQ(at, part) << "chunk " << chunk << " position " << pos;
                }
                // A chunk without audio has no meaningful row, so its audio_row is not compared.
                if (c.audio > 0) {
                    ASSERT_EQ(c.audio_row, next_row) << chunk;
                }
                next_row += c.audio;
                next = c.end;
            }
            // Together with the start checks, these totals show that no position or audio row is
            // skipped or repeated.
            EXPECT_EQ(next, t);
            EXPECT_EQ(next_row, n_audio);
        }
    }
    // Positions 5 to 9 lie wholly in the audio, which spans 3 to 12. Two rows, for positions 3 and
    // 4, went into chunk 0.
    const vx::PrefillChunk mid = vx::prefill_chunk(1, 5, 17, 3, 10);
    EXPECT_EQ(mid.start, 5);
    EXPECT_EQ(mid.prefix, 0);
    EXPECT_EQ(mid.audio, 5);
    EXPECT_EQ(mid.audio_row, 2);
    // The third of four chunks covers positions 10 to 14 and crosses the end of the audio: 10 to
    // 12 are audio, 13 and 14 suffix. Its first row is 10 - 3 = 7.
    const vx::PrefillChunk tail = vx::prefill_chunk(2, 5, 17, 3, 10);
    EXPECT_EQ(tail.audio, 3);
    EXPECT_EQ(tail.suffix, 2);
    EXPECT_EQ(tail.audio_row, 7);
}
