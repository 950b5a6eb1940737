#include <gtest/gtest.h>

#include <random>

#include "arch/moonshine_streaming/moonshine_streaming.h"

namespace mss = ravlin::moonshine_streaming;

namespace {

mss::MoonshineStreamingHParams model(std::vector<int32_t> windows, int32_t max_positions = 4096) {
    mss::MoonshineStreamingHParams hp;
    hp.frame_len = 80;
    hp.enc_n_layers = static_cast<int32_t>(windows.size() / 2);
    hp.sliding_windows = std::move(windows);
    hp.max_position_embeddings = max_positions;
    return hp;
}

ravlin_moonshine_streaming_stream_ext ext_with(uint64_t size, uint32_t kind, int32_t interval) {
    ravlin_moonshine_streaming_stream_ext e;
    ravlin_moonshine_streaming_stream_ext_init(&e);
    e.struct_size = size;
    e.kind = kind;
    e.partial_interval_ms = interval;
    return e;
}

// The bookkeeping of a stream as the hooks keep it, over sample counts only:
// feeds flush what the frame arithmetic allows, trimming the buffer after
// each flush; the finalize pads and flushes the rest. Every flush is checked
// against what its encoder pass will need.
class StreamModel {
public:
    explicit StreamModel(const mss::MoonshineStreamingHParams& hp) : hp_(hp), frames_(mss::stream_frames(hp)) {}

    void feed(int64_t n) {
        fed_us_ += mss::samples_to_us(n);
        if (capped_) {
            committed_us_ = fed_us_;
            return;
        }
        buffered_ += n;
        if (const auto r = frames_.feed_range(stable_, origin_ + buffered_); !r.empty()) {
            flush(r, false);
            committed_us_ = frames_.committed_us(stable_);
            const int64_t k = frames_.keep_from(stable_);
            if (origin_ < k && k - origin_ < buffered_) {
                buffered_ -= k - origin_;
                origin_ = k;
            }
        }
    }

    void finalize() {
        if (buffered_ == 0 && origin_ == 0) return;
        buffered_ += frames_.finalize_padding(origin_ + buffered_);
        if (const auto r = frames_.finalize_range(stable_, origin_ + buffered_); !r.empty()) flush(r, true);
        committed_us_ = fed_us_;
    }

    int32_t stable() const { return stable_; }
    bool capped() const { return capped_; }
    int64_t fed_us() const { return fed_us_; }
    int64_t committed_us() const { return committed_us_; }
    int32_t flushes() const { return flushes_; }

private:
    void flush(const mss::FlushRange& r, bool last) {
        const int64_t s = frames_.samples_per_frame;
        const int64_t end = origin_ + buffered_;
        const int64_t first_sample = frames_.input_start(r.window_start);
        const int32_t f = static_cast<int32_t>(first_sample / s);
        ASSERT_EQ(r.first_new, stable_);  // frames are committed in order, none twice
        ASSERT_LT(r.first_new, r.new_end);
        ASSERT_LE(r.new_end, frames_.max_frames);
        ASSERT_GE(first_sample, origin_) << "the window reads trimmed samples";
        ASSERT_LE(int64_t{r.window_end} * s, end) << "the window reads samples not yet fed";
        ASSERT_EQ(mss::encoder_t_enc(hp_, (r.window_end - f) * s), r.window_end - f);
        // Context: C + 4 frames back (or to the start), A ahead (or to the end of the audio).
        EXPECT_GE(r.first_new - f, std::min(r.first_new, frames_.left_context + mss::k_conv_context));
        const int64_t audio_frames = frames_.frames_in(end);
        EXPECT_GE(r.window_end - r.new_end,
                  last ? std::min<int64_t>(frames_.lookahead, audio_frames - r.new_end) : frames_.lookahead);
        stable_ = r.new_end;
        ++flushes_;
        if (stable_ >= frames_.max_frames) {
            capped_ = true;
            origin_ += buffered_;
            buffered_ = 0;
        }
    }

    mss::MoonshineStreamingHParams hp_;
    mss::StreamFrames frames_;
    int64_t origin_ = 0;
    int64_t buffered_ = 0;
    int32_t stable_ = 0;
    bool capped_ = false;
    int64_t fed_us_ = 0;
    int64_t committed_us_ = 0;
    int32_t flushes_ = 0;
};

int32_t offline_frames(const mss::MoonshineStreamingHParams& hp, int64_t n) {
    const std::vector<float> samples(static_cast<size_t>(n), 0.0f);
    return mss::encoder_t_enc(hp, static_cast<int64_t>(mss::right_pad_pcm(samples.data(), n, hp.frame_len).size()));
}

}  // namespace

TEST(MoonshineStreamingStream, ExtensionRecord) {
    const uint32_t msst = RAVLIN_EXT_TAG('M', 'S', 'S', 'T');
    struct Case {
        const char* what;
        ravlin_moonshine_streaming_stream_ext ext;
        ravlin_status status;
        int32_t interval;
    };
    const std::vector<Case> cases = {
        {"too small", ext_with(16, msst, 100), RAVLIN_ERR_STRUCT_SIZE, 240},
        {"another kind", ext_with(24, RAVLIN_EXT_TAG('P', 'K', 'S', 'T'), 100), RAVLIN_ERR_INVALID_ARGUMENT, 240},
        {"interval below -1", ext_with(24, msst, -2), RAVLIN_ERR_INVALID_ARGUMENT, 240},
        {"smaller than a header", ext_with(8, msst, 100), RAVLIN_ERR_STRUCT_SIZE, 240},
        {"default", ext_with(24, msst, -1), RAVLIN_OK, 240},
        {"a partial decode per frame", ext_with(24, msst, 0), RAVLIN_OK, 0},
        {"chosen", ext_with(24, msst, 250), RAVLIN_OK, 250},
        {"larger record", ext_with(32, msst, 80), RAVLIN_OK, 80},
    };
    for (const auto& c : cases) {
        int32_t interval = -7;
        EXPECT_EQ(mss::read_stream_ext(&c.ext, interval), c.status) << c.what;
        if (c.status == RAVLIN_OK) {
            EXPECT_EQ(interval, c.interval) << c.what;
        }
    }
    int32_t interval = -7;
    EXPECT_EQ(mss::read_stream_ext(nullptr, interval), RAVLIN_OK);
    EXPECT_EQ(interval, 240);

    EXPECT_TRUE(mss::accepts_ext_kind(nullptr, RAVLIN_EXT_SLOT_STREAM, msst));
    EXPECT_FALSE(mss::accepts_ext_kind(nullptr, RAVLIN_EXT_SLOT_RUN, msst));
    EXPECT_FALSE(mss::accepts_ext_kind(nullptr, RAVLIN_EXT_SLOT_STREAM, RAVLIN_EXT_TAG('V', 'R', 'S', 'T')));
}

TEST(MoonshineStreamingStream, PartialDecodeInterval) {
    struct Case {
        int32_t interval, frame_len, every;
    };
    const std::vector<Case> cases = {
        {240, 80, 12},    // 240 ms of 20 ms frames
        {250, 80, 13},    // rounded up
        {0, 80, 1},       // every new stable frame
        {1, 80, 1},
        {20, 80, 1},
        {21, 80, 2},
        {240, 160, 6},
        {240, 0, 3840},   // no frame length: per millisecond of 16 samples
    };
    for (const auto& c : cases) EXPECT_EQ(mss::partial_every(c.interval, c.frame_len), c.every) << c.interval;
}

TEST(MoonshineStreamingStream, StableTokenPrefix) {
    using Ids = std::vector<int32_t>;
    struct Case {
        const char* what;
        int32_t param;
        std::vector<Ids> decodes;
        std::vector<int32_t> stable;  // after each decode
    };
    const std::vector<Case> cases = {
        {"three decodes agree on two", 3, {{5, 9, 7}, {5, 9, 8, 2}, {5, 9, 8, 4}}, {0, 0, 2}},
        {"0 means 3", 0, {{5, 9, 7}, {5, 9, 8, 2}, {5, 9, 8, 4}}, {0, 0, 2}},
        {"the oldest drops out", 3, {{5, 9, 7}, {5, 9, 8, 2}, {5, 9, 8, 4}, {5, 9, 8, 4, 1}}, {0, 0, 2, 3}},
        {"one decode is stable at once", 1, {{5, 9, 7}, {1}}, {3, 1}},
        {"two decodes", 2, {{1, 2, 3}, {1, 2, 4}, {1, 5}}, {0, 2, 1}},
        {"an empty decode", 2, {{1, 2}, {}, {1, 2}}, {0, 0, 0}},
        {"a shorter decode bounds the prefix", 2, {{4, 4, 4, 4}, {4, 4}}, {0, 2}},
    };
    for (const auto& c : cases) {
        std::deque<Ids> history;
        std::vector<int32_t> got;
        for (const auto& d : c.decodes) got.push_back(mss::stable_token_prefix(history, c.param, d));
        EXPECT_EQ(got, c.stable) << c.what;
        if (c.param == 1) {
            EXPECT_TRUE(history.empty()) << c.what;
        }
    }
}

TEST(MoonshineStreamingStream, UpdatesOfTheFirstChunks) {
    // A = 6: the first 100 ms (5 frames) commit nothing.
    const auto hp = model({8, 4, 8, 4});
    const auto frames = mss::stream_frames(hp);
    ASSERT_EQ(frames.lookahead, 6);
    EXPECT_TRUE(frames.feed_range(0, 1600).empty());
    ravlin_stream_update u{};
    mss::write_stream_update(&u, false, 3, mss::samples_to_us(1600), 0);
    EXPECT_EQ(u.revision, 3);
    EXPECT_EQ(u.input_ms, 100);
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(u.buffered_ms, 100);
    // A 1-sample chunk adds 62 microseconds.
    EXPECT_EQ(mss::samples_to_us(1), 62);
    // Pending is fed minus committed in whole milliseconds.
    mss::write_stream_update(&u, true, 4, 100000, 50999);
    EXPECT_EQ(u.text_changed, 1);
    EXPECT_EQ(u.committed_ms + u.buffered_ms, u.input_ms);
    mss::write_stream_update(nullptr, true, 4, 1, 1);

    // 12 frames of audio with A = 6: frames [0, 6) become stable, window [0, 12).
    const auto r = frames.feed_range(0, 12 * 320);
    EXPECT_EQ(r.first_new, 0);
    EXPECT_EQ(r.new_end, 6);
    EXPECT_EQ(r.window_start, 0);
    EXPECT_EQ(r.window_end, 12);
    EXPECT_EQ(frames.committed_us(6), 120000);
}

// Fed in chunks of any size, a stream commits every frame of the offline run
// once, in order, each flush with the context its encoder pass needs; the
// finalize pads the tail to a whole encoder frame so that no fed sample is
// left unheard (1000 samples: 4 frames, as offline).
TEST(MoonshineStreamingStream, ChunkedStreamsCoverTheOfflineFrames) {
    struct Case {
        std::vector<int32_t> windows;
        int32_t max_positions;
        int64_t n_samples;
    };
    const std::vector<Case> cases = {
        {{4, 2, 3, 1}, 4096, 1000},
        {{4, 2, 3, 1}, 4096, 320 * 40},       // a multiple of S
        {{4, 2, 3, 1}, 4096, 320 * 40 + 81},  // and not
        {{16, 4, 16, 4, 16, 0}, 4096, 16000 * 3 + 7},
        {{1, 1}, 4096, 16000},                // no look-ahead, no left context
        {{0, -3}, 4096, 5000},                // windows below 1
        {{4, 2, 3, 1}, 4096, 100},            // less than one frame
        {{4, 2, 3, 1}, 4096, 1},
    };
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        const auto hp = model(c.windows, c.max_positions);
        for (int trial = 0; trial < 6; ++trial) {
            StreamModel stream(hp);
            std::uniform_int_distribution<int64_t> chunk(1, trial % 2 ? 400 : 5000);
            for (int64_t fed = 0; fed < c.n_samples;) {
                const int64_t n = std::min(chunk(rng), c.n_samples - fed);
                stream.feed(n);
                fed += n;
                if (HasFatalFailure()) return;
            }
            stream.finalize();
            if (HasFatalFailure()) return;
            EXPECT_EQ(stream.stable(), offline_frames(hp, c.n_samples)) << c.n_samples;
            EXPECT_EQ(stream.committed_us(), stream.fed_us());
        }
    }
    EXPECT_EQ(offline_frames(model({1, 1}), 1000), 4);
}

TEST(MoonshineStreamingStream, CappedStreams) {
    // P = 10 frames: the stream stops at 10 and later audio counts as fed and committed.
    const auto hp = model({4, 2, 3, 1}, 10);
    StreamModel stream(hp);
    for (int i = 0; i < 40; ++i) stream.feed(320);
    EXPECT_TRUE(stream.capped());
    EXPECT_EQ(stream.stable(), 10);
    const int64_t before = stream.flushes();
    stream.feed(1600);
    EXPECT_EQ(stream.committed_us(), stream.fed_us());
    stream.finalize();
    EXPECT_EQ(stream.flushes(), before);
    EXPECT_EQ(stream.stable(), 10);

    // Reaching P exactly at the finalize.
    StreamModel short_stream(hp);
    short_stream.feed(320 * 10 - 5);
    short_stream.finalize();
    EXPECT_EQ(short_stream.stable(), 10);
    EXPECT_TRUE(short_stream.capped());
}

TEST(MoonshineStreamingStream, FrameArithmetic) {
    const auto hp = model({8, 4, 8, 4});  // C = 14, A = 6, S = 320
    const auto f = mss::stream_frames(hp);
    EXPECT_EQ(f.left_context, 14);
    EXPECT_EQ(f.samples_per_frame, 320);
    EXPECT_EQ(f.max_frames, 4096);
    struct Pad {
        int64_t end, zeros;
    };
    for (const auto& p : std::vector<Pad>{{0, 0}, {1, 319}, {320, 0}, {1000, 280}, {1040, 240}, {6400, 0}})
        EXPECT_EQ(f.finalize_padding(p.end), p.zeros) << p.end;
    EXPECT_EQ(f.input_start(0), 0);
    EXPECT_EQ(f.input_start(3), 0);
    EXPECT_EQ(f.input_start(10), 6 * 320);
    EXPECT_EQ(f.keep_from(18), 0);
    EXPECT_EQ(f.keep_from(30), 12 * 320);
    // The finalize cuts the look-ahead at the end of the audio.
    const auto r = f.finalize_range(20, 24 * 320);
    EXPECT_EQ(r.window_start, 6);
    EXPECT_EQ(r.window_end, 24);
    EXPECT_EQ(r.new_end, 24);
    EXPECT_TRUE(f.finalize_range(24, 24 * 320).empty());
}
