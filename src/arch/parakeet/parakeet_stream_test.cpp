/*
 * Checks the host side of Parakeet streaming on small hand-made models and audio, against numbers
 * that can be worked out by hand. The helpers build model parameters, extension records, a log-mel
 * front end and seeded noise, and the table tests push these through the resolvers and geometry
 * functions. The feed tests replace the encoder step with a callback that records its input or
 * fails, so the cutting of audio into chunks and windows shows without a network. Expected log
 * lines are read from a LogCapture opened inside the test. The tests share helpers but no mutable
 * variables, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_stream.h"
#include "core/seams/test_files.h"
#include "frontend/mel.h"

namespace pk = ravlin::parakeet;
using ravlin::test_seams::LogCapture;

namespace {

// The value of a blocked key in an attention mask. Infinity compares equal to itself, so the mask
// test can match cells with ==.
constexpr float X = -std::numeric_limits<float>::infinity();

// A cache-aware model: left 70, right 13, with a menu holding right context 6 twice.
pk::ParakeetHParams cache_aware() {
    pk::ParakeetHParams hp;
    hp.att_context_style = pk::k_style_chunked_limited;
    hp.att_context_left = 70;
    hp.att_context_right = 13;
    // The first entry is also the default pair. Right context 6 comes with left 35 before left 70,
    // so a lookup by right context alone must return 35.
    hp.att_context_size_choices = {{70, 13}, {35, 6}, {70, 6}, {70, 1}};
    hp.n_layers = 2;
    hp.d_model = 32;
    // With no stored convolution context the cache holds kernel - 1 = 8 frames, which CacheSizes
    // relies on.
    hp.conv_kernel = 9;
    // With the hop of 160 samples at 16 kHz below, one encoder frame is 8 * 160 = 1280 samples, or
    // 80 ms. Most expected numbers in this file rest on that product.
    hp.subsampling_factor = 8;
    hp.num_mels = 80;
    hp.sample_rate = 16000;
    hp.n_fft = 512;
    hp.win_length = 400;
    hp.hop_length = 160;
    return hp;
}

// A buffered model: menus {70, 140}, {13}, {13}; 80 ms frames.
pk::ParakeetHParams buffered() {
    // Starts from the cache-aware model so both kinds share the 1280-sample encoder frame; only
    // the style and the menus differ.
    pk::ParakeetHParams hp = cache_aware();
    hp.att_context_style = pk::k_style_chunked_limited_with_rc;
    // The largest entry is placed last, so a default of 140 shows that the maximum is taken and
    // not the first entry.
    hp.att_chunk_left_choices = {70, 140};
    hp.att_chunk_chunk_choices = {13};
    hp.att_chunk_right_choices = {13};
    return hp;
}

// Only the pointer to the record is stored, so the record must outlive the returned parameters.
// Callers pass locals or table entries that stay in scope.
ravlin_stream_params stream_with(const void* ext) {
    ravlin_stream_params sp;
    ravlin_stream_params_init(&sp);
    sp.ext = ext;
    return sp;
}

// The init call fills the size and kind that the record check accepts; tests that want a bad
// header overwrite those fields afterwards.
ravlin_parakeet_stream_ext pkst(int32_t right) {
    ravlin_parakeet_stream_ext e;
    ravlin_parakeet_stream_ext_init(&e);
    e.att_right = right;
    return e;
}

// Takes milliseconds, while the resolver answers in encoder frames: 5600 here comes back as 70 at
// 80 ms a frame.
ravlin_parakeet_buffered_stream_ext pkbs(int32_t l, int32_t c, int32_t r) {
    ravlin_parakeet_buffered_stream_ext e;
    ravlin_parakeet_buffered_stream_ext_init(&e);
    e.left_ms = l;
    e.chunk_ms = c;
    e.right_ms = r;
    return e;
}

// The log-mel front end of a model whose features are not normalised.
ravlin::MelFrontend frontend(const pk::ParakeetHParams& hp) {
    ravlin::MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.97f;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = "constant";
    // Normalising over the whole input would make a frame depend on how much audio is buffered,
    // and chunks could then no longer equal the frames of a single pass over the recording.
    c.normalize = "none";
    return ravlin::MelFrontend(c);
}

// A fixed seed repeats the same samples on each run. Another standard library may draw other
// values, which does no harm because results are compared only with the same vector.
std::vector<float> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Equality is memberwise and exact, floats included, so two chunk lists match only if the front
// end produced identical values.
struct Chunk {
    std::vector<float> mel;
    // n_frames counts the pre-encode cache frames as well and n_new does not, so their difference
    // is the cache part of the chunk.
    int32_t n_frames, drop, n_new;
    bool operator==(const Chunk&) const = default;
};

// Records every chunk the feed loop hands to the encoder step.
struct Recorder {
    std::vector<Chunk> chunks;
    // The returned callback holds a pointer to this recorder, which must therefore outlive it. The
    // mel data is copied, so later chunks cannot alter what was recorded.
    pk::ChunkStep step() {
        return [this](const std::vector<float>& mel, int32_t n_frames, int32_t drop, int32_t n_new) -> ravlin_status {
            chunks.push_back({mel, n_frames, drop, n_new});
            return RAVLIN_OK;
        };
    }
};

// Feeds `audio` in slices whose lengths `slice(offset)` gives, then finalizes.
std::vector<Chunk> stream_cache_aware(const pk::ParakeetHParams& hp, const std::vector<float>& audio,
                                      const std::function<size_t(size_t)>& slice, size_t* max_buffer = nullptr) {
    // The checks in this helper are EXPECT and not ASSERT because a fatal assertion needs a
    // function that returns void.
    const ravlin::MelFrontend mel = frontend(hp);
    pk::CacheAwareFeed feed;
    feed.begin(pk::cache_aware_geometry(hp, 70, 13));
    Recorder rec;
    for (size_t at = 0; at < audio.size();) {
        // The clamp lets a slice function return a huge length to mean the whole recording. It
        // must return at least 1, or the loop would not advance.
        const size_t n = std::min(slice(at), audio.size() - at);
        EXPECT_EQ(feed.feed(mel, hp, audio.data() + at, static_cast<int64_t>(n), 1, nullptr, rec.step()), RAVLIN_OK);
        at += n;
        // Measured once the feed has returned and trimmed, so this is the largest buffer carried
        // between calls, not the peak inside one.
        if (max_buffer) *max_buffer = std::max(*max_buffer, feed.buffered_samples());
    }
    // The count covers samples already trimmed from the buffer too, so it must equal the audio
    // length.
    EXPECT_EQ(feed.samples_fed(), static_cast<int64_t>(audio.size()));
    EXPECT_EQ(feed.finalize(mel, hp, 1, rec.step()), RAVLIN_OK);
    return rec.chunks;
}

}  // namespace

// Runs each record through the resolver and checks status, contexts and log output together.
// Header errors (size, kind) are silent here, while a bad right context writes exactly one error
// line.
TEST(ParakeetStream, CacheAwareExtensionRecord) {
    const pk::ParakeetHParams hp = cache_aware();
    struct Case {
        const char* what;
        // with_params false passes null parameters; with_params true and with_ext false passes
        // parameters whose record pointer is null. Both must give the model's own 70 and 13.
        bool with_params, with_ext;
        ravlin_parakeet_stream_ext ext;
        ravlin_status status;
        int32_t left, right;
        const char* message;
    };
    ravlin_parakeet_stream_ext short_record = pkst(13);
    short_record.struct_size = 20;
    ravlin_parakeet_stream_ext tiny = pkst(13);
    tiny.struct_size = 12;
    ravlin_parakeet_stream_ext other = pkst(13);
    // A well-sized record with the other streaming kind's tag, so the refusal comes from the kind
    // and not from the size.
    other.kind = pk::k_ext_buffered;
    // The list of available values follows the menu order and keeps the repeated 6. The space
    // after the last number is part of the message.
    const std::vector<Case> cases = {
        {"no stream parameters", false, false, {}, RAVLIN_OK, 70, 13, nullptr},
        {"no record", true, false, {}, RAVLIN_OK, 70, 13, nullptr},
        {"the model default", true, true, pkst(-1), RAVLIN_OK, 70, 13, nullptr},
        {"a menu entry", true, true, pkst(1), RAVLIN_OK, 70, 1, nullptr},
        {"the first entry of equal right contexts", true, true, pkst(6), RAVLIN_OK, 35, 6, nullptr},
        {"below -1", true, true, pkst(-2), RAVLIN_ERR_INVALID_ARGUMENT, 0, 0,
         "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
         "model's training menu"},
        {"off the menu", true, true, pkst(5), RAVLIN_ERR_INVALID_ARGUMENT, 0, 0,
         "parakeet: requested att_context_right=5 not in model's training menu; available: 13 6 6 1 "},
        {"a record of 20 bytes", true, true, short_record, RAVLIN_ERR_STRUCT_SIZE, 0, 0, nullptr},
        {"a record of 12 bytes", true, true, tiny, RAVLIN_ERR_STRUCT_SIZE, 0, 0, nullptr},
        {"another kind", true, true, other, RAVLIN_ERR_INVALID_ARGUMENT, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ravlin_stream_params sp = stream_with(c.with_ext ? &c.ext : nullptr);
        // Zero is in none of the menu pairs, so a failing case that still reads 0 and 0 shows the
        // outputs were left unwritten.
        int32_t left = 0, right = 0;
        LogCapture log;
        EXPECT_EQ(pk::resolve_cache_aware_stream_geom(hp, c.with_params ? &sp : nullptr, &left, &right), c.status);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.right);
        // Fatal on a mismatch, because the lines below index the first entry.
        ASSERT_EQ(log.lines().size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(log.lines()[0].first, RAVLIN_LOG_ERROR);
            EXPECT_EQ(log.lines()[0].second, c.message);
        }
    }
}

TEST(ParakeetStream, BufferedExtensionRecord) {
    const pk::ParakeetHParams hp = buffered();
    // The millisecond values in the table are multiples of this frame length, so the test stops
    // here if it changes.
    ASSERT_EQ(pk::buffered_frame_ms(hp), 80);
    struct Case {
        const char* what;
        ravlin_parakeet_buffered_stream_ext ext;
        ravlin_status status;
        int32_t L, C, R;
        const char* message;
    };
    ravlin_parakeet_buffered_stream_ext short_record = pkbs(-1, -1, -1);
    short_record.struct_size = 24;
    // The limit of 120 s is 1500 frames of 80 ms. 1474 + 13 + 13 = 1500 still passes and 1475
    // makes 1501. A chunk of 0 is a whole number of frames and so passes the first check, but
    // fails the separate minimum of one frame. -80 divides evenly yet is refused for its sign.
    const std::vector<Case> cases = {
        {"the largest menu entries", pkbs(-1, -1, -1), RAVLIN_OK, 140, 13, 13, nullptr},
        {"whole frames", pkbs(5600, 1040, 0), RAVLIN_OK, 70, 13, 0, nullptr},
        {"no left context", pkbs(0, -1, -1), RAVLIN_OK, 0, 13, 13, nullptr},
        {"a chunk of 0", pkbs(-1, 0, -1), RAVLIN_ERR_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested chunk = 0 encoder frames (0 ms); the chunk must be at least one 80 ms encoder "
         "frame"},
        {"not a whole frame", pkbs(100, -1, -1), RAVLIN_ERR_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested (L, C, R)_ms = (100, -1, -1) is invalid. Use -1 on any field to select the "
         "model default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {"below -1", pkbs(-1, -1, -80), RAVLIN_ERR_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested (L, C, R)_ms = (-1, -1, -80) is invalid. Use -1 on any field to select the "
         "model default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {"exactly 120 s", pkbs(1474 * 80, -1, -1), RAVLIN_OK, 1474, 13, 13, nullptr},
        {"past 120 s", pkbs(1475 * 80, -1, -1), RAVLIN_ERR_INVALID_ARGUMENT, 0, 0, 0,
         "parakeet buffered: requested (L, C, R) = (1475, 13, 13) encoder frames spans more than the 120 s "
         "buffered-window limit (left + chunk + right)"},
        {"a record of 24 bytes", short_record, RAVLIN_ERR_STRUCT_SIZE, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ravlin_stream_params sp = stream_with(&c.ext);
        int32_t L = 0, C = 0, R = 0;
        LogCapture log;
        // With warn off, accepted windows outside the menus, such as a left context of 0 or 1474
        // frames, must log nothing; the line count below depends on it.
        EXPECT_EQ(pk::resolve_buffered_stream_geom(hp, &sp, &L, &C, &R, false), c.status);
        EXPECT_EQ(L, c.L);
        EXPECT_EQ(C, c.C);
        EXPECT_EQ(R, c.R);
        ASSERT_EQ(log.lines().size(), c.message ? 1u : 0u);
        if (c.message) { EXPECT_EQ(log.lines()[0].second, c.message); }
    }
}

TEST(ParakeetStream, BufferedWindowOutsideTheMenuRunsWithAnInfoLine) {
    const pk::ParakeetHParams hp = buffered();
    // 5600 ms is 70 frames, which the left menu holds; 0 is missing from it. The other fields stay
    // at their defaults in both records.
    const ravlin_parakeet_buffered_stream_ext off = pkbs(0, -1, -1), on = pkbs(5600, -1, -1);
    const ravlin_stream_params off_sp = stream_with(&off), on_sp = stream_with(&on);
    int32_t L = -1, C = -1, R = -1;
    LogCapture log;
    // The three calls separate the conditions: on the menu with warn, off the menu without it,
    // then both off the menu and with warn. Only the last may log.
    EXPECT_EQ(pk::resolve_buffered_stream_geom(hp, &on_sp, &L, &C, &R, true), RAVLIN_OK);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(pk::resolve_buffered_stream_geom(hp, &off_sp, &L, &C, &R, false), RAVLIN_OK);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(pk::resolve_buffered_stream_geom(hp, &off_sp, &L, &C, &R, true), RAVLIN_OK);
    EXPECT_EQ((std::vector<int32_t>{L, C, R}), (std::vector<int32_t>{0, 13, 13}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].first, RAVLIN_LOG_INFO);
    // In the message each menu value is followed by a comma, hence the comma before the closing
    // bracket.
    EXPECT_EQ(log.lines()[0].second,
              "parakeet buffered: (L, C, R) = (0, 13, 13) encoder frames is outside the training menu (L=70,140, "
              "C=13, R=13,); running it as requested");
}

TEST(ParakeetStream, BufferedFrameLength) {
    struct Case {
        int32_t sub, hop, rate, ms;
    };
    // The length is subsampling * hop * 1000 / rate: 8 * 160 * 1000 / 16000 = 80. A single sample
    // is 0.0625 ms and is raised to 1. A rate of 0 gives the same 1280000 as a rate of 1, so it
    // does not divide by zero.
    for (const Case& c : std::vector<Case>{{8, 160, 16000, 80}, {4, 160, 16000, 40}, {1, 1, 16000, 1}, {1, 16, 16000, 1},
                                           {1, 32, 16000, 2}, {8, 160, 0, 1280000}, {8, 160, 1, 1280000}}) {
        pk::ParakeetHParams hp;
        hp.subsampling_factor = c.sub;
        hp.hop_length = c.hop;
        hp.sample_rate = c.rate;
        EXPECT_EQ(pk::buffered_frame_ms(hp), c.ms) << c.sub << " " << c.hop << " " << c.rate;
    }
}

// Covers the order of decisions for a request: a model that cannot stream is refused, an unknown
// language is refused, and otherwise the record is checked by the geometry of the model's kind.
TEST(ParakeetStream, StreamRequestsByKind) {
    pk::ParakeetHParams regular = cache_aware();
    regular.att_context_style = pk::k_style_regular;
    const ravlin_parakeet_stream_ext bad = pkst(5);
    const ravlin_parakeet_buffered_stream_ext off_menu = pkbs(0, -1, -1);
    const ravlin_stream_params bad_sp = stream_with(&bad), off_sp = stream_with(&off_menu);
    LogCapture log;
    EXPECT_EQ(pk::validate_stream_request(regular, nullptr, nullptr), RAVLIN_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.contains("parakeet stream: a model of regular attention does not stream"));
    EXPECT_EQ(pk::validate_stream_request(cache_aware(), nullptr, nullptr), RAVLIN_OK);
    EXPECT_EQ(pk::validate_stream_request(cache_aware(), nullptr, &bad_sp), RAVLIN_ERR_INVALID_ARGUMENT);
    // The two refused requests above logged errors, which must go before the silence of the next
    // call can be checked.
    log.clear();
    EXPECT_EQ(pk::validate_stream_request(buffered(), nullptr, &off_sp), RAVLIN_OK);
    EXPECT_TRUE(log.lines().empty());  // the menu line belongs to the stream's begin

    pk::ParakeetHParams prompted = cache_aware();
    prompted.has_prompt = true;
    prompted.num_prompts = 1;
    // Locales and indices are parallel lists: entry 0 names the language and entry 0 of the other
    // gives its prompt index.
    prompted.prompt_locales = {"en"};
    prompted.prompt_indices = {0};
    ravlin_run_params run;
    ravlin_run_params_init(&run);
    run.language = "xx";
    EXPECT_EQ(pk::validate_stream_request(prompted, &run, nullptr), RAVLIN_ERR_UNSUPPORTED_LANGUAGE);
    // The capture still holds what earlier calls logged, so only the last line belongs to this
    // one.
    EXPECT_EQ(log.lines().back().second, "parakeet stream: language \"xx\" not in prompt dictionary");
    run.language = "en";
    EXPECT_EQ(pk::validate_stream_request(prompted, &run, nullptr), RAVLIN_OK);
}

// A record is accepted only if its kind fits the attention style and it sits in the stream slot.
// Regular attention accepts neither, and the right kind in a run or diarize slot is still refused.
TEST(ParakeetStream, ExtensionKindsBySlotAndStyle) {
    const pk::ParakeetHParams ca = cache_aware(), bu = buffered();
    pk::ParakeetHParams regular = ca;
    regular.att_context_style = pk::k_style_regular;
    EXPECT_TRUE(pk::accepts_ext_kind(ca, RAVLIN_EXT_SLOT_STREAM, pk::k_ext_cache_aware));
    EXPECT_FALSE(pk::accepts_ext_kind(ca, RAVLIN_EXT_SLOT_STREAM, pk::k_ext_buffered));
    EXPECT_TRUE(pk::accepts_ext_kind(bu, RAVLIN_EXT_SLOT_STREAM, pk::k_ext_buffered));
    EXPECT_FALSE(pk::accepts_ext_kind(bu, RAVLIN_EXT_SLOT_STREAM, pk::k_ext_cache_aware));
    EXPECT_FALSE(pk::accepts_ext_kind(regular, RAVLIN_EXT_SLOT_STREAM, pk::k_ext_cache_aware));
    EXPECT_FALSE(pk::accepts_ext_kind(ca, RAVLIN_EXT_SLOT_RUN, pk::k_ext_cache_aware));
    EXPECT_FALSE(pk::accepts_ext_kind(bu, RAVLIN_EXT_SLOT_DIARIZE, pk::k_ext_buffered));
}

TEST(ParakeetStream, CacheAwareChunkGeometry) {
    struct Case {
        const char* what;
        // Three model keys and the requested right context. A key at 0 counts as not stored, and
        // the geometry then falls back to its own value: a cache of 9 frames and a drop of 2.
        int32_t sff, pec, dep, right;
        std::array<int32_t, 6> want;  // new, total, drop of the first and later chunks
    };
    // Right context 13 gives (13 + 1) * 8 = 112 new frames. A stored first-chunk value of 1 makes
    // the first chunk 1 + 13 * 8 = 105. Later chunks add the cache, 112 + 9 = 121, or 112 + 16 =
    // 128 when 16 is stored. Drops without a stored value fit 1 + (cache - 1) / 8: 2 for 9 and 3
    // for 17.
    const std::vector<Case> cases = {
        {"keys at 0", 0, 0, 0, 13, {112, 112, 0, 112, 121, 2}},
        {"stored first-chunk frames", 1, 0, 0, 13, {105, 105, 0, 112, 121, 2}},
        {"stored cache and drop", 0, 16, 3, 13, {112, 112, 0, 112, 128, 3}},
        {"drop from the cache", 0, 17, 0, 13, {112, 112, 0, 112, 129, 3}},
        {"right context 1", 0, 0, 0, 1, {16, 16, 0, 16, 25, 2}},
    };
    for (const Case& c : cases) {
        pk::ParakeetHParams hp = cache_aware();
        hp.sampling_frames_first = c.sff;
        hp.pre_encode_cache_size = c.pec;
        hp.drop_extra_pre_encoded = c.dep;
        const pk::CacheAwareGeometry g = pk::cache_aware_geometry(hp, 70, c.right);
        // The first chunk has no audio before it, so its total equals its new frames and nothing
        // is dropped.
        EXPECT_EQ((std::array<int32_t, 6>{g.chunk_new_frames[0], g.chunk_total_frames[0], g.chunk_drop_extra[0],
                                          g.chunk_new_frames[1], g.chunk_total_frames[1], g.chunk_drop_extra[1]}),
                  c.want)
            << c.what;
        EXPECT_EQ(g.att_left, 70);
        EXPECT_EQ(g.att_right, c.right);
    }
    pk::ParakeetHParams hp = cache_aware();
    EXPECT_EQ(pk::mel_lookahead_frames(hp), 2);  // 256 / 160 rounded up
    // 256 / 128 divides exactly, so rounding up must not add a third frame.
    hp.hop_length = 128;
    EXPECT_EQ(pk::mel_lookahead_frames(hp), 2);
    // Half of 256 is 128 samples, under one hop, which rounds up to 1. The window length is still
    // 400, whose half would need 2 frames, so the result follows the FFT size.
    hp.n_fft = 256;
    hp.hop_length = 160;
    EXPECT_EQ(pk::mel_lookahead_frames(hp), 1);
}

TEST(ParakeetStream, NoChunkBeforeTheFirstIsComplete) {
    const pk::ParakeetHParams hp = cache_aware();
    const ravlin::MelFrontend mel = frontend(hp);
    // 18080 is 113 * 160, which gives 114 frames because the front end returns one more than the
    // number of whole hops.
    const std::vector<float> audio = noise(18080, 1);
    pk::CacheAwareFeed feed;
    feed.begin(pk::cache_aware_geometry(hp, 70, 13));
    Recorder rec;
    // 112 new frames and 2 of lookahead need 114 frames: 113 * 160 samples.
    ASSERT_EQ(feed.feed(mel, hp, audio.data(), 18079, 1, nullptr, rec.step()), RAVLIN_OK);
    EXPECT_TRUE(rec.chunks.empty());
    EXPECT_EQ(feed.consumed_frames(), 0);
    EXPECT_EQ(pk::stream_decoded_us(feed.consumed_frames(), hp), 0);
    // 18079 samples last 1129937.5 microseconds; the half is cut off, not rounded.
    EXPECT_EQ(pk::stream_received_us(feed.samples_fed()), 1129937);
    // The one missing sample completes frame 114, so 114 - 2 = 112 frames are ready and the first
    // chunk runs.
    ASSERT_EQ(feed.feed(mel, hp, audio.data() + 18079, 1, 1, nullptr, rec.step()), RAVLIN_OK);
    ASSERT_EQ(rec.chunks.size(), 1u);
    EXPECT_EQ(rec.chunks[0].n_frames, 112);
    EXPECT_EQ(rec.chunks[0].n_new, 112);
    EXPECT_EQ(rec.chunks[0].drop, 0);
    EXPECT_EQ(feed.consumed_frames(), 112);
    // 112 frames * 160 samples / 16000 Hz = 1.12 s. The position counts new mel frames only,
    // without the lookahead still waiting.
    EXPECT_EQ(pk::stream_decoded_us(feed.consumed_frames(), hp), 1120000);
    EXPECT_FALSE(feed.first_chunk_pending());
}

TEST(ParakeetStream, FinalizeFlushesWhatIsLeft) {
    const pk::ParakeetHParams hp = cache_aware();
    const ravlin::MelFrontend mel = frontend(hp);
    {
        pk::CacheAwareFeed feed;
        feed.begin(pk::cache_aware_geometry(hp, 70, 13));
        Recorder rec;
        // The front end has no frame to give without audio; finalize must treat that as success
        // and not call the step.
        ASSERT_EQ(feed.finalize(mel, hp, 1, rec.step()), RAVLIN_OK);  // right after begin
        EXPECT_TRUE(rec.chunks.empty());
    }
    {
        // Half a second: no chunk while feeding, then every frame as the first chunk.
        const std::vector<float> audio = noise(8000, 2);
        pk::CacheAwareFeed feed;
        feed.begin(pk::cache_aware_geometry(hp, 70, 13));
        Recorder rec;
        ASSERT_EQ(feed.feed(mel, hp, audio.data(), 8000, 1, nullptr, rec.step()), RAVLIN_OK);
        EXPECT_TRUE(rec.chunks.empty());
        ASSERT_EQ(feed.finalize(mel, hp, 1, rec.step()), RAVLIN_OK);
        ASSERT_EQ(rec.chunks.size(), 1u);
        // 8000 / 160 + 1 = 51. Finalize holds back no lookahead, so the last 2 frames are
        // included, and as the first chunk it carries no cache frames.
        EXPECT_EQ(rec.chunks[0].n_frames, 51);
        EXPECT_EQ(rec.chunks[0].n_new, 51);
        EXPECT_EQ(rec.chunks[0].drop, 0);
    }
}

// The central property of the cache-aware feed: the frames handed to the encoder are those of one
// pass over the whole recording, bit for bit, however the audio was sliced. It holds only if
// trimming leaves enough samples before the next chunk's cache frames.
TEST(ParakeetStream, ChunksAreFramesOfTheWholeRecordingWhateverTheSlicing) {
    const pk::ParakeetHParams hp = cache_aware();
    const std::vector<float> audio = noise(64000, 3);
    // The reference: one front-end pass over the whole recording.
    const ravlin::MelFrontend mel = frontend(hp);
    std::vector<float> whole;
    int mels = 0, frames = 0;
    ASSERT_EQ(mel.compute(audio.data(), audio.size(), whole, mels, frames, 1), 0);

    // The slice is clamped to the audio length, so this is a single feed of all 64000 samples.
    const std::vector<Chunk> at_once = stream_cache_aware(hp, audio, [](size_t) { return size_t{1} << 30; });
    // 400 frames: the first chunk, two later ones (121 frames, 9 of them cache), the rest at finalize.
    ASSERT_EQ(at_once.size(), 4u);
    int64_t consumed = 0;
    for (size_t i = 0; i < at_once.size(); ++i) {
        const Chunk& c = at_once[i];
        // 64000 / 160 + 1 = 401 frames. The three chunks run while feeding take 3 * 112 = 336, so
        // the last has 65 new frames behind 9 cached ones, 74 in total.
        EXPECT_EQ(c.n_frames, i == 0 ? 112 : (i < 3 ? 121 : 9 + 401 - 336));
        EXPECT_EQ(c.drop, i == 0 ? 0 : 2);
        std::vector<float> want;
        // A chunk starts before the cursor by its cache length: the second begins at 112 - 9 =
        // 103, the first at 0.
        pk::copy_mel_frames(whole, mels, frames, 0, consumed - (c.n_frames - c.n_new), c.n_frames, want);
        EXPECT_EQ(c.mel, want) << "chunk " << i;
        consumed += c.n_new;
    }
    // New frames add up to the whole recording, so none is skipped or counted twice.
    EXPECT_EQ(consumed, frames);

    // The bound checked below is 125 * 160 + 512 = 20512 samples, under a third of the recording,
    // so a buffer that was not trimmed would exceed it.
    size_t buffer = 0;
    const std::vector<Chunk> ten_ms = stream_cache_aware(hp, audio, [](size_t) { return 160; }, &buffer);
    EXPECT_EQ(ten_ms, at_once);
    // Trimmed after every feed: the cache frames of the next chunk, its new frames and the lookahead.
    EXPECT_LE(buffer, static_cast<size_t>((9 + 112 + 2 + 2) * 160 + 512));
    // 5328 is not a multiple of the 160-sample hop, so slices end in the middle of frames.
    EXPECT_EQ(stream_cache_aware(hp, audio, [](size_t) { return 5328; }), at_once);
    // Single samples across the first two chunk boundaries, 10 ms elsewhere.
    const auto mixed = [](size_t at) {
        // The first chunk completes at 18080 samples and the second at 225 * 160 = 36000 (224 new
        // frames and 2 of lookahead). Both fall inside the single-sample ranges, so completion is
        // tried at each sample around them.
        return (at >= 17900 && at < 18300) || (at >= 35700 && at < 36100) ? size_t{1} : size_t{160};
    };
    EXPECT_EQ(stream_cache_aware(hp, audio, mixed), at_once);
}

// An abort before the append leaves the feed untouched, so the caller may send the same samples
// again. A later abort keeps them, and sending them again would double the audio.
TEST(ParakeetStream, AbortKeepsSamplesOnlyOnceAppended) {
    const pk::ParakeetHParams hp = cache_aware();
    const ravlin::MelFrontend mel = frontend(hp);
    const std::vector<float> audio = noise(40000, 4);
    pk::CacheAwareFeed feed;
    feed.begin(pk::cache_aware_geometry(hp, 70, 13));
    Recorder rec;
    int polls = 0;
    // The first poll comes before the samples are appended.
    EXPECT_EQ(feed.feed(mel, hp, audio.data(), 40000, 1, [&] { return ++polls == 1; }, rec.step()),
              RAVLIN_ERR_ABORTED);
    EXPECT_EQ(feed.samples_fed(), 0);
    EXPECT_EQ(feed.buffered_samples(), 0u);
    // Fires before the second chunk: the first ran, the samples stay.
    polls = 0;
    // Poll 1 precedes the append, poll 2 the first chunk and poll 3 the second. 40000 samples give
    // 251 frames, enough for two chunks, so it is the abort that stops the second.
    EXPECT_EQ(feed.feed(mel, hp, audio.data(), 40000, 1, [&] { return ++polls == 3; }, rec.step()),
              RAVLIN_ERR_ABORTED);
    EXPECT_EQ(feed.samples_fed(), 40000);
    EXPECT_EQ(rec.chunks.size(), 1u);
    EXPECT_EQ(feed.consumed_frames(), 112);
}

TEST(ParakeetStream, StepFailureKeepsTheCursor) {
    const pk::ParakeetHParams hp = cache_aware();
    const ravlin::MelFrontend mel = frontend(hp);
    const std::vector<float> audio = noise(20000, 5);
    pk::CacheAwareFeed feed;
    feed.begin(pk::cache_aware_geometry(hp, 70, 13));
    const pk::ChunkStep fails = [](const std::vector<float>&, int32_t, int32_t, int32_t) -> ravlin_status {
        return RAVLIN_ERR_BACKEND;
    };
    // 20000 samples give 126 frames, enough for one chunk. The step's status must come back
    // unchanged.
    EXPECT_EQ(feed.feed(mel, hp, audio.data(), 20000, 1, nullptr, fails), RAVLIN_ERR_BACKEND);
    EXPECT_EQ(feed.consumed_frames(), 0);
    EXPECT_FALSE(feed.first_chunk_pending());  // the next chunk is a later one
}

TEST(ParakeetStream, PositionsAndUpdate) {
    pk::ParakeetHParams hp = cache_aware();
    EXPECT_EQ(pk::stream_received_us(16000), 1000000);
    // One sample lasts 62.5 microseconds, cut to 62.
    EXPECT_EQ(pk::stream_received_us(1), 62);
    EXPECT_EQ(pk::stream_decoded_us(112, hp), 1120000);
    // A model of another rate: received audio still counts at 16 kHz, decoded audio at the model's.
    hp.sample_rate = 8000;
    // 80 samples at 8 kHz is again 10 ms a frame, so 100 frames are one second, while 8000
    // received samples count as half a second.
    hp.hop_length = 80;
    EXPECT_EQ(pk::stream_received_us(8000), 500000);
    EXPECT_EQ(pk::stream_decoded_us(100, hp), 1000000);

    ravlin_stream_update u;
    ravlin_stream_update_init(&u);
    // Milliseconds are cut down: 1129937 gives 1129. The backlog is 1129937 - 1120000 = 9937
    // microseconds, so 9.
    pk::write_stream_update(&u, true, 7, 1129937, 1120000);
    EXPECT_EQ(u.text_changed, 1);
    EXPECT_EQ(u.revision, 7);
    EXPECT_EQ(u.input_ms, 1129);
    EXPECT_EQ(u.committed_ms, 1120);
    EXPECT_EQ(u.buffered_ms, 9);
    // The backlog is 1 microsecond, hence 0, although the rounded positions 1 and 0 differ by 1.
    pk::write_stream_update(&u, false, 8, 1000, 999);
    EXPECT_EQ(u.text_changed, 0);
    EXPECT_EQ(u.input_ms, 1);
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(u.buffered_ms, 0);  // the backlog of the microseconds, not of the rounded milliseconds
    // Nothing to compare: the call passes by returning without touching the null record.
    pk::write_stream_update(nullptr, true, 1, 1, 1);
}

namespace {

struct Window {
    pk::BufferedWindow w;
    std::vector<float> samples;
};

// Collects the windows of a whole stream, the flush included. `slice` must be above 0 when there
// is audio; with empty audio the loop is skipped and only the flush runs.
std::vector<Window> stream_buffered(const pk::BufferedGeometry& g, const std::vector<float>& audio, size_t slice,
                                    std::vector<int64_t>* decoded = nullptr) {
    pk::BufferedFeed feed;
    feed.begin(g);
    std::vector<Window> out;
    const pk::WindowStep step = [&](const pk::BufferedWindow& w, const std::vector<float>& s) -> ravlin_status {
        out.push_back({w, s});
        return RAVLIN_OK;
    };
    for (size_t at = 0; at < audio.size(); at += slice) {
        const size_t n = std::min(slice, audio.size() - at);
        EXPECT_EQ(feed.feed(audio.data() + at, static_cast<int64_t>(n), nullptr, step), RAVLIN_OK);
        // Read after each feed and before the flush, so the last entry shows how far decoding got
        // without the final window.
        if (decoded) decoded->push_back(feed.decoded_us());
    }
    EXPECT_EQ(feed.flush(nullptr, step), RAVLIN_OK);
    return out;
}

}  // namespace

TEST(ParakeetStream, BufferedWindowsByHand) {
    // L, C, R = 2, 3, 1 frames of 1280 samples.
    const pk::BufferedGeometry g = pk::buffered_geometry(cache_aware(), 2, 3, 1);
    ASSERT_EQ(g.chunk_samples, 3840);
    std::vector<float> audio(12800);
    // Each sample holds its position plus one, so a value tells where it came from and 0 can only
    // be padding. Floats hold integers of this size exactly.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i + 1);
    std::vector<int64_t> decoded;
    const std::vector<Window> ws = stream_buffered(g, audio, audio.size(), &decoded);
    struct Want {
        int64_t end, n, left, chunk;
        int32_t valid;
        bool final;
    };
    // The first window needs 3840 + 1280 = 5120 samples, and each later one 3840 more. After three
    // windows decoding stands at 3 * 3840 = 11520. The final window starts at 14080 - 8960 = 5120
    // with a left part of 6400, which ends at exactly 11520; its chunk of 2560 is the 1280 real
    // samples left and 1280 zeros.
    const std::vector<Want> want = {
        {5120, 5120, 0, 3840, 4, false},     // chunk and right context, no left context yet
        {8960, 7680, 2560, 3840, 6, false},  // left context of L
        {12800, 7680, 2560, 3840, 6, false},
        {14080, 8960, 6400, 2560, 7, true},  // the pending right context plus R of zeros
    };
    ASSERT_EQ(ws.size(), want.size());
    for (size_t i = 0; i < ws.size(); ++i) {
        SCOPED_TRACE(i);
        const pk::BufferedWindow& w = ws[i].w;
        EXPECT_EQ(w.end_sample, want[i].end);
        EXPECT_EQ(w.n_samples, want[i].n);
        EXPECT_EQ(w.left_samples, want[i].left);
        EXPECT_EQ(w.chunk_samples, want[i].chunk);
        EXPECT_EQ(w.valid_frames, want[i].valid);
        EXPECT_EQ(w.final, want[i].final);
        EXPECT_EQ(w.index, static_cast<int32_t>(i));
        ASSERT_EQ(ws[i].samples.size(), static_cast<size_t>(w.n_samples));
        for (int64_t k = 0; k < w.n_samples; ++k) {
            // The absolute position of sample k: a window ends at end_sample, so it starts
            // n_samples before that.
            const int64_t abs = w.end_sample - w.n_samples + k;
            ASSERT_EQ(ws[i].samples[static_cast<size_t>(k)], abs < 12800 ? static_cast<float>(abs + 1) : 0.0f) << k;
        }
    }
    EXPECT_EQ(decoded, std::vector<int64_t>{720000});  // (12800 - 1280) samples at 16 kHz

    // Frames to decode out of X encoder frames: the chunk's, all after the left context at the end.
    EXPECT_EQ(pk::buffered_decode_frames(ws[0].w, 1280, 4), 3);
    EXPECT_EQ(pk::buffered_decode_frames(ws[1].w, 1280, 6), 3);
    // The left context takes 2560 / 1280 = 2 frames. If the encoder returned just 4, only 2 remain
    // instead of the chunk's 3.
    EXPECT_EQ(pk::buffered_decode_frames(ws[1].w, 1280, 4), 2);
    // The left context is 6400 / 1280 = 5 frames, so 7 leaves 2 and an output of 5 leaves none,
    // not a negative count.
    EXPECT_EQ(pk::buffered_decode_frames(ws[3].w, 1280, 7), 2);
    EXPECT_EQ(pk::buffered_decode_frames(ws[3].w, 1280, 5), 0);
}

TEST(ParakeetStream, BufferedFinalizeBeforeTheFirstWindow) {
    const pk::BufferedGeometry g = pk::buffered_geometry(cache_aware(), 2, 3, 1);
    const std::vector<float> audio = noise(3000, 6);
    // 3000 samples are short of the 5120 the first window waits for, so the flush does all the
    // work.
    const std::vector<Window> ws = stream_buffered(g, audio, 3000);
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_TRUE(ws[0].w.final);
    EXPECT_EQ(ws[0].w.n_samples, 3000 + 1280);
    EXPECT_EQ(ws[0].w.left_samples, 0);
    // Without left context the final window decodes the whole output, even beyond the chunk size
    // of 3 frames.
    EXPECT_EQ(pk::buffered_decode_frames(ws[0].w, 1280, 4), 4);  // every frame
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), ws[0].samples.begin()));
    EXPECT_TRUE(std::all_of(ws[0].samples.begin() + 3000, ws[0].samples.end(), [](float v) { return v == 0.0f; }));

    // Nothing received: no window at all.
    EXPECT_TRUE(stream_buffered(g, {}, 1).empty());
}

TEST(ParakeetStream, BufferedWindowsDoNotDependOnSlicing) {
    // The left context is 5120 samples, but only 3840 precede the second window's chunk, so the
    // windows include one whose left context is still growing.
    const pk::BufferedGeometry g = pk::buffered_geometry(cache_aware(), 4, 3, 2);
    const std::vector<float> audio = noise(30000, 7);
    const std::vector<Window> at_once = stream_buffered(g, audio, audio.size());
    for (size_t slice : {size_t{1}, size_t{160}, size_t{5328}}) {
        const std::vector<Window> ws = stream_buffered(g, audio, slice);
        // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
        ASSERT_EQ(ws.size(), at_once.size()) << slice;
        for (size_t i = 0; i < ws.size(); ++i) {
            EXPECT_EQ(ws[i].w.end_sample, at_once[i].w.end_sample);
            EXPECT_EQ(ws[i].w.n_samples, at_once[i].w.n_samples);
            EXPECT_EQ(ws[i].w.left_samples, at_once[i].w.left_samples);
            EXPECT_EQ(ws[i].samples, at_once[i].samples);
        }
    }
}

TEST(ParakeetStream, BufferedAbortAndFailure) {
    const pk::BufferedGeometry g = pk::buffered_geometry(cache_aware(), 2, 3, 1);
    const std::vector<float> audio = noise(12800, 8);
    pk::BufferedFeed feed;
    feed.begin(g);
    int steps = 0;
    const pk::WindowStep ok = [&](const pk::BufferedWindow&, const std::vector<float>&) -> ravlin_status {
        ++steps;
        return RAVLIN_OK;
    };
    // This poll fires at once, before the append, so nothing is stored and the next call can send
    // the same audio.
    EXPECT_EQ(feed.feed(audio.data(), 12800, [] { return true; }, ok), RAVLIN_ERR_ABORTED);
    EXPECT_EQ(feed.samples_fed(), 0);
    int polls = 0;
    // The second poll comes before the first window, so the samples are in but no step has run.
    EXPECT_EQ(feed.feed(audio.data(), 12800, [&] { return ++polls == 2; }, ok), RAVLIN_ERR_ABORTED);
    EXPECT_EQ(feed.samples_fed(), 12800);  // kept: the abort came after they were appended
    EXPECT_EQ(steps, 0);

    // A failing step leaves the window counters advanced, not the samples handed over.
    pk::BufferedFeed failing;
    failing.begin(g);
    const pk::WindowStep fails = [](const pk::BufferedWindow&, const std::vector<float>&) -> ravlin_status {
        return RAVLIN_ERR_BACKEND;
    };
    EXPECT_EQ(failing.feed(audio.data(), 12800, nullptr, fails), RAVLIN_ERR_BACKEND);
    EXPECT_EQ(failing.advanced_samples(), 0);
    // The pending right context is set before the step is called, while the sample position, the
    // index and the started flag keep their initial values when it fails.
    EXPECT_EQ(failing.pending_right_samples(), 1280);
    EXPECT_EQ(failing.window_index(), 0);
    EXPECT_FALSE(failing.stepped());
}

TEST(ParakeetStream, CacheSizes) {
    struct Case {
        int32_t left, conv_left, kernel;
        ravlin_status status;
        int32_t k1;
    };
    // A convolution context of -1 means kernel - 1 = 8, and another value is used as it is. A 0
    // there leaves no convolution cache and is refused, as is a left context of -1, which has no
    // cache length.
    for (const Case& c : std::vector<Case>{{70, -1, 9, RAVLIN_OK, 8},
                                           {70, 4, 9, RAVLIN_OK, 4},
                                           {70, 0, 9, RAVLIN_ERR_INVALID_ARGUMENT, 0},
                                           {-1, -1, 9, RAVLIN_ERR_INVALID_ARGUMENT, 8}}) {
        pk::ParakeetHParams hp = cache_aware();
        hp.att_context_left = c.left;
        hp.conv_context_left = c.conv_left;
        hp.conv_kernel = c.kernel;
        const pk::StreamCacheDims d = pk::stream_cache_dims(hp);
        EXPECT_EQ(d.k1, c.k1);
        EXPECT_EQ(d.t_cache, c.left);
        LogCapture log;
        EXPECT_EQ(pk::check_stream_cache_dims(d), c.status);
        if (c.status != RAVLIN_OK) {
            EXPECT_EQ(log.lines().at(0).second, "parakeet stream init_caches: degenerate sizes (n_layer=2, d_model=32, "
                                                "T_cache=" + std::to_string(c.left) + ", k-1=" + std::to_string(c.k1) +
                                                    ")");
        }
    }
    // The middle layer is n / 2. For 2 layers it falls on the last and for 1 on the first; such
    // repeats are listed once.
    EXPECT_EQ(pk::stream_dump_layers(24), (std::vector<int32_t>{0, 12, 23}));
    EXPECT_EQ(pk::stream_dump_layers(3), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(pk::stream_dump_layers(2), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(pk::stream_dump_layers(1), (std::vector<int32_t>{0}));
    EXPECT_EQ(pk::stream_dump_layers(0), std::vector<int32_t>{});
    // 14 queries at positions 70 to 83 look at keys 0 to 83, so offsets run from 83 down to -13:
    // 70 + 2 * 14 - 1 = 97 rows.
    EXPECT_EQ(pk::stream_pos_len(70, 14), 97);
}

TEST(ParakeetStream, ChunkMaskByHand) {
    // 3 query frames behind 4 cached ones, chunks of 2, one left chunk.
    std::vector<float> m(3 * 7, 1.0f);
    // Draws the mask with one row per query, 0 for visible and - for blocked. A ? marks a cell
    // that is neither, such as the initial 1.0 where the fill skipped it.
    const auto picture = [&] {
        std::string s;
        for (size_t i = 0; i < m.size(); ++i) {
            s += m[i] == 0.0f ? '0' : (m[i] == X ? '-' : '?');
            if (i % 7 == 6 && i + 1 < m.size()) s += '|';
        }
        return s;
    };
    // Chunks are 1 + 1 = 2 wide and 2 / 2 = 1 left chunk is visible. Query 0 at position 4 could
    // see positions 2 to 5, but only the last cache column, 3, is filled. Query 2 at position 6
    // starts a new chunk and sees 4 to 6.
    pk::fill_streaming_chunk_mask(m.data(), 3, 4, 2, 1, 1);  // one cached frame valid
    EXPECT_EQ(picture(), "---000-|---000-|----000");
    pk::fill_streaming_chunk_mask(m.data(), 3, 4, 2, 1, 0);  // the first chunk: no cache column
    EXPECT_EQ(picture(), "----00-|----00-|----000");
    // With the cache full, columns 2 and 3 open up, while 0 and 1 stay blocked because they lie
    // two chunks back.
    pk::fill_streaming_chunk_mask(m.data(), 3, 4, 2, 1, 4);
    EXPECT_EQ(picture(), "--0000-|--0000-|----000");
    // The chunk width would be 0 here, so the mask is blocked outright without dividing by it.
    pk::fill_streaming_chunk_mask(m.data(), 3, 4, 2, -1, 4);
    EXPECT_EQ(picture(), "-------|-------|-------");
}

TEST(ParakeetStream, SpeakerMasksOfAChunk) {
    const float spk[] = {0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
    const float bg[] = {1, 0, 1, 0, 1, 0};
    std::vector<float> s, b;
    // Two caller values are taken and the other two frames get the defaults, 1 for the speaker and
    // 0 for the background.
    pk::fill_stream_speaker_masks(s, b, 4, spk, bg, 2);
    EXPECT_EQ(s, (std::vector<float>{0.2f, 0.3f, 1, 1}));
    EXPECT_EQ(b, (std::vector<float>{1, 0, 0, 0}));
    // The caller's arrays have six entries, so the count of 9 must be cut to the 4 frames of the
    // chunk before reading.
    pk::fill_stream_speaker_masks(s, b, 4, spk, bg, 9);  // only L values
    EXPECT_EQ(s, (std::vector<float>{0.2f, 0.3f, 0.4f, 0.5f}));
    // The vectors still hold four values from the call above, so this also checks that they shrink
    // and are refilled.
    pk::fill_stream_speaker_masks(s, b, 3, spk, bg, 0);
    EXPECT_EQ(s, (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(b, (std::vector<float>{0, 0, 0}));
}

// Plays sequences of chunks through the book as a session would, without building graphs. A stable
// stream settles after two builds: one with a positional input, whose run fills the memo, and one
// against that memo, which is kept and reused.
TEST(ParakeetStream, GraphReuseAndPositionalMemo) {
    using P = pk::StreamGraphPlan;
    struct Step {
        int32_t n_frames, pos_len;
        bool dumps, scratch;
        P plan;
        bool memo_fill_ok;  // the memo refill after a graph with a positional input succeeds
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int builds;
    };
    // In the first case, builds happen at chunks 1, 2, 5 and 6. Chunk 5 has 91 positional rows and
    // replaces the memo for 97, so returning to 97 in chunk 6 starts over although its key was
    // seen before. After released scratch only the graph is rebuilt: the memo is still good.
    const std::vector<Case> cases = {
        {"equal chunks",
         {{112, 97, false, true, P::build_with_positions, true},
          {112, 97, false, true, P::build_with_memo, true},
          {112, 97, false, true, P::reuse, true},
          {112, 97, false, true, P::reuse, true},
          {60, 91, false, true, P::build_with_positions, true},
          {112, 97, false, true, P::build_with_positions, true}},
         4},
        {"a first chunk of other length",
         {{112, 99, false, true, P::build_with_positions, true},
          {121, 97, false, true, P::build_with_positions, true},
          {121, 97, false, true, P::build_with_memo, true},
          {121, 97, false, true, P::reuse, true}},
         3},
        {"dumps on: no cached graph",
         {{121, 97, true, true, P::build_with_positions, true},
          {121, 97, true, true, P::build_with_memo, true},
          {121, 97, true, true, P::build_with_memo, true}},
         3},
        {"released scratch",
         {{121, 97, false, true, P::build_with_positions, true},
          {121, 97, false, true, P::build_with_memo, true},
          {121, 97, false, false, P::build_with_memo, true},
          {121, 97, false, true, P::reuse, true}},
         3},
        {"a failed memo fill",
         {{121, 97, false, true, P::build_with_positions, false},
          {121, 97, false, true, P::build_with_positions, true},
          {121, 97, false, true, P::build_with_memo, true}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pk::StreamGraphBook book;
        int builds = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            // The drop is 0 for 112 frames and 2 otherwise, like first and later chunks. The memo
            // length in the key stays at -1 throughout, so changes of the memo reach the book only
            // through the calls below.
            const pk::StreamGraphKey key{s.n_frames, s.n_frames == 112 ? 0 : 2, -1, 1, false};
            const P plan = book.plan(key, s.pos_len, s.dumps, s.scratch);
            EXPECT_EQ(plan, s.plan) << "chunk " << i;
            // The book learns of a build only through built(); a reused graph must not be reported
            // again.
            if (plan != P::reuse) {
                ++builds;
                book.built(key, plan, s.dumps);
            }
            if (plan == P::build_with_positions && book.memo_needs_fill(s.pos_len)) {
                // The memo is emptied before the refill, so a failed fill leaves it empty and the
                // next chunk is planned with a positional input again.
                book.memo_cleared();
                if (s.memo_fill_ok) book.memo_filled(s.pos_len);
            }
        }
        EXPECT_EQ(builds, c.builds);
    }
}

TEST(ParakeetStream, ChunksWithoutNewFramesAreNeverRun) {
    // A negative right context leaves chunks without new frames: feeding must not spin on them.
    const pk::ParakeetHParams hp = cache_aware();
    const ravlin::MelFrontend mel = frontend(hp);
    // (-1 + 1) * 8 = 0 new frames per chunk, so a loop that ran such a chunk would leave the
    // cursor in place and find the same chunk ready forever.
    const pk::CacheAwareGeometry g = pk::cache_aware_geometry(hp, 70, -1);
    ASSERT_EQ(g.chunk_new_frames[0], 0);
    ASSERT_EQ(g.chunk_new_frames[1], 0);
    const std::vector<float> audio = noise(32000, 9);
    pk::CacheAwareFeed feed;
    feed.begin(g);
    Recorder rec;
    ASSERT_EQ(feed.feed(mel, hp, audio.data(), 32000, 1, nullptr, rec.step()), RAVLIN_OK);
    EXPECT_TRUE(rec.chunks.empty());
    ASSERT_EQ(feed.finalize(mel, hp, 1, rec.step()), RAVLIN_OK);
    ASSERT_EQ(rec.chunks.size(), 1u);
    // Finalize ignores the chunk size and takes what is left: 32000 / 160 + 1 = 201 frames in one
    // chunk.
    EXPECT_EQ(rec.chunks[0].n_new, 201);
}
