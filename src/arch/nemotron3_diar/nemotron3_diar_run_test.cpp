/*
 * Tests the chunked run of recordings and streams with a fake graph in place of the model. The
 * fake computes its probabilities from the mel frames, the cache and the FIFO it receives, so a
 * wrong window or a wrong state shows up in the rows. A Rig bundles the settings, front end, graph
 * and session, and two helpers produce the rows of the same audio as a recording and as a stream
 * for exact comparison. Further tests cover when rows appear, how many are handed out, bad
 * settings, aborts, failed steps and debug dumps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/nemotron3_diar.h"
#include "core/diarize_test_support.h"
#include "core/seams/test_files.h"
#include "graph/block_test_support.h"
#include "runtime/debug_dump.h"

namespace n3 = ravlin::nemotron3_diar;
using ravlin::block_test::ScopedEnv;
using ravlin::test_seams::TempDir;

namespace {

// kSub equals kUp, so a mel frame corresponds to one output frame and row counts can be compared
// with samples / kHop. kD equals kSpk because the fake reads one embedding value per speaker.
constexpr int32_t kSub = 8, kUp = 8, kSpk = 2, kD = 2, kMels = 16, kHop = 160, kNfft = 512;

struct StepCall {
    int32_t n_chunk, n_prev;
    bool dump;
};

// Projected frames: the mean and mean square of each stacked vector. Output
// frame u of sequence frame t: sigmoid of its embedding, a step per u and a
// share of the sequence mean, so rows depend on the chunk's mel frames and on
// the cache and FIFO in front of them.
class FakeStep : public n3::StepGraph {
public:
    ravlin_status step(const n3::StepInputs& in, std::vector<float>& embs, std::vector<float>& probs) override {
        // Recorded before the failure test, so a failing call counts as well. fail_at is therefore
        // counted from 1, and 0 never matches.
        calls.push_back({in.n_chunk, in.n_prev, in.dump_encoder});
        if (fail_at == int(calls.size())) return RAVLIN_ERR_BACKEND;
        const int32_t t_cat = in.n_prev + in.n_chunk, width = kSub * kMels;
        // The graph gets whole stacks: a short tail must arrive already padded to n_chunk * 128
        // values.
        EXPECT_EQ(in.mel_in->size(), size_t(in.n_chunk) * width);
        EXPECT_EQ(in.prev_in->size(), size_t(in.n_prev) * kD);
        EXPECT_EQ(in.positions->size(), size_t(t_cat));
        for (int32_t i = 0; i < t_cat; ++i) EXPECT_EQ((*in.positions)[size_t(i)], i);
        embs.clear();
        for (int32_t c = 0; c < in.n_chunk; ++c) {
            double sum = 0.0, sq = 0.0;
            for (int32_t k = 0; k < width; ++k) {
                const double v = (*in.mel_in)[size_t(c) * width + k];
                sum += v;
                sq += v * v;
            }
            // The scales match: the mean of v / 10 here, and the mean of (v / 10) squared below.
            embs.push_back(float(sum / width / 10.0));
            embs.push_back(float(sq / width / 100.0));
        }
        // The same order as in the real sequence: cache and FIFO first, then the chunk, so row t
        // belongs to position t.
        std::vector<float> seq = *in.prev_in;
        seq.insert(seq.end(), embs.begin(), embs.end());
        // The mean runs over the whole sequence, so a change in the cache or the FIFO alters the
        // chunk's rows as well.
        float mean[kD] = {0, 0};
        for (int32_t t = 0; t < t_cat; ++t)
            for (int32_t j = 0; j < kD; ++j) mean[j] += seq[size_t(t) * kD + j] / float(t_cat);
        probs.resize(size_t(t_cat) * kUp * kSpk);
        for (int32_t t = 0; t < t_cat; ++t)
            for (int32_t u = 0; u < kUp; ++u)
                for (int32_t s = 0; s < kSpk; ++s) {
                    // s picks both the speaker and the embedding component. The 0.1 step makes the
                    // kUp rows of a frame differ, so rows taken from a wrong offset do not match.
                    const float z = seq[size_t(t) * kD + s] + 0.1f * float(u) + 0.25f * mean[s];
                    probs[(size_t(t) * kUp + u) * kSpk + s] = 1.0f / (1.0f + std::exp(-z));
                }
        return RAVLIN_OK;
    }
    std::vector<StepCall> calls;
    int fail_at = 0;
};

// Small sizes so that short audio goes through many chunks. The longest input, 300 mel frames or
// 38 encoder frames, is more than the FIFO's 8 and the cache's 24 together.
n3::Nemotron3DiarHParams hparams() {
    n3::Nemotron3DiarHParams hp;
    hp.max_speakers = kSpk;
    hp.frame_hop = kSub * kHop;
    hp.output_hop = kHop;
    hp.upsample_factor = kUp;
    hp.d_model = kD;
    hp.n_heads = 1;
    hp.feat_in = kMels;
    hp.subsampling_factor = kSub;
    ravlin::diarize_test::small_front_end(hp);
    hp.chunk_len = 4;  // 32 mel frames a chunk and one encoder frame of right context
    hp.chunk_right_context = 1;
    hp.fifo_len = 8;
    hp.spkcache_len = 24;
    hp.spkcache_update_period = 8;
    return hp;
}

// Symmetric window with zeros at both ends. The division by n - 1 needs n of at least 2.
std::vector<float> hann(int n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) w[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1)));
    return w;
}

// hp must stay declared before mel, whose initializer reads it. view() returns pointers into the
// Rig, so the Rig must outlive the view, and later changes to hp are seen through it.
struct Rig {
    n3::Nemotron3DiarHParams hp = hparams();
    ravlin::MelFrontend mel{n3::mel_config(hp, hann(400), ravlin::slaney_mel_filterbank(kMels, kNfft, 16000, 0, 8000))};
    std::vector<float> silence{0.5f, -0.5f};
    FakeStep graph;
    n3::Nemotron3DiarSession session;
    n3::DiarizerView view() { return {&hp, &mel, &silence, &graph}; }
};

std::vector<float> audio(int n) { return ravlin::diarize_test::sweep(n, 777, 150, 400); }

// Uses a new Rig per call, so no state passes from one run to the next.
std::vector<float> recording_rows(const std::vector<float>& x) {
    Rig r;
    ravlin::DiarizeProbs out;
    EXPECT_EQ(n3::diarize_recording(r.session, r.view(), x.data(), int(x.size()), 0, out), RAVLIN_OK);
    EXPECT_EQ(out.probs.size(), size_t(out.n_frames) * kSpk);
    EXPECT_EQ(r.session.utt.n_mel_frames, 0) << "a run leaves a default stream";
    return out.probs;
}

// Feeds x in pieces of the given size, flushes, and returns the rows collected on the way. The
// last callback checks what the session still holds.
std::vector<float> stream_rows(const std::vector<float>& x, int piece) {
    Rig r;
    EXPECT_EQ(n3::stream_begin(r.session, r.view(), 0), RAVLIN_OK);
    return ravlin::diarize_test::stream_in_pieces(
        x, piece,
        [&](const float* data, int n, ravlin::DiarizeProbs& out) {
            return n3::stream_feed(r.session, r.view(), data, n, out);
        },
        [&](ravlin::DiarizeProbs& out) { return n3::stream_flush(r.session, r.view(), out); },
        [&] {
            // Samples and mel frames held stay bounded.
            const n3::Utterance& u = r.session.utt;
            // The next frame, n, is centred on sample n * 160 and reaches back 256 samples, less
            // than two hops. After 40 frames the audio kept starts at 6080, and frame 40 begins at
            // 6144.
            EXPECT_EQ(r.session.audio_base, std::max<int64_t>(kHop * (u.n_mel_frames - 2), 0));
            // These settings use no left context, so nothing before the next core is kept.
            EXPECT_EQ(u.mel_base, u.mel_pos);
            // Once 5 * 8 = 40 mel frames are held, a chunk with its right context is complete and
            // would have run.
            EXPECT_LT(u.n_mel_frames - u.mel_base, int64_t(4 + 1) * kSub);
        });
}

}  // namespace

// The comparison is exact, not within a tolerance: slicing may not change a single float. 4800 and
// 1000 samples give fewer than the 40 mel frames a first chunk waits for, so their rows come only
// from the flush.
TEST(Nemotron3DiarStream, AnySlicingFlushedGivesExactlyTheRecordingsRows) {
    const struct {
        int samples;
        int64_t rows;  // samples / hop: the zero-padded tail of the last chunk is not handed out
    } lengths[] = {{48000, 300}, {48080, 300}, {4800, 30}, {1000, 6}};
    for (const auto& len : lengths) {
        const std::vector<float> x = audio(len.samples);
        const std::vector<float> offline = recording_rows(x);
        // Pins the row count first, so that two equally short results cannot pass as a match.
        ASSERT_EQ(int64_t(offline.size()), len.rows * kSpk);
        // 1000, 37 and 1 do not line up with the hop of 160, so frames are completed in the middle
        // of a piece or after many pieces.
        for (int piece : {len.samples, 1000, 160, 37, 1}) {
            SCOPED_TRACE(testing::Message() << len.samples << " samples in pieces of " << piece);
            EXPECT_EQ(stream_rows(x, piece), offline);
        }
    }
}

TEST(Nemotron3DiarStream, EmitsOnceAChunkAndItsRightContextHaveArrived) {
    const struct {
        int32_t preset;
        int32_t chunk_mel;  // core, mel frames
        int32_t right_mel;
    } cases[] = {{0, 32, 8}, {4, 24, 8}};  // the model's 4 + 1; "ultra_low_latency" 3 + 1
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        Rig r;
        ASSERT_EQ(n3::stream_begin(r.session, r.view(), c.preset), RAVLIN_OK);
        const std::vector<float> x = audio(20000);
        size_t at = 0;
        const auto feed = [&](int n) {
            ravlin::DiarizeProbs out;
            EXPECT_EQ(n3::stream_feed(r.session, r.view(), x.data() + at, n, out), RAVLIN_OK);
            at += size_t(n);
            EXPECT_EQ(out.n_speakers, kSpk);
            EXPECT_DOUBLE_EQ(out.frame_ms, 10.0);
            return out.n_frames;
        };
        // The first chunk needs chunk + right context mel frames, complete windows only.
        const int first = (c.chunk_mel + c.right_mel - 1) * kHop + kNfft / 2;
        // One sample short of the last window: no rows and no graph call.
        EXPECT_EQ(feed(first - 1), 0);
        EXPECT_TRUE(r.graph.calls.empty());
        EXPECT_EQ(feed(1), c.chunk_mel);
        ASSERT_EQ(r.graph.calls.size(), 1u);
        // The graph sees the right context too, 40 / 8 = 5 frames for preset 0, though only the 4
        // of the core are emitted.
        EXPECT_EQ(r.graph.calls[0].n_chunk, (c.chunk_mel + c.right_mel) / kSub);
        EXPECT_EQ(r.graph.calls[0].n_prev, 0);
        // The right context is already there as the start of the next core, so the second chunk
        // needs just one more core of samples, 5120 for preset 0.
        EXPECT_EQ(feed(c.chunk_mel * kHop - 1), 0);
        EXPECT_EQ(feed(1), c.chunk_mel);
        EXPECT_EQ(feed(0), 0);
        ravlin::DiarizeProbs out;
        ASSERT_EQ(n3::stream_flush(r.session, r.view(), out), RAVLIN_OK);
        // For preset 0, 6496 + 5120 = 11616 samples make 72 whole hops. 64 rows are out already,
        // so the flush brings the last 8.
        EXPECT_EQ(out.n_frames, int32_t(at) / kHop - 2 * c.chunk_mel);
    }
}

// Calls hand_out directly on made-up counts. In the third case 304 - 36 = 268 rows went out
// earlier, and 300 mel frames allow 32 more.
TEST(Nemotron3DiarStream, HandOutRule) {
    const struct {
        int64_t mel_frames, out_frames, pending, rows;
    } cases[] = {
        {300, 300, 32, 32},  // whole frames
        {6, 8, 8, 6},        // a padded tail: no more rows than mel frames
        {300, 304, 36, 32},
        {10, 20, 4, 0},      // nothing left to hand out, never a negative count
        {0, 0, 0, 0},
    };
    const n3::Nemotron3DiarHParams hp = hparams();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mel_frames << " " << c.out_frames << " " << c.pending);
        n3::Utterance u;
        u.n_mel_frames = c.mel_frames;
        u.state.out_frames = c.out_frames;
        for (int64_t i = 0; i < c.pending * kSpk; ++i) u.state.out_preds.push_back(float(i));
        ravlin::DiarizeProbs out;
        // A leftover value from an earlier call, which must not appear among the new rows.
        out.probs = {9.0f};
        n3::hand_out(u, hp, out);
        EXPECT_EQ(out.n_frames, c.rows);
        ASSERT_EQ(out.probs.size(), size_t(c.rows) * kSpk);
        // The pending values are numbered from 0, so this shows that the cut removes rows at the
        // end and not at the start.
        for (size_t i = 0; i < out.probs.size(); ++i) EXPECT_EQ(out.probs[i], float(i)) << "the first rows";
        EXPECT_TRUE(u.state.out_preds.empty());
        EXPECT_EQ(out.n_speakers, kSpk);
        EXPECT_DOUBLE_EQ(out.frame_ms, 10.0);
    }
}

TEST(Nemotron3DiarStream, SettingsNoStreamCanRunWith) {
    const std::vector<float> x = audio(8000);
    {
        SCOPED_TRACE("a model chunk_len of 0");
        Rig r;
        // The view points at r.hp, so the change reaches the calls below.
        r.hp.chunk_len = 0;
        ravlin::DiarizeProbs out;
        EXPECT_EQ(n3::diarize_recording(r.session, r.view(), x.data(), int(x.size()), 0, out),
                  RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(n3::stream_begin(r.session, r.view(), 0), RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(r.session.utt.params.chunk_len, 0) << "the settings stay stored";
        EXPECT_TRUE(r.graph.calls.empty());
        // Preset 1 brings its own chunk length, so the model's 0 does not matter.
        EXPECT_EQ(n3::stream_begin(r.session, r.view(), 1), RAVLIN_OK);
        EXPECT_EQ(r.session.utt.params.chunk_len, 340);
        EXPECT_EQ(n3::diarize_recording(r.session, r.view(), x.data(), int(x.size()), 1, out), RAVLIN_OK);
        // 8000 samples are 50 mel frames, far less than one chunk of 340. They run as a single
        // tail of 7 encoder frames, and its 56 output rows are cut to 50.
        EXPECT_EQ(out.n_frames, 50);
        // With preset 0 the variable picks the settings, again in place of the model's 0. It is
        // set until the end of this block.
        const ScopedEnv small("RAVLIN_NEMOTRON3_DIAR_PRESET", "small");
        EXPECT_EQ(n3::stream_begin(r.session, r.view(), 0), RAVLIN_OK);
        EXPECT_EQ(r.session.utt.params.chunk_len, 20);
    }
    {
        SCOPED_TRACE("no front end");
        Rig r;
        n3::DiarizerView v = r.view();
        v.mel = nullptr;
        ravlin::DiarizeProbs out;
        EXPECT_EQ(n3::stream_begin(r.session, v, 0), RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(n3::diarize_recording(r.session, v, x.data(), int(x.size()), 0, out), RAVLIN_ERR_INVALID_ARGUMENT);
    }
}

TEST(Nemotron3DiarStream, ShortInputAbortAndFailures) {
    const std::vector<float> x = audio(16000);
    {
        SCOPED_TRACE("shorter than one hop");
        Rig r;
        ravlin::DiarizeProbs out;
        // 159 samples hold no whole hop: this is a success with zero rows, not an error.
        ASSERT_EQ(n3::diarize_recording(r.session, r.view(), x.data(), kHop - 1, 0, out), RAVLIN_OK);
        EXPECT_EQ(out.n_frames, 0);
        EXPECT_TRUE(out.probs.empty());
        EXPECT_EQ(out.n_speakers, kSpk);
        EXPECT_DOUBLE_EQ(out.frame_ms, 10.0);
        EXPECT_TRUE(r.graph.calls.empty());
    }
    {
        SCOPED_TRACE("abort");
        Rig r;
        ASSERT_EQ(n3::stream_begin(r.session, r.view(), 0), RAVLIN_OK);
        r.session.abort_cb = [](void*) { return true; };
        ravlin::DiarizeProbs out;
        EXPECT_EQ(n3::stream_feed(r.session, r.view(), x.data(), 1000, out), RAVLIN_ERR_ABORTED);
        EXPECT_TRUE(r.session.aborted);
        // The feed was refused before it stored the samples, so none are counted.
        EXPECT_EQ(r.session.samples_fed, 0);
        EXPECT_EQ(n3::stream_flush(r.session, r.view(), out), RAVLIN_ERR_ABORTED);
        EXPECT_EQ(n3::diarize_recording(r.session, r.view(), x.data(), int(x.size()), 0, out), RAVLIN_ERR_ABORTED);
    }
    {
        SCOPED_TRACE("a failed step leaves the stream after its last chunk");
        Rig r;
        // 16000 samples complete 99 mel frames without a flush, enough for the windows ending at
        // 40 and 72. The first step succeeds and the second fails.
        r.graph.fail_at = 2;
        ASSERT_EQ(n3::stream_begin(r.session, r.view(), 0), RAVLIN_OK);
        ravlin::DiarizeProbs out;
        EXPECT_EQ(n3::stream_feed(r.session, r.view(), x.data(), int(x.size()), out), RAVLIN_ERR_BACKEND);
        const n3::Utterance& u = r.session.utt;
        // The position stays at the end of the first core, so the second window can run again.
        EXPECT_EQ(u.mel_pos, 32);
        EXPECT_EQ(u.chunk_index, 1);
        EXPECT_EQ(u.state.out_frames, 32);
        EXPECT_EQ(u.state.out_preds.size(), size_t(32) * kSpk) << "pending for the next call";
        EXPECT_EQ(u.state.fifo_frames, 4);
        r.graph.fail_at = 0;
        // No new samples: the call retries the failed window and delivers both cores, 32 + 32
        // rows.
        ASSERT_EQ(n3::stream_feed(r.session, r.view(), x.data(), 0, out), RAVLIN_OK);
        EXPECT_EQ(out.n_frames, 64) << "the first chunk's rows and the second's, whose 72 frames had arrived";
    }
}

TEST(Nemotron3DiarStream, EncoderDumpOfTheFirstChunkAndTheHandedOutRows) {
    TempDir dir;
    const std::string d = dir.path().string();
    // Set before the fresh process runs, so that the runs in it find the dump directory.
    setenv("RAVLIN_DUMP_DIR", d.c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([&] {
        testing::internal::CaptureStderr();
        const std::vector<float> x = audio(16000);
        for (const char* value : {"1", "0"}) {
            SCOPED_TRACE(value);
            const ScopedEnv dump("RAVLIN_NEMOTRON3_DIAR_ENCODER_DUMP", value);
            Rig r;
            ravlin::DiarizeProbs out;
            ASSERT_EQ(n3::diarize_recording(r.session, r.view(), x.data(), int(x.size()), 0, out), RAVLIN_OK);
            // More than two chunks are needed to show that chunks after the first ask for no
            // encoder dump.
            ASSERT_GT(r.graph.calls.size(), 2u);
            for (size_t i = 0; i < r.graph.calls.size(); ++i)
                EXPECT_EQ(r.graph.calls[i].dump, i == 0 && std::string(value) == "1") << i;
            // 100 rows of 2 floats are 800 bytes. The second pass expects the same size, so a dump
            // replaces the file and does not append to it.
            EXPECT_EQ(std::filesystem::file_size(d + "/diar.probs.f32"), size_t(100) * kSpk * sizeof(float));
            EXPECT_EQ(std::filesystem::file_size(d + "/enc.mel.in.f32"), size_t(100) * kMels * sizeof(float));
        }
        Rig r;
        ASSERT_EQ(n3::stream_begin(r.session, r.view(), 0), RAVLIN_OK);
        ravlin::DiarizeProbs out;
        // Five pieces of 3000 samples and a last one of 1000.
        for (size_t at = 0; at < x.size(); at += 3000)
            ASSERT_EQ(n3::stream_feed(r.session, r.view(), x.data() + at, int(std::min<size_t>(3000, x.size() - at)), out),
                      RAVLIN_OK);
        ASSERT_EQ(n3::stream_flush(r.session, r.view(), out), RAVLIN_OK);
        // Rows of the feeds and of the flush together, although each call hands out only its own.
        EXPECT_EQ(r.session.debug_probs.size(), size_t(100) * kSpk);
        EXPECT_EQ(std::filesystem::file_size(d + "/diar.probs.f32"), size_t(100) * kSpk * sizeof(float));
        testing::internal::GetCapturedStderr();
    });
    unsetenv("RAVLIN_DUMP_DIR");
}
