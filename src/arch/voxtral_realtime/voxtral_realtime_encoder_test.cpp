// The realtime encoder graphs against the double-precision reference: the
// whole clip (with and without flash), the batch, the embedder over chunks
// with its carried caches, the chunk encoder over the KV ring, and the
// builders' refusals.
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_reference.h"
#include "arch/voxtral_realtime/voxtral_realtime_test_support.h"

namespace fx = ravlin::fixtures;
namespace vr = ravlin::voxtral_realtime;
namespace bt = ravlin::block_test;
using vr::test::fresh_context;
using vr::test::host;
using vr::test::RealtimeLoaded;
using vr::test::run_whole;
using vr::test::upload;

namespace {

// The tiny geometry with an encoder window of `window` frames.
fx::VoxtralRealtimeGeometry with_window(int window) {
    fx::VoxtralRealtimeGeometry g = fx::VoxtralRealtimeGeometry::tiny();
    g.enc_window = window;
    return g;
}

// Random log-mel values, bin-major (n_frames values per bin) as the front end writes them.
std::vector<float> random_mel(int bins, int n_frames, unsigned seed) {
    // The caller passes the seed, so each test draws the same clip on every run of a build and a
    // failing comparison can be repeated.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(bins) * n_frames);
    for (float& x : v) x = u(rng);
    return v;
}

// Frame-major copy of a bin-major matrix (what the graphs' mel inputs take).
std::vector<float> frame_major(const std::vector<float>& bin_major, int bins, int n_frames) {
    // Transposes the matrix: bin b of frame f moves from b * n_frames + f to f * bins + b. With 2
    // bins and 3 frames, bin 1 of frame 0 moves from index 3 to index 1. The total size stays the
    // same, so a caller that mixes up the two layouts gets wrong values and no size error.
    std::vector<float> out(bin_major.size());
    for (int f = 0; f < n_frames; ++f)
        for (int b = 0; b < bins; ++b) out[size_t(f) * bins + b] = bin_major[size_t(b) * n_frames + f];
    return out;
}

}  // namespace

// Chains the reference embedder, encoder and projector over one random clip and holds the
// projected tokens of the whole-clip graph against the result. The reference is computed once per
// window, and both attention paths must meet the same values, so they are also tied to each other.
TEST(VoxtralRealtimeEncoder, WholeClipMatchesTheReference) {
    // 70 frames: T_enc 35, 8 audio tokens of 4 frames, the last 3 frames
    // dropped; windows far shorter than the clip. Flash attention reads the
    // whole clip under the mask, the product path block by block.
    for (int window : {8, 4}) {
        SCOPED_TRACE(window);
        const RealtimeLoaded l(with_window(window));
        ASSERT_EQ(l.status, RAVLIN_OK);
        const vr::Model& m = l.m();
        const vr::HParams& hp = m.hparams;
        const int M = hp.encoder.num_mel_bins, D = hp.encoder.d_model;
        const int n = 70;
        // Kept bin-major here, because the two sides convert it separately: the reference through
        // frame_rows, the graph through frame_major.
        const std::vector<float> mel = random_mel(M, n, 11);
        const bt::BackendValues values;
        const bt::Vec enc = vr::reference::encoder(
            values, m.weights, hp,
            vr::reference::embedder(values, m.weights, hp, vr::reference::frame_rows(mel, M, n)));
        // The embedder halves the 70 mel frames to 35. The encoder output is checked for its size
        // alone; the values are compared after the projector.
        ASSERT_EQ(enc.size(), size_t(35) * D);
        const bt::Vec want = vr::reference::projector(values, m.weights, hp, enc);
        ASSERT_EQ(want.size(), size_t(8) * hp.decoder.hidden_size);
        for (bool flash : {true, false}) {
            SCOPED_TRACE(flash ? "flash" : "no flash");
            const std::vector<float> got = run_whole(l.s(), m, frame_major(mel, M, n), n, flash);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_LE(bt::relative_error(got, want), 1e-4);
        }
    }
}

// Pads a short clip into a batch beside a long one and checks that each row yields the tokens the
// clip yields on its own. The expected values come from the whole-clip graph with the same flash
// setting, not from the double-precision reference.
TEST(VoxtralRealtimeEncoder, BatchRowsEqualTheirOwnClips) {
    // Windows of 8 and 2 frames over 24: three and twelve blocks without flash.
    for (int window : {8, 2}) {
        SCOPED_TRACE(window);
        const RealtimeLoaded l(with_window(window));
        ASSERT_EQ(l.status, RAVLIN_OK);
        const vr::Model& m = l.m();
        vr::Session& s = l.s();
        const vr::HParams& hp = m.hparams;
        const int M = hp.encoder.num_mel_bins, Hd = hp.decoder.hidden_size;
        // Row 0 fills 48 frames; row 1 holds 24 frames and zeros after them.
        const int n = 48, short_n = 24;
        const std::vector<float> long_mel = frame_major(random_mel(M, n, 3), M, n);
        const std::vector<float> short_mel = frame_major(random_mel(M, short_n, 4), M, short_n);
        // Rows lie one after the other, each n * M values long. The short clip adds 24 * M values
        // after the long one, and the resize appends the missing 24 * M as zeros, which makes them
        // the tail of row 1.
        std::vector<float> batch = long_mel;
        batch.insert(batch.end(), short_mel.begin(), short_mel.end());
        batch.resize(size_t(2) * n * M, 0.0f);

        for (bool flash : {true, false}) {
            SCOPED_TRACE(flash ? "flash" : "no flash");
            const vr::EncoderBuildBatched b =
                vr::build_encoder_graph_batched(fresh_context(s, 256), m.weights, hp, n, 2, flash);
            ASSERT_NE(b.graph, nullptr);
            EXPECT_STREQ(ggml_get_name(b.proj_out), "proj.out.batched");
            ASSERT_EQ(vr::stream_run_graph(
                          s, m, b.graph,
                          [&] {
                              upload(b.mel, batch);
                              upload(b.positions, vr::position_range(0, b.T_enc));
                              // One set of positions and one mask serve both rows. The mask is
                              // built from the padded length and the window and knows nothing of
                              // where row 1 ends, so the short row depends on causality alone to
                              // keep the zeros out of its tokens.
                              upload(b.mask, vr::encoder_mask(b.T_enc, 0, b.T_enc, 0, hp.encoder.sliding_window));
                          },
                          nullptr),
                      RAVLIN_OK);
            const std::vector<float> got = host(b.proj_out);
            ASSERT_EQ(got.size(), size_t(2) * b.n_audio * Hd);
            // The output holds the tokens of row 0, then those of row 1. The 48 mel frames become
            // 24 encoder frames and 6 tokens per row.
            const std::vector<float> row0(got.begin(), got.begin() + ptrdiff_t(b.n_audio) * Hd);
            bt::expect_close(row0, run_whole(s, m, long_mel, n, flash), 1e-4);
            // Causality: the zeros after the short clip leave its own tokens unchanged.
            const std::vector<float> own = run_whole(s, m, short_mel, short_n, flash);
            // The clip's own run gives 24 / 2 / 4 = 3 tokens, so just the first 3 of the 6 tokens
            // in row 1 are taken. The other 3 cover padding and have nothing to be compared with.
            const std::vector<float> row1(got.begin() + ptrdiff_t(b.n_audio) * Hd,
                                          got.begin() + ptrdiff_t(b.n_audio) * Hd + ptrdiff_t(own.size()));
            bt::expect_close(row1, own, 1e-4);
        }
    }
}

// Feeds the embedder piece by piece, carrying the left context of both convolutions from one chunk
// to the next, and expects the joined output to equal one pass over the clip.
TEST(VoxtralRealtimeEncoder, ChunkedEmbedderWithCarriedCachesEqualsTheWholeClip) {
    const RealtimeLoaded l(fx::VoxtralRealtimeGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK);
    const vr::Model& m = l.m();
    vr::Session& s = l.s();
    const vr::HParams& hp = m.hparams;
    const int M = hp.encoder.num_mel_bins, D = hp.encoder.d_model;
    // Each size is even, because the chunk builder refuses odd counts. They add up to 64 mel
    // frames, or 32 embedder frames, and include the smallest chunk, 2.
    const std::vector<int> chunks = {8, 2, 16, 6, 32};
    int n = 0;
    for (int c : chunks) n += c;
    const std::vector<float> mel = frame_major(random_mel(M, n, 5), M, n);

    const vr::EmbedderBuild whole = vr::build_embedder_graph(fresh_context(s, 64), m.weights, hp, n);
    ASSERT_NE(whole.graph, nullptr);
    ASSERT_EQ(whole.T_enc, n / 2);
    ASSERT_EQ(vr::stream_run_graph(
                  s, m, whole.graph, [&] { upload(whole.mel, mel); }, nullptr),
              RAVLIN_OK);
    const std::vector<float> want = host(whole.out);
    const bt::BackendValues values;
    // The single pass is first tied to the reference. After that the chunks can be held to the
    // tighter 1e-5, since both sides of that comparison are graph output.
    bt::expect_close(want, vr::reference::embedder(values, m.weights, hp, bt::to_vec(mel)), 1e-4);

    // The carried context is two mel frames for the first convolution and one frame of width D for
    // the second. Zeros stand for the time before the clip, and the first chunk must match the
    // start of the whole-clip graph with them.
    std::vector<float> conv0(size_t(2) * M, 0.0f), conv1(size_t(D), 0.0f), got;
    int at = 0;
    for (int c : chunks) {
        SCOPED_TRACE(c);
        const vr::EmbedderChunkBuild b = vr::build_embedder_chunk_graph(fresh_context(s, 64), m.weights, hp, c);
        ASSERT_NE(b.graph, nullptr);
        ASSERT_EQ(b.n_out, c / 2);
        const std::vector<float> part(mel.begin() + ptrdiff_t(at) * M, mel.begin() + ptrdiff_t(at + c) * M);
        ASSERT_EQ(vr::stream_run_graph(
                      s, m, b.graph,
                      [&] {
                          upload(b.mel, part);
                          upload(b.conv0_cache, conv0);
                          upload(b.conv1_cache, conv1);
                      },
                      nullptr),
                  RAVLIN_OK);
        const std::vector<float> out = host(b.out);
        got.insert(got.end(), out.begin(), out.end());
        // The next chunk needs the last two mel frames of this one. A chunk of 2 is just long
        // enough: the range then starts at part.begin(), so no older frame has to be kept.
        conv0.assign(part.end() - 2 * M, part.end());
        // The second cache holds values from inside the graph that the host never sees in its
        // input, so the graph hands them out as an output of its own. Both caches must be replaced
        // before the next chunk runs.
        conv1 = host(b.conv1_next);
        at += c;
    }
    bt::expect_close(got, want, 1e-5);
}

// Runs each refusal through the real builder and expects a null graph plus exactly one log line
// with the full message, so a change in wording or a second message fails the test too.
TEST(VoxtralRealtimeEncoder, BuildersRefuseWhatTheyCannotBuild) {
    const RealtimeLoaded l(fx::VoxtralRealtimeGeometry::tiny());
    ASSERT_EQ(l.status, RAVLIN_OK);
    const vr::Model& m = l.m();
    vr::Session& s = l.s();
    const vr::HParams& hp = m.hparams;
    ravlin::causal_lm::KvCache ring;
    // The ring gets 64 positions, which is the n_ctx the messages below report and the limit their
    // slots are chosen against.
    ASSERT_TRUE(vr::init_encoder_ring(ring, m.plan.primary, hp, 64));
    const ravlin::causal_lm::KvCache no_ring;
    // Returns a closure instead of a result, so that the build runs inside the loop while its log
    // capture is alive. The numbers are copied, but the ring is held by reference and must outlive
    // the table of cases.
    const auto chunk = [&](const ravlin::causal_lm::KvCache& r, int n_new, int write, int start, int len) {
        return [&r, n_new, write, start, len, &s, &m, &hp] {
            return vr::build_encoder_chunk_graph(fresh_context(s, 64), m.weights, hp, r, n_new, write, start, len, true)
                       .graph != nullptr;
        };
    };
    const auto chunk_message = [](int n_new, int write, int start, int len, int n_ctx) {
        return "voxtral_realtime enc-chunk: invalid arg (n_new=" + std::to_string(n_new) +
               " write_slot=" + std::to_string(write) + " read_start=" + std::to_string(start) +
               " read_len=" + std::to_string(len) + " n_ctx=" + std::to_string(n_ctx) + ")";
    };
    // The numbers sit just outside the limits. Mel counts of 5 and 7 halve to 2 and 3 encoder
    // frames, fewer than the 4 that make a token. A chunk of 6 frames is no multiple of 4, and
    // slot 60 plus 8 frames ends at 68 in a ring of 64.
    const struct {
        const char* what;
        std::function<bool()> build;
        std::string message;
    } cases[] = {
        {"four mel frames",
         [&] { return vr::build_encoder_graph(fresh_context(s, 64), m.weights, hp, 4, true).graph != nullptr; },
         "voxtral_realtime encoder: invalid n_mel_frames=4"},
        {"no audio token",
         [&] { return vr::build_encoder_graph(fresh_context(s, 64), m.weights, hp, 5, true).graph != nullptr; },
         "voxtral_realtime encoder: T_enc=2 too small"},
        {"no context", [&] { return vr::build_encoder_graph(nullptr, m.weights, hp, 64, true).graph != nullptr; },
         "voxtral_realtime encoder: invalid n_mel_frames=64"},
        {"an empty batch",
         [&] {
             return vr::build_encoder_graph_batched(fresh_context(s, 64), m.weights, hp, 64, 0, true).graph != nullptr;
         },
         "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=64, n_batch=0)"},
        {"a batch without audio tokens",
         [&] {
             return vr::build_encoder_graph_batched(fresh_context(s, 64), m.weights, hp, 7, 2, true).graph != nullptr;
         },
         "voxtral_realtime encoder(batched): T_enc=3 too small"},
        {"a short embedder clip",
         [&] { return vr::build_embedder_graph(fresh_context(s, 64), m.weights, hp, 3).graph != nullptr; },
         "voxtral_realtime embedder: invalid n_mel_frames=3"},
        {"an odd embedder chunk",
         [&] { return vr::build_embedder_chunk_graph(fresh_context(s, 64), m.weights, hp, 3).graph != nullptr; },
         "voxtral_realtime embedder chunk: invalid n_new_mel=3"},
        {"an empty embedder chunk",
         [&] { return vr::build_embedder_chunk_graph(fresh_context(s, 64), m.weights, hp, 0).graph != nullptr; },
         "voxtral_realtime embedder chunk: invalid n_new_mel=0"},
        {"a chunk of no whole token", chunk(ring, 6, 0, 0, 6), chunk_message(6, 0, 0, 6, 64)},
        {"writes past the ring", chunk(ring, 8, 60, 0, 64), chunk_message(8, 60, 0, 64, 64)},
        {"reads past the ring", chunk(ring, 8, 0, 60, 8), chunk_message(8, 0, 60, 8, 64)},
        {"a negative read start", chunk(ring, 8, 0, -1, 8), chunk_message(8, 0, -1, 8, 64)},
        {"nothing read", chunk(ring, 8, 0, 0, 0), chunk_message(8, 0, 0, 0, 64)},
        {"a ring without tensors", chunk(no_ring, 8, 0, 0, 8), chunk_message(8, 0, 0, 8, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, opened before the build, keeps the lines of one case out of
        // the count of the next.
        ravlin::test_seams::LogCapture log;
        EXPECT_FALSE(c.build());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].second, c.message);
    }
    // A chunk that fits builds.
    EXPECT_TRUE(chunk(ring, 8, 0, 0, 8)());
}

// Streams a long clip through the encoder ring in uneven chunks, following the session's own
// bookkeeping, and expects the tokens of a single whole-clip run. This covers the write slots, the
// compaction and the mask offsets together.
TEST(VoxtralRealtimeEncoder, ChunksThroughTheCompactedRingEqualTheWholeClip) {
    const RealtimeLoaded l(with_window(750));
    ASSERT_EQ(l.status, RAVLIN_OK);
    const vr::Model& m = l.m();
    vr::Session& s = l.s();
    const vr::HParams& hp = m.hparams;
    const int M = hp.encoder.num_mel_bins, D = hp.encoder.d_model, Hd = hp.decoder.hidden_size;
    const int ds = hp.projector.downsample_factor, window = hp.encoder.sliding_window;
    // 2400 encoder frames pass the 1536 ring slots more than once.
    const int n_mel = 4800, T = n_mel / 2;
    const std::vector<float> mel = frame_major(random_mel(M, n_mel, 9), M, n_mel);
    // The embedder runs once over the whole clip, so a mismatch further down comes from the
    // encoder chunks and not from the chunked convolutions.
    const vr::EmbedderBuild e = vr::build_embedder_graph(fresh_context(s, 64), m.weights, hp, n_mel);
    ASSERT_NE(e.graph, nullptr);
    ASSERT_EQ(vr::stream_run_graph(
                  s, m, e.graph, [&] { upload(e.mel, mel); }, nullptr),
              RAVLIN_OK);
    const std::vector<float> frames = host(e.out);
    ASSERT_EQ(frames.size(), size_t(T) * D);

    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        const std::vector<float> want = run_whole(s, m, mel, n_mel, flash);
        ASSERT_EQ(want.size(), size_t(T / ds) * Hd);
        // Both halves of the ring start afresh for each attention path: the tensors with the keys
        // and values, and the counters that say which frames they hold. Resetting one alone would
        // make slots and frames disagree.
        s.enc_ring.free();
        ASSERT_TRUE(vr::init_encoder_ring(s.enc_ring, m.plan.primary, hp, vr::k_encoder_ring_positions));
        s.ring = vr::EncoderRing(window);
        std::vector<float> got;
        int done = 0, compactions = 0;
        // Each size is a multiple of the 4 frames in a token, as the chunk builder demands. The
        // seven add up to 2180, so an eighth chunk, cut from 512 to 220, completes the 2400
        // frames. Uncompacted, the fifth chunk would end at 1784, beyond the 1536 slots.
        const int sizes[] = {512, 256, 4, 500, 512, 300, 96};
        for (int i = 0; done < T; ++i) {
            const int n = std::min(sizes[i % 7], T - done);
            const vr::RingChunk c = s.ring.begin_chunk(n);
            // The move is carried out before the chunk's graph is built and run, since that graph
            // writes into the same ring tensors.
            if (c.compact) {
                vr::compact_enc_ring(s, m, c.keep, c.compact_end);
                ++compactions;
            }
            ASSERT_TRUE(c.fits);
            const vr::EncoderChunkBuild b = vr::build_encoder_chunk_graph(
                fresh_context(s, 256), m.weights, hp, s.enc_ring, n, c.write_slot, c.read_start, c.read_len, flash);
            ASSERT_NE(b.graph, nullptr);
            const std::vector<float> in(frames.begin() + ptrdiff_t(done) * D, frames.begin() + ptrdiff_t(done + n) * D);
            ASSERT_EQ(vr::stream_run_graph(
                          s, m, b.graph,
                          [&] {
                              upload(b.embed_in, in);
                              // Positions count frames from the start of the clip and go on
                              // growing while slots are used again. The fifth chunk starts at
                              // position 1272 wherever it lands in the ring.
                              upload(b.positions, vr::position_range(done, n));
                              // The mask compares absolute frames, so the first slot read is
                              // turned into a frame number by adding the ring's base to
                              // read_start. With the bare slot number the window would be wrong
                              // once a compaction has moved the base.
                              upload(b.mask, vr::encoder_mask(n, done, c.read_len,
                                                              int64_t{s.ring.base()} + c.read_start, window));
                          },
                          nullptr),
                      RAVLIN_OK);
            const std::vector<float> out = host(b.proj_out);
            got.insert(got.end(), out.begin(), out.end());
            // The chunk is counted once its graph has succeeded. The next begin_chunk plans from
            // this state, and the check below keeps it in step with the frames fed.
            s.ring.end_chunk(n);
            done += n;
            ASSERT_EQ(s.ring.frames(), done);
        }
        // Without this check, a larger ring or other chunk sizes could let the test pass while no
        // frame was ever moved.
        EXPECT_GE(compactions, 2);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LE(bt::relative_error(got, bt::to_vec(want)), 1e-4);
    }
}
