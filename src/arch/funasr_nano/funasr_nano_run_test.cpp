/*
 * Checks the run arithmetic with small numbers that can be followed by hand, without running a
 * model. The tests go from LFR frames to placeholders and the audio splice, then to context,
 * generation budget, cache length and the room check, and end with the flat arrays of a batched
 * prefill and the message texts. Most are tables of inputs and expected results placed around the
 * values where a result changes. The log texts are compared in full, so a change of wording in the
 * code has to be repeated here.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "arch/funasr_nano/funasr_nano.h"
#include "core/seams/key_file.h"
#include "fixtures/funasr_nano_fixture.h"

namespace fn = ravlin::funasr_nano;
namespace ts = ravlin::test_seams;

TEST(FunAsrNanoRun, PlaceholderCount) {
    struct Case {
        int32_t frames;
        bool low_frame_rate;
        int32_t placeholders;
    };
    // 8 and 9 frames lie on either side of a group boundary, and 100 gives 99 / 8 + 1 = 13. With
    // the low frame rate off the count passes through unchanged, so zero frames give 0 there but 1
    // with it on.
    const std::vector<Case> cases = {{1, true, 1},    {8, true, 1},     {9, true, 2},   {17, true, 3},
                                     {100, true, 13}, {100, false, 100}, {0, true, 1}, {0, false, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(fn::compute_fake_token_len(c.frames, c.low_frame_rate), c.placeholders) << c.frames;
}

// A 1 s clip: 98 filterbank frames, 17 LFR frames, 3 placeholders; the splice
// takes the first 3 adaptor frames and leaves the other 14 unused.
TEST(FunAsrNanoRun, OneSecondClipAndItsSplice) {
    fn::FunAsrNanoHParams hp;
    ASSERT_EQ(ts::read_keys([](ravlin::fixtures::GgufWriter& w) { ravlin::fixtures::funasr_nano_gguf_keys(w, {}); },
                            {}, [&](const ravlin::Loader& l) { return fn::read_funasr_nano_hparams(l.gguf, hp); })
                  .status,
              RAVLIN_OK);
    std::unique_ptr<ravlin::KaldiFbankFrontend> fe;
    ASSERT_EQ(fn::make_frontend(hp, fe), RAVLIN_OK);
    // The frame count depends on the number of samples, so a constant signal is enough here.
    std::vector<float> pcm(16000, 0.25f), feats;
    const int32_t T = fe->compute(pcm.data(), pcm.size(), feats);
    ASSERT_EQ(T, 17);
    const int32_t n_audio = fn::compute_fake_token_len(T, hp.use_low_frame_rate);
    EXPECT_EQ(n_audio, 3);

    const int32_t D = hp.llm_dim;
    std::vector<float> adaptor(static_cast<size_t>(T) * D);
    // Numbering the floats makes a copy from a wrong frame or with a wrong width show up as
    // different values.
    std::iota(adaptor.begin(), adaptor.end(), 0.0f);
    // Starts with a stale value to show that the splice replaces the contents of out and does not
    // append.
    std::vector<float> audio = {1.0f};
    ASSERT_EQ(fn::splice_audio_frames(adaptor, T, D, n_audio, audio), RAVLIN_OK);
    EXPECT_EQ(audio, std::vector<float>(adaptor.begin(), adaptor.begin() + 3 * D));
    ASSERT_EQ(fn::splice_audio_frames(adaptor, T, D, 0, audio), RAVLIN_OK);
    EXPECT_TRUE(audio.empty());
    // Taking all T frames is the upper limit that is still accepted; the result is then the whole
    // adaptor output.
    ASSERT_EQ(fn::splice_audio_frames(adaptor, T, D, T, audio), RAVLIN_OK);
    EXPECT_EQ(audio, adaptor);
    // More placeholders than frames, a short array or a negative count: refused.
    EXPECT_EQ(fn::splice_audio_frames(adaptor, T, D, T + 1, audio), RAVLIN_ERR_INVALID_ARGUMENT);
    // Here the placeholder count is fine, but the array holds one frame fewer than the T it is
    // said to have.
    EXPECT_EQ(fn::splice_audio_frames(adaptor, T + 1, D, 3, audio), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(fn::splice_audio_frames(adaptor, T, D, -1, audio), RAVLIN_ERR_INVALID_ARGUMENT);
    // audio held the full adaptor output before the refused calls, so an empty vector shows that
    // an error does not leave old frames behind.
    EXPECT_TRUE(audio.empty());
}

TEST(FunAsrNanoRun, UsableContext) {
    // Each row is the cap, the model's positions and the expected context. Zero and -5 both mean
    // no cap, 4096 is cut to the model's 2048, and a cap of 1 is taken as it is.
    const std::vector<std::array<int32_t, 3>> cases = {
        {0, 2048, 2048}, {1024, 2048, 1024}, {2048, 2048, 2048}, {4096, 2048, 2048}, {-5, 2048, 2048}, {1, 2048, 1}};
    for (const auto& [cap, max_positions, context] : cases)
        EXPECT_EQ(fn::usable_context(cap, max_positions), context) << cap;
}

TEST(FunAsrNanoRun, GenerationBudgetAndCacheLength) {
    struct Budget {
        double ms_per_token;
        int32_t n_audio, prompt, context, budget;
    };
    // The first row is 480 * 3 / 1000 * 12 = 17.28, cut to 17 and then lifted to 256. A negative
    // placeholder count is treated as no audio. In the last row the estimate is far beyond the
    // int32 range and must stop at its maximum instead of wrapping.
    const std::vector<Budget> budgets = {
        {480.0, 3, 100, 2048, 256},      // 17 estimated: the floor of 256
        {480.0, 100, 150, 2048, 576},    // 48 s of audio, twelve per second
        {480.0, 100, 1800, 2048, 248},   // at most C - P
        {480.0, 100, 2100, 2048, 0},     // never negative
        {0.0, 300, 100, 2048, 300},      // no duration: one per placeholder
        {0.0, 0, 100, 2048, 256},
        {480.0, 0, 100, 2048, 256},
        {480.0, -4, 100, 2048, 256},
        {1e12, 1000000, 0, 2147483647, 2147483647},  // clamped
    };
    for (const Budget& b : budgets)
        EXPECT_EQ(fn::generation_budget(b.ms_per_token, b.n_audio, b.prompt, b.context), b.budget)
            << b.n_audio << " " << b.prompt;

    struct Length {
        int32_t prompt, budget, cap, length;
    };
    // 768 + 256 is exactly 1024 and still fits, while one token more doubles the length. 40000 +
    // 1000 would double up to 65536, so the cap of 40960 applies, although it is not a power of
    // two.
    const std::vector<Length> lengths = {
        {700, 256, 2048, 1024}, {700, 400, 2048, 2048}, {768, 256, 4096, 1024}, {769, 256, 4096, 2048},
        {700, 400, 1500, 1500}, {40000, 1000, 40960, 40960}, {0, 0, 2048, 1024},
    };
    for (const Length& l : lengths)
        EXPECT_EQ(fn::kv_length(l.prompt, l.budget, l.cap), l.length) << l.prompt << " + " << l.budget;
}

TEST(FunAsrNanoRun, RoomForOutput) {
    // Receives the error lines of the latest call: the second refusal is again compared with a
    // one-element list, so lines of the first must not remain.
    std::vector<std::string> errors;
    // P + 256 = C passes; one more position is refused.
    EXPECT_EQ(ts::logged([] { return fn::check_output_room(3, 1792, 2048); }, errors), RAVLIN_OK);
    EXPECT_TRUE(errors.empty());
    // 1793 + 256 = 2049, one above the context. The message splits the 1793 into 3 audio and 1790
    // prompt tokens.
    EXPECT_EQ(ts::logged([] { return fn::check_output_room(3, 1793, 2048); }, errors), RAVLIN_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(errors, std::vector<std::string>{
                          "funasr_nano run: input too long \xE2\x80\x94 3 audio + 1790 prompt tokens leave no room for "
                          "output within the 2048-token context (need 2049). Shorten the audio (see "
                          "ravlin_capabilities.max_audio_ms) or split it into segments."});
    // The fourth argument selects the batch wording and names the utterance. 1000 + 256 = 1256 is
    // needed, and 1000 - 40 leaves 960 prompt tokens.
    EXPECT_EQ(ts::logged([] { return fn::check_output_room(40, 1000, 1024, 2); }, errors), RAVLIN_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(errors, std::vector<std::string>{
                          "funasr_nano run_batch: utterance 2 input too long \xE2\x80\x94 40 audio + 960 prompt tokens "
                          "leave no room for output within the 1024-token context (need 1256). Shorten the audio (see "
                          "ravlin_capabilities.max_audio_ms) or split it."});
}

// Two utterances taking part and one that does not: every host input of the
// batched prefill, position by position.
TEST(FunAsrNanoRun, BatchedPrefillInputs) {
    const int32_t H = 2, P = 6;
    // The two numbers are the audio offset and the frame count, so the audio must hold count * H
    // floats: here 2 frames of 2 floats, placed at tokens 2 and 3.
    fn::PrefillRow a{true, {7, 8, 0, 0, 9}, 2, 2, {1, 2, 3, 4}};
    // Its two prompt tokens must not appear in the ids, since a row that takes no part is left at
    // the fill values.
    fn::PrefillRow skipped{false, {5, 5}, 0, 0, {}};
    fn::PrefillRow c{true, {0, 6, 6, 6, 6, 6}, 0, 1, {5, 6}};  // the audio opens the prompt
    fn::BatchedPrefillInputs in;
    ASSERT_EQ(fn::batched_prefill_inputs({a, skipped, c}, P, H, in), RAVLIN_OK);
    // Each group is one row of P ids. The first prompt has 5 tokens, so its sixth position is
    // padding with id 0.
    EXPECT_EQ(in.ids, (std::vector<int32_t>{7, 8, 0, 0, 9, 0, /**/ 0, 0, 0, 0, 0, 0, /**/ 0, 6, 6, 6, 6, 6}));
    // Zeros mark the audio positions alone. The padding at the end of the first row and the whole
    // skipped row keep weight 1, even though their ids are 0 like the placeholders.
    EXPECT_EQ(in.token_weights,
              (std::vector<float>{1, 1, 0, 0, 1, 1, /**/ 1, 1, 1, 1, 1, 1, /**/ 0, 1, 1, 1, 1, 1}));
    std::vector<float> overrides(3 * P * H, 0.0f);
    // Index is (row * P + token) * H: tokens 2 and 3 of row 0 start at floats 4 and 6, and token 0
    // of row 2 starts at 24.
    overrides[2 * H] = 1;
    overrides[2 * H + 1] = 2;
    overrides[3 * H] = 3;
    overrides[3 * H + 1] = 4;
    overrides[2 * P * H] = 5;
    overrides[2 * P * H + 1] = 6;
    EXPECT_EQ(in.overrides, overrides);
    EXPECT_EQ(in.positions, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(in.kv_idx, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
    // Last token of each prompt within its own row: 5 tokens give 4 and 6 give 5. The skipped row
    // has the fill value 0, so it cannot be told from a one-token prompt by this array.
    EXPECT_EQ(in.last, (std::vector<int32_t>{4, 0, 5}));

    // Rows whose prompt or audio does not fit are refused.
    fn::PrefillRow too_long = c;
    // Each bad row breaks one rule: 7 tokens exceed P = 6, 3 floats are fewer than 2 frames * H =
    // 4, and offset 4 plus 2 frames passes the end of a 5-token prompt.
    too_long.prompt.push_back(1);
    fn::PrefillRow short_audio = a;
    short_audio.audio.pop_back();
    fn::PrefillRow past_end = a;
    past_end.audio_offset = 4;
    for (const fn::PrefillRow& bad : {too_long, short_audio, past_end})
        EXPECT_EQ(fn::batched_prefill_inputs({a, bad}, P, H, in), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(fn::batched_prefill_inputs({a}, 0, H, in), RAVLIN_ERR_INVALID_ARGUMENT);
    // in was filled by the successful call above, so this shows that refused calls leave it empty.
    EXPECT_TRUE(in.ids.empty());
}

// The decoder's and the run's messages, text by text.
TEST(FunAsrNanoRun, MessagesOfTheDecoderAndTheRun) {
    // A default-constructed model is enough, as the message tables can be reached without loading
    // anything.
    const fn::FunAsrNanoModel model;
    const ravlin::audio_llm::DecoderMessages& m = fn::decoder_of(model).table->msg;
    const ravlin::audio_llm::RunTable& r = fn::run_table();
    // The out-of-memory messages share this middle part, and each adds its own last clause on what
    // else to reduce.
    const std::string oom = " \xE2\x80\x94 out of memory. Lower ravlin_session_params.n_ctx ";
    // These are the raw format strings, with the conversions not filled in. Their number, type and
    // order have to match the arguments at the place of the call, so changing one here means
    // checking that call as well.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {m.prefill_invalid, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)"},
        {m.chunk_invalid, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)"},
        {m.prefill_lengths, "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)"},
        {m.prefill_no_cache, "funasr_nano decoder: kv_cache not initialized"},
        {m.prefill_exceeds, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d"},
        {m.prefill_graph, "funasr_nano decoder: ggml_new_graph_custom failed"},
        {m.step_invalid, "funasr_nano step: invalid arg (max_n_kv=%d)"},
        {m.step_no_cache, "funasr_nano step: kv_cache not initialized"},
        {m.step_exceeds, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d"},
        {m.step_graph, "funasr_nano step: ggml_new_graph_custom failed"},
        {m.bprefill_flash, "funasr_nano prefill(batched): invalid arg"},
        {m.bstep_rows, "funasr_nano step(batched): invalid arg"},
        {r.context_failed, "funasr_nano run: ggml_init for compute_ctx failed"},
        {r.kv_failed, "funasr_nano run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers)" +
                          oom + "or shorten the audio."},
        {r.prefill_alloc, "funasr_nano run: prefill graph allocation failed (T_prompt=%d)" + oom + "or shorten the audio."},
        {r.prefill_compute, "funasr_nano run: prefill graph compute failed (%d)"},
        {r.step_alloc, "funasr_nano step: decode graph allocation failed" + oom + "or shorten the audio."},
        {r.step_compute, "funasr_nano run: step graph compute failed (%d)"},
        {r.truncated, "funasr_nano run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget "
                      "before end-of-stream; the transcript may be incomplete."},
        {r.bkv_failed, "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances)" + oom +
                           "or the batch size."},
    };
    for (const auto& [given, expected] : texts) {
        // Stops on a null entry first, because building a std::string from a null pointer is
        // undefined.
        ASSERT_NE(given, nullptr) << expected;
        EXPECT_EQ(std::string(given), expected);
    }
    // These two entries are expected to have no text, so code that logs from the table must not
    // use them as a format for this model.
    EXPECT_EQ(m.bprefill_graph, nullptr);
    EXPECT_EQ(m.bstep_block, nullptr);
}
