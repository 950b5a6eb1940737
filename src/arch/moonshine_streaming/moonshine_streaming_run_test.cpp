// Moonshine Streaming offline runs through the C interface on generated
// models: scripted decoders whose tokens follow from the weights by hand (the
// end token first, the generation budget, the position cap, a repeating
// output), the frame limit, windowed encoding against one pass, and batches
// equal to serial runs.
#include <gtest/gtest.h>

#include <string>

#include "arch/moonshine/moonshine_test_support.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "core/seams/test_family.h"
#include "core/seams/test_files.h"
#include "fixtures/moonshine_streaming_fixture.h"
#include "graph/block_test_support.h"

namespace bt = ravlin::block_test;
namespace fx = ravlin::fixtures;
namespace ms = ravlin::moonshine;
namespace mss = ravlin::moonshine_streaming;
using Loaded = ms::test::Loaded<mss::MoonshineStreamingModel, mss::MoonshineStreamingSession>;
using ms::test::noise;
using ms::test::repeated;
using ms::test::warnings;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::ScopedGpuKind;

namespace {

// The message is compared whole, so punctuation and spacing count. The three escaped bytes are the
// UTF-8 em dash, and the space after them ends the last hex escape, which would otherwise swallow
// the d of "decode". The prefix is "moonshine run", while the repetition and frame limit messages
// start with "moonshine_streaming run".
std::string truncation(int tokens, const char* limit, int at) {
    return "moonshine run: output truncated at " + std::to_string(tokens) + " tokens \xE2\x80\x94 decode reached the " +
           limit + " (" + std::to_string(at) +
           ") before end-of-stream; the transcript may be incomplete. See ravlin_capabilities.max_audio_ms.";
}

}  // namespace

TEST(MoonshineStreamingRun, ScriptedDecoders) {
    struct Case {
        const char* what;
        // Id the scripted weights make the decoder emit at each step: 2 ends the output at once, 3
        // reads back as "hello".
        int32_t token;
        // Position cap P, set high enough in the other three cases that it is not what stops the
        // decode.
        int32_t positions;
        size_t samples;
        ravlin_status status;
        int tokens;  // of the result
        std::vector<std::string> warnings;
    };
    // 1 s at frame_len 80 is 50 frames: a budget of 320 x 50 x 13 / 32000 + 24 = 30 tokens.
    // 0.3 s is 15 frames: 25 tokens, lowered to P = 20. 7 s is 350 frames: 69 tokens.
    const std::vector<Case> cases = {
        {"the end token first", 2, 64, 16000, RAVLIN_OK, 0, {}},
        {"the generation budget", 3, 64, 16000, RAVLIN_ERR_OUTPUT_TRUNCATED, 30,
         {truncation(30, "generation budget", 30)}},
        {"the position cap", 3, 20, 4800, RAVLIN_ERR_OUTPUT_TRUNCATED, 20, {truncation(20, "position cap", 20)}},
        {"a repeating output", 3, 512, 112000, RAVLIN_ERR_OUTPUT_REPETITION, 1,
         {"moonshine_streaming run: output began repeating a 1-token block; decode stopped with the repeats dropped (1 "
          "tokens kept). The transcript may be incomplete."}},
    };
    // The expected results also bracket the repetition check: the same token 30 times in a row
    // still counts as plain output in the second case, while the 69-token budget of the last case
    // leaves enough room for the repeat to be noticed first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx::MoonshineStreamingGeometry g;
        g.max_positions = c.positions;
        const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_scripted(w, g, c.token); });
        // Created after the model is loaded, so the exact comparison of warnings below covers the
        // run alone.
        LogCapture log;
        EXPECT_EQ(l.run(noise(c.samples, 1)), c.status);
        EXPECT_EQ(std::string(ravlin_full_text(l.session)), repeated("hello", c.tokens));
        EXPECT_EQ(ravlin_n_tokens(l.session), c.tokens);
        // An empty transcript has no segment at all, rather than one segment with no tokens.
        EXPECT_EQ(ravlin_n_segments(l.session), c.tokens ? 1 : 0);
        if (c.tokens) {
            ravlin_segment seg;
            ravlin_segment_init(&seg);
            ASSERT_EQ(ravlin_get_segment(l.session, 0, &seg), RAVLIN_OK);
            EXPECT_EQ(seg.n_tokens, c.tokens);
        }
        EXPECT_EQ(warnings(log), c.warnings);
    }
}

TEST(MoonshineStreamingRun, FrameLimit) {
    // The end token comes first, so a run that passes the length check returns OK without meeting
    // a token limit.
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_scripted(w, {}, 2); });
    // 64 frames of 320 samples fit; one sample more pads to a 65th frame.
    EXPECT_EQ(l.run(noise(64 * 320, 2)), RAVLIN_OK);
    // 20481 samples are padded to 20560, which is 257 embedder frames. The last incomplete group
    // of four still yields an encoder frame, hence 65. The 1.3 s in the message is 64 x 320 /
    // 16000 = 1.28 s rounded.
    LogCapture log;
    EXPECT_EQ(l.run(noise(64 * 320 + 1, 2)), RAVLIN_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("moonshine_streaming run: input too long - 65 encoder frames exceed the model's 64-frame "
                             "limit (1.3 s). Shorten the audio or stream it. See ravlin_capabilities.max_audio_ms."));
    // 100 samples are padded to 160: two embedder frames, one encoder frame.
    EXPECT_EQ(l.run(noise(100, 3)), RAVLIN_OK);
    EXPECT_EQ(l.s().kv.n_enc, 1);
}

TEST(MoonshineStreamingRun, WindowedEncodingEqualsOnePass) {
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_model(w, {}, GGML_TYPE_F32, 7); });
    // The three lengths end differently: 12800 samples fill 40 encoder frames exactly, 12600 are
    // padded to 158 embedder frames so the last group has two of its four, and 7440 are 93
    // embedder frames, leaving one in the last group.
    for (const size_t n : {40 * 320, 40 * 320 - 200, 23 * 320 + 80}) {
        SCOPED_TRACE(n);
        // The encoder is called directly here, below the C interface, so the test itself pads to a
        // multiple of frame_len, which is 80.
        const std::vector<float> samples = mss::right_pad_pcm(noise(n, 4).data(), static_cast<int64_t>(n), 80);
        std::vector<float> whole, windowed;
        int32_t t_whole = 0, t_windowed = 0;
        ASSERT_EQ(mss::encode_pcm_to_host(l.s(), l.m(), samples.data(), static_cast<int64_t>(samples.size()), false,
                                          whole, t_whole),
                  RAVLIN_OK);
        {
            // The variable holds for this block only, so the one-pass encode of the next length
            // runs without it.
            bt::ScopedEnv window("RAVLIN_MOONSHINE_STREAMING_ENC_WINDOW", "4");
            // Without a window plan both encodes would take the same path and the comparison would
            // prove nothing.
            ASSERT_FALSE(mss::plan_encoder_windows(l.m().hparams, static_cast<int64_t>(samples.size()), 4).empty());
            ASSERT_EQ(mss::encode_pcm_to_host(l.s(), l.m(), samples.data(), static_cast<int64_t>(samples.size()), false,
                                              windowed, t_windowed),
                      RAVLIN_OK);
        }
        EXPECT_EQ(t_windowed, t_whole);
        // Compared with a tolerance because floating-point sums over differently shaped graphs
        // need not agree to the last bit.
        bt::expect_close(windowed, whole, 1e-4);
    }
}

TEST(MoonshineStreamingRun, BatchesEqualSerialRuns) {
    fx::MoonshineStreamingGeometry g;
    g.max_positions = 128;
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_model(w, g, GGML_TYPE_F32, 9); });
    // Entry 1 is empty and entry 3 too long, placed between valid ones, so a failing item that
    // disturbed its neighbours or shifted the result order would show.
    const std::vector<std::vector<float>> utterances = {noise(9000, 1), {}, noise(4100, 2), noise(129 * 320, 3),
                                                        noise(12000, 4)};
    std::vector<const float*> ptrs;
    std::vector<int> lengths;
    // An empty utterance goes in as a null pointer with length 0.
    for (const auto& u : utterances) ptrs.push_back(u.empty() ? nullptr : u.data()), lengths.push_back(static_cast<int>(u.size()));
    std::vector<std::pair<ravlin_status, std::string>> serial;
    for (const auto& u : utterances) {
        // The empty utterance is not run on its own; its expected status is written down by hand.
        const ravlin_status st = u.empty() ? RAVLIN_ERR_INVALID_ARGUMENT : l.run(u);
        // The text is copied into a string here because the next run reuses the session. A status
        // other than OK or truncated expects an empty text from the batch.
        serial.emplace_back(st, st == RAVLIN_OK || st == RAVLIN_ERR_OUTPUT_TRUNCATED ? ravlin_full_text(l.session) : "");
    }
    EXPECT_EQ(serial[3].first, RAVLIN_ERR_AUDIO_TOO_LONG);  // 129 frames past a limit of 128
    // Fails when all three valid utterances gave no text, since comparing empty strings would then
    // say nothing about the decoding.
    ASSERT_FALSE(serial[0].second.empty() && serial[2].second.empty() && serial[4].second.empty());
    // The forced GPU kind picks how the batch is executed, one utterance after another or in
    // lockstep, and both have to match the same serial results.
    for (const int gpu : {-1, 1}) {
        SCOPED_TRACE(gpu == 1 ? "lockstep" : "serial");
        ScopedGpuKind kind(gpu);
        // The call as a whole returns OK even though two items fail; their errors are found in the
        // per-item status.
        ASSERT_EQ(ravlin_run_batch(l.session, ptrs.data(), lengths.data(), 5, nullptr), RAVLIN_OK);
        ASSERT_EQ(ravlin_batch_n_results(l.session), 5);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(ravlin_batch_status(l.session, i), serial[static_cast<size_t>(i)].first) << i;
            EXPECT_EQ(std::string(ravlin_batch_full_text(l.session, i)), serial[static_cast<size_t>(i)].second) << i;
        }
    }
}

TEST(MoonshineStreamingRun, CacheKeptForTheSameLength) {
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_scripted(w, {}, 2); });
    ASSERT_EQ(l.run(noise(6400, 1)), RAVLIN_OK);
    // Both runs have 6400 samples, or 20 encoder frames, so the second can reuse the allocation.
    // The buffer handle is compared, which a reallocation would normally change.
    const ggml_backend_buffer_t first = l.s().kv.buffer;
    ASSERT_EQ(l.run(noise(6400, 2)), RAVLIN_OK);
    EXPECT_EQ(l.s().kv.buffer, first);
}
