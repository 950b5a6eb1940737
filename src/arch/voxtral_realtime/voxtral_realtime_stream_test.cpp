// Streaming: the pass arithmetic on the host, then streams through the C
// interface on generated models (extension resolution, the interval rule,
// slicing, finalize-only decoding, the decoder ring, the embeddings against
// the whole-clip encoder, the timing lines).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_test_support.h"
#include "fixtures/voxtral_realtime_fixture.h"
#include "graph/block_test_support.h"

namespace vr = ravlin::voxtral_realtime;
namespace fx = ravlin::fixtures;

namespace {

// These numbers make one audio token 1280 samples: 8 mel frames of 160 samples, which the embedder
// halves to 4 and the projector groups into 1. The prompt lengths and sample counts in the
// host-side tests below rest on that, so changing one value here means reworking them. Fields left
// out keep the defaults of HParams.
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
    // Only the length of the padded clip is needed, so a null pointer stands in for the samples.
    const int64_t frames = static_cast<int64_t>(vr::padded_clip(nullptr, n, vr::samples_per_token(hp), delay).size()) /
                               hp.frontend.hop_length +
                           1;
    // A padded clip of 122880 samples gives 769 frames, which become (767 >> 1) + 1 = 384 encoder
    // positions and so 96 tokens. The extra centred frame adds no position of its own.
    const int64_t t_enc = ((frames - 2) >> 1) + 1;
    return static_cast<int32_t>(t_enc / hp.projector.downsample_factor);
}

// A stream's passes over n samples fed in slices, as far as frame and token
// counts go: what the front end returns for a window, what the embedder takes.
struct StreamCounts {
    // Counts the passes that had a window to work on, including those that then found fewer than
    // five usable frames and consumed nothing.
    int32_t passes = 0;
    int32_t mel_consumed = 0;
    int32_t audio_tokens = 0;
    // Stays -1 unless the final pass gets as far as consuming frames, so a final pass that returns
    // early can't match a real token count.
    int32_t final_cap = -1;
    int32_t tokens_before_final = 0;
    int64_t most_retained = 0;  // samples kept after a pass before finalize
    // Set once and not cleared, so a single bad pass anywhere in the stream fails the test.
    bool frames_ahead_of_audio = false;
};

// Replays the bookkeeping of a stream without a model: samples are only counted, and the frame
// arithmetic comes from the same helpers in vr that the test is about. The slice must be above
// zero, or the feeding loop would not end.
StreamCounts run_stream(const vr::HParams& hp, int64_t n, int64_t slice, int32_t interval_ms, int32_t delay) {
    const vr::StreamGeometry g = vr::stream_geometry(hp);
    StreamCounts c;
    // The counters received and dropped run from the start of the stream, so received - dropped is
    // the length of the buffer still held. The mark is a length of that buffer, not a position in
    // the stream.
    int64_t received = 0, dropped = 0, processed_mark = 0;
    const auto pass = [&](bool final) {
        const vr::MelWindow w = vr::pass_mel_window(g, c.mel_consumed, received, final, delay);
        if (w.empty()) return;
        // Trimming comes before the check on usable frames, so a pass that consumes nothing may
        // still shorten the buffer. The window was worked out first, from the frames consumed so
        // far.
        dropped += vr::samples_to_drop(g, w, dropped, received - dropped);
        ++c.passes;
        const int32_t n_frames = static_cast<int32_t>((w.end - w.begin) / g.hop + 1);
        // This count runs from the start of the padded stream and not from the start of the
        // window, which is why it can be compared with mel_consumed and with lead + received
        // below.
        const int32_t usable = vr::usable_frames(g, w, n_frames, final);
        // With fewer than five frames the pass leaves mel_consumed alone, so the same frames come
        // up again in the next pass.
        if (usable < 5) return;
        if (final) c.final_cap = vr::final_token_cap(usable, g.ds);
        // A frame handed on must not need samples that have not arrived.
        if (!final && int64_t{usable - 1} * g.hop + g.win_length > g.lead + received) c.frames_ahead_of_audio = true;
        // Only whole tokens are taken: with a grouping of 4, 16 fresh frames are 8 encoder
        // positions and 2 tokens. Frames left over stay unconsumed and are offered again later.
        const int32_t fresh = vr::embedder_frames(usable, c.mel_consumed, g.ds);
        c.mel_consumed += fresh;
        c.audio_tokens += fresh / 2 / g.ds;
    };
    while (received < n) {
        received += std::min(slice, n - received);
        if (vr::pass_due(received - dropped - processed_mark, vr::stream_sample_rate(hp), interval_ms)) {
            pass(false);
            // The mark has to be read after the pass, because the pass may have shortened the
            // buffer. A mark from before the trim would be too large and would hold back the next
            // pass.
            processed_mark = received - dropped;
            c.most_retained = std::max(c.most_retained, received - dropped);
        }
    }
    // Copied before the final pass adds its tokens, so that a test can tell what was available
    // while audio was still arriving.
    c.tokens_before_final = c.audio_tokens;
    pass(true);
    return c;
}

}  // namespace

TEST(VoxtralRealtimeStream, ExtensionResolution) {
    vr::HParams hp;
    // The default cases below expect this 6 for the delay, which shows that it comes from the
    // model's parameters. The default interval of 1000 ms is not set here and comes from the
    // resolver.
    hp.time.default_num_delay_tokens = 6;
    const auto ext = [](int32_t delay, int32_t interval) {
        ravlin_voxtral_realtime_stream_ext e;
        ravlin_voxtral_realtime_stream_ext_init(&e);
        e.num_delay_tokens = delay;
        e.interval_ms = interval;
        return e;
    };
    // Accepted delays are 1 to 15 and 30, with -1 asking for the default; 0, 16, 29 and -2 test
    // the edges of those ranges. For the interval, 0 is a real value and only -1 means the
    // default.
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
        {"size 20",
         [&] {
             // Starts from a record that is otherwise valid, so the short size is the only reason
             // left to refuse it. The same holds for the wrong kind in the next case.
             auto e = ext(1, 1);
             e.struct_size = 20;
             return e;
         }(),
         RAVLIN_ERR_STRUCT_SIZE, -9, -9},
        {"another kind",
         [&] {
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
        // The value -9 is no valid delay or interval, so finding it again after an error proves
        // that a refused record leaves both outputs untouched.
        int32_t delay = -9, interval = -9;
        EXPECT_EQ(vr::resolve_stream_ext(&sp, hp, &delay, &interval), c.status) << c.what;
        EXPECT_EQ(delay, c.delay) << c.what;
        EXPECT_EQ(interval, c.interval) << c.what;
    }
    // Missing parameters and parameters without an extension both resolve to success. The second
    // call also passes null outputs, which callers may do when they only want the check.
    int32_t delay = -9, interval = -9;
    EXPECT_EQ(vr::resolve_stream_ext(nullptr, hp, &delay, &interval), RAVLIN_OK);
    EXPECT_EQ(delay, 6);
    EXPECT_EQ(interval, 1000);
    ravlin_stream_params none;
    ravlin_stream_params_init(&none);
    EXPECT_EQ(vr::resolve_stream_ext(&none, hp, nullptr, nullptr), RAVLIN_OK);

    // The kind is accepted in the stream slot alone: the same tag is refused for a run, and
    // another tag is refused for a stream. No model is needed to answer, hence the null.
    const uint32_t vrst = RAVLIN_EXT_TAG('V', 'R', 'S', 'T');
    EXPECT_TRUE(vr::accepts_ext_kind(nullptr, RAVLIN_EXT_SLOT_STREAM, vrst));
    EXPECT_FALSE(vr::accepts_ext_kind(nullptr, RAVLIN_EXT_SLOT_RUN, vrst));
    EXPECT_FALSE(vr::accepts_ext_kind(nullptr, RAVLIN_EXT_SLOT_STREAM, RAVLIN_EXT_TAG('M', 'S', 'S', 'T')));
}

TEST(VoxtralRealtimeStream, PassesFollowTheInterval) {
    // A pass is due once the pending samples cover the interval, with equality counting: at 16
    // kHz, 1 ms is 16 samples, so 15 are too few and 16 are enough. An interval of 0 is due even
    // with nothing pending.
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
    // A rate of 0 is raised to 1, so that an interval still stands for some samples: at rate 1 the
    // cases above want one sample for 1000 ms, and zero samples are not due.
    for (const auto& [rate, want] : {std::pair{16000, 16000}, std::pair{2, 2}, std::pair{1, 1}, std::pair{0, 1}}) {
        hp.frontend.sample_rate = rate;
        EXPECT_EQ(vr::stream_sample_rate(hp), want) << rate;
    }
}

TEST(VoxtralRealtimeStream, SlicesOfAnySizeGiveTheOfflineTokens) {
    const vr::HParams hp = tiny();
    // None of the lengths is a whole number of tokens (46.25, 12.5, and 40 plus 7 samples), so the
    // rounding up of the last token is exercised throughout.
    for (const int64_t n : {int64_t{59200}, int64_t{16000}, int64_t{1280 * 40 + 7}}) {
        for (const int32_t delay : {6, 30}) {
            const int32_t want = offline_tokens(hp, n, delay);
            // The pairs cover slices far below the interval, a slice of two intervals, a pass on
            // each feed, the whole clip at once, and a slice of 777 samples that does not line up
            // with the hop of 160.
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
    // Silence and audio together make exactly 32 + 7 = 39 tokens, or 49920 samples. Token 39 ends
    // with frame 311, which starts from sample 49760 and reaches past that end, so the prompt
    // stays incomplete until finalize adds the trailing silence.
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
        // A plain model of the ring's storage: it performs the moves and writes that the ring only
        // plans, so the plan can be checked against absolute frame numbers.
        std::vector<int64_t> slots(vr::k_encoder_ring_positions, -1);  // absolute frame held per slot
        int64_t frames = 0;
        int32_t compactions = 0;
        // Full chunks are mixed with short ones so that compaction starts from different fill
        // levels. One round is 5012 frames, and three rounds pass through the 1536 slots many
        // times over.
        const int32_t chunks[] = {512, 512, 512, 100, 512, 512, 4, 512, 512, 512, 300, 512};
        for (int round = 0; round < 3; ++round) {
            for (const int32_t n : chunks) {
                // Planning a chunk does not advance the frame count; end_chunk does that. The
                // check on frames() below relies on it, and the two calls must stay paired.
                const vr::RingChunk c = ring.begin_chunk(n);
                ASSERT_TRUE(c.fits) << window;
                if (c.compact) {
                    ++compactions;
                    // Early on there may be fewer frames than the window, in which case all of
                    // them are kept.
                    ASSERT_EQ(c.keep, std::min(window, c.compact_end));
                    // Source and target may overlap, but the source slot is not below the target,
                    // so copying upwards reads a slot before overwriting it. For window 750 and a
                    // full ring, slots 786 to 1535 move to 0 to 749.
                    for (int32_t s = 0; s < c.keep; ++s) slots[size_t(s)] = slots[size_t(c.compact_end - c.keep + s)];
                }
                ASSERT_EQ(ring.frames(), frames);
                for (int32_t m = 0; m < n; ++m) slots[size_t(c.write_slot + m)] = frames + m;
                // Slots are contiguous after the write: slot 0 holds frame base() and the rest
                // follow without gaps. That lets a slot be turned into a frame number by one
                // addition.
                for (int32_t s = 0; s < c.write_slot + n; ++s) ASSERT_EQ(slots[size_t(s)], ring.base() + s);
                // Every key a query of the chunk sees lies in the attended slots.
                const int64_t first = ring.base() + c.read_start, last = first + c.read_len - 1;
                for (int32_t m = 0; m < n; ++m) {
                    const int64_t q = frames + m;
                    // The window counts the query itself, so with 750 the query at frame 2000 sees
                    // 1251 to 2000. The maximum with 0 covers the start of the stream, where fewer
                    // frames exist.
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
        // Three chunks fill the 1536 slots exactly, so no compaction is needed yet. The fourth
        // would need 1100 + 512 = 1612 slots even after compaction and is refused, whereas a
        // window of 1024 just fits with 1536.
        ASSERT_TRUE(wide.begin_chunk(n).fits);
        wide.end_chunk(n);
    }
    EXPECT_FALSE(wide.begin_chunk(512).fits);
}

// ---- Streams through the C interface ------------------------------------------

namespace {

using vr::test::RealtimeLoaded;
using vr::test::RealtimeOptions;

// A test tone with a little noise, n samples at 16 kHz.
std::vector<float> tone(int64_t n, unsigned seed = 1) {
    std::vector<float> v(static_cast<size_t>(n));
    // The noise comes from a fixed generator, so equal seeds give equal samples on each run.
    // Unsigned overflow wraps by definition, which the generator depends on.
    uint32_t r = seed * 2654435761u;
    for (size_t i = 0; i < v.size(); ++i) {
        r = r * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which scale to a value from 0 up to 1 and then to
        // noise within 0.01 either side of zero. The low bits of such a generator repeat after
        // short periods.
        v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * double(i) / 16000.0) +
                                  0.02 * ((r >> 8) / 16777216.0 - 0.5));
    }
    return v;
}

// A loaded model whose greedy decoder answers `text` whatever the audio.
RealtimeOptions answering(const std::string& text) {
    RealtimeOptions o;
    o.tensors = fx::voxtral_realtime_answering(fx::voxtral_realtime_successor_geometry(), text);
    return o;
}

// An empty initializer asks for both defaults, since -1 is the value the resolver replaces.
struct StreamArgs {
    int32_t delay = -1;
    int32_t interval_ms = -1;
};

// Both records live on this stack frame and are gone when the call returns, while the tests go on
// feeding the stream afterwards.
ravlin_status begin(ravlin_session* s, const StreamArgs& a) {
    ravlin_voxtral_realtime_stream_ext ext;
    ravlin_voxtral_realtime_stream_ext_init(&ext);
    ext.num_delay_tokens = a.delay;
    ext.interval_ms = a.interval_ms;
    ravlin_stream_params sp;
    ravlin_stream_params_init(&sp);
    sp.ext = &ext;
    return ravlin_stream_begin(s, nullptr, &sp);
}

// Feeds `pcm` in slices of `slice` samples, then finalizes; the final text.
std::string stream_all(ravlin_session* s, const std::vector<float>& pcm, size_t slice) {
    for (size_t at = 0; at < pcm.size(); at += slice) {
        const int n = static_cast<int>(std::min(slice, pcm.size() - at));
        EXPECT_EQ(ravlin_stream_feed(s, pcm.data() + at, n, nullptr), RAVLIN_OK);
    }
    EXPECT_EQ(ravlin_stream_finalize(s, nullptr), RAVLIN_OK);
    return ravlin_full_text(s);
}

}  // namespace

TEST(VoxtralRealtimeStreamRun, ExtensionRecordThroughTheCInterface) {
    const RealtimeLoaded l(fx::VoxtralRealtimeGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK);
    const struct {
        const char* what;
        uint64_t size;
        uint32_t kind;
        StreamArgs args;
        ravlin_status want;
    } cases[] = {
        {"a record of 20 bytes", 20, vr::k_ext_kind, {}, RAVLIN_ERR_STRUCT_SIZE},
        {"another kind", 24, RAVLIN_EXT_TAG('M', 'S', 'S', 'T'), {}, RAVLIN_ERR_INVALID_ARGUMENT},
        {"delay 0", 24, vr::k_ext_kind, {0, -1}, RAVLIN_ERR_INVALID_ARGUMENT},
        {"delay 16", 24, vr::k_ext_kind, {16, -1}, RAVLIN_ERR_INVALID_ARGUMENT},
        {"delay 29", 24, vr::k_ext_kind, {29, -1}, RAVLIN_ERR_INVALID_ARGUMENT},
        {"delay -2", 24, vr::k_ext_kind, {-2, -1}, RAVLIN_ERR_INVALID_ARGUMENT},
        {"interval -2", 24, vr::k_ext_kind, {-1, -2}, RAVLIN_ERR_INVALID_ARGUMENT},
        {"delay 1", 24, vr::k_ext_kind, {1, -1}, RAVLIN_OK},
        {"delay 15", 24, vr::k_ext_kind, {15, -1}, RAVLIN_OK},
        {"delay 30", 24, vr::k_ext_kind, {30, 0}, RAVLIN_OK},
        {"the defaults", 24, vr::k_ext_kind, {-1, -1}, RAVLIN_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ravlin_voxtral_realtime_stream_ext ext;
        ravlin_voxtral_realtime_stream_ext_init(&ext);
        // Size and kind are overwritten after the init call, which has already filled them with
        // valid values.
        ext.struct_size = c.size;
        ext.kind = c.kind;
        ext.num_delay_tokens = c.args.delay;
        ext.interval_ms = c.args.interval_ms;
        ravlin_stream_params sp;
        ravlin_stream_params_init(&sp);
        sp.ext = &ext;
        EXPECT_EQ(ravlin_stream_begin(l.session, nullptr, &sp), c.want);
        // Refused records are followed by further begins on the same session without a reset, so a
        // failed begin must not leave a stream open. Accepted ones are reset before the next case.
        if (c.want != RAVLIN_OK) continue;
        const vr::Session& s = l.s();
        EXPECT_EQ(s.delay_tokens, c.args.delay < 0 ? l.m().hparams.time.default_num_delay_tokens : c.args.delay);
        EXPECT_EQ(s.interval_ms, c.args.interval_ms < 0 ? vr::k_default_interval_ms : c.args.interval_ms);
        EXPECT_EQ(s.enc_ring.n_ctx, vr::k_encoder_ring_positions);
        EXPECT_EQ(s.enc_ring.k->type, GGML_TYPE_F32);
        EXPECT_EQ(s.ada_delay, s.delay_tokens);
        ravlin_stream_reset(l.session);
        // The encoder ring belongs to the stream and goes with the reset, unlike the decoder
        // cache, which stays for the next stream.
        EXPECT_EQ(s.enc_ring.k, nullptr);
    }
}

TEST(VoxtralRealtimeStreamRun, PassesRunOnceAnIntervalOfAudioIsHeld) {
    const RealtimeLoaded l(fx::voxtral_realtime_successor_geometry(), answering("hi"));
    ASSERT_EQ(l.status, RAVLIN_OK);
    const vr::Session& s = l.s();
    const std::vector<float> pcm = tone(16000);
    // The default second at 16 kHz: 15999 samples run no pass, one more runs one.
    ASSERT_EQ(begin(l.session, {}), RAVLIN_OK);
    ASSERT_EQ(ravlin_stream_feed(l.session, pcm.data(), 15999, nullptr), RAVLIN_OK);
    EXPECT_EQ(s.mel_consumed, 0);
    EXPECT_EQ(s.processed_mark, 0);
    ASSERT_EQ(ravlin_stream_feed(l.session, pcm.data() + 15999, 1, nullptr), RAVLIN_OK);
    EXPECT_GT(s.mel_consumed, 0);
    // The mark equals what the buffer holds after the pass, trimmed samples excluded, so the next
    // interval is counted from here.
    EXPECT_EQ(s.processed_mark, static_cast<int64_t>(s.pcm.size()));
    ravlin_stream_reset(l.session);

    // Interval 0: every feed runs a pass, so every 80-ms feed consumes a token's frames.
    ASSERT_EQ(begin(l.session, {-1, 0}), RAVLIN_OK);
    int32_t consumed = 0;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // These 1280 samples are 8 frames. The leading silence supplies the context, so even the
        // first feed has frames to consume.
        ASSERT_EQ(ravlin_stream_feed(l.session, pcm.data() + i * 1280, 1280, nullptr), RAVLIN_OK);
        EXPECT_GT(s.mel_consumed, consumed);
        EXPECT_EQ(s.processed_mark, static_cast<int64_t>(s.pcm.size()));
        consumed = s.mel_consumed;
    }
    // An abort asked for stops the next feed and the stream with it.
    ravlin_set_abort_callback(
        l.session, [](void*) { return true; }, nullptr);
    EXPECT_EQ(ravlin_stream_feed(l.session, pcm.data(), 1280, nullptr), RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(ravlin_was_aborted(l.session));
    // An aborted feed consumes no frames, so the count stays where the last good pass left it.
    EXPECT_EQ(s.mel_consumed, consumed);
    // The callback is cleared because it answers true to each call and would stop later work on
    // this session too.
    ravlin_set_abort_callback(l.session, nullptr, nullptr);
    ravlin_stream_reset(l.session);
}

TEST(VoxtralRealtimeStreamRun, SlicesOfAnySizeGiveTheSameTokensAndText) {
    const RealtimeLoaded l(fx::voxtral_realtime_successor_geometry(), answering("world"));
    ASSERT_EQ(l.status, RAVLIN_OK);
    const vr::Session& s = l.s();
    const std::vector<float> pcm = tone(48000 + 333);
    int32_t tokens = -1, cap = -1;
    for (size_t slice : {size_t(160), size_t(32000)}) {
        SCOPED_TRACE(slice);
        ASSERT_EQ(begin(l.session, {}), RAVLIN_OK);
        EXPECT_EQ(stream_all(l.session, pcm, slice), "world");
        // The first slice size only records its counts; the second is compared with them.
        if (tokens >= 0) {
            EXPECT_EQ(s.audio_tokens, tokens);
            EXPECT_EQ(s.final_token_cap, cap);
        }
        tokens = s.audio_tokens;
        cap = s.final_token_cap;
        // The consumed embeddings are dropped as the decoder moves on.
        EXPECT_EQ(s.embeds_row0, s.dec_pos);
        ravlin_stream_reset(l.session);
    }
    // Whole tokens of the rounded-up audio, 32 of silence before and delay + 11 after.
    EXPECT_EQ(tokens, 32 + (48000 + 333 + 1279) / 1280 + 6 + 11);
    // The offline run over the same audio reads the same text.
    ASSERT_EQ(ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), RAVLIN_OK);
    EXPECT_STREQ(ravlin_full_text(l.session), "world");
}

TEST(VoxtralRealtimeStreamRun, AShortStreamDecodesAtFinalize) {
    const RealtimeLoaded l(fx::voxtral_realtime_successor_geometry(), answering("ok"));
    ASSERT_EQ(l.status, RAVLIN_OK);
    const vr::Session& s = l.s();
    // Delay 6: the prompt needs 39 tokens, 32 of them silence; 0.5 s gives 6 audio tokens.
    const std::vector<float> pcm = tone(8000);
    ASSERT_EQ(begin(l.session, {6, 0}), RAVLIN_OK);
    for (size_t at = 0; at < pcm.size(); at += 1600)
        ASSERT_EQ(ravlin_stream_feed(l.session, pcm.data() + at, 1600, nullptr), RAVLIN_OK);
    EXPECT_FALSE(s.prefilled);
    EXPECT_TRUE(s.generated.empty());
    // The 8000 samples are 6.25 tokens, so with the silence at most 38 whole tokens are available,
    // one short of the prompt.
    EXPECT_LT(s.audio_tokens, 39);
    ravlin_stream_update u;
    ravlin_stream_update_init(&u);
    ASSERT_EQ(ravlin_stream_finalize(l.session, &u), RAVLIN_OK);
    EXPECT_TRUE(s.prefilled);
    EXPECT_STREQ(ravlin_full_text(l.session), "ok");
    EXPECT_EQ(u.is_final, 1);
    // The 8000 samples fed are 500 ms; the silence added at both ends is not reported as input.
    EXPECT_EQ(u.input_ms, 500);
    ravlin_stream_text t;
    ravlin_stream_text_init(&t);
    ASSERT_EQ(ravlin_stream_get_text(l.session, &t), RAVLIN_OK);
    EXPECT_STREQ(t.committed, "ok");
    ravlin_stream_reset(l.session);

    // No audio at all: the silence of the final pass still holds the prompt.
    ASSERT_EQ(begin(l.session, {6, -1}), RAVLIN_OK);
    ASSERT_EQ(ravlin_stream_finalize(l.session, nullptr), RAVLIN_OK);
    // Without audio the padding alone gives 49 tokens, enough for the prompt of 39 and some
    // decoding after it.
    EXPECT_EQ(s.audio_tokens, 32 + 6 + 11);
    EXPECT_STREQ(ravlin_full_text(l.session), "ok");
    ravlin_stream_reset(l.session);
}

TEST(VoxtralRealtimeStreamRun, DecoderCacheHoldsTheDecoderWindow) {
    fx::VoxtralRealtimeGeometry g = fx::VoxtralRealtimeGeometry::tiny();
    g.dec_window = 3000;
    const RealtimeLoaded l(g);
    ASSERT_EQ(l.status, RAVLIN_OK);
    // Loading gives the cache its first size; beginning a stream is what grows it to the wider
    // window of 3000.
    ASSERT_EQ(l.s().kv.n_ctx, vr::k_first_decoder_positions);
    ASSERT_EQ(begin(l.session, {}), RAVLIN_OK);
    EXPECT_EQ(l.s().kv.n_ctx, 3000);
    ravlin_stream_reset(l.session);
    EXPECT_EQ(l.s().kv.n_ctx, 3000);  // the cache stays for the next stream
}

TEST(VoxtralRealtimeStreamRun, StreamedEmbeddingsEqualTheWholeClipEncoder) {
    // A decoder of 63 positions (the delay-30 prompt) stops at the prompt, so
    // the stream keeps every later embedding; the cap is reported once. The
    // load refuses a cap below the shortest offline clip: it is set after.
    const RealtimeLoaded l(fx::VoxtralRealtimeGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK);
    // The prompt for delay 30 is 1 + 32 + 30 = 63 positions, so this cap leaves no room to decode
    // beyond it.
    l.m().hparams.decoder.max_position_embeddings = 63;
    const vr::Model& m = l.m();
    vr::Session& s = l.s();
    const vr::HParams& hp = m.hparams;
    const int Hd = hp.decoder.hidden_size;
    const std::vector<float> pcm = tone(120000, 7);

    // The offline run's embeddings: the padded clip for delay 30 through the whole-clip encoder.
    const std::vector<float> clip =
        vr::padded_clip(pcm.data(), static_cast<int64_t>(pcm.size()), vr::samples_per_token(hp), 30);
    std::vector<float> mel;
    int bins = 0, frames = 0;
    ASSERT_EQ(m.mel->compute(clip.data(), clip.size(), mel, bins, frames, 1, 0), 0);
    std::vector<float> frame_major;
    ravlin::voxtral::append_window_frames(mel, bins, frames, 0, frames, frame_major);
    // The reference goes through the same session and model as the stream, so it is computed
    // before the stream begins.
    const std::vector<float> offline = vr::test::run_whole(s, m, frame_major, frames, true);
    const int32_t n_audio = static_cast<int32_t>(offline.size()) / Hd;

    ASSERT_EQ(begin(l.session, {30, 700}), RAVLIN_OK);
    ravlin::test_seams::LogCapture log;
    stream_all(l.session, pcm, 3000);
    // Checked with ASSERT because the sizes below subtract 63 from this count. The 120000 samples
    // round up to 94 tokens, giving 32 + 94 + 30 + 11 = 167 in total and 104 rows after the
    // prompt.
    ASSERT_EQ(s.audio_tokens, n_audio);
    EXPECT_EQ(s.dec_pos, 63);
    ASSERT_EQ(s.embeds_row0, 63);
    ASSERT_EQ(s.stream_embeds.size(), size_t(n_audio - 63) * Hd);
    const std::vector<float> tail(offline.begin() + ptrdiff_t(63) * Hd, offline.end());
    // The comparison allows a small relative error, since the same frames are computed in chunks
    // here and in one go there.
    EXPECT_LE(ravlin::block_test::relative_error(s.stream_embeds, ravlin::block_test::to_vec(tail)), 1e-4);
    EXPECT_TRUE(s.truncated);
    // Several passes still run after the cap is reached, so a count of exactly 1 shows that they
    // do not repeat the warning.
    int warnings = 0;
    for (const auto& [level, text] : log.lines())
        if (text ==
            "voxtral_realtime: output truncated at the 63-token context cap before end-of-stream; "
            "transcript may be incomplete.")
            ++warnings;
    EXPECT_EQ(warnings, 1);
    ravlin_stream_reset(l.session);
}

TEST(VoxtralRealtimeStreamRun, TimingLinesAtTheFinalPass) {
    const RealtimeLoaded l(fx::voxtral_realtime_successor_geometry(), answering("hi"));
    ASSERT_EQ(l.status, RAVLIN_OK);
    // Set before the stream begins and kept until the test ends, so the variable covers the feeds
    // as well as the final pass.
    const ravlin::block_test::ScopedEnv env("RAVLIN_VOXTRAL_REALTIME_STREAM_TIMING", "1");
    const std::vector<float> pcm = tone(20000);
    ASSERT_EQ(begin(l.session, {}), RAVLIN_OK);
    ravlin::test_seams::LogCapture log;
    EXPECT_EQ(stream_all(l.session, pcm, 4000), "hi");
    EXPECT_TRUE(log.contains("[stream-timing] mel="));
    EXPECT_TRUE(log.contains("[stream-mem] retained PCM="));
    ravlin_stream_reset(l.session);
}

TEST(VoxtralRealtimeStreamRun, DecoderRingWrapsPastItsSlots) {
    // The cycle a, b, c, pad never ends: the decoder walks every audio token,
    // past the 2048 slots of its cache, each step seeing the last 64 positions.
    const fx::VoxtralRealtimeGeometry g = fx::voxtral_realtime_successor_geometry();
    RealtimeOptions o;
    o.tensors = fx::voxtral_realtime_cycling(g, "abc");
    const RealtimeLoaded l(g, o);
    ASSERT_EQ(l.status, RAVLIN_OK);
    const vr::Session& s = l.s();
    // The 170 seconds are 2125 tokens, which padding raises to 2174. That exceeds 2048 + 64 =
    // 2112, so the decoder runs a full window past the end of its slots.
    const std::vector<float> pcm = tone(16000 * 170);
    ASSERT_EQ(begin(l.session, {-1, 10000}), RAVLIN_OK);
    const std::string text = stream_all(l.session, pcm, 16000 * 10);
    ASSERT_EQ(s.kv.n_ctx, vr::k_first_decoder_positions);
    const int32_t limit = std::min(s.final_token_cap, s.audio_tokens);
    EXPECT_GT(limit, s.kv.n_ctx + 64);
    EXPECT_EQ(s.dec_pos, limit);
    std::string want;
    // The prompt takes 39 positions and yields the first token; each later position yields one
    // more. For a limit of 2174 that makes 2136 tokens, of which every fourth is the pad and adds
    // no letter.
    for (int32_t i = 0; i < 1 + limit - 39; ++i)
        if (i % 4 != 3) want += "abc"[i % 4];
    EXPECT_EQ(text, want);
    ravlin_stream_reset(l.session);
}

TEST(VoxtralRealtimeStreamRun, ADelay30StreamReadsWhatTheOfflineRunReads) {
    const fx::VoxtralRealtimeGeometry g = fx::voxtral_realtime_successor_geometry();
    RealtimeOptions o;
    // The cycling decoder makes the text grow with the number of tokens, so a token lost or added
    // by streaming would change the result. A model with a fixed answer could hide that.
    o.tensors = fx::voxtral_realtime_cycling(g, "abc");
    const RealtimeLoaded l(g, o);
    ASSERT_EQ(l.status, RAVLIN_OK);
    const std::vector<float> pcm = tone(16000 * 3 + 777);
    ASSERT_EQ(ravlin_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), RAVLIN_OK);
    const std::string offline = ravlin_full_text(l.session);
    // Guards against two empty or very short texts agreeing by accident.
    EXPECT_GT(offline.size(), 20u);
    for (size_t slice : {size_t(160), size_t(32000)}) {
        SCOPED_TRACE(slice);
        // The delay is given as 30 to match the padding and prompt of the offline run; the model's
        // default would give a shorter prompt and a different token count.
        ASSERT_EQ(begin(l.session, {30, -1}), RAVLIN_OK);
        EXPECT_EQ(stream_all(l.session, pcm, slice), offline);
        ravlin_stream_reset(l.session);
    }
}
