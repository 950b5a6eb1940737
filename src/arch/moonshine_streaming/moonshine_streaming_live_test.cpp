// The Moonshine Streaming live stream through the C interface on generated
// models: streams fed in random chunks end with the offline run's tokens, the
// counters of the first updates, a stream capped at the frame limit, partial
// decodes with the stable token prefix, and the stream's refusals.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "arch/moonshine/moonshine_test_support.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "core/seams/test_files.h"
#include "fixtures/moonshine_streaming_fixture.h"

namespace fx = ravlin::fixtures;
namespace ms = ravlin::moonshine;
namespace mss = ravlin::moonshine_streaming;
using Loaded = ms::test::Loaded<mss::MoonshineStreamingModel, mss::MoonshineStreamingSession>;
using ms::test::noise;
using ravlin::test_seams::LogCapture;

namespace {

// Result of one feed or finalize, with the three counters in milliseconds of audio.
struct Update {
    ravlin_status status;
    bool changed;
    int64_t fed, committed, pending;
};

// A thin handle on the stream that lives in the session of `l`. There is no destructor that ends
// the stream, so a test must finalize it or call ravlin_stream_reset before it opens another one
// on the same model.
class Stream {
public:
    explicit Stream(const Loaded& l, int32_t stable_prefix = 0, const void* ext = nullptr) : l_(l) {
        ravlin_stream_params sp;
        ravlin_stream_params_init(&sp);
        sp.stable_prefix = stable_prefix;
        sp.ext = ext;
        // Kept instead of asserted, so that a test can also expect a refusal.
        begin_status = ravlin_stream_begin(l.session, nullptr, &sp);
    }
    Update feed(const float* samples, int n) const {
        ravlin_stream_update u;
        ravlin_stream_update_init(&u);
        const ravlin_status st = ravlin_stream_feed(l_.session, samples, n, &u);
        return {st, u.text_changed != 0, u.input_ms, u.committed_ms, u.buffered_ms};
    }
    Update finalize() const {
        ravlin_stream_update u;
        ravlin_stream_update_init(&u);
        const ravlin_status st = ravlin_stream_finalize(l_.session, &u);
        return {st, u.text_changed != 0, u.input_ms, u.committed_ms, u.buffered_ms};
    }
    // The samples in chunks of 1 to `max_chunk` samples, the sizes drawn from `seed`.
    void feed_all(const std::vector<float>& samples, unsigned seed, int max_chunk) const {
        // A fixed seed repeats the same chunk sizes, so a failure can be replayed with the same
        // standard library.
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> size(1, max_chunk);
        for (size_t at = 0; at < samples.size();) {
            // The last chunk is cut to what is left, so exactly samples.size() samples are fed.
            const int n = std::min(size(rng), static_cast<int>(samples.size() - at));
            // A failed ASSERT leaves only this function; the calling test goes on to its own
            // checks.
            ASSERT_EQ(feed(samples.data() + at, n).status, RAVLIN_OK);
            at += static_cast<size_t>(n);
        }
    }
    std::string committed() const {
        ravlin_stream_text t;
        ravlin_stream_text_init(&t);
        EXPECT_EQ(ravlin_stream_get_text(l_.session, &t), RAVLIN_OK);
        // Built from pointer and length, and copied, so the result stays valid when the stream
        // moves on.
        return std::string(t.committed, t.committed_len);
    }
    std::string tentative() const {
        ravlin_stream_text t;
        ravlin_stream_text_init(&t);
        EXPECT_EQ(ravlin_stream_get_text(l_.session, &t), RAVLIN_OK);
        return std::string(t.tentative, t.tentative_len);
    }
    ravlin_status begin_status;

private:
    // A reference, so the model must outlive the handle.
    const Loaded& l_;
};

// Copies the token ids of the session's current result, which a later run or stream on that
// session may replace.
std::vector<int32_t> result_ids(ravlin_session* s) {
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < ravlin_n_tokens(s); ++i) {
        ravlin_token t;
        ravlin_token_init(&t);
        EXPECT_EQ(ravlin_get_token(s, i, &t), RAVLIN_OK);
        ids.push_back(t.id);
    }
    return ids;
}

}  // namespace

TEST(MoonshineStreamingLive, ChunkedStreamsEndWithTheOfflineTokens) {
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_model(w, {}, GGML_TYPE_F32, 9); });
    // Whole encoder frames of 320 samples, and lengths that end inside a frame
    // (1000 samples: three frames and a part, encoded as four).
    for (const size_t n : {37 * 320, 37 * 320 + 123, 1000, 52 * 320 + 1}) {
        SCOPED_TRACE(n);
        const std::vector<float> samples = noise(n, static_cast<unsigned>(n));
        const ravlin_status offline = l.run(samples);
        // A run that stops at its token limit still leaves tokens and text to compare with.
        ASSERT_TRUE(offline == RAVLIN_OK || offline == RAVLIN_ERR_OUTPUT_TRUNCATED) << offline;
        // Tokens and text are copied out first, because the streams below use the same session.
        const std::vector<int32_t> want = result_ids(l.session);
        const std::string text = ravlin_full_text(l.session);
        ASSERT_FALSE(want.empty());
        // Two seeds cut the same audio at different places, so the result may not depend on the
        // chunk borders.
        for (const unsigned seed : {1u, 2u}) {
            const Stream st(l);
            ASSERT_EQ(st.begin_status, RAVLIN_OK);
            st.feed_all(samples, seed, 2500);
            const Update fin = st.finalize();
            ASSERT_EQ(fin.status, RAVLIN_OK);
            EXPECT_EQ(result_ids(l.session), want);
            EXPECT_EQ(std::string(ravlin_full_text(l.session)), text);
            EXPECT_EQ(st.committed(), text);  // all of it committed at the end
            EXPECT_EQ(st.tentative(), "");
            // Finalizing leaves no audio waiting: the counters must close even when the audio ends
            // inside a frame, as with 1000 samples.
            EXPECT_EQ(fin.pending, 0);
            EXPECT_EQ(fin.fed, fin.committed);
        }
    }
}

TEST(MoonshineStreamingLive, CountersOfTheFirstUpdates) {
    fx::MoonshineStreamingGeometry g;
    // Each of the two layers looks 4 - 1 = 3 frames ahead, which adds up to 6.
    g.windows = {{4, 4}, {4, 4}};  // A = 6 frames of look-ahead
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_scripted(w, g, 3); });
    const std::vector<float> samples = noise(16000, 4);
    {
        const Stream st(l);
        // 100 ms are five frames, none with its look-ahead: nothing encoded.
        Update u = st.feed(samples.data(), 1600);
        EXPECT_EQ(u.status, RAVLIN_OK);
        EXPECT_EQ(u.fed, 100);
        EXPECT_EQ(u.committed, 0);
        EXPECT_EQ(u.pending, 100);
        EXPECT_FALSE(u.changed);
        // 200 ms are ten frames: four of them stable, 80 ms.
        u = st.feed(samples.data() + 1600, 1600);
        // Ten frames minus six of look-ahead leave four, at 20 ms each: 80 ms committed and 120 ms
        // pending, which together make the 200 ms fed.
        EXPECT_EQ(u.fed, 200);
        EXPECT_EQ(u.committed, 80);
        EXPECT_EQ(u.pending, 120);
    }
    // The stream above was never finalized, and the session has to be cleared before the next one
    // begins.
    ravlin_stream_reset(l.session);
    {
        // One sample adds 62 microseconds: 16 of them are 0 ms, 17 are 1 ms.
        const Stream st(l);
        Update u{};
        // A sample lasts 62.5 microseconds but counts as 62 when fed alone: 16 * 62 = 992 stays
        // below a millisecond, 17 * 62 = 1054 passes it.
        for (int i = 0; i < 16; ++i) u = st.feed(samples.data() + i, 1);
        EXPECT_EQ(u.fed, 0);
        u = st.feed(samples.data() + 16, 1);
        EXPECT_EQ(u.fed, 1);
    }
}

TEST(MoonshineStreamingLive, CappedStreamCountsLaterAudioAsCommitted) {
    fx::MoonshineStreamingGeometry g;
    // Eight positions allow eight encoder frames, 8 * 320 = 2560 samples or 160 ms, which the
    // message rounds to 0.2 s.
    g.max_positions = 8;
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_scripted(w, g, 3); });
    const std::vector<float> samples = noise(16000, 5);
    const Stream st(l);
    // Has to exist before the feeds, since the message is logged when one of them reaches the
    // limit.
    LogCapture log;
    // These are 400 ms in all, well past the 160 ms that the model can take.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(st.feed(samples.data() + i * 1600, 1600).status, RAVLIN_OK);
    EXPECT_TRUE(log.contains("moonshine_streaming stream: input reached the model's 8-frame limit (0.2 s of audio); "
                             "later audio is ignored and the transcript ends there. See "
                             "ravlin_capabilities.max_audio_ms."));
    const std::string text = ravlin_full_text(l.session);
    const Update later = st.feed(samples.data() + 6400, 1600);
    EXPECT_EQ(later.status, RAVLIN_OK);
    EXPECT_EQ(later.fed, 500);
    // Ignored audio still counts as committed; otherwise the pending counter would grow for as
    // long as the caller feeds.
    EXPECT_EQ(later.committed, 500);
    EXPECT_EQ(later.pending, 0);
    EXPECT_FALSE(later.changed);
    EXPECT_EQ(std::string(ravlin_full_text(l.session)), text);
    const Update fin = st.finalize();
    EXPECT_EQ(fin.status, RAVLIN_OK);
    EXPECT_EQ(fin.committed, 500);
    // The cut is reported by this flag, while finalize itself returns RAVLIN_OK.
    EXPECT_TRUE(ravlin_was_truncated(l.session));
    EXPECT_FALSE(std::string(ravlin_full_text(l.session)).empty());
}

TEST(MoonshineStreamingLive, PartialDecodesCommitTheirStablePrefix) {
    // A decoder that says "hello" until its budget: every partial decode agrees.
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_scripted(w, {}, 3); });
    const std::vector<float> samples = noise(16000, 6);
    ravlin_moonshine_streaming_stream_ext ext;
    ravlin_moonshine_streaming_stream_ext_init(&ext);
    ext.partial_interval_ms = 0;  // a partial decode after every new stable frame
    struct Case {
        int32_t stable_prefix;
        int decodes_before_commit;
    };
    // stable_prefix is the number of partial decodes that must agree: with 1 the first decode
    // commits at once, with 3 the first two leave the committed text empty.
    for (const Case c : {Case{1, 1}, Case{3, 3}}) {
        SCOPED_TRACE(c.stable_prefix);
        const Stream st(l, c.stable_prefix, &ext);
        ASSERT_EQ(st.begin_status, RAVLIN_OK);
        // 20 ms chunks: each makes one more frame stable (look-ahead 1).
        Update first = st.feed(samples.data(), 640);
        for (int i = 1; i < c.decodes_before_commit; ++i) {
            EXPECT_EQ(st.committed(), "") << i;
            // The first feed took 640 samples, so step i starts at 320 * (i + 1): 640 for i = 1,
            // 960 for i = 2.
            first = st.feed(samples.data() + 320 * (i + 1), 320);
        }
        EXPECT_EQ(first.status, RAVLIN_OK);
        // rfind with position 0 tests for a prefix.
        EXPECT_EQ(std::string(ravlin_full_text(l.session)).rfind("hello hello", 0), 0u);
        EXPECT_EQ(st.committed(), ravlin_full_text(l.session));
        ravlin_stream_reset(l.session);
    }
}

TEST(MoonshineStreamingLive, StreamRefusalsAndAnEmptyStream) {
    const Loaded l([&](fx::GgufWriter& w) { fx::moonshine_streaming_gguf_scripted(w, {}, 3); });
    ravlin_moonshine_streaming_stream_ext ext;
    ravlin_moonshine_streaming_stream_ext_init(&ext);
    EXPECT_EQ(ext.struct_size, 24u);
    // -1 is the value that init leaves in place; -2 is refused below, so not every negative
    // interval is accepted.
    EXPECT_EQ(ext.partial_interval_ms, -1);
    ext.partial_interval_ms = -2;
    EXPECT_EQ(Stream(l, 0, &ext).begin_status, RAVLIN_ERR_INVALID_ARGUMENT);
    ravlin_moonshine_streaming_stream_ext small = ext;
    // The copy still carries the interval of -2, so this also expects the size to be judged before
    // the value.
    small.struct_size = 16;
    EXPECT_EQ(Stream(l, 0, &small).begin_status, RAVLIN_ERR_STRUCT_SIZE);

    // Begins without a reset: a refused begin must not leave a stream open in the session.
    const Stream st(l);
    ASSERT_EQ(st.begin_status, RAVLIN_OK);
    const Update fin = st.finalize();
    EXPECT_EQ(fin.status, RAVLIN_OK);
    EXPECT_EQ(std::string(ravlin_full_text(l.session)), "");
    // Finalizing an empty stream still counts as one revision, although the text stays empty.
    EXPECT_EQ(ravlin_stream_revision(l.session), 1);
}
