#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer.h"
#include "core/diarize_test_support.h"
#include "graph/block_test_support.h"

namespace sf = ravlin::sortformer;
using ravlin::block_test::ScopedEnv;

namespace {

constexpr int32_t kSub = 8, kSpk = 2, kD = 2, kMels = 16, kHop = 160, kNfft = 512;

// A pre-encode stage that gives ceil(n / 8) frames, each the mean and the
// mean square of its 8 mel frames over all bins, and a head whose
// probabilities are the sigmoids of the two values plus a share of their mean
// over the whole sequence: every row depends on the mel frames of its own
// encoder frame and on the cache and FIFO it is run with.
class MelGraphs : public sf::ChunkGraphs {
public:
    ravlin_status pre_encode(const std::vector<float>& mel, int32_t n_bins, int32_t n_frames,
                             std::vector<float>& embs) override {
        ++pre_encode_calls;
        last_mel = mel;
        last_frames = n_frames;
        embs.clear();
        for (int32_t g = 0; g < n_frames; g += kSub) {
            double sum = 0.0, sq = 0.0;
            int n = 0;
            for (int32_t t = g; t < std::min(g + kSub, n_frames); ++t)
                for (int32_t k = 0; k < n_bins; ++k, ++n) {
                    const double v = mel[size_t(k) * n_frames + t];
                    sum += v;
                    sq += v * v;
                }
            embs.push_back(float(sum / n / 10.0));
            embs.push_back(float(sq / n / 100.0));
        }
        return RAVLIN_OK;
    }
    ravlin_status infer(const std::vector<float>& seq, int32_t n_rows, std::vector<float>& probs) override {
        probs.resize(size_t(n_rows) * kSpk);
        for (int32_t s = 0; s < kSpk; ++s) {
            float mean = 0.0f;
            for (int32_t r = 0; r < n_rows; ++r) mean += seq[size_t(r) * kD + s] / float(n_rows);
            for (int32_t r = 0; r < n_rows; ++r)
                probs[size_t(r) * kSpk + s] = 1.0f / (1.0f + std::exp(-(seq[size_t(r) * kD + s] + 0.25f * mean)));
        }
        return RAVLIN_OK;
    }
    int pre_encode_calls = 0;
    std::vector<float> last_mel;
    int32_t last_frames = 0;
};

sf::SortformerHParams hparams() {
    sf::SortformerHParams hp;
    hp.max_speakers = kSpk;
    hp.frame_hop = kSub * kHop;
    hp.d_model = kD;
    hp.subsampling_factor = kSub;
    ravlin::diarize_test::small_front_end(hp);
    hp.chunk_len = 4;  // 32 mel frames a chunk, one encoder frame of context each side
    hp.spkcache_len = 24;
    hp.fifo_len = 8;
    hp.spkcache_update_period = 8;
    return hp;
}

struct Rig {
    sf::SortformerHParams hp = hparams();
    ravlin::MelFrontend mel{sf::mel_config(hp)};
    MelGraphs graphs;
    sf::SortformerSession session;
    sf::DiarizerView view() { return {&hp, &mel, &graphs}; }
};

std::vector<float> audio(int n) { return ravlin::diarize_test::sweep(n, 12345, 200, 300); }

std::vector<float> recording_rows(const std::vector<float>& x) {
    Rig r;
    ravlin::DiarizeProbs out;
    EXPECT_EQ(sf::diarize_recording(r.session, r.view(), x.data(), int(x.size()), 0, out), RAVLIN_OK);
    return out.probs;
}

// Every row of a stream fed in pieces of `piece` samples and flushed.
std::vector<float> stream_rows(const std::vector<float>& x, int piece) {
    Rig r;
    EXPECT_EQ(sf::push_begin(r.session, r.view(), 0), RAVLIN_OK);
    return ravlin::diarize_test::stream_in_pieces(
        x, piece,
        [&](const float* data, int n, ravlin::DiarizeProbs& out) {
            return sf::push_feed(r.session, r.view(), data, n, out);
        },
        [&](ravlin::DiarizeProbs& out) { return sf::push_flush(r.session, r.view(), out); },
        [&] {
            // Audio and mel frames held stay bounded.
            const sf::SortformerPushStream& ps = r.session.push;
            EXPECT_EQ(ps.pcm_first, std::max<int64_t>(kHop * (ps.mel_total - 2), 0));
            EXPECT_LE(ps.mel_total - ps.mel_first, int64_t(4 + 2) * kSub);
        });
}

}  // namespace

// With a per-frame normalisation the frames of a stream are those of the whole
// recording: a partial last hop is a frame of zeros in both (the front end
// zeroes frames past samples / hop), so every row agrees.
TEST(SortformerPush, StreamOfAnySlicingEqualsTheRecording) {
    const struct {
        int samples;
        int64_t rows;  // ceil(ceil(samples / hop) / 8)
    } lengths[] = {
        {48000, 38},  // 300 mel frames, whole hops
        {48080, 38},  // 301 frames, the last of half a hop
        {4800, 4},    // one short chunk
    };
    for (const auto& len : lengths) {
        const std::vector<float> x = audio(len.samples);
        const std::vector<float> offline = recording_rows(x);
        ASSERT_EQ(int64_t(offline.size()), len.rows * kSpk);
        for (int piece : {len.samples, 1000, 160, 37}) {
            SCOPED_TRACE(testing::Message() << len.samples << " samples in pieces of " << piece);
            EXPECT_EQ(stream_rows(x, piece), offline);
        }
    }
}

TEST(SortformerPush, RowsComeBackOnceAChunkAndItsRightContextHaveArrived) {
    Rig r;
    ASSERT_EQ(sf::push_begin(r.session, r.view(), 0), RAVLIN_OK);
    const std::vector<float> x = audio(16000);
    size_t at = 0;
    const auto feed = [&](int n) {
        ravlin::DiarizeProbs out;
        EXPECT_EQ(sf::push_feed(r.session, r.view(), x.data() + at, n, out), RAVLIN_OK);
        at += size_t(n);
        EXPECT_EQ(out.n_speakers, kSpk);
        EXPECT_DOUBLE_EQ(out.frame_ms, 80.0);
        return out.n_frames;
    };
    // Half a window: no frame yet.
    EXPECT_EQ(feed(kNfft / 2 - 1), 0);
    EXPECT_EQ(r.session.push.mel_total, 0);
    // (4 + 1) x 8 = 40 frames complete the first chunk: 39 hops and half a window.
    EXPECT_EQ(feed(39 * kHop + kNfft / 2 - 1 - int(at)), 0);
    EXPECT_EQ(r.session.push.mel_total, 39);
    EXPECT_EQ(r.graphs.pre_encode_calls, 0);
    EXPECT_EQ(feed(1), 4);
    EXPECT_EQ(r.session.push.mel_total, 40);
    EXPECT_EQ(r.graphs.last_frames, 40) << "frames [0, 40): no left context yet";
    // The next chunk needs 32 more frames; it reads from one encoder frame before its core.
    EXPECT_EQ(r.session.push.mel_first, 32 - 8);
    EXPECT_EQ(feed(32 * kHop - 1), 0);
    EXPECT_EQ(feed(1), 4);
    EXPECT_EQ(r.graphs.last_frames, 48);
    EXPECT_EQ(r.session.scratch.state.out_frames, 8);
    EXPECT_TRUE(r.session.scratch.state.out_preds.empty()) << "handed out";
    // A feed of nothing is a step too.
    EXPECT_EQ(feed(0), 0);
}

TEST(SortformerPush, FlushEndsAPartialHopWithAFrameOfZeros) {
    const struct {
        int samples;
        int64_t mel_frames;
        int32_t rows;
        bool zero_frame;
    } cases[] = {
        {1000, 7, 1, true},   // 6 hops and 40 samples
        {960, 6, 1, false},   // 6 whole hops
        {160, 1, 0, false},   // one hop: nothing is processed
        {100, 1, 0, false},   // less than one hop
        {0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        Rig r;
        ASSERT_EQ(sf::push_begin(r.session, r.view(), 0), RAVLIN_OK);
        const std::vector<float> x = audio(std::max(c.samples, 1));
        ravlin::DiarizeProbs fed, flushed;
        ASSERT_EQ(sf::push_feed(r.session, r.view(), x.data(), c.samples, fed), RAVLIN_OK);
        ASSERT_EQ(sf::push_flush(r.session, r.view(), flushed), RAVLIN_OK);
        EXPECT_EQ(fed.n_frames + flushed.n_frames, c.rows);
        EXPECT_EQ(flushed.n_speakers, kSpk);
        if (c.rows == 0) {
            EXPECT_EQ(r.graphs.pre_encode_calls, 0);
            continue;
        }
        EXPECT_EQ(r.session.push.mel_total, c.mel_frames);
        ASSERT_EQ(r.graphs.last_frames, c.mel_frames);
        bool last_zero = true;
        for (int32_t k = 0; k < kMels; ++k)
            last_zero = last_zero && r.graphs.last_mel[size_t(k) * c.mel_frames + c.mel_frames - 1] == 0.0f;
        EXPECT_EQ(last_zero, c.zero_frame);
    }
}

TEST(SortformerPush, RefusalsAbortAndReset) {
    const std::vector<float> x = audio(4000);
    {
        SCOPED_TRACE("no front end");
        Rig r;
        sf::DiarizerView v = r.view();
        v.mel = nullptr;
        ravlin::DiarizeProbs out;
        EXPECT_EQ(sf::push_begin(r.session, v, 0), RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(sf::diarize_recording(r.session, v, x.data(), int(x.size()), 0, out), RAVLIN_ERR_INVALID_ARGUMENT);
    }
    const struct {
        const char* name;
        const char* value;
    } settings[] = {
        {"RAVLIN_SORTFORMER_STREAM_LC", "-1"},
        {"RAVLIN_SORTFORMER_STREAM_RC", "-2"},
        {"RAVLIN_SORTFORMER_STREAM_CHUNK_LEN", "0"},
        {"RAVLIN_SORTFORMER_STREAM_FIFO_LEN", "-5"},
    };
    for (const auto& s : settings) {
        SCOPED_TRACE(s.name);
        const ScopedEnv env(s.name, s.value);
        Rig r;
        ravlin::DiarizeProbs out;
        EXPECT_EQ(sf::push_begin(r.session, r.view(), 0), RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(sf::diarize_recording(r.session, r.view(), x.data(), int(x.size()), 0, out),
                  RAVLIN_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(r.graphs.pre_encode_calls, 0);
    }
    {
        SCOPED_TRACE("abort");
        Rig r;
        ASSERT_EQ(sf::push_begin(r.session, r.view(), 0), RAVLIN_OK);
        r.session.abort_cb = [](void*) { return true; };
        ravlin::DiarizeProbs out;
        EXPECT_EQ(sf::push_feed(r.session, r.view(), x.data(), int(x.size()), out), RAVLIN_ERR_ABORTED);
        EXPECT_TRUE(r.session.aborted);
        EXPECT_EQ(r.session.push.pcm_total, 0) << "nothing appended";
        EXPECT_EQ(sf::push_flush(r.session, r.view(), out), RAVLIN_ERR_ABORTED);
        EXPECT_EQ(sf::diarize_recording(r.session, r.view(), x.data(), int(x.size()), 0, out), RAVLIN_ERR_ABORTED);
    }
    {
        SCOPED_TRACE("reset");
        Rig r;
        ASSERT_EQ(sf::push_begin(r.session, r.view(), 3), RAVLIN_OK);
        EXPECT_EQ(r.session.push.params.chunk_len, 6) << "preset 3";
        ravlin::DiarizeProbs out;
        const std::vector<float> y = audio(20000);
        ASSERT_EQ(sf::push_feed(r.session, r.view(), y.data(), int(y.size()), out), RAVLIN_OK);
        EXPECT_EQ(out.n_frames, 6);
        sf::push_reset(r.session);
        const sf::SortformerPushStream& ps = r.session.push;
        EXPECT_EQ(ps.params.chunk_len, 188);
        EXPECT_EQ(ps.params.lc, 1);
        EXPECT_TRUE(ps.pcm.empty() && ps.mel.empty() && ps.mel_tmp.empty() && ps.emitted.empty());
        EXPECT_EQ(ps.pcm_first + ps.pcm_total + ps.mel_first + ps.mel_total, 0);
        EXPECT_EQ(r.session.scratch.state.out_frames, 0);
        EXPECT_TRUE(r.session.scratch.state.mean_sil_emb.empty());
        EXPECT_EQ(r.session.scratch.mel_pos, 0);
    }
    auto* fresh = static_cast<sf::SortformerSession*>(sf::diarize_new_session());
    EXPECT_EQ(fresh->push.params.chunk_len, 188);
    EXPECT_EQ(fresh->push.params.spkcache_len, 188);
    EXPECT_EQ(fresh->push.params.max_index, 99999);
    delete fresh;
}
