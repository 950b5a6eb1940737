/*
 * Checks the host-side steps around the encoder: turning audio into stacked mel rows, counting
 * frames, planning the subsampling stages, building the masks and turning decoded tokens into a
 * result. Inputs are small and synthetic, so an expected value is either worked out by hand in a
 * table or recomputed from a plain mel run. The front-end tests share one set of hyper-parameters,
 * from which both the mel front end and the code under test are configured; the two must agree or
 * the call is refused. The result test needs a tokenizer, which it loads from a small written
 * file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "core/seams/test_files.h"
#include "fixtures/granite5_ctc_fixture.h"
#include "fixtures/granite_fixture.h"
#include "frontend/mel.h"
#include "tokenizer/test_support.h"

namespace fx = ravlin::fixtures;
namespace g5 = ravlin::granite5_ctc;

namespace {

// A small front end (hop 32) and the hyper-parameters that describe it.
g5::Granite5CtcHParams small_hparams(bool deltas) {
    g5::Granite5CtcHParams hp;
    hp.sample_rate = 16000;
    hp.num_mels = 8;
    hp.n_fft = 64;
    hp.win_length = 64;
    hp.hop_length = 32;
    hp.stack_factor = 2;
    hp.deltas = deltas;
    // Row width is mels x (mel, or mel and delta) x stacked frames: 8 x 2 x 2 = 32 with deltas, 8
    // x 1 x 2 = 16 without. The stacking code compares its own width with this value, so a change
    // to the mel count or the stack must be carried over here.
    hp.input_dim = 8 * (deltas ? 2 : 1) * 2;
    hp.window = "hann_periodic";
    hp.normalize = "per_utterance";
    hp.pad_mode = "reflect";
    return hp;
}

// Copies the shared fields from the hyper-parameters so that both sides describe the same mel. The
// two fields without a counterpart there are fixed: no pre-emphasis, and an upper band edge at
// half the sample rate, here 8000 Hz.
ravlin::MelFrontend frontend_of(const g5::Granite5CtcHParams& hp) {
    ravlin::MelConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.num_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = 0.0f;
    cfg.f_max = hp.sample_rate * 0.5f;
    cfg.pad_mode = hp.pad_mode;
    cfg.window = hp.window;
    cfg.normalize = hp.normalize;
    return ravlin::MelFrontend(cfg);
}

}  // namespace

// Rows of [mel | delta] per stacked frame, over exactly D frames of audio
// padded (when needed) so that the front end delivers them.
TEST(Granite5CtcFrontend, PaddedStackedFramesWithDeltas) {
    // Cases take a prefix of this one signal; the longest needs 199 of the 400 samples.
    const std::vector<float> pcm = fx::random_floats(400, 11, 0.5f);
    struct Case {
        int64_t n;
        int32_t D;  // frames the front end keeps
        bool padded;
    };
    // D is n / 32 rounded down, then up to an even count so that frames pair off: 101 gives 3,
    // then 4. Delivering D frames takes 32 x (D - 1) + 1 samples. For 101 that is 97, so nothing
    // is added; for 160 it is 161, one more than there is.
    const Case cases[] = {
        {32, 2, true},     // n = hop: one frame, padded to hop + 1 samples
        {64, 2, false},    // n = 2 hop
        {101, 4, false},   // n = 3 hop + 5
        {160, 6, true},    // five frames, rounded up to six
        {199, 6, false},
    };
    for (bool deltas : {true, false}) {
        const g5::Granite5CtcHParams hp = small_hparams(deltas);
        const ravlin::MelFrontend fe = frontend_of(hp);
        for (const Case& c : cases) {
            std::vector<float> rows;
            int32_t G = 0;
            // These are assertions because the loops below index rows by G; going on after a
            // failure could read out of bounds.
            ASSERT_EQ(g5::compute_encoder_input(fe, hp, pcm.data(), c.n, 2, rows, G), RAVLIN_OK) << c.n;
            ASSERT_EQ(G, c.D / 2) << c.n;
            EXPECT_EQ(g5::encoder_frames_for(hp, c.n), G) << c.n;
            // The reference: the same samples, zeros up to hop x (D - 1) + 1, D frames kept.
            std::vector<float> audio(pcm.begin(), pcm.begin() + c.n);
            // Mirrors the padding under test: 32 samples grow to 33 and 160 to 161. The unpadded
            // cases already hold enough samples, and a resize there would cut audio off.
            if (c.padded) audio.resize(static_cast<size_t>(32 * (c.D - 1) + 1), 0.0f);
            std::vector<float> mel;
            int mels = 0, frames = 0;
            ASSERT_EQ(fe.compute(audio.data(), audio.size(), mel, mels, frames, 1, c.D), 0);
            ASSERT_EQ(frames, c.D);
            const int D = c.D;
            // The mel is stored band by band, D values to a band, while the stacked rows run frame
            // by frame. This accessor hides the transposition.
            const auto at = [&](int b, int t) { return mel[static_cast<size_t>(b * D + t)]; };
            // A part is what one mel frame contributes to a row: 8 mels plus 8 deltas, or 8 mels
            // alone. Two parts fill the width.
            const int width = hp.input_dim, part = deltas ? 16 : 8;
            ASSERT_EQ(rows.size(), static_cast<size_t>(G * width));
            for (int g = 0; g < G; ++g)
                for (int s = 0; s < 2; ++s) {
                    const int t = 2 * g + s;
                    for (int b = 0; b < 8; ++b) {
                        // The comparison is exact, not approximate: the stacked rows must carry
                        // the same floats as the reference run, so a change in the order of float
                        // operations can fail here.
                        EXPECT_EQ(rows[g * width + s * part + b], at(b, t)) << c.n << " frame " << t;
                        if (!deltas) continue;
                        // The delta is half the difference between the next and the previous
                        // frame, with the index clamped at both ends. Frame 3 of 6 uses (m4 - m2)
                        // / 2, frame 0 uses (m1 - m0) / 2 and frame 5 uses (m5 - m4) / 2.
                        const float d = (at(b, std::min(t + 1, D - 1)) - at(b, std::max(t - 1, 0))) * 0.5f;
                        EXPECT_EQ(rows[g * width + s * part + 8 + b], d) << c.n << " frame " << t;
                    }
                }
            if (deltas) {
                // The edge frames repeat themselves.
                EXPECT_EQ(rows[8], (at(0, 1) - at(0, 0)) * 0.5f);
                // The first delta of the second frame in the last row. With G = 3 and width 32 the
                // index is 64 + 16 + 8 = 88.
                EXPECT_EQ(rows[(G - 1) * width + part + 8], (at(0, D - 1) - at(0, D - 2)) * 0.5f);
            }
        }
    }
}

// Separates two kinds of failure: bad call arguments return an argument error, while
// hyper-parameters that contradict the front end return a load error and log the reason. The front
// end is built once from the good values; later edits to hp make the two disagree.
TEST(Granite5CtcFrontend, Refusals) {
    const std::vector<float> pcm = fx::random_floats(200, 3, 0.5f);
    g5::Granite5CtcHParams hp = small_hparams(true);
    const ravlin::MelFrontend fe = frontend_of(hp);
    std::vector<float> rows;
    int32_t G = 0;
    ravlin::test_seams::LogCapture log;
    // One sample short of a hop: 31 / 32 is 0 frames, so there is nothing to encode.
    EXPECT_EQ(g5::compute_encoder_input(fe, hp, pcm.data(), 31, 1, rows, G), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(g5::compute_encoder_input(fe, hp, nullptr, 64, 1, rows, G), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(g5::compute_encoder_input(fe, hp, pcm.data(), 0, 1, rows, G), RAVLIN_ERR_INVALID_ARGUMENT);
    // The argument errors above are silent. This must be checked before the next calls, which do
    // log.
    EXPECT_TRUE(log.lines().empty());
    hp.input_dim = 30;
    EXPECT_EQ(g5::compute_encoder_input(fe, hp, pcm.data(), 64, 1, rows, G), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("granite5_ctc: stacked width 32 != encoder input_dim 30"));
    hp = small_hparams(true);
    // The front end still has 8 bands and 64 samples give 2 frames, hence [8, 2] in the message.
    // The width would not fit either (6 x 2 x 2 = 24 against 32), but it is the shape mismatch
    // that gets reported.
    hp.num_mels = 6;
    EXPECT_EQ(g5::compute_encoder_input(fe, hp, pcm.data(), 64, 1, rows, G), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("granite5_ctc: frontend produced [8, 2], expected [6, 2]"));
    hp = small_hparams(true);
    // A zero hop cannot serve as a divisor for the frame count, so it has to be refused up front.
    hp.hop_length = 0;
    EXPECT_EQ(g5::compute_encoder_input(fe, hp, pcm.data(), 64, 1, rows, G), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(Granite5CtcFrontend, FramesAndFrameDuration) {
    g5::Granite5CtcHParams hp;
    hp.hop_length = 160;
    hp.stack_factor = 2;
    hp.sample_rate = 16000;
    struct Frames {
        int64_t n, frames;
    };
    // Mel frames are n / 160 rounded down, then paired with the odd one rounded up: 480 samples
    // give 3 frames, padded to 4, so 2 rows. Less than one hop gives 0, not 1.
    for (const Frames& f : {Frames{160, 1}, Frames{320, 1}, Frames{480, 2}, Frames{159, 0}, Frames{0, 0},
                            Frames{16000, 50}})
        EXPECT_EQ(g5::encoder_frames_for(hp, f.n), f.frames) << f.n;
    struct Duration {
        std::vector<int32_t> subsample;
        int32_t rate;
        double ms;
    };
    // Base step is hop x stack / rate: 320 / 16000 is 20 ms, doubled for each distinct subsampling
    // block. So {1, 3} gives 80 ms, and {1, 1, 3} gives the same because a repeated entry counts
    // once. A zero rate yields 0 instead of a division by zero.
    for (const Duration& d : {Duration{{1, 3}, 16000, 80.0}, Duration{{}, 16000, 20.0}, Duration{{1, 1, 3}, 16000, 80.0},
                              Duration{{2}, 8000, 80.0}, Duration{{1, 3}, 0, 0.0}}) {
        hp.subsample_layers = d.subsample;
        hp.sample_rate = d.rate;
        EXPECT_DOUBLE_EQ(g5::ms_per_encoder_frame(hp), d.ms) << d.subsample.size() << "@" << d.rate;
    }
    hp.hop_length = 0;
    EXPECT_EQ(g5::encoder_frames_for(hp, 480), 0);
}

// A stage is a run of blocks working at one frame count. A subsampling block still runs at the old
// count and the halving takes effect after it, rounding down, for the padded length and the
// utterance lengths alike: 100, 50, 25 and 77, 38, 19.
TEST(Granite5CtcEncoder, StagePlans) {
    struct Case {
        const char* what;
        int32_t n_layers;
        std::vector<int32_t> subsample;
        int32_t T;
        std::vector<int32_t> lengths;
        std::vector<int32_t> stage_frames;  // T_s per stage
        std::vector<int32_t> block_stage;
        std::vector<std::vector<int32_t>> stage_lengths;
        int32_t T_out;
        std::vector<int32_t> out_lengths;
        bool frame_masks;
    };
    // When the last block subsamples, its halving shows up in T_out and out_lengths but opens no
    // stage, as no block would run there. Frame masks are expected in just those cases where some
    // utterance is shorter than T.
    const std::vector<Case> cases = {
        {"no subsampling", 3, {}, 10, {}, {10}, {0, 0, 0}, {{10}}, 10, {10}, false},
        {"blocks 1 and 3 of a batch", 6, {1, 3}, 100, {100, 77}, {100, 50, 25}, {0, 0, 1, 1, 2, 2},
         {{100, 77}, {50, 38}, {25, 19}}, 25, {25, 19}, true},
        {"one utterance", 6, {1, 3}, 100, {}, {100, 50, 25}, {0, 0, 1, 1, 2, 2}, {{100}, {50}, {25}}, 25, {25}, false},
        {"equal lengths need no frame masks", 4, {1, 3}, 100, {100, 100}, {100, 50}, {0, 0, 1, 1},
         {{100, 100}, {50, 50}}, 25, {25, 25}, false},
        {"subsampling after the last block: no block runs at 4", 2, {1}, 9, {9, 4}, {9}, {0, 0}, {{9, 4}}, 4, {4, 2},
         true},
        {"three frames halve to one", 2, {0}, 3, {}, {3, 1}, {0, 1}, {{3}, {1}}, 1, {1}, false},
        {"a block listed twice halves once", 3, {1, 1}, 8, {}, {8, 4}, {0, 0, 1}, {{8}, {4}}, 4, {4}, false},
        {"a length of one reaches zero", 2, {0}, 6, {6, 1}, {6, 3}, {0, 1}, {{6, 1}, {3, 0}}, 3, {3, 0}, true},
    };
    for (const Case& c : cases) {
        g5::Granite5CtcHParams hp;
        hp.n_layers = c.n_layers;
        hp.context_size = 4;
        hp.subsample_layers = c.subsample;
        g5::StagePlan plan;
        ASSERT_EQ(g5::plan_stages(hp, c.T, c.lengths, plan), RAVLIN_OK) << c.what;
        std::vector<int32_t> frames, blocks;
        std::vector<std::vector<int32_t>> lengths;
        for (const g5::StageDims& s : plan.stages) {
            frames.push_back(s.T_s);
            blocks.push_back(s.n_blocks);
            lengths.push_back(s.lengths);
        }
        EXPECT_EQ(frames, c.stage_frames) << c.what;
        // Attention blocks are counted rounding up, so a partial one still gets a slot: with a
        // context of 4, 50 frames make 13 blocks and 25 make 7.
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(blocks[i], (frames[i] + 3) / 4) << c.what;
        EXPECT_EQ(plan.block_stage, c.block_stage) << c.what;
        EXPECT_EQ(lengths, c.stage_lengths) << c.what;
        EXPECT_EQ(plan.T_out, c.T_out) << c.what;
        EXPECT_EQ(plan.out_lengths, c.out_lengths) << c.what;
        EXPECT_EQ(plan.frame_masks, c.frame_masks) << c.what;
        // An empty length list stands for a single utterance that fills T, so the batch size is 1,
        // not 0.
        EXPECT_EQ(plan.B, std::max<int32_t>(1, static_cast<int32_t>(c.lengths.size()))) << c.what;
    }

    g5::Granite5CtcHParams hp;
    hp.n_layers = 4;
    hp.context_size = 4;
    hp.subsample_layers = {0, 2};
    g5::StagePlan plan;
    ravlin::test_seams::LogCapture log;
    EXPECT_EQ(g5::plan_stages(hp, 2, {}, plan), RAVLIN_ERR_GGUF_LOAD);  // 2 -> 1 at block 0, 1 at block 2
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].second,
              "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling block 2 "
              "(T_enc=2)");
    // Zero frames on entry is the caller's mistake and gets a different status from a sequence
    // that shrinks to nothing on the way.
    EXPECT_EQ(g5::plan_stages(hp, 0, {}, plan), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(Granite5CtcEncoder, PadAndFrameMasks) {
    // c = 4, T_s = 6: two blocks per utterance.
    struct Case {
        std::vector<int32_t> lengths;
        // The count is min(length, T_s) minus the frames in earlier blocks, held within 0 to 4.
        // For T_s = 6, length 5 gives 4 and 1, and length 3 gives 3 and 0. Without any length, T_s
        // itself applies.
        std::vector<int32_t> open_keys;  // per utterance and block: keys left open
    };
    const Case cases[] = {
        {{}, {4, 2}},
        {{6}, {4, 2}},
        {{6, 3}, {4, 2, 3, 0}},   // the second block lies wholly past the length
        {{9, 0}, {4, 2, 0, 0}},   // lengths beyond T_s are T_s
        {{5, 4, 1}, {4, 1, 4, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        const std::vector<float> mask = g5::precompute_pad_mask(4, 6, c.lengths);
        // One 4 x 4 slice per utterance and block, utterances outermost. The value depends on the
        // key alone, so the four query rows of a slice are equal. Closed keys hold a large finite
        // number, which keeps a softmax finite even over a row with no open key.
        ASSERT_EQ(mask.size(), c.open_keys.size() * 16);
        for (size_t s = 0; s < c.open_keys.size(); ++s)
            for (int q = 0; q < 4; ++q)
                for (int k = 0; k < 4; ++k)
                    EXPECT_EQ(mask[s * 16 + q * 4 + k], k < c.open_keys[s] ? 0.0f : -1e30f)
                        << "slice " << s << " q " << q << " k " << k;
    }
    // T_s is a multiple of the context here, so both blocks are full and all 32 entries stay open.
    EXPECT_EQ(g5::precompute_pad_mask(4, 8, {}), std::vector<float>(32, 0.0f));

    // One row per utterance, 1 for its frames and 0 behind them; the length 7 is cut to the 5
    // frames there are.
    EXPECT_EQ(g5::precompute_frame_mask(5, {5, 2, 7}),
              (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(g5::precompute_frame_mask(3, {}), (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(g5::precompute_frame_mask(3, {0}), (std::vector<float>{0, 0, 0}));
}

TEST(Granite5CtcResult, TokensTextAndSegment) {
    const fx::SpVocab v = fx::granite_char_vocab();
    fx::GgufWriter w;
    fx::write_char_vocab(w, v, -1);
    ravlin::Tokenizer tok;
    ASSERT_EQ(ravlin::test::load_via_file(w, tok), RAVLIN_OK);
    const auto tokens_of = [&](const std::string& text) {
        std::vector<g5::CtcToken> out;
        int32_t frame = 0;
        // Braced initialisers are evaluated left to right, so the probability uses the frame
        // number before the increment. Written as plain function arguments, that order would not
        // be guaranteed.
        for (char ch : text) out.push_back({v.id(std::string(1, ch)), 0.25f + 0.01f * frame, frame++});
        return out;
    };
    struct Case {
        std::string raw, text;
    };
    // In the clean text a run of spaces, tabs and line breaks becomes one space and both ends are
    // trimmed; raw_text keeps the pieces as decoded.
    const Case cases[] = {
        {"  ab \n cd ", "ab cd"},
        {"one", "one"},
        {"\t\r\nx\t\ty\n", "x y"},
        {" ", ""},
    };
    for (const Case& c : cases) {
        ravlin::RecognitionResult r;
        // Leftovers from an earlier use: build_result has to clear or overwrite them, not append.
        r.words.resize(2);
        r.text = "stale";
        const std::vector<g5::CtcToken> tokens = tokens_of(c.raw);
        g5::build_result(r, tok, tokens, 1000);
        EXPECT_TRUE(r.has_result);
        EXPECT_EQ(r.returned_timestamps, RAVLIN_TIMESTAMPS_NONE);
        EXPECT_EQ(r.raw_text, c.raw);
        EXPECT_EQ(r.text, c.text);
        EXPECT_TRUE(r.words.empty());
        ASSERT_EQ(r.tokens.size(), tokens.size());
        for (size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_EQ(r.tokens[i].id, tokens[i].id);
            EXPECT_EQ(r.tokens[i].text, std::string(1, c.raw[i]));
            EXPECT_EQ(r.tokens[i].p, tokens[i].p);
            // No timestamps are offered, so token times stay 0 and tokens belong to no word. The
            // duration shows up in the segment alone.
            EXPECT_EQ(r.tokens[i].t0_ms, 0);
            EXPECT_EQ(r.tokens[i].t1_ms, 0);
            EXPECT_EQ(r.tokens[i].word, -1);
        }
        // What decides on a segment is whether there are tokens, not whether there is text: the
        // single space case has empty text and still gets one.
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].text, c.text);
        EXPECT_EQ(r.segments[0].t0_ms, 0);
        EXPECT_EQ(r.segments[0].t1_ms, 1000);
        EXPECT_EQ(r.segments[0].first_token, 0);
        EXPECT_EQ(r.segments[0].n_tokens, static_cast<int32_t>(tokens.size()));
        EXPECT_EQ(r.segments[0].n_words, 0);
        EXPECT_EQ(r.segments[0].speaker, 0);
    }
    // No token: a valid empty result without a segment.
    ravlin::RecognitionResult empty;
    // A stale segment, which must be gone after a result without tokens.
    empty.segments.resize(1);
    g5::build_result(empty, tok, {}, 1000);
    EXPECT_TRUE(empty.has_result);
    EXPECT_TRUE(empty.text.empty());
    EXPECT_TRUE(empty.raw_text.empty());
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_TRUE(empty.tokens.empty());
    // Other control characters stay; a negative duration ends at 0.
    ravlin::RecognitionResult r;
    // build_result writes the pad piece out like an ordinary one, so it does not filter tokens;
    // whatever should not show must be removed before the call.
    g5::build_result(r, tok, {{v.id("<|pad|>"), 0.5f, 0}, {v.id("a"), 0.5f, 1}}, -5);
    EXPECT_EQ(r.text, "<|pad|>a");
    EXPECT_EQ(r.segments.at(0).t1_ms, 0);
    // Vertical tab and form feed are not folded. The form feed therefore also keeps the two spaces
    // around it from meeting and merging.
    EXPECT_EQ(g5::squeeze_blanks("a\vb \f c"), "a\vb \f c");
}
