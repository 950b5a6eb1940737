// Parakeet streaming through the engine: stream checks and geometry through
// the C interface, graph reuse, slicing invariance, and each cache-aware
// chunk against a double-precision host implementation of the streaming
// encoder (caches plus chunk under the chunked mask).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/parakeet_test_support.h"
#include "graph/conformer_test_support.h"
#include "runtime/debug_dump.h"

namespace {

namespace pk = ravlin::parakeet;
namespace fx = ravlin::fixtures;
namespace bt = ravlin::block_test;
using pk::testing::ModelPtr;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

// Drives streaming sessions on small generated models and checks what they leave behind. Most
// tests go through the C calls in the order begin, feed, finalize, then cast the handle to the
// family session to read its counters, caches, tokens and encoder output. The chunk comparison
// skips the feed: it hands the same mel window to the real encoder step and to a host encoder that
// carries its own caches, so both must advance together, one call per chunk. Tests that set an
// environment variable unset it again before they end.
struct SessionDeleter {
    void operator()(ravlin_session* s) const { ravlin_session_free(s); }
};
using CSession = std::unique_ptr<ravlin_session, SessionDeleter>;

// Returns an owning handle. A failed init is recorded by EXPECT, since ASSERT cannot be used in a
// function that returns a value. Callers declare the model before the session, so reverse
// destruction frees the session first.
CSession c_session(ravlin_model* m, int threads = 2) {
    ravlin_session_params sp;
    ravlin_session_params_init(&sp);
    sp.n_threads = threads;
    ravlin_session* s = nullptr;
    EXPECT_EQ(ravlin_session_init(m, &sp, &s), RAVLIN_OK);
    return CSession(s);
}

// The cast is unchecked, so it holds only for sessions created from a Parakeet model.
pk::ParakeetSession& family(ravlin_session* s) { return *static_cast<pk::ParakeetSession*>(s); }

// Biases and input scaling are switched on so that the optional bias terms and the sqrt(d_model)
// factor of the host encoder below take part in the comparison.
fx::ParakeetGeometry cache_aware(bool plain_mel = true) {
    fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny_cache_aware();
    g.use_bias = true;
    g.xscaling = true;
    if (plain_mel) g.normalize = "none";
    return g;
}

fx::ParakeetGeometry buffered() {
    fx::ParakeetGeometry g = fx::ParakeetGeometry::tiny_buffered();
    g.normalize = "none";
    return g;
}

// A null `ext` asks for the model's own streaming defaults. A record passed here has to stay alive
// until the begin call returns.
ravlin_status begin(ravlin_session* s, const void* ext = nullptr) {
    ravlin_stream_params sp;
    ravlin_stream_params_init(&sp);
    sp.ext = ext;
    return ravlin_stream_begin(s, nullptr, &sp);
}

// Values copied out of a session, so they remain usable after `stream` has freed it.
struct StreamRun {
    std::vector<pk::TdtToken> tokens;
    std::string text;
    int64_t builds = 0;
};

// Token ids and frames, the part of a token slicing must not change.
std::vector<std::pair<int32_t, int64_t>> ids(const std::vector<pk::TdtToken>& t) {
    std::vector<std::pair<int32_t, int64_t>> out;
    for (const pk::TdtToken& x : t) out.emplace_back(x.id, static_cast<int64_t>(x.frame));
    return out;
}

// Streams `audio` in slices of `slice` samples (0: all at once) and finalizes.
StreamRun stream(ravlin_model* m, const std::vector<float>& audio, size_t slice, const void* ext = nullptr) {
    CSession s = c_session(m, 1);
    EXPECT_EQ(begin(s.get(), ext), RAVLIN_OK);
    // For empty audio the step is 0, but the loop body is then not entered, so it cannot spin.
    const size_t step = slice == 0 ? audio.size() : slice;
    for (size_t at = 0; at < audio.size(); at += step) {
        // The last slice may be short: 20800 samples in slices of 5328 give three full slices and
        // one of 4816.
        const size_t n = std::min(step, audio.size() - at);
        EXPECT_EQ(ravlin_stream_feed(s.get(), audio.data() + at, static_cast<int32_t>(n), nullptr), RAVLIN_OK);
    }
    EXPECT_EQ(ravlin_stream_finalize(s.get(), nullptr), RAVLIN_OK);
    StreamRun r;
    // Read after finalize, which can still add tokens from the final chunk, and before the session
    // goes out of scope.
    r.tokens = family(s.get()).raw_tokens;
    // The null check matters because building a std::string from a null pointer is undefined.
    r.text = ravlin_full_text(s.get()) ? ravlin_full_text(s.get()) : "";
    r.builds = family(s.get()).stream_graph_builds;
    return r;
}

// ---- checks and geometry through the C interface --------------------------------

TEST(ParakeetStreamSlots, RecordChecksAndStatuses) {
    TempDir dir;
    // The three models share one directory, so each needs its own file name; with the default name
    // a later fixture would be written over an earlier one.
    ModelPtr ca = pk::testing::load_fixture(dir, cache_aware(), {}, nullptr, "ca.gguf");
    ModelPtr bf = pk::testing::load_fixture(dir, buffered(), {}, nullptr, "bf.gguf");
    ModelPtr off = pk::testing::load_fixture(dir, fx::ParakeetGeometry::tiny(), {}, nullptr, "off.gguf");
    ASSERT_TRUE(ca && bf && off);

    // Both records live outside the table because the cases return pointers to them. Each call
    // refills its record from the init function, so settings of one case do not leak into the
    // next.
    ravlin_parakeet_stream_ext pkst;
    ravlin_parakeet_buffered_stream_ext pkbs;
    struct Case {
        const char* name;
        ravlin_model* model;
        // A callable and not a pointer, so that the record is filled just before the begin call
        // that reads it.
        std::function<const void*()> ext;
        ravlin_status status;
        // Null when only the status is checked.
        const char* line;
    };
    // `right` and `size` are captured by value because they are gone once `st_ext` returns, while
    // `pkst` is captured by reference. The size is written after init, which lets the short-record
    // case claim 20 bytes.
    const auto st_ext = [&](int32_t right, uint64_t size = 24) {
        return [&, right, size]() -> const void* {
            ravlin_parakeet_stream_ext_init(&pkst);
            pkst.att_right = right;
            pkst.struct_size = size;
            return &pkst;
        };
    };
    const auto bs_ext = [&](int32_t l, int32_t c, int32_t r) {
        return [&, l, c, r]() -> const void* {
            ravlin_parakeet_buffered_stream_ext_init(&pkbs);
            pkbs.left_ms = l, pkbs.chunk_ms = c, pkbs.right_ms = r;
            return &pkbs;
        };
    };
    // The buffered cases turn on the 80 ms encoder frame. A left of 100 ms is not a multiple of 80
    // and is refused, while 0 is accepted for left but not for the chunk. The window case passes
    // the multiple check, 119920 / 80 = 1499, and fails on the sum: 1499 + 1 + 1 = 1501 frames are
    // 120080 ms, just over 120 s.
    const std::vector<Case> cases = {
        {"default", ca.get(), [] { return nullptr; }, RAVLIN_OK, nullptr},
        {"minus one", ca.get(), st_ext(-1), RAVLIN_OK, nullptr},
        {"menu entry", ca.get(), st_ext(0), RAVLIN_OK, nullptr},
        {"minus two", ca.get(), st_ext(-2), RAVLIN_ERR_INVALID_ARGUMENT,
         "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
         "model's training menu"},
        {"off menu", ca.get(), st_ext(5), RAVLIN_ERR_INVALID_ARGUMENT,
         "parakeet: requested att_context_right=5 not in model's training menu; available: 1 0 0 "},
        {"short record", ca.get(), st_ext(-1, 20), RAVLIN_ERR_STRUCT_SIZE, nullptr},
        {"buffered record on a cache-aware model", ca.get(), bs_ext(-1, -1, -1), RAVLIN_ERR_INVALID_ARGUMENT,
         nullptr},
        {"buffered defaults", bf.get(), bs_ext(-1, -1, -1), RAVLIN_OK, nullptr},
        {"left 0", bf.get(), bs_ext(0, -1, -1), RAVLIN_OK, nullptr},
        {"not whole frames", bf.get(), bs_ext(100, -1, -1), RAVLIN_ERR_INVALID_ARGUMENT,
         "parakeet buffered: requested (L, C, R)_ms = (100, -1, -1) is invalid. Use -1 on any field to select the "
         "model default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {"zero chunk", bf.get(), bs_ext(-1, 0, -1), RAVLIN_ERR_INVALID_ARGUMENT,
         "parakeet buffered: requested chunk = 0 encoder frames (0 ms); the chunk must be at least one 80 ms encoder "
         "frame"},
        {"window over 120 s", bf.get(), bs_ext(119920, 80, 80), RAVLIN_ERR_INVALID_ARGUMENT,
         "parakeet buffered: requested (L, C, R) = (1499, 1, 1) encoder frames spans more than the 120 s "
         "buffered-window limit (left + chunk + right)"},
        {"cache-aware record on a buffered model", bf.get(), st_ext(-1), RAVLIN_ERR_INVALID_ARGUMENT, nullptr},
        {"a model that does not stream", off.get(), [] { return nullptr; }, RAVLIN_ERR_NOT_IMPLEMENTED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session per case, so a refused begin has no effect on the next case.
        CSession s = c_session(c.model);
        // Capture starts after the session exists, so the lines searched are those of the begin
        // call.
        LogCapture log;
        EXPECT_EQ(begin(s.get(), c.ext()), c.status);
        if (c.line) { EXPECT_TRUE(log.contains(c.line)) << c.line; }
    }
}

TEST(ParakeetStreamSlots, OffMenuBufferedWindowRunsWithAnInfoLine) {
    TempDir dir;
    ModelPtr bf = pk::testing::load_fixture(dir, buffered());
    ASSERT_TRUE(bf);
    ravlin_parakeet_buffered_stream_ext e;
    ravlin_parakeet_buffered_stream_ext_init(&e);
    e.left_ms = 160;  // 2 frames, not on the left menu {4, 8}
    CSession s = c_session(bf.get());
    LogCapture log;
    ASSERT_EQ(begin(s.get(), &e), RAVLIN_OK);
    int lines = 0;
    // The whole line is compared, which also pins how the untouched fields resolve: chunk and
    // right stay at -1 in the record and appear as 2 and 2.
    for (const auto& [level, text] : log.lines())
        if (text ==
            "parakeet buffered: (L, C, R) = (2, 2, 2) encoder frames is outside the training menu (L=4,8, C=2, R=2,); "
            "running it as requested") {
            EXPECT_EQ(level, RAVLIN_LOG_INFO);
            ++lines;
        }
    EXPECT_EQ(lines, 1);
    // The requested 2 frames are used as they are, not moved to the nearest menu entry 4.
    EXPECT_EQ(family(s.get()).buffered_feed.geometry().left_frames, 2);
}

TEST(ParakeetStreamSlots, PositionsBeforeAndAfterTheFirstChunk) {
    TempDir dir;
    ModelPtr m = pk::testing::load_fixture(dir, cache_aware());
    ASSERT_TRUE(m);
    CSession s = c_session(m.get());
    ASSERT_EQ(begin(s.get()), RAVLIN_OK);
    // Index 0 of the geometry arrays describes the first chunk, index 1 the later ones. A later
    // chunk reads 25 mel frames, of which 16 are new and 9 were consumed before; the 2 encoder
    // frames dropped at its start come from that overlap.
    const pk::CacheAwareGeometry& g = family(s.get()).cache_feed.geometry();
    EXPECT_EQ(g.chunk_new_frames[0], 16);  // sub 8 + 8 x right 1
    EXPECT_EQ(g.chunk_total_frames[1], 25);
    EXPECT_EQ(g.chunk_drop_extra[1], 2);

    // The first chunk needs 16 frames plus 2 of lookahead: 16 x 160 samples give 17 frames.
    const std::vector<float> audio = pk::testing::test_audio(1.0);
    ravlin_stream_update u;
    ravlin_stream_update_init(&u);
    // 17 frames are one short of the 18 needed, so the chunk index stays at 0 and the whole 160 ms
    // counts as buffered.
    ASSERT_EQ(ravlin_stream_feed(s.get(), audio.data(), 16 * 160, &u), RAVLIN_OK);
    EXPECT_EQ(family(s.get()).caches.chunk_index, 0);
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(u.input_ms, 160);
    EXPECT_EQ(u.buffered_ms, 160);
    ravlin_stream_update_init(&u);
    // One more hop of 160 samples brings the 18th frame and the chunk runs. Its 2 lookahead frames
    // are not committed: 170 ms received less 160 ms committed leaves 10 ms buffered.
    ASSERT_EQ(ravlin_stream_feed(s.get(), audio.data() + 16 * 160, 160, &u), RAVLIN_OK);
    EXPECT_EQ(family(s.get()).caches.chunk_index, 1);
    EXPECT_EQ(u.input_ms, 170);
    EXPECT_EQ(u.committed_ms, 160);  // 16 mel frames of 10 ms at the model's rate
    EXPECT_EQ(u.buffered_ms, 10);

    // Finalize right after begin: nothing decoded, no result, one more revision.
    CSession t = c_session(m.get());
    ASSERT_EQ(begin(t.get()), RAVLIN_OK);
    // Taken after begin, so that the difference measures finalize alone.
    const int32_t before = ravlin_stream_revision(t.get());
    ravlin_stream_update_init(&u);
    ASSERT_EQ(ravlin_stream_finalize(t.get(), &u), RAVLIN_OK);
    EXPECT_EQ(ravlin_stream_revision(t.get()), before + 1);
    EXPECT_FALSE(family(t.get()).has_result);
    EXPECT_EQ(family(t.get()).caches.chunk_index, 0);
}

TEST(ParakeetStreamSlots, AbortAtEntryKeepsNoSamples) {
    TempDir dir;
    ModelPtr m = pk::testing::load_fixture(dir, cache_aware());
    ASSERT_TRUE(m);
    CSession s = c_session(m.get());
    ASSERT_EQ(begin(s.get()), RAVLIN_OK);
    bool stop = true;
    // A lambda without captures converts to the plain function pointer the C interface takes, so
    // the flag travels through the user pointer. It is already true, so the first poll aborts.
    ravlin_set_abort_callback(
        s.get(), [](void* ud) { return *static_cast<bool*>(ud); }, &stop);
    const std::vector<float> audio = pk::testing::test_audio(0.5);
    EXPECT_EQ(ravlin_stream_feed(s.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
              RAVLIN_ERR_ABORTED);
    EXPECT_TRUE(ravlin_was_aborted(s.get()));
    // The abort is noticed before the samples are taken in, so the feed's count is still 0.
    EXPECT_EQ(family(s.get()).cache_feed.samples_fed(), 0);
}

TEST(ParakeetStreamSlots, BufferedFinalizeBeforeTheFirstWindow) {
    TempDir dir;
    ModelPtr m = pk::testing::load_fixture(dir, buffered());
    ASSERT_TRUE(m);
    CSession s = c_session(m.get(), 1);
    ASSERT_EQ(begin(s.get()), RAVLIN_OK);
    // The first window needs C + R = 4 frames of 1280 samples.
    const std::vector<float> audio = pk::testing::test_audio(0.3);
    // 3000 samples are below the 4 x 1280 = 5120 of the first window, so the feed only stores
    // them.
    ASSERT_EQ(ravlin_stream_feed(s.get(), audio.data(), 3000, nullptr), RAVLIN_OK);
    pk::ParakeetSession& f = family(s.get());
    EXPECT_EQ(f.buffered_feed.window_index(), 0);
    ravlin_stream_update u;
    ravlin_stream_update_init(&u);
    ASSERT_EQ(ravlin_stream_finalize(s.get(), &u), RAVLIN_OK);
    // One window of the 3000 samples and 2 frames of zeros, every frame decoded.
    EXPECT_EQ(f.buffered_feed.window_index(), 1);
    // With 32 floats per encoder frame the right side is the number of frames in the window.
    // Equality means that finalize held back no frames as right context.
    EXPECT_EQ(f.decoder.frame_offset, static_cast<int64_t>(f.enc_out.size() / 32));
    // 3000 samples at 16 kHz are 187.5 ms, cut to 187. The zero padding does not count as received
    // audio.
    EXPECT_EQ(u.committed_ms, 187);
    for (const auto& t : f.tokens) EXPECT_LE(t.t1_ms, 187) << "token times stay within the audio received";
    EXPECT_FALSE(f.tokens.empty());
}

// ---- graph reuse and slicing --------------------------------------------------------

TEST(ParakeetStreamGraph, LaterChunksOfOneLengthReuseTheGraph) {
    TempDir dir;
    ModelPtr m = pk::testing::load_fixture(dir, cache_aware());
    ASSERT_TRUE(m);
    CSession s = c_session(m.get());
    ASSERT_EQ(begin(s.get()), RAVLIN_OK);
    pk::ParakeetSession& f = family(s.get());
    const std::vector<float> audio = pk::testing::test_audio(1.0);
    // Chunks end at mel frames 16, 32, 48, 64; each needs 2 frames of lookahead.
    const size_t ends[] = {17 * 160, 33 * 160, 49 * 160, 65 * 160};
    // The first chunk has 3 encoder frames, later ones 2: the second builds
    // with a positional input and fills the memo, the third builds against
    // the memo and is kept, the fourth reuses it.
    const int64_t builds[] = {1, 2, 3, 3};
    size_t at = 0;
    for (int k = 0; k < 4; ++k) {
        // Feeds only what the next chunk still lacks: 2720 samples first, then 2560 for each later
        // one, so each call runs exactly one chunk.
        ASSERT_EQ(ravlin_stream_feed(s.get(), audio.data() + at, static_cast<int32_t>(ends[k] - at), nullptr),
                  RAVLIN_OK);
        at = ends[k];
        EXPECT_EQ(f.caches.chunk_index, k + 1);
        EXPECT_EQ(f.stream_graph_builds, builds[k]) << "after chunk " << k;
        // The memo holds left + 2T - 1 relative positions for a left context of 4 and T encoder
        // frames: 9 for the first chunk with T = 3, then 7 with T = 2. The change of length is why
        // the second chunk cannot use the first one's memo.
        EXPECT_EQ(f.caches.pos_proj_len, k == 0 ? 4 + 2 * 3 - 1 : 4 + 2 * 2 - 1) << "memo length";
        // The book becomes valid with the third chunk, the first graph that is kept.
        EXPECT_EQ(f.graph_book.valid(), k >= 2);
    }
    ASSERT_EQ(ravlin_stream_finalize(s.get(), nullptr), RAVLIN_OK);
    EXPECT_EQ(f.stream_graph_builds, 4) << "the final chunk has another length";
}

TEST(ParakeetStreamGraph, DumpsTurnCachingOffAndKeepTheTokens) {
    TempDir dir;
    ModelPtr m = pk::testing::load_fixture(dir, cache_aware());
    ASSERT_TRUE(m);
    const std::vector<float> audio = pk::testing::test_audio(1.2);
    // The baseline is made before the dump variable is set, in the same 1600-sample slices as the
    // run below.
    const StreamRun plain = stream(m.get(), audio, 1600);
    ASSERT_FALSE(plain.tokens.empty());
    const std::string d = dir.file("dumps");
    std::filesystem::create_directories(d);
    // Set before the block below, whose `init` call has to find it.
    setenv("RAVLIN_DUMP_DIR", d.c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([&] {
        testing::internal::CaptureStderr();
        ASSERT_TRUE(ravlin::debug::init());
        CSession s = c_session(m.get());
        ASSERT_EQ(begin(s.get()), RAVLIN_OK);
        for (size_t at = 0; at < audio.size(); at += 1600)
            ASSERT_EQ(ravlin_stream_feed(s.get(), audio.data() + at,
                                         static_cast<int32_t>(std::min<size_t>(1600, audio.size() - at)), nullptr),
                      RAVLIN_OK);
        ASSERT_EQ(ravlin_stream_finalize(s.get(), nullptr), RAVLIN_OK);
        testing::internal::GetCapturedStderr();
        const pk::ParakeetSession& f = family(s.get());
        // One build per chunk, whereas without dumps the fourth chunk of the previous test reuses
        // a graph.
        EXPECT_EQ(f.stream_graph_builds, f.caches.chunk_index) << "no graph cache with dumps on";
        EXPECT_FALSE(f.graph_book.valid());
        // Only ids and frames are compared. The baseline ran on one thread and this session on
        // two, so the check also spans the thread count.
        EXPECT_EQ(ids(f.raw_tokens), ids(plain.tokens));
    });
    unsetenv("RAVLIN_DUMP_DIR");
}

TEST(ParakeetStreamGraph, SlicingDoesNotChangeTheTokens) {
    TempDir dir;
    ModelPtr ca = pk::testing::load_fixture(dir, cache_aware(), {}, nullptr, "ca.gguf");
    ModelPtr bf = pk::testing::load_fixture(dir, buffered(), {}, nullptr, "bf.gguf");
    ASSERT_TRUE(ca && bf);
    for (ravlin_model* m : {ca.get(), bf.get()}) {
        const bool is_ca = m == ca.get();
        SCOPED_TRACE(is_ca ? "cache-aware" : "buffered");
        const std::vector<float> audio = pk::testing::test_audio(is_ca ? 1.3 : 2.1);
        const StreamRun whole = stream(m, audio, 0);
        // Two empty lists would compare equal, so the baseline must hold tokens for the slicing
        // checks to mean anything.
        ASSERT_FALSE(whole.tokens.empty());
        // 160 samples are exactly one mel hop, while 5328 is 33 hops and 48 samples, so its slice
        // edges fall inside a hop.
        for (size_t slice : {size_t{160}, size_t{5328}}) EXPECT_EQ(ids(stream(m, audio, slice).tokens), ids(whole.tokens)) << slice;
        // Two chunks (or windows) and the final one.
        const std::vector<float> part(audio.begin(), audio.begin() + (is_ca ? 5600 : 8000));
        const StreamRun whole_part = stream(m, part, 0);
        EXPECT_EQ(ids(stream(m, part, 1).tokens), ids(whole_part.tokens)) << "one sample at a time";
    }
}

TEST(ParakeetStreamGraph, PlainAttentionGivesTheFlashFrames) {
    TempDir dir;
    ModelPtr m = pk::testing::load_fixture(dir, cache_aware());
    ASSERT_TRUE(m);
    const std::vector<float> audio = pk::testing::test_audio(0.8);
    // Each call opens a new session, so the second run does not inherit a graph from the first.
    // The return type is deduced as a value, so the frames are copied before the session is freed.
    // They are those of the last chunk run: 12800 samples complete four chunks, so the result also
    // depends on the caches carried through the first three.
    auto frames = [&] {
        CSession s = c_session(m.get());
        EXPECT_EQ(begin(s.get()), RAVLIN_OK);
        EXPECT_EQ(ravlin_stream_feed(s.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr), RAVLIN_OK);
        return family(s.get()).enc_out;
    };
    const std::vector<float> flash = frames();
    setenv("RAVLIN_NO_FLASH", "1", 1);
    const std::vector<float> plain = frames();
    unsetenv("RAVLIN_NO_FLASH");
    ASSERT_FALSE(plain.empty());
    for (float v : plain) ASSERT_TRUE(std::isfinite(v));
    bt::expect_close(plain, flash, 1e-4);
}

// ---- each chunk against the host implementation -----------------------------------

// The streaming encoder in double precision: per layer the normalised
// attention inputs and the convolution inputs of earlier chunks.
struct HostStreamingEncoder {
    // The model and the weight copies are held by reference and must outlive this object.
    const pk::ParakeetModel& m;
    const pk::testing::BackendValues& w;
    int t_cache, k1, d, H, K;
    int att_left, att_right;
    // Number of filled rows in the attention cache, counted from its end. It is 0 before the first
    // chunk and grows up to `t_cache`.
    int channel_len = 0;
    std::vector<bt::Vec> xn_cache, conv_cache;

    HostStreamingEncoder(const pk::ParakeetModel& model, const pk::testing::BackendValues& values)
        : m(model), w(values) {
        const pk::ParakeetHParams& hp = m.hparams;
        t_cache = hp.att_context_left;
        k1 = hp.conv_kernel - 1;
        d = hp.d_model, H = hp.n_heads, K = hp.conv_kernel;
        att_left = hp.att_context_left, att_right = hp.att_context_right;
        // The caches have their full size from the start and fill from the end. The zero rows at
        // the front are hidden by `visible` until real ones replace them.
        xn_cache.assign(static_cast<size_t>(hp.n_layers), bt::Vec(static_cast<size_t>(t_cache * d), 0.0));
        conv_cache.assign(static_cast<size_t>(hp.n_layers), bt::Vec(static_cast<size_t>(k1 * d), 0.0));
    }

    bool visible(int i, int j) const {
        // Query i sits at key position t_cache + i, and positions are grouped in blocks of
        // att_right + 1. A query sees its whole block and att_left / wdt blocks before it. With
        // left 4 and right 1 the width is 2: query 0 is at position 4, in block 2, so lo is 0 and
        // it sees keys 0 to 5; query 2 is in block 3 and sees keys 2 to 7.
        const int wdt = att_right + 1, b = (t_cache + i) / wdt, lo = std::max(b - att_left / wdt, 0) * wdt;
        // The last condition hides cache rows not filled yet. In the first chunk channel_len is 0,
        // so only keys from t_cache on are seen.
        return j >= lo && j < (b + 1) * wdt && j >= t_cache - channel_len;
    }

    // Encodes one mel window and moves the caches forward, so calls must come in stream order,
    // once per chunk. `drop` is the number of leading encoder frames to discard because they come
    // from the mel overlap with the previous chunk.
    bt::Vec chunk(const std::vector<float>& mel, int n_frames, int drop) {
        const pk::ParakeetHParams& hp = m.hparams;
        bt::Vec x = bt::pre_encode(w, m.tensors.pre_encode, bt::to_vec(mel), hp.num_mels, n_frames, true);
        if (hp.xscaling)
            for (double& e : x) e *= std::sqrt(double(d));
        // A later chunk turns 25 mel frames into 4 encoder frames and drops 2, so T is 2; the
        // first has 3 and drops none.
        const int T = int(x.size() / d) - drop;
        x = bt::rows(x, d, drop, T);
        const int n_keys = t_cache + T;
        // Row r of the table holds relative position n_keys - 1 - r.
        bt::Vec p(size_t(t_cache + 2 * T - 1) * d);
        for (int r = 0; r < t_cache + 2 * T - 1; ++r)
            for (int k = 0; k < d / 2; ++k) {
                // Positions run from n_keys - 1 down to -(T - 1). With t_cache 4 and T 2 that is 5
                // to -1, seven rows.
                const double a = double(n_keys - 1 - r) * std::exp(-std::log(10000.0) * 2.0 * k / d);
                p[size_t(r) * d + 2 * k] = std::sin(a);
                p[size_t(r) * d + 2 * k + 1] = std::cos(a);
            }
        for (size_t l = 0; l < m.tensors.blocks.size(); ++l) {
            const ravlin::conformer::BlockView v = m.tensors.blocks[l].view();
            const bt::ConformerReference R{w, v, d, H};
            bt::Vec x1 = R.ff_residual(x, v.ff1_norm_w, v.ff1_norm_b, v.ff1_w1, v.ff1_b1, v.ff1_w2, v.ff1_b2);
            bt::Vec xn = bt::layer_norm(x1, d, w.host(v.attn_norm_w), w.host_opt(v.attn_norm_b), 1e-5);
            // Cached rows come first, so key j below t_cache is history and key t_cache + i is
            // frame i of this chunk. Keys and values are projected from the joined rows, queries
            // from the new ones only.
            const bt::Vec kv = bt::concat_rows(xn_cache[l], xn);
            const bt::Vec q = bt::linear(xn, d, w.host(v.q_w), d, w.host_opt(v.q_b));
            const bt::Vec k = bt::linear(kv, d, w.host(v.k_w), d, w.host_opt(v.k_b));
            const bt::Vec vv = bt::linear(kv, d, w.host(v.v_w), d, w.host_opt(v.v_b));
            const bt::Vec pp = bt::linear(p, d, w.host(v.pos_w), d, nullptr);
            // Picks the table row of relative position t_cache + i - j, or -1 for a masked pair.
            // With t_cache 4 and T 2, query 0 against its own key 4 gives row 1 + 4 = 5, which
            // holds position 5 - 5 = 0.
            const auto row_of = [&](int i, int j) { return visible(i, j) ? T - 1 - i + j : -1; };
            const bt::Vec a = bt::linear(R.core(q, k, vv, pp, T, n_keys, row_of, [](int, int, int) { return 0.0; }),
                                         d, w.host(v.out_w), d, w.host_opt(v.out_b));
            const bt::Vec x2 = bt::add(x1, a);
            const bt::Vec cn = bt::layer_norm(x2, d, w.host(v.conv_norm_w), w.host_opt(v.conv_norm_b), 1e-5);
            // The GLU outputs the next chunk's convolution cache is made of.
            const bt::Vec h = bt::linear(cn, d, w.host(v.pw1_w), 2 * d, w.host_opt(v.pw1_b));
            bt::Vec y(size_t(T) * d);
            for (int t = 0; t < T; ++t)
                for (int c = 0; c < d; ++c) y[t * d + c] = h[t * 2 * d + c] * bt::sigmoid(h[t * 2 * d + d + c]);
            // Reads the history left by the previous chunk, so it must run before the cache is
            // replaced below.
            const bt::Vec conv = R.conv(cn, K, k1, 0, 0, &conv_cache[l], nullptr);
            const bt::Vec x3 = bt::add(x2, conv);
            const bt::Vec x4 = R.ff_residual(x3, v.ff2_norm_w, v.ff2_norm_b, v.ff2_w1, v.ff2_b1, v.ff2_w2, v.ff2_b2);
            x = bt::layer_norm(x4, d, w.host(v.out_norm_w), w.host_opt(v.out_norm_b), 1e-5);
            const bt::Vec all_y = bt::concat_rows(conv_cache[l], y);
            // Keeps the last k1 rows of old and new together, so when T is smaller than k1 some
            // older rows stay.
            conv_cache[l] = bt::rows(all_y, d, int(all_y.size() / d) - k1, k1);
            // `kv` has t_cache + T rows; dropping the first T leaves the newest t_cache for the
            // next chunk.
            xn_cache[l] = bt::rows(kv, d, n_keys - t_cache, t_cache);
        }
        // Updated after the layer loop, because `visible` must give the same mask in each layer.
        // For chunks of 3, 2 and 2 frames it goes 3, 4, 4.
        channel_len = std::min(channel_len + T, t_cache);
        return x;
    }
};

// Five chunks of a random log-mel sequence against the host implementation.
// With dumps on the step carries the layer inputs instead of the projected
// keys and values; the carried caches are compared in either form.
void check_chunks(ravlin_model* model, bool layer_inputs) {
    pk::ParakeetModel& m = pk::testing::model_of(model);
    const pk::ParakeetHParams& hp = m.hparams;
    pk::testing::SessionPtr s = pk::testing::family_session(model);
    // No begin call is made here, so the test does its own setup: allocate the caches, zero them,
    // reset the decoder, then set the attention context on the caches.
    ASSERT_EQ(pk::init_streaming_caches(*s, m), RAVLIN_OK);
    pk::zero_streaming_caches(*s);
    pk::reset_streaming_decoder_state(*s, m);
    const pk::CacheAwareGeometry g = pk::cache_aware_geometry(hp, hp.att_context_left, hp.att_context_right);
    s->caches.att_left = g.att_left;
    s->caches.att_right = g.att_right;

    // A random log-mel sequence cut as the feed cuts it.
    const int M = hp.num_mels, total = 16 + 16 * 4;
    // A fixed seed gives the same input on each run.
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> mel(size_t(M) * total);
    for (float& v : mel) v = nd(rng);
    pk::testing::BackendValues values;
    HostStreamingEncoder host(m, values);
    int64_t consumed = 0;
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE("chunk " + std::to_string(k));
        const int i = k == 0 ? 0 : 1;
        const int n_frames = g.chunk_total_frames[i], n_new = g.chunk_new_frames[i];
        std::vector<float> chunk;
        // The window starts before the consumed position by the overlap. Chunk 1 has consumed 16
        // frames and starts at 16 - 9 = 7, covering 7 to 31; chunk 4 covers 55 to 79, the end of
        // the 80 frames.
        pk::copy_mel_frames(mel, M, total, 0, consumed - (n_frames - n_new), n_frames, chunk);
        ASSERT_EQ(pk::emit_streaming_chunk(*s, m, chunk.data(), n_frames, g.chunk_drop_extra[i], n_new), RAVLIN_OK);
        consumed += n_new;
        // Gets the same window and drop as the step above. A skipped call would leave the host
        // caches one chunk behind.
        const bt::Vec want = host.chunk(chunk, n_frames, g.chunk_drop_extra[i]);
        bt::expect_close(s->enc_out, want, 2e-4);
        EXPECT_EQ(s->caches.channel_len, host.channel_len);
        // The carried caches: projected keys (or layer inputs), convolution inputs.
        for (size_t l = 0; l < host.xn_cache.size(); ++l) {
            const ravlin::conformer::BlockView v = m.tensors.blocks[l].view();
            std::vector<float> got(size_t(hp.d_model) * host.t_cache);
            ggml_backend_tensor_get(layer_inputs ? s->caches.last_channel[l] : s->caches.last_k[l], got.data(), 0,
                                    got.size() * sizeof(float));
            // The host caches attention inputs, so they go through the layer's key projection
            // before being compared with the session's cached keys.
            const bt::Vec kc = layer_inputs ? host.xn_cache[l]
                                            : bt::linear(host.xn_cache[l], hp.d_model, values.host(v.k_w), hp.d_model,
                                                         values.host_opt(v.k_b));
            // Columns not yet filled are never attended to.
            const int from = host.t_cache - host.channel_len;
            for (int t = from; t < host.t_cache; ++t)
                for (int c = 0; c < hp.d_model; ++c)
                    ASSERT_NEAR(got[size_t(t) * hp.d_model + c], kc[size_t(t) * hp.d_model + c], 2e-4)
                        << (layer_inputs ? "layer-input cache, layer " : "key cache, layer ") << l;
            std::vector<float> tm(size_t(host.k1) * hp.d_model);
            ggml_backend_tensor_get(s->caches.last_time[l], tm.data(), 0, tm.size() * sizeof(float));
            for (int t = 0; t < host.k1; ++t)
                for (int c = 0; c < hp.d_model; ++c)
                    ASSERT_NEAR(tm[size_t(c) * host.k1 + t], host.conv_cache[l][size_t(t) * hp.d_model + c], 2e-4)
                        << "convolution cache, layer " << l;
        }
    }
    // The first chunk gives 3 encoder frames and the four later ones 2 each, 11 in total.
    EXPECT_EQ(s->decoder.frame_offset, 3 + 4 * 2) << "encoder frames decoded";
}

TEST(ParakeetStreamGraph, EachChunkMatchesTheHostImplementation) {
    TempDir dir;
    ModelPtr model = pk::testing::load_fixture(dir, cache_aware());
    ASSERT_TRUE(model);
    // Runs before the dump variable is set, so it covers the projected-key form; the second run
    // covers the layer-input form with a new session on the same model.
    check_chunks(model.get(), false);
    const std::string d = dir.file("dumps");
    std::filesystem::create_directories(d);
    setenv("RAVLIN_DUMP_DIR", d.c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([&] {
        testing::internal::CaptureStderr();
        ASSERT_TRUE(ravlin::debug::init());
        check_chunks(model.get(), true);
        testing::internal::GetCapturedStderr();
    });
    unsetenv("RAVLIN_DUMP_DIR");
}

TEST(ParakeetStreamGraph, ADropNotBelowThePreEncodedLengthIsRefused) {
    TempDir dir;
    ModelPtr model = pk::testing::load_fixture(dir, cache_aware());
    ASSERT_TRUE(model);
    pk::ParakeetModel& m = pk::testing::model_of(model.get());
    pk::testing::SessionPtr s = pk::testing::family_session(model.get());
    ASSERT_EQ(pk::init_streaming_caches(*s, m), RAVLIN_OK);
    std::vector<float> mel(size_t(m.hparams.num_mels) * 16, 0.5f);
    LogCapture log;
    // 16 mel frames give 3 encoder frames, so a drop of 3 is the smallest that leaves nothing to
    // encode. It must be refused with a status and a log line.
    EXPECT_EQ(pk::emit_streaming_chunk(*s, m, mel.data(), 16, 3, 16), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("parakeet streaming encoder: drop_extra=3 >= T_pre_enc=3"));
}

}  // namespace
