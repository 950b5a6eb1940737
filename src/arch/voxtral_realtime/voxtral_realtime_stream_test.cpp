#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"

namespace vr = ravlin::voxtral_realtime;

namespace {

vr::HParams tiny() {
    vr::HParams hp;
    hp.frontend.hop_length = 160;
    hp.frontend.win_length = 400;
    hp.frontend.sample_rate = 16000;
    hp.projector.audio_length_per_tok = 8;
    hp.projector.downsample_factor = 4;
    hp.time.default_num_delay_tokens = 6;
    return hp;
}

// Audio tokens of an offline run over n samples: the padded clip's mel frames
// (centred, one per hop plus one) through the embedder's halving and the
// projector's grouping.
int32_t offline_tokens(const vr::HParams& hp, int64_t n, int32_t delay) {
    const int64_t frames = static_cast<int64_t>(vr::padded_clip(nullptr, n, vr::samples_per_token(hp), delay).size()) /
                               hp.frontend.hop_length +
                           1;
    const int64_t t_enc = ((frames - 2) >> 1) + 1;
    return static_cast<int32_t>(t_enc / hp.projector.downsample_factor);
}

// A stream's passes over n samples fed in slices, as far as frame and token
// counts go: what the front end returns for a window, what the embedder takes.
struct StreamCounts {
    int32_t passes = 0;
    int32_t mel_consumed = 0;
    int32_t audio_tokens = 0;
    int32_t final_cap = -1;
    int32_t tokens_before_final = 0;
    int64_t most_retained = 0;  // samples kept after a pass before finalize
    bool frames_ahead_of_audio = false;
};

StreamCounts run_stream(const vr::HParams& hp, int64_t n, int64_t slice, int32_t interval_ms, int32_t delay) {
    const vr::StreamGeometry g = vr::stream_geometry(hp);
    StreamCounts c;
    int64_t received = 0, dropped = 0, processed_mark = 0;
    const auto pass = [&](bool final) {
        const vr::MelWindow w = vr::pass_mel_window(g, c.mel_consumed, received, final, delay);
        if (w.empty()) return;
        dropped += vr::samples_to_drop(g, w, dropped, received - dropped);
        ++c.passes;
        const int32_t n_frames = static_cast<int32_t>((w.end - w.begin) / g.hop + 1);
        const int32_t usable = vr::usable_frames(g, w, n_frames, final);
        if (usable < 5) return;
        if (final) c.final_cap = vr::final_token_cap(usable, g.ds);
        // A frame handed on must not need samples that have not arrived.
        if (!final && int64_t{usable - 1} * g.hop + g.win_length > g.lead + received) c.frames_ahead_of_audio = true;
        const int32_t fresh = vr::embedder_frames(usable, c.mel_consumed, g.ds);
        c.mel_consumed += fresh;
        c.audio_tokens += fresh / 2 / g.ds;
    };
    while (received < n) {
        received += std::min(slice, n - received);
        if (vr::pass_due(received - dropped - processed_mark, vr::stream_sample_rate(hp), interval_ms)) {
            pass(false);
            processed_mark = received - dropped;
            c.most_retained = std::max(c.most_retained, received - dropped);
        }
    }
    c.tokens_before_final = c.audio_tokens;
    pass(true);
    return c;
}

}  // namespace

TEST(VoxtralRealtimeStream, ExtensionResolution) {
    vr::HParams hp;
    hp.time.default_num_delay_tokens = 6;
    const auto ext = [](int32_t delay, int32_t interval) {
        ravlin_voxtral_realtime_stream_ext e;
        ravlin_voxtral_realtime_stream_ext_init(&e);
        e.num_delay_tokens = delay;
        e.interval_ms = interval;
        return e;
    };
    const struct {
        const char* what;
        ravlin_voxtral_realtime_stream_ext e;
        ravlin_status status;
        int32_t delay, interval;
    } cases[] = {
        {"defaults", ext(-1, -1), RAVLIN_OK, 6, 1000},
        {"delay 1", ext(1, -1), RAVLIN_OK, 1, 1000},
        {"delay 15", ext(15, -1), RAVLIN_OK, 15, 1000},
        {"delay 30", ext(30, 250), RAVLIN_OK, 30, 250},
        {"interval 0", ext(-1, 0), RAVLIN_OK, 6, 0},
        {"delay 0", ext(0, -1), RAVLIN_ERR_INVALID_ARGUMENT, -9, -9},
        {"delay 16", ext(16, -1), RAVLIN_ERR_INVALID_ARGUMENT, -9, -9},
        {"delay 29", ext(29, -1), RAVLIN_ERR_INVALID_ARGUMENT, -9, -9},
        {"delay -2", ext(-2, -1), RAVLIN_ERR_INVALID_ARGUMENT, -9, -9},
        {"interval -2", ext(-1, -2), RAVLIN_ERR_INVALID_ARGUMENT, -9, -9},
        {"size 20", [&] {
             auto e = ext(1, 1);
             e.struct_size = 20;
             return e;
         }(),
         RAVLIN_ERR_STRUCT_SIZE, -9, -9},
        {"another kind", [&] {
             auto e = ext(1, 1);
             e.kind = RAVLIN_EXT_TAG('P', 'K', 'S', 'T');
             return e;
         }(),
         RAVLIN_ERR_INVALID_ARGUMENT, -9, -9},
    };
    for (const auto& c : cases) {
        ravlin_stream_params sp;
        ravlin_stream_params_init(&sp);
        sp.ext = &c.e;
        int32_t delay = -9, interval = -9;
        EXPECT_EQ(vr::resolve_stream_ext(&sp, hp, &delay, &interval), c.status) << c.what;
        EXPECT_EQ(delay, c.delay) << c.what;
        EXPECT_EQ(interval, c.interval) << c.what;
    }
    int32_t delay = -9, interval = -9;
    EXPECT_EQ(vr::resolve_stream_ext(nullptr, hp, &delay, &interval), RAVLIN_OK);
    EXPECT_EQ(delay, 6);
    EXPECT_EQ(interval, 1000);
    ravlin_stream_params none;
    ravlin_stream_params_init(&none);
    EXPECT_EQ(vr::resolve_stream_ext(&none, hp, nullptr, nullptr), RAVLIN_OK);

    const uint32_t vrst = RAVLIN_EXT_TAG('V', 'R', 'S', 'T');
    EXPECT_TRUE(vr::accepts_ext_kind(nullptr, RAVLIN_EXT_SLOT_STREAM, vrst));
    EXPECT_FALSE(vr::accepts_ext_kind(nullptr, RAVLIN_EXT_SLOT_RUN, vrst));
    EXPECT_FALSE(vr::accepts_ext_kind(nullptr, RAVLIN_EXT_SLOT_STREAM, RAVLIN_EXT_TAG('M', 'S', 'S', 'T')));
}

TEST(VoxtralRealtimeStream, PassesFollowTheInterval) {
    const struct {
        int64_t pending;
        int32_t rate, interval;
        bool due;
    } cases[] = {
        {15999, 16000, 1000, false}, {16000, 16000, 1000, true}, {0, 16000, 0, true},
        {3999, 16000, 250, false},   {4000, 16000, 250, true},   {15, 16000, 1, false},
        {16, 16000, 1, true},        {0, 1, 1000, false},        {1, 1, 1000, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vr::pass_due(c.pending, c.rate, c.interval), c.due) << c.pending << " " << c.interval;
    vr::HParams hp;
    for (const auto& [rate, want] : {std::pair{16000, 16000}, std::pair{2, 2}, std::pair{1, 1}, std::pair{0, 1}}) {
        hp.frontend.sample_rate = rate;
        EXPECT_EQ(vr::stream_sample_rate(hp), want) << rate;
    }
}

TEST(VoxtralRealtimeStream, SlicesOfAnySizeGiveTheOfflineTokens) {
    const vr::HParams hp = tiny();
    for (const int64_t n : {int64_t{59200}, int64_t{16000}, int64_t{1280 * 40 + 7}}) {
        for (const int32_t delay : {6, 30}) {
            const int32_t want = offline_tokens(hp, n, delay);
            for (const auto& [slice, interval] :
                 {std::pair<int64_t, int32_t>{160, 1000}, {32000, 1000}, {160, 0}, {n, 1000}, {777, 250}}) {
                const StreamCounts c = run_stream(hp, n, slice, interval, delay);
                EXPECT_EQ(c.audio_tokens, want) << n << " " << delay << " " << slice << " " << interval;
                EXPECT_EQ(c.final_cap, want) << n << " " << delay << " " << slice;
                EXPECT_FALSE(c.frames_ahead_of_audio) << slice;
                // A pass keeps the samples from four frames before the first
                // frame it had not consumed: about one interval (plus the slice
                // that made the pass due) and a few frames, whatever the length.
                EXPECT_LE(c.most_retained, 16000 * int64_t{interval} / 1000 + slice + 16 * 160) << slice;
            }
        }
    }
}

TEST(VoxtralRealtimeStream, AShortStreamDecodesOnlyAtFinalize) {
    // Delay 6: the prompt needs 39 audio tokens, 32 of them the leading silence.
    const vr::HParams hp = tiny();
    const int32_t prompt_len = 1 + 32 + 6;
    const StreamCounts c = run_stream(hp, 7 * 1280, 160, 0, 6);
    EXPECT_GT(c.passes, 1);
    EXPECT_LT(c.tokens_before_final, prompt_len);
    EXPECT_GE(c.audio_tokens, prompt_len);
    EXPECT_EQ(c.audio_tokens, offline_tokens(hp, 7 * 1280, 6));
}

TEST(VoxtralRealtimeStream, RingKeepsEveryVisibleKey) {
    // Window 750 over chunks of at most 512 frames: the ring compacts whenever
    // a chunk would pass its 1536 slots, keeping the last 750 frames.
    for (const int32_t window : {750, 8, 1024}) {
        vr::EncoderRing ring(window);
        std::vector<int64_t> slots(vr::k_encoder_ring_positions, -1);  // absolute frame held per slot
        int64_t frames = 0;
        int32_t compactions = 0;
        const int32_t chunks[] = {512, 512, 512, 100, 512, 512, 4, 512, 512, 512, 300, 512};
        for (int round = 0; round < 3; ++round) {
            for (const int32_t n : chunks) {
                const vr::RingChunk c = ring.begin_chunk(n);
                ASSERT_TRUE(c.fits) << window;
                if (c.compact) {
                    ++compactions;
                    ASSERT_EQ(c.keep, std::min(window, c.compact_end));
                    for (int32_t s = 0; s < c.keep; ++s) slots[size_t(s)] = slots[size_t(c.compact_end - c.keep + s)];
                }
                ASSERT_EQ(ring.frames(), frames);
                for (int32_t m = 0; m < n; ++m) slots[size_t(c.write_slot + m)] = frames + m;
                for (int32_t s = 0; s < c.write_slot + n; ++s) ASSERT_EQ(slots[size_t(s)], ring.base() + s);
                // Every key a query of the chunk sees lies in the attended slots.
                const int64_t first = ring.base() + c.read_start, last = first + c.read_len - 1;
                for (int32_t m = 0; m < n; ++m) {
                    const int64_t q = frames + m;
                    const int64_t oldest = std::max<int64_t>(0, q - window + 1);
                    ASSERT_TRUE(vr::encoder_key_visible(q, oldest, window));
                    if (oldest > 0) {
                        ASSERT_FALSE(vr::encoder_key_visible(q, oldest - 1, window));
                    }
                    ASSERT_GE(oldest, first) << window << " frame " << q;
                    ASSERT_LE(q, last);
                }
                ring.end_chunk(n);
                frames += n;
            }
        }
        EXPECT_EQ(ring.frames(), frames);
        EXPECT_GT(compactions, 3) << window;
    }
    // A window above 1024 leaves no room for a 512-frame chunk after compaction.
    vr::EncoderRing wide(1100);
    for (const int32_t n : {512, 512, 512}) {
        ASSERT_TRUE(wide.begin_chunk(n).fits);
        wide.end_chunk(n);
    }
    EXPECT_FALSE(wide.begin_chunk(512).fits);
}

