/*
 * Checks the speaker cache from its arithmetic up to whole steps: budgets, the two top-k rules and
 * scores first, then compression, then the folding of chunks and the window bounds. The
 * compression tests build a cache whose embedding rows encode their own frame number, compress it,
 * and read the numbers back to see which frame landed in which slot. Expected slot lists are
 * worked out by hand from the budgets, so a change to a default rate, a boost or a tie order shows
 * up as a different list. Steps through update start from a partly filled or empty state and look
 * at the counts, rows and flags it leaves.
 */
#include "core/diarize_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace dc = ravlin::diarize_cache;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const double kNan = std::nan("");

// A cache of `preds.size() / n` rows whose embedding row i is {i, -i}.
dc::State cache_of(const std::vector<float>& preds, int32_t n) {
    dc::State st;
    // The size of preds should be a multiple of n; a remainder would be dropped from the count.
    // The rows are 2 wide, so compress has to be called with d 2 on this state.
    st.spkcache_frames = static_cast<int32_t>(preds.size() / size_t(n));
    for (int32_t i = 0; i < st.spkcache_frames; ++i) {
        st.spkcache.push_back(float(i));
        st.spkcache.push_back(-float(i));
    }
    st.spkcache_preds = preds;
    st.spkcache_preds_ready = true;
    return st;
}

// Frame of every slot after a compression (-1 for a slot holding `silence`).
std::vector<int32_t> slot_frames(const dc::State& st, const std::vector<float>& silence) {
    std::vector<int32_t> out;
    for (int32_t j = 0; j < st.spkcache_frames; ++j) {
        const float* e = st.spkcache.data() + size_t(j) * 2;
        // The silence vector must differ from every {i, -i}, or a real frame would read as -1.
        // Vectors such as {0.5, 0.25} or {-7, 7} cannot match, since i is a whole number from 0
        // up.
        out.push_back(e[0] == silence[0] && e[1] == silence[1] ? -1 : int32_t(e[0]));
    }
    return out;
}

// Whatever is not set keeps its default: score floor 0.25, recency boost 0.05, rates 0.75, 1.5 and
// 0.5, and FIFO length and update period 0. The expected values in the tests rest on these.
dc::Rule rule_of(int32_t L, int32_t sil, dc::Topk topk) {
    dc::Rule r;
    r.spkcache_len = L;
    r.sil_frames_per_spk = sil;
    r.topk = topk;
    return r;
}

// For results whose order is unspecified, so that only the chosen members are compared.
std::set<int64_t> as_set(const std::vector<int64_t>& v) { return {v.begin(), v.end()}; }

}  // namespace

TEST(DiarizeCache, SlotBudgets) {
    struct Case {
        int32_t L, n, sil;
        dc::Budget want;
    };
    // Each row is L, speakers, silence slots, then per, strong_k, weak_k and min_pos. For 264 / 4
    // - 1 = 65 the products 48.75, 97.5 and 32.5 are all rounded down. In the fourth row per is 2
    // - 3 = -1, and -0.75, -1.5 and -0.5 go down to -1, -2 and -1, where truncation would give 0,
    // -1 and 0.
    const std::vector<Case> cases = {
        {188, 4, 3, {44, 33, 66, 22}},
        {264, 4, 1, {65, 48, 97, 32}},
        {24, 4, 3, {3, 2, 4, 1}},
        {8, 4, 3, {-1, -1, -2, -1}},  // floor of negative products
        {188, 0, 3, {-3, -3, -5, -2}},  // no speakers: no division
    };
    for (const Case& c : cases) {
        const dc::Budget b = dc::budget(rule_of(c.L, c.sil, dc::Topk::torch_cpu), c.n);
        EXPECT_EQ(b.per, c.want.per) << c.L << "/" << c.n;
        EXPECT_EQ(b.strong_k, c.want.strong_k) << c.L << "/" << c.n;
        EXPECT_EQ(b.weak_k, c.want.weak_k) << c.L << "/" << c.n;
        EXPECT_EQ(b.min_pos, c.want.min_pos) << c.L << "/" << c.n;
    }
    // Rates read from a model file stay inside the integer range.
    dc::Rule r = rule_of(188, 3, dc::Topk::torch_cpu);
    // per is 44 here, so the other two products, about 4.4e31 and -4.4e31, hit the two ends of the
    // clamp, while NaN takes the early return.
    r.strong_boost_rate = std::nanf("");
    r.weak_boost_rate = 1e30f;
    r.min_pos_scores_rate = -1e30f;
    const dc::Budget b = dc::budget(r, 4);
    EXPECT_EQ(b.strong_k, 0);
    EXPECT_EQ(b.weak_k, INT32_MAX);
    EXPECT_EQ(b.min_pos, INT32_MIN);
}

// The tie orders are what libstdc++'s introselect and heap selection leave over
// (value, index) pairs in index order; a toolchain that changes them shows here.
TEST(DiarizeCache, TorchTopkChoicesAndTieOrders) {
    const double inf = std::numeric_limits<double>::infinity();
    // 128 is exactly 64 times k 2, the smallest size that takes the heap path; the vectors of 100
    // values stay on the selection path.
    std::vector<double> nan_inf_128(128, 0.0);
    nan_inf_128[5] = inf;
    nan_inf_128[100] = kNan;
    std::vector<double> sevens_128(128, 2.0), sevens_100(100, 2.0);
    // Three maxima compete for two places, so one of the tied entries has to lose and the two
    // paths can be told apart by which one does.
    sevens_128[3] = sevens_128[70] = sevens_128[127] = 7.0;
    sevens_100[3] = sevens_100[70] = sevens_100[99] = 7.0;
    struct Case {
        const char* what;
        std::vector<double> values;
        int64_t k;
        std::vector<int64_t> want;
    };
    // Compared as ordered lists, because the order in which the algorithm leaves its picks is part
    // of what is pinned here. A k outside the range is clamped: -2 gives nothing, and 5 out of 3
    // gives all three.
    const std::vector<Case> cases = {
        {"k 0", {1, 2, 3}, 0, {}},
        {"negative k", {1, 2, 3}, -2, {}},
        {"k above the count", {1, 3, 2}, 5, {1, 2, 0}},
        {"NaN before +inf, selection", {1, inf, kNan, 0}, 2, {2, 1}},
        {"NaN before +inf, heap", nan_inf_128, 2, {100, 5}},
        {"100 equal values: selection", std::vector<double>(100, 1.0), 2, {67, 66}},
        {"128 equal values: heap", std::vector<double>(128, 1.0), 2, {0, 1}},
        {"three tied maxima of 100", sevens_100, 2, {99, 70}},
        {"three tied maxima of 128", sevens_128, 2, {70, 3}},
        {"tied maxima among five", {3, 1, 3, 2, 3}, 2, {2, 4}},
        {"ten equal values", std::vector<double>(10, 1.0), 3, {8, 6, 7}},
        {"every value", std::vector<double>(5, 1.0), 5, {2, 4, 3, 0, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(dc::aten_topk_indices(c.values, c.k), c.want) << c.what;
}

TEST(DiarizeCache, LowestIndexTopkBreaksTiesByIndexAndRanksNanLast) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> values;
        int64_t k;
        std::set<int64_t> want;
    };
    // The same values as in the PyTorch test, but here the highest index, 99, must lose the tie.
    std::vector<double> sevens(100, 2.0);
    sevens[3] = sevens[70] = sevens[99] = 7.0;
    // With k 2 the NaN case shows that even -inf beats NaN; with k 3 a NaN has to be taken, and
    // the one at index 0 wins over the one at index 2.
    const std::vector<Case> cases = {
        {sevens, 2, {3, 70}},
        {std::vector<double>(100, 1.0), 3, {0, 1, 2}},
        {{kNan, 1, kNan, -inf}, 2, {1, 3}},
        {{kNan, 1, kNan, -inf}, 3, {0, 1, 3}},
        {{-inf, -inf, 5, -inf}, 2, {0, 2}},
        {{1, 2}, 0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(as_set(dc::topk_lowest_index(c.values, c.k)), c.want);
}

TEST(DiarizeCache, ScoresSumTheOtherSpeakersInFourStridedParts) {
    // Eight speakers whose strided sum differs from a plain left-to-right sum.
    const std::vector<float> p = {0.56f, 0.90f, 0.80f, 0.27f, 0.70f, 0.33f, 0.20f, 0.60f};
    // Has to equal the default pred_score_threshold, which rule_of leaves in place.
    const float th = 0.25f;
    float v[8], part[4] = {0, 0, 0, 0}, plain = 0.0f;
    for (int s = 0; s < 8; ++s) {
        v[s] = std::log(std::max(th, 1.0f - p[s]));
        part[s % 4] += v[s];
        plain += v[s];
    }
    const float strided = ((part[0] + part[1]) + part[2]) + part[3];
    // Guards the test itself: if both sums came out equal for these inputs, the exact comparison
    // below could not tell one order of summing from the other.
    ASSERT_NE(strided, plain);
    // per is 264 / 8 - 1 = 32 and min_pos 16. A single row cannot reach 16 positive scores, so no
    // speaker's overlapped scores are dropped and the raw formula shows.
    dc::Rule r = rule_of(264, 1, dc::Topk::torch_cpu);
    const std::vector<float> sc = dc::cache_scores(p, 1, 8, r);
    for (int s = 0; s < 8; ++s) {
        if (p[s] > 0.5f) {
            // An exact comparison, down to the last bit. The floor can be left out for log(p)
            // because a p above 0.5 is already above 0.25.
            EXPECT_EQ(sc[s], ((std::log(p[s]) - v[s]) + strided) + 0.6931472f) << s;
        } else {
            EXPECT_EQ(sc[s], -kInf) << s;
        }
    }
}

TEST(DiarizeCache, ScoreRules) {
    const float nan = std::nanf("");
    const std::vector<float> preds = {
        0.9f, 0.1f,  // speaker 0 alone
        0.9f, 0.9f,  // overlap: both scores negative
        0.5f, 0.2f,  // 0.5 is not speech
        0.9f, nan,   // NaN in the other speaker's floor makes the score NaN
        0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f,
        0.9f, 0.1f,  // rows 8 and 9 are beyond the cache length
        0.1f, 0.1f,
    };
    // The two ln 0.25 terms cancel, leaving 2 ln 0.9 + ln 2 ≈ 0.48. With both speakers at 0.9 one
    // ln 0.25 remains, which gives about -0.80.
    const float alone = ((std::log(0.9f) - std::log(0.25f)) + (std::log(0.25f) + std::log(0.9f))) + 0.6931472f;
    const float overlap = ((std::log(0.9f) - std::log(0.25f)) + (std::log(0.25f) + std::log(0.25f))) + 0.6931472f;
    // The expectations for row 1 depend on overlap being negative, since the filter removes
    // nothing but non-positive scores.
    ASSERT_LT(overlap, 0.0f);
    // L 8, 2 speakers, 1 silence slot: per 3, so 1 positive score drops a
    // speaker's non-positive speech frames; a rate of 10 needs 30.
    for (const float rate : {0.5f, 10.0f}) {
        dc::Rule r = rule_of(8, 1, dc::Topk::torch_cpu);
        r.min_pos_scores_rate = rate;
        const std::vector<float> sc = dc::cache_scores(preds, 10, 2, r);
        const bool drops = rate < 1.0f;
        // Entry 2 * row + speaker: sc[2] and sc[3] are the overlapped row 1, sc[6] and sc[7] the
        // row with the NaN, sc[16] and sc[17] row 8.
        EXPECT_FLOAT_EQ(sc[0], alone);
        EXPECT_EQ(sc[1], -kInf);
        if (drops) {
            EXPECT_EQ(sc[2], -kInf) << "speaker 0 has a positive frame: its overlapped frame is dropped";
            // A NaN score is not greater than zero, so the filter removes it like a negative one.
            // When the filter does not apply, NaN survives.
            EXPECT_EQ(sc[6], -kInf);
        } else {
            EXPECT_FLOAT_EQ(sc[2], overlap);
            EXPECT_TRUE(std::isnan(sc[6]));
        }
        EXPECT_FLOAT_EQ(sc[3], overlap) << "speaker 1 has no positive frame";
        EXPECT_EQ(sc[4], -kInf);
        EXPECT_EQ(sc[5], -kInf);
        // Speaker 1's own probability is the NaN here, and a NaN is not above 0.5, so the score is
        // -inf whatever the rate.
        EXPECT_EQ(sc[7], -kInf);
        // Row 8 is the first one past the cache length of 8 and so the first to get the recency
        // boost.
        EXPECT_FLOAT_EQ(sc[16], alone + 0.05f);
        EXPECT_EQ(sc[17], -kInf);
        r.scores_boost_latest = 0.0f;
        EXPECT_FLOAT_EQ(dc::cache_scores(preds, 10, 2, r)[16], alone);
    }
}

TEST(DiarizeCache, BoostKeepsMinusInfinityAndFollowsTheTopkRule) {
    // By column, speaker 0 has 1, 1, 1, 2 and speaker 1 has -inf, 1, 0, -inf. Both have a choice
    // that matters: a three-way tie for the second place in one, exactly two finite scores in the
    // other.
    std::vector<float> scores = {1, -kInf, 1, 1, 1, 0, 2, -kInf};  // 4 frames x 2 speakers
    dc::boost_topk_scores(scores, 4, 2, 2, 2.0f, dc::Topk::lowest_index_first);
    const float b = 2.0f * 0.6931472f;
    // Speaker 0: frame 3, then frame 0 of the tied frames 0-2; speaker 1: frames 1 and 2.
    EXPECT_EQ(scores, (std::vector<float>{1 + b, -kInf, 1, 1 + b, 1, 0 + b, 2 + b, -kInf}));
    // A k of 0 must leave the scores as the first call made them.
    dc::boost_topk_scores(scores, 4, 2, 0, 2.0f, dc::Topk::lowest_index_first);
    EXPECT_EQ(scores[0], 1 + b);
}

// Rows of 4 speakers where speaker i % 4 alone speaks in the first `active`
// rows, nobody in the rest.
std::vector<float> round_robin(int rows, int active) {
    // A speaker's speech frames all have identical rows and therefore identical scores, so within
    // a speaker only the boosts and the tie rule can separate them.
    std::vector<float> preds;
    for (int i = 0; i < rows; ++i)
        for (int s = 0; s < 4; ++s) preds.push_back(i < active && s == i % 4 ? 0.9f : 0.05f);
    return preds;
}

TEST(DiarizeCache, CompressionKeepsArrivalOrderPerSpeakerThenSilenceSlots) {
    // 200 rows, 44 speech frames per speaker: L 188 = 4 x 44 frames + 12 silence slots.
    for (const dc::Topk topk : {dc::Topk::lowest_index_first, dc::Topk::torch_cpu}) {
        // There are 4 x 44 = 176 finite scores and 12 silence entries, exactly as many as the 188
        // slots. All of them are taken whatever the tie order, so both top-k rules must produce
        // the same list.
        dc::State st = cache_of(round_robin(200, 176), 4);
        const std::vector<float> silence = {0.5f, 0.25f};
        dc::compress(st, rule_of(188, 3, topk), 4, 2, silence);
        ASSERT_EQ(st.spkcache_frames, 188);
        ASSERT_EQ(st.spkcache.size(), 188u * 2);
        ASSERT_EQ(st.spkcache_preds.size(), 188u * 4);
        EXPECT_EQ(st.compress_count, 1);
        // Speaker s speaks in frames s, s + 4, s + 8 and so on. Its three silence entries follow
        // its last frame, because they have the highest flat indices in its block.
        std::vector<int32_t> want;
        for (int s = 0; s < 4; ++s) {
            for (int j = 0; j < 44; ++j) want.push_back(s + 4 * j);
            want.insert(want.end(), 3, -1);
        }
        const std::vector<int32_t> frames = slot_frames(st, silence);
        EXPECT_EQ(frames, want);
        for (int32_t j = 0; j < 188; ++j) {
            const float* pr = st.spkcache_preds.data() + size_t(j) * 4;
            if (frames[j] < 0) {
                EXPECT_EQ(std::vector<float>(pr, pr + 4), std::vector<float>(4, 0.0f));
            } else {
                // Shows that the predictions moved along with the embedding: the speaker who owns
                // the frame still has 0.9 in the new slot.
                EXPECT_EQ(pr[frames[j] % 4], 0.9f);
            }
        }
    }
}

TEST(DiarizeCache, CompressionTiesGoToTheLowerSpeakerAndFrame) {
    // 50 speech frames per speaker compete for 176 slots. Each speaker's 3
    // newest frames carry the recency boost, 30 more the strong boost; the
    // weak-boosted rest are tied, and the lower flat index wins.
    dc::State st = cache_of(round_robin(200, 200), 4);
    const std::vector<float> silence = {0.5f, 0.25f};
    dc::compress(st, rule_of(188, 3, dc::Topk::lowest_index_first), 4, 2, silence);
    const std::vector<int32_t> frames = slot_frames(st, silence);
    std::vector<int32_t> want;
    // 12 of the 188 slots go to silence. The 33 strongly boosted frames per speaker take 132 of
    // the remaining 176, which leaves 44 for the tied rest of 17 per speaker: 17 for speaker 0, 17
    // for speaker 1, 10 for speaker 2 and none for speaker 3.
    const int32_t kept[4] = {50, 50, 43, 33};
    for (int s = 0; s < 4; ++s) {
        std::vector<int32_t> own;
        for (int j = 0; j < 50; ++j) own.push_back(s + 4 * j);
        // Boosted: the 30 earliest non-recent frames and the 3 recent ones;
        // of the 17 others, the earliest as far as the slots reach.
        std::vector<int32_t> pick(own.begin(), own.begin() + 30);
        pick.insert(pick.end(), own.begin() + 30, own.begin() + 30 + (kept[s] - 33));
        // The recent frames are rows 188 to 199, three per speaker.
        pick.insert(pick.end(), own.end() - 3, own.end());
        // The picks are listed by boost, whereas the slots hold them in time order.
        std::sort(pick.begin(), pick.end());
        want.insert(want.end(), pick.begin(), pick.end());
        want.insert(want.end(), 3, -1);
    }
    EXPECT_EQ(frames, want);
}

TEST(DiarizeCache, CompressionFillsSlotsOfSilentSpeakersWithSilence) {
    // Speaker 1 never speaks, speaker 0 in 5 of 10 frames; L 8, 1 silence slot.
    const std::set<int> active = {0, 1, 3, 5, 6};
    std::vector<float> preds;
    for (int i = 0; i < 10; ++i) {
        preds.push_back(active.count(i) ? 0.8f : 0.1f);
        preds.push_back(0.3f);
    }
    // Five finite scores and two silence entries fill only 7 of the 8 slots, so the eighth choice
    // falls on a -inf score and becomes an empty one.
    dc::State st = cache_of(preds, 2);
    const std::vector<float> silence = {-7.0f, 7.0f};
    dc::compress(st, rule_of(8, 1, dc::Topk::torch_cpu), 2, 2, silence);
    // Speaker 0's frames, its silence slot, speaker 1's silence slot, one empty choice.
    EXPECT_EQ(slot_frames(st, silence), (std::vector<int32_t>{0, 1, 3, 5, 6, -1, -1, -1}));
    // Offset 10 is slot 5 times 2 speakers; the last three slots carry no predictions.
    EXPECT_EQ(std::vector<float>(st.spkcache_preds.begin() + 10, st.spkcache_preds.end()), std::vector<float>(6, 0.0f));
}

TEST(DiarizeCache, SentinelNeverMistakenForAFrame) {
    // max_index 3 is itself a flat index of this cache: frame 3 must stay.
    std::vector<float> preds = {0.9f, 0.9f, 0.9f, 0.9f, 0.6f, 0.6f};
    dc::Rule r = rule_of(4, 0, dc::Topk::torch_cpu);
    // The flat list has 6 entries, so the sentinel is raised from 3 to 6. Used as given, 3 would
    // stand both for the real frame 3 and for an empty slot, and that frame would be lost.
    r.max_index = 3;
    r.scores_boost_latest = 0.0f;
    dc::State st = cache_of(preds, 1);
    const std::vector<float> silence = {-1.0f, -1.0f};
    dc::compress(st, r, 1, 2, silence);
    EXPECT_EQ(slot_frames(st, silence), (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(DiarizeCache, TiedCachesFollowTheFamilysTopkRule) {
    // 100 equal frames of one speaker, 2 slots: the boosts alone decide.
    const std::vector<float> preds(100, 0.9f);
    struct Case {
        dc::Topk topk;
        std::vector<int32_t> want;
    };
    // The strong boost goes to 1 frame and the weak one to 3. With the lowest index first these
    // are frame 0, then frames 0 to 2, and the final tie between 1 and 2 goes to 1. Under the
    // other rule the picks of 3 and of 2 out of 100 run as a selection, which leaves other tied
    // frames in front.
    for (const Case& c : {Case{dc::Topk::lowest_index_first, {0, 1}}, Case{dc::Topk::torch_cpu, {0, 68}}}) {
        dc::Rule r = rule_of(2, 0, c.topk);
        // With a cache length of 2, frames 2 to 99 would all count as recent, and the boost would
        // lift them above frames 0 and 1.
        r.scores_boost_latest = 0.0f;
        dc::State st = cache_of(preds, 1);
        dc::compress(st, r, 1, 2, {0.5f, 0.5f});
        EXPECT_EQ(slot_frames(st, {0.5f, 0.5f}), c.want) << int(c.topk);
    }
}

TEST(DiarizeCache, UpdateMovesAtLeastThePeriodFromTheFifo) {
    // One speaker, width 1; a cache long enough never to compress.
    struct Case {
        int32_t fifo_len, period, fifo_before, core;
        int32_t moved;
    };
    // The columns are FIFO length, period, frames already in the FIFO, new core frames, and frames
    // expected to move. In the first case 52 frames exceed 40 by 12, the period asks for 300, and
    // only 52 are there. In the second the overflow of 12 outweighs the period of 10.
    const std::vector<Case> cases = {
        {40, 300, 40, 12, 52},  // pop capped by the FIFO size
        {40, 10, 40, 12, 12},
        {40, 10, 30, 10, 0},    // 40 frames fit
        {0, 0, 0, 7, 7},        // fifo_len 0: the core goes straight to the cache
        {0, 188, 0, 7, 7},
    };
    for (const Case& c : cases) {
        dc::Rule r = rule_of(100000, 1, dc::Topk::torch_cpu);
        r.fifo_len = c.fifo_len;
        r.spkcache_update_period = c.period;
        dc::State st;
        st.fifo_frames = c.fifo_before;
        st.fifo.assign(size_t(c.fifo_before), 1.0f);
        const int32_t n_chunk = c.core + 2;  // one context row at each end
        // The cache starts empty, so the step's predictions cover just the FIFO and the chunk.
        std::vector<float> embs(size_t(n_chunk), 2.0f), preds(size_t(c.fifo_before + n_chunk), 0.6f);
        // Marks the two context rows with a value that no other row has, so that they can be
        // searched for afterwards.
        embs.front() = embs.back() = -1.0f;
        const dc::CoreRows core = dc::update(st, r, 1, 1, embs, n_chunk, preds, 1, 1, nullptr, {0.0f});
        // No cache rows, then the FIFO rows, then one row of left context come before the core.
        EXPECT_EQ(core.first_row, c.fifo_before + 1);
        EXPECT_EQ(core.frames, c.core);
        EXPECT_EQ(st.spkcache_frames, c.moved) << c.fifo_len << "/" << c.period << "/" << c.fifo_before;
        EXPECT_EQ(st.fifo_frames, c.fifo_before + c.core - c.moved);
        EXPECT_EQ(std::count(st.fifo.begin(), st.fifo.end(), -1.0f) + std::count(st.spkcache.begin(), st.spkcache.end(), -1.0f), 0)
            << "context rows never enter the FIFO";
        // With width 1 the sizes count frames: whatever left the FIFO arrived in the cache, and
        // nothing was lost or doubled.
        EXPECT_EQ(st.fifo.size() + st.spkcache.size(), size_t(c.fifo_before + c.core));
    }
}

TEST(DiarizeCache, CachePredictionsBeforeTheFirstCompression) {
    // Two steps with one speaker: the first moves 3 frames, the second 3 more.
    for (const bool refresh : {false, true}) {
        // FIFO length and period are 0, so each step moves its whole core into the cache. After
        // the first step 3 rows fit into 5; after the second, 6 do not.
        dc::Rule r = rule_of(5, 1, dc::Topk::torch_cpu);
        r.refresh_unready_preds = refresh;
        dc::State st;
        dc::update(st, r, 1, 1, {1, 2, 3}, 3, {0.6f, 0.7f, 0.8f}, 0, 0, nullptr, {0.0f});
        ASSERT_EQ(st.spkcache_frames, 3);
        // Without the refresh the cache has rows but no predictions yet, which is a valid state
        // before the first compression.
        EXPECT_EQ(st.spkcache_preds, refresh ? std::vector<float>({0.6f, 0.7f, 0.8f}) : std::vector<float>{});
        EXPECT_FALSE(st.spkcache_preds_ready);
        // The step re-predicts the cache rows; they are taken from it.
        dc::update(st, r, 1, 1, {4, 5, 6}, 3, {0.9f, 0.9f, 0.9f, 0.6f, 0.7f, 0.8f}, 0, 0, nullptr, {0.0f});
        // Reaching this point already shows that all 6 rows of predictions were there, as compress
        // throws when it finds fewer than the cache has frames.
        EXPECT_TRUE(st.spkcache_preds_ready);
        EXPECT_EQ(st.spkcache_frames, 5);
        EXPECT_EQ(st.compress_count, 1);
        EXPECT_EQ(st.spkcache_preds.size(), 5u);
    }
}

TEST(DiarizeCache, CompressesOnlyBeyondTheCacheLength) {
    struct Case {
        int32_t cache_before, moved;
        int32_t rows_after, compressions;
    };
    // The limit itself is allowed: 260 + 4 = 264 rows stay as they are, whereas 265 are already
    // compressed back to 264.
    for (const Case& c : {Case{260, 40, 264, 1}, Case{260, 4, 264, 0}, Case{0, 265, 264, 1}}) {
        dc::Rule r = rule_of(264, 1, dc::Topk::torch_cpu);
        r.spkcache_update_period = 0;
        dc::State st;
        // Only the rows and their count are set. The cache's predictions stay empty on purpose,
        // since a step that compresses takes them from its own output.
        st.spkcache_frames = c.cache_before;
        st.spkcache.assign(size_t(c.cache_before) * 2, 0.5f);
        std::vector<float> embs(size_t(c.moved) * 2, 0.25f), preds;
        for (int i = 0; i < (c.cache_before + c.moved) * 4; ++i) preds.push_back(i % 5 == 0 ? 0.9f : 0.1f);
        dc::update(st, r, 4, 2, embs, c.moved, preds, 0, 0, nullptr, std::vector<float>(2, 0.0f));
        EXPECT_EQ(st.spkcache_frames, c.rows_after) << c.cache_before << "+" << c.moved;
        EXPECT_EQ(st.spkcache.size(), size_t(c.rows_after) * 2);
        EXPECT_EQ(st.compress_count, c.compressions);
        // The flag is raised by the first compression and not by merely adding rows.
        EXPECT_EQ(st.spkcache_preds_ready, c.compressions > 0);
        EXPECT_EQ(st.fifo_frames, 0);
    }
}

TEST(DiarizeCache, SilenceMeanOfPoppedFrames) {
    dc::Rule r = rule_of(1000, 1, dc::Topk::lowest_index_first);
    std::vector<float> mean(2, 0.0f);
    int64_t n_sil = 0;
    // Holds references, so the step's changes can be read directly from mean and n_sil although
    // sil itself is const.
    const dc::SilenceMean sil{mean, n_sil, 0.2f};
    dc::State st;
    // No silent frame among the popped: nothing changes.
    dc::update(st, r, 2, 2, {1, 1, 2, 2}, 2, {0.3f, 0.0f, 0.1f, 0.1f}, 0, 0, &sil, mean);
    // The two frames sum to 0.3 and 0.2, and a sum equal to the threshold is not silent.
    EXPECT_EQ(mean, (std::vector<float>{0, 0}));
    EXPECT_EQ(n_sil, 0);
    // First silent frames: their plain average (0.19 is silent, 0.2 is not).
    dc::update(st, r, 2, 2, {2, 4, 4, 8, 9, 9}, 3, {0, 0, 0, 0, 0.09f, 0.1f, 0.1f, 0.09f, 0.15f, 0.05f}, 0, 0, &sil,
               mean);
    // The step's predictions start with two rows of zeros for the frames already cached. Those sum
    // to less than the threshold but are not counted again, because only frames popped in this
    // step are looked at. The average is that of {2, 4} and {4, 8}.
    EXPECT_EQ(mean, (std::vector<float>{3, 6}));
    EXPECT_EQ(n_sil, 2);
    // Then a running mean over all silent frames.
    dc::update(st, r, 2, 2, {6, 0}, 1, std::vector<float>(size_t(st.spkcache_frames + 1) * 2, 0.0f), 0, 0, &sil, mean);
    // Old mean times old count plus the new frame {6, 0}: (3 · 2 + 6) / 3 = 4 and (6 · 2 + 0) / 3
    // = 4.
    EXPECT_EQ(mean, (std::vector<float>{4, 4}));
    EXPECT_EQ(n_sil, 3);
}

TEST(DiarizeCache, ChunkWindows) {
    struct Case {
        const char* what;
        int64_t pos;
        int32_t chunk, lc, rc, sub;
        int64_t limit, available;
        bool ready;
        dc::Window want;
    };
    // A chunk of 188 frames at 8 mel frames each spans 1504, and one frame of context adds 8,
    // hence 1512 and a second start of 1504 - 8 = 1496. With a limit of 1507 only 3 mel frames
    // remain on the right, yet they count as one frame. At position 12 the left context is cut
    // from 24 to 12 mel frames, or 1.5 frames, which rounds to 2.
    const std::vector<Case> cases = {
        {"stream, first", 0, 188, 1, 1, 8, -1, 1512, true, {0, 1504, 1512, 0, 1}},
        {"stream, waits for the right context", 0, 188, 1, 1, 8, -1, 1511, false, {}},
        {"stream, second", 1504, 188, 1, 1, 8, -1, 5000, true, {1496, 3008, 3016, 1, 1}},
        {"recording, second", 1504, 188, 1, 1, 8, 5000, 5000, true, {1496, 3008, 3016, 1, 1}},
        {"recording, short tail", 1504, 188, 1, 1, 8, 2000, 2000, true, {1496, 2000, 2000, 1, 0}},
        {"recording, part of a hop of right context", 0, 188, 1, 1, 8, 1507, 1507, true, {0, 1504, 1507, 0, 1}},
        {"recording, done", 2000, 188, 1, 1, 8, 2000, 2000, false, {}},
        {"left context rounds to the nearest frame", 12, 2, 3, 0, 8, 100, 100, true, {0, 28, 28, 2, 0}},
        {"three-frame chunks", 48, 3, 0, 1, 8, -1, 80, true, {48, 72, 80, 0, 1}},
        {"lengths beyond 32 bits", 0, 1 << 30, 0, 1 << 30, 8, -1, int64_t(1) << 40, true,
         {0, int64_t(1) << 33, int64_t(1) << 34, 0, 1 << 30}},
    };
    for (const Case& c : cases) {
        dc::Window w;
        ASSERT_EQ(dc::next_window(c.pos, c.chunk, c.lc, c.rc, c.sub, c.limit, c.available, w), c.ready) << c.what;
        // After a false return the window may be partly written, so its fields are not compared.
        if (!c.ready) continue;
        EXPECT_EQ(w.start, c.want.start) << c.what;
        EXPECT_EQ(w.core_end, c.want.core_end) << c.what;
        EXPECT_EQ(w.end, c.want.end) << c.what;
        EXPECT_EQ(w.lc_frames, c.want.lc_frames) << c.what;
        EXPECT_EQ(w.rc_frames, c.want.rc_frames) << c.what;
    }
}

TEST(DiarizeCache, LengthChecks) {
    struct Case {
        int32_t chunk, lc, rc, fifo, cache, period, sil;
        ravlin_status want;
    };
    // The second row holds the smallest accepted values. Each rejected row differs from the first
    // in a single value, so every condition is tested alone, and the literal 1 also pins the
    // numeric value of the error status.
    const std::vector<Case> cases = {
        {188, 1, 1, 0, 188, 188, 3, RAVLIN_OK},    {1, 0, 0, 0, 0, 0, 0, RAVLIN_OK},
        {0, 1, 1, 0, 188, 188, 3, 1},              {188, -1, 1, 0, 188, 188, 3, 1},
        {188, 1, -1, 0, 188, 188, 3, 1},           {188, 1, 1, -1, 188, 188, 3, 1},
        {188, 1, 1, 0, -188, 188, 3, 1},           {188, 1, 1, 0, 188, -1, 3, 1},
        {188, 1, 1, 0, 188, 188, -1, 1},
    };
    for (const Case& c : cases) {
        dc::Rule r = rule_of(c.cache, c.sil, dc::Topk::torch_cpu);
        r.fifo_len = c.fifo;
        r.spkcache_update_period = c.period;
        EXPECT_EQ(dc::check_lengths(c.chunk, c.lc, c.rc, r), c.want)
            << c.chunk << " " << c.lc << " " << c.rc << " " << c.fifo << " " << c.cache << " " << c.period << " " << c.sil;
    }
}
