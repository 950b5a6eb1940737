/*
 * Checks the elementary functions bit for bit against the SLEEF library, then the softmax sums,
 * the alignment, the boundary placement and finally align_row as a whole. Bit patterns are
 * compared where reproducibility matters, and tolerances are used where the reference is a
 * double-precision formula. The alignment and placement tests are tables of small cases, several
 * built on tied scores so that the tie rules are fixed too. The align_row tests share one fixture,
 * whose inputs the failure table varies.
 */
#include "arch/cohere_v2/cohere_v2_align.h"

#include <gtest/gtest.h>
#include <sleef.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ravlin::cohere_v2 {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares bit patterns, so +0 and -0 differ, which == would hide. Two NaNs count as equal
// whatever their payload.
bool same_float(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// Every 509th bit pattern, plus 65536 consecutive patterns around each point where
// the algorithms change course.
std::vector<float> sweep_inputs() {
    std::vector<float> out;
    // The counter is 64 bits wide because a 32-bit one would wrap before exceeding 0xFFFFFFFF and
    // loop forever. The sweep yields about 8.4 million inputs, among them subnormals, infinities'
    // neighbours and NaNs.
    for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 509) out.push_back(std::bit_cast<float>(static_cast<uint32_t>(u)));
    // Among these are the cut-offs of sleef_expf at -104 and 100, FLT_MIN where subnormal scaling
    // begins, and 1e38 where sleef_log1pf hands over to sleef_logf. A changed cut-off in the code
    // should be matched by a centre here.
    for (float centre : {1.0f, -1.0f + FLT_EPSILON, -104.0f, 88.72f, 100.0f, FLT_MIN, 1e38f, 0.0f, -0.0f, 0.5f,
                         -0.29f, 1.3333f, 2.0f}) {
        const uint32_t c = std::bit_cast<uint32_t>(centre);
        // Unsigned arithmetic wraps, so around +0 the patterns below the centre run from
        // 0xFFFF8000 up and are NaNs, while those from the centre on are the smallest subnormals.
        for (uint32_t k = 0; k < 65536; ++k) out.push_back(std::bit_cast<float>(c - 32768 + k));
    }
    return out;
}

// Mismatches are counted and reported once per function, as an expectation per input would flood
// the log over millions of values.
TEST(CohereV2Elementary, BitExactAgainstTheSleefOracle) {
    size_t bad_exp = 0, bad_log = 0, bad_log1p = 0;
    std::string first;
    const auto note = [&](const char* f, float x, float ours, float oracle) {
        // Keeps the first mismatch among the three functions together, so the text shown beside
        // one counter may name another function.
        if (first.empty()) first = std::string(f) + "(" + std::to_string(x) + "): " + std::to_string(ours) + " vs " +
                                   std::to_string(oracle);
    };
    for (float x : sweep_inputs()) {
        const float e = detail::sleef_expf(x), eo = Sleef_expf1_u10purecfma(x);
        if (!same_float(e, eo)) ++bad_exp, note("exp", x, e, eo);
        const float l = detail::sleef_logf(x), lo = Sleef_logf1_u10purecfma(x);
        if (!same_float(l, lo)) ++bad_log, note("log", x, l, lo);
        const float p = detail::sleef_log1pf(x);
        if (x > 1e38f) {
            // Above 1e38 the oracle answers +inf; log1p is log(x) there.
            if (!same_float(p, detail::sleef_logf(x))) ++bad_log1p, note("log1p", x, p, detail::sleef_logf(x));
            continue;
        }
        const float po = Sleef_log1pf1_u10purecfma(x);
        if (!same_float(p, po)) ++bad_log1p, note("log1p", x, p, po);
    }
    EXPECT_EQ(bad_exp, 0u) << first;
    EXPECT_EQ(bad_log, 0u) << first;
    EXPECT_EQ(bad_log1p, 0u) << first;
}

// Pins the results at the branches of the three functions, then the accuracy at inputs where a
// simpler formula would fail, then log_sigmoid.
TEST(CohereV2Elementary, SpecialCases) {
    struct Case {
        const char* name;
        float (*f)(float);
        float x, want;
    };
    // The input 100 is not above the cut-off of 100, so it runs through the whole computation with
    // q = 144 and becomes infinite in the final scaling. The input 101 returns early.
    const std::vector<Case> cases = {
        {"exp NaN", detail::sleef_expf, kNaN, kNaN},
        {"exp 101", detail::sleef_expf, 101.0f, kInf},
        {"exp 100 overflows to +inf", detail::sleef_expf, 100.0f, kInf},
        {"exp -105", detail::sleef_expf, -105.0f, 0.0f},
        {"exp -inf", detail::sleef_expf, -kInf, 0.0f},
        {"exp +inf", detail::sleef_expf, kInf, kInf},
        {"exp 0", detail::sleef_expf, 0.0f, 1.0f},
        {"log 0", detail::sleef_logf, 0.0f, -kInf},
        {"log -0", detail::sleef_logf, -0.0f, -kInf},
        {"log +inf", detail::sleef_logf, kInf, kInf},
        {"log -1", detail::sleef_logf, -1.0f, kNaN},
        {"log NaN", detail::sleef_logf, kNaN, kNaN},
        {"log 1", detail::sleef_logf, 1.0f, 0.0f},
        {"log1p -1", detail::sleef_log1pf, -1.0f, -kInf},
        {"log1p below -1", detail::sleef_log1pf, -1.5f, kNaN},
        {"log1p NaN", detail::sleef_log1pf, kNaN, kNaN},
        {"log1p +inf", detail::sleef_log1pf, kInf, kInf},
        {"log1p -0", detail::sleef_log1pf, -0.0f, -0.0f},
        {"log1p 0", detail::sleef_log1pf, 0.0f, 0.0f},
        {"log1p 3e38 is log", detail::sleef_log1pf, 3e38f, detail::sleef_logf(3e38f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_EQ would reject the NaN rows and accept the wrong sign of zero.
        EXPECT_TRUE(same_float(c.f(c.x), c.want)) << c.f(c.x);
    }
    // Subnormals are multiples of 2^-149, so 1e-40f is itself slightly off 1e-40; the tolerance
    // allows for that.
    EXPECT_NEAR(detail::sleef_logf(1e-40f), std::log(1e-40), 1e-5);  // subnormal input
    // 1 + 1e-30 rounds to 1, so a plain log(1 + x) would return 0 here.
    EXPECT_NEAR(detail::sleef_log1pf(1e-30f), 1e-30f, 1e-36f);       // low bits of x kept

    // At ±200 the inner exponential is exactly 0, so those two results can be compared exactly;
    // the others are held to a tolerance against double-precision formulas.
    const std::vector<float> in = {0.0f, -200.0f, kNaN, 200.0f, 3.0f, -3.0f};
    std::vector<float> out(in.size());
    detail::log_sigmoid(in.data(), static_cast<int32_t>(in.size()), out.data());
    EXPECT_NEAR(out[0], -std::log(2.0), 6e-8);
    EXPECT_EQ(out[1], -200.0f);
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_NEAR(out[4], -std::log1p(std::exp(-3.0)), 1e-7);
    EXPECT_NEAR(out[5], -3.0 - std::log1p(std::exp(-3.0)), 1e-6);
}

TEST(CohereV2Elementary, LogSoftmaxStatistics) {
    // A length of 0 returns before the row is read, which makes the null pointer acceptable.
    SoftmaxStats s = log_softmax_stats(nullptr, 0);
    EXPECT_EQ(s.max, -kInf);
    EXPECT_EQ(s.lse, -kInf);
    // A single entry is its own maximum, so the sum is exp(0) = 1 and its logarithm exactly 0.
    const float one = 2.5f;
    s = log_softmax_stats(&one, 1);
    EXPECT_EQ(s.max, 2.5f);
    EXPECT_EQ(s.lse, 0.0f);

    // The NaN also enters the sum and makes lse NaN, so just the maximum is compared.
    const std::vector<float> with_nan = {kNaN, 1.0f, 2.0f};
    EXPECT_EQ(log_softmax_stats(with_nan.data(), 3).max, 2.0f);

    // Groups of four far below the maximum add nothing: eight ones in three groups.
    const std::vector<float> skipped = {0, 0, 0, 0, -200, -300, -400, -500, 0, 0, 0, 0};
    // Entries 4 to 7 form the skipped group, and each partial sum receives two ones from the other
    // groups, giving 8.
    s = log_softmax_stats(skipped.data(), 12);
    EXPECT_EQ(s.max, 0.0f);
    EXPECT_EQ(s.lse, detail::sleef_logf(8.0f));

    // Rows whose sum depends on the order: terms of 1 and of about 2^-24. Summed one by
    // one, or with the partial sums paired otherwise, the small terms vanish into the 1.
    const float x = static_cast<float>(std::log(0.75) - 24 * std::log(2.0));
    // t is about 0.75 × 2^-24, less than half the float spacing above 1, so 1 + t rounds to 1. Two
    // of them joined first make 1.5 × 2^-24, enough to move the sum to 1 + 2^-23.
    const float t = detail::sleef_expf(x);
    {
        const std::vector<float> row = {0, x, x, x, x, x, x};  // the last three add to s0, s1, s2
        const float s0 = 1.0f + t, s1 = t + t, s2 = t + t, s3 = t;
        // Here s2 + s0 rounds to 1 + 2^-23 and s3 + s1 is about 2.25 × 2^-24, so the total becomes
        // 1 + 2^-22, while the one-by-one sum stays at 1.
        const float grouped = (s2 + s0) + (s3 + s1);
        float naive = 1.0f;
        for (int i = 0; i < 6; ++i) naive += t;
        // Guards the test itself: if both orders gave the same sum, the check below would pass for
        // either of them.
        ASSERT_NE(grouped, naive);
        EXPECT_EQ(log_softmax_stats(row.data(), 7).lse, detail::sleef_logf(grouped));
    }
    {
        // exp(a) is about 0.504 × 2^-24 and exp(b) about 0.256 × 2^-24. The two terms of a, added
        // together, just pass half the spacing above 1 and lift the sum to 1 + 2^-23. In the two
        // other orders asserted below, the sum stays at 1.
        const float a = -17.32f, b = -18.0f;
        const std::vector<float> row = {0, a, b, a};
        const float s0 = 1.0f, s1 = detail::sleef_expf(a), s2 = detail::sleef_expf(b), s3 = s1;
        const float grouped = (s2 + s0) + (s3 + s1);
        ASSERT_NE(grouped, (s0 + s1) + (s2 + s3));
        ASSERT_NE(grouped, ((s0 + s1) + s2) + s3);
        EXPECT_EQ(log_softmax_stats(row.data(), 4).lse, detail::sleef_logf(grouped));
    }
    // Up to three entries add term by term.
    const std::vector<float> three = {0, x, x};
    // In this order both small terms vanish and the sum is 1. Adding t + t first would give 1 +
    // 2^-23, so the two orders are distinguishable.
    EXPECT_EQ(log_softmax_stats(three.data(), 3).lse, detail::sleef_logf((1.0f + t) + t));

    const std::vector<float> m = {1, 2, 3, -1, 0, 1};
    std::vector<float> out(6, 7.0f);
    detail::log_softmax_rows(m.data(), 2, 3, out.data());
    for (int r = 0; r < 2; ++r) {
        const SoftmaxStats st = log_softmax_stats(m.data() + 3 * r, 3);
        double sum = 0;
        for (int j = 0; j < 3; ++j) {
            // Exact comparison, since log_softmax_rows must do the same two subtractions as the
            // emission in align_row.
            EXPECT_EQ(out[3 * r + j], (m[3 * r + j] - st.max) - st.lse);
            sum += std::exp(static_cast<double>(out[3 * r + j]));
        }
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }
    // With no rows or no columns the output must keep its previous contents.
    std::vector<float> untouched(3, 7.0f);
    detail::log_softmax_rows(m.data(), 0, 3, untouched.data());
    detail::log_softmax_rows(m.data(), 1, 0, untouched.data());
    EXPECT_EQ(untouched, std::vector<float>(3, 7.0f));
}

// T rows of V log-probabilities: 0 for the wanted label of each frame, -10 for the others.
std::vector<float> one_hot_log_probs(const std::vector<int32_t>& wanted, int32_t V) {
    // The 0 and -10 are not normalised, which does not matter: the search adds up scores and
    // compares them.
    std::vector<float> lp(wanted.size() * V, -10.0f);
    for (size_t t = 0; t < wanted.size(); ++t) lp[t * V + wanted[t]] = 0.0f;
    return lp;
}

TEST(CohereV2Align, ForcedAlignment) {
    struct Case {
        const char* name;
        std::vector<float> log_probs;
        int32_t T, V;
        std::vector<int32_t> targets;
        int32_t blank;
        bool ok;
        std::vector<int32_t> path;
    };
    // With equal scores each step prefers staying in its state, and the final choice prefers the
    // last label to the trailing blank, so the first case never leaves label 1. In the second,
    // three frames for two equal labels leave one possible path, 1 0 1.
    const std::vector<Case> cases = {
        {"equal scores stay and end on the last label", std::vector<float>(12, 0.0f), 4, 3, {1}, 2, true, {1, 1, 1, 1}},
        {"T = L + R leaves no optional blank", std::vector<float>(9, 0.0f), 3, 3, {1, 1}, 0, true, {1, 0, 1}},
        {"the best path", one_hot_log_probs({3, 0, 0, 3, 1, 3}, 4), 6, 4, {0, 1}, 3, true, {3, 0, 0, 3, 1, 3}},
        {"direct step between different labels", one_hot_log_probs({0, 1, 1}, 3), 3, 3, {0, 1}, 2, true, {0, 1, 1}},
        {"too few frames for a repeat", std::vector<float>(6, 0.0f), 2, 3, {1, 1}, 0, false, {}},
        {"a target equal to the blank", std::vector<float>(12, 0.0f), 4, 3, {2}, 2, false, {}},
        {"a target outside the classes", std::vector<float>(12, 0.0f), 4, 3, {3}, 2, false, {}},
        {"a negative target", std::vector<float>(12, 0.0f), 4, 3, {-1}, 2, false, {}},
        {"no targets", std::vector<float>(12, 0.0f), 4, 3, {}, 2, false, {}},
        {"no frames", {}, 0, 3, {1}, 2, false, {}},
        {"blank outside the classes", std::vector<float>(12, 0.0f), 4, 3, {1}, 3, false, {}},
        {"negative blank", std::vector<float>(12, 0.0f), 4, 3, {1}, -1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand so that a failure must clear the path and a success must replace it.
        std::vector<int32_t> path = {9, 9};
        EXPECT_EQ(detail::forced_align(c.log_probs.data(), c.T, c.V, c.targets.data(),
                                       static_cast<int32_t>(c.targets.size()), c.blank, path),
                  c.ok);
        EXPECT_EQ(path, c.path);
    }
}

TEST(CohereV2Align, SpanMerging) {
    // Label 1 occurs in two runs with other labels between, so it must yield two spans. The last
    // run ends with the path itself, which checks the stop at T.
    const std::vector<int32_t> path = {0, 1, 1, 0, 2, 2, 2, 0, 1};
    const std::vector<CtcSpan> spans = detail::merge_tokens(path.data(), 9, 0);
    ASSERT_EQ(spans.size(), 3u);
    const int32_t want[3][3] = {{1, 1, 3}, {2, 4, 7}, {1, 8, 9}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(spans[i].label, want[i][0]);
        EXPECT_EQ(spans[i].start, want[i][1]);
        EXPECT_EQ(spans[i].end, want[i][2]);
    }
    const std::vector<int32_t> blanks = {0, 0};
    EXPECT_TRUE(detail::merge_tokens(blanks.data(), 2, 0).empty());
    EXPECT_TRUE(detail::merge_tokens(nullptr, 0, 0).empty());
}

// Exercises the tie rules, the order and duration limits and the trade between score and distance.
// On failure the contents of `placed` are not compared.
TEST(CohereV2Align, BoundaryPlacement) {
    using Pairs = std::vector<std::pair<int32_t, int32_t>>;
    struct Case {
        const char* name;
        int32_t n;
        std::vector<double> start_scores, end_scores;  // empty: all 0
        Pairs anchors;
        int32_t window;
        double penalty;
        int32_t min_duration;
        bool ok;
        Pairs placed;
    };
    // At position 4, two frames from the anchor at 2, the gain is 2. A penalty of 0.5 costs 1, so
    // -1 beats the -2 at the anchor and the start moves. A penalty of 2 costs 4, and the start
    // stays.
    std::vector<double> peak_at_4(12, -2.0);
    peak_at_4[4] = 0.0;
    // In the overlapping case the first end wants 6 and the second start 4. Meeting at 4, 5 or 6
    // costs 2 each time, and the later position wins, hence 6. In the zero-penalty case the
    // earliest end, 4, is taken first, and the latest start at least one frame before it is 3.
    const std::vector<Case> cases = {
        {"no anchors", 5, {}, {}, {}, 2, 1.0, 1, true, {}},
        {"window 0 lands on the anchors", 11, {}, {}, {{2, 5}, {5, 9}}, 0, 1.0, 1, true, {{2, 5}, {5, 9}}},
        {"anchors closer than the shortest word", 11, {}, {}, {{2, 3}}, 0, 1.0, 2, false, {}},
        {"equal totals: later at each transition, earlier at the end", 10, {}, {}, {{3, 6}}, 2, 0.0, 1, true, {{3, 4}}},
        {"overlapping anchors give touching words", 12, {}, {}, {{2, 6}, {4, 8}}, 3, 1.0, 1, true, {{2, 6}, {6, 8}}},
        {"the shortest word is kept", 12, {}, {}, {{5, 5}}, 3, 1.0, 2, true, {{3, 5}}},
        {"a score peak outweighs a small penalty", 12, peak_at_4, {}, {{2, 9}}, 3, 0.5, 1, true, {{4, 9}}},
        {"a large penalty keeps the anchor", 12, peak_at_4, {}, {{2, 9}}, 3, 2.0, 1, true, {{2, 9}}},
        {"a window outside the positions", 5, {}, {}, {{10, 12}}, 2, 1.0, 1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> zeros(static_cast<size_t>(c.n), 0.0);
        // An empty score list stands for zeros, so in those cases the penalty alone decides.
        const auto& ss = c.start_scores.empty() ? zeros : c.start_scores;
        const auto& es = c.end_scores.empty() ? zeros : c.end_scores;
        // A leftover entry that must be gone when there are no anchors.
        Pairs placed = {{-7, -7}};
        EXPECT_EQ(detail::place_word_boundaries(ss.data(), es.data(), c.n, c.anchors, c.window, c.penalty,
                                                c.min_duration, placed),
                  c.ok);
        if (c.ok) {
            EXPECT_EQ(placed, c.placed);
        }
    }
}

// The row-alignment fixture: 12 mel frames at 2 per CTC frame, classes 0-2 and the blank 3.
struct RowFixture {
    // Twelve mel frames at 2 per CTC frame need six CTC rows; the seventh is surplus and shows
    // that n_ctc_frames may exceed T.
    static constexpr int32_t kMel = 12, kSub = 2, kClasses = 4, kBlank = 3, kCtcRows = 7;
    std::vector<CtcWord> words = {{"hi", {0}}, {",", {}}, {"yo", {1, 2}}};
    std::vector<float> ctc;       // the wanted label of each frame at 10, the others at 0
    std::vector<float> boundary;  // start logits +5 at 2 and 6, end logits +5 at 4 and 10, else -5
    // In order: subsampling factor, window of 2 frames to either side, penalty of 0.1 per frame,
    // least duration of 1 frame.
    AlignParams params{kSub, 2, 0.1, 1};

    RowFixture() {
        // The path spells blank, 0, blank, 1, 2, 2. Labels 1 and 2 belong to the same word and
        // follow each other without a blank.
        const int32_t wanted[kCtcRows - 1] = {3, 0, 3, 1, 2, 2};
        ctc.assign(kCtcRows * kClasses, 0.0f);
        for (int t = 0; t < kCtcRows - 1; ++t) ctc[t * kClasses + wanted[t]] = 10.0f;
        for (int v = 0; v < kClasses; ++v) ctc[(kCtcRows - 1) * kClasses + v] = kNaN;  // beyond T: never read
        boundary.assign(2 * kMel, -5.0f);
        // The logits are interleaved as (start, end), so frame k has its start at 2k and its end
        // at 2k + 1.
        for (int k : {2, 6}) boundary[2 * k] = 5.0f;
        for (int k : {4, 10}) boundary[2 * k + 1] = 5.0f;
    }
    AlignOutput run() const {
        return align_row(words, false, ctc.data(), kCtcRows, kClasses, kBlank, boundary.data(), kMel, params);
    }
};

TEST(CohereV2Align, AlignRowPlacesWordsNearTheirSpans) {
    const RowFixture f;
    const AlignOutput out = f.run();
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.labels, (std::vector<int32_t>{3, 0, 3, 1, 2, 2}));
    ASSERT_EQ(out.spans.size(), 3u);
    EXPECT_EQ(out.spans[2].label, 2);
    EXPECT_EQ(out.spans[2].start, 4);
    EXPECT_EQ(out.spans[2].end, 6);
    // The last end anchor is the frame count itself, scored like the last frame.
    EXPECT_EQ(out.word_spans, (std::vector<std::pair<int32_t, int32_t>>{{2, 4}, {6, 12}}));
    // The end of "yo" moves from its anchor 12 to 10: the logit +5 there scores about -0.007, less
    // 0.2 for two frames of distance, against about -5.007 at 12.
    const std::vector<AlignedWord> want = {{"hi", 2, 4}, {"yo", 6, 10}};  // the comma has no labels
    ASSERT_EQ(out.words.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(out.words[i].text, want[i].text);
        EXPECT_EQ(std::make_pair(out.words[i].start, out.words[i].end), std::make_pair(want[i].start, want[i].end));
    }
    ASSERT_EQ(out.scores.size(), 6u);
    // A logit of 10 beside three zeros has the log-probability 10 - log(exp(10) + 3), about
    // -0.000136, and the six frames share it.
    const double lse = std::log(std::exp(10.0) + 3.0) - 10.0;
    for (float s : out.scores) EXPECT_NEAR(s, -lse, 1e-6);
}

// A row reaches the check it is named after because it passes the ones before it. Some sizes do
// not match the fixture's arrays; those rows fail before the logits are read, and a new row must
// keep to that or bring arrays of its own.
TEST(CohereV2Align, AlignRowFailures) {
    const RowFixture f;
    struct Case {
        const char* name;
        std::vector<CtcWord> words;
        bool outside;
        bool ctc, boundary;  // arrays given
        int32_t n_ctc_frames, n_classes, blank, n_mel;
        AlignParams params;
        std::string error;
        // Set for the placement failure, the last step, where labels and word_spans have been
        // filled already. The earlier failures leave both empty.
        bool aligned;  // labels filled before the failure
    };
    const AlignParams p = f.params;
    const std::vector<CtcWord> w = f.words;
    AlignParams long_words = p;
    // Twenty frames exceed the twelve available, so no end position can follow a start by that
    // much.
    long_words.min_duration_frames = 20;
    AlignParams no_sub = p;
    no_sub.subsampling_factor = 0;
    AlignParams by4 = p;
    by4.subsampling_factor = 4;
    // The third repeat is the 3 that ends "a" and begins "b", so repeats must be counted across
    // words. Ten labels and three repeats need 13 frames, and 48 mel frames at 4 each give 12.
    const std::vector<CtcWord> ten = {{"a", {1, 1, 2, 3}}, {"b", {3, 4, 5, 6}}, {"c", {7, 7}}};
    const std::vector<Case> cases = {
        {"negative mel frames", w, false, true, true, 7, 4, 3, -1, p, "invalid alignment parameters", false},
        {"subsampling 0", w, false, true, true, 7, 4, 3, 12, no_sub, "invalid alignment parameters", false},
        {"pieces outside the CTC head", w, true, true, true, 7, 4, 3, 12, p, "pieces outside the CTC vocabulary", false},
        {"ten labels, three repeats", ten, false, true, true, 12, 9, 8, 48, by4,
         "12 frames are too few for 10 CTC labels with 3 adjacent repeats", false},
        {"a repeat needs three frames", {{"x", {1, 1}}}, false, true, true, 7, 4, 3, 8, by4,
         "2 frames are too few for 2 CTC labels with 1 adjacent repeats", false},
        {"no mel frame", {}, false, true, true, 7, 4, 3, 0, p, "0 frames are too few for 0 CTC labels with 0 adjacent repeats",
         false},
        {"no CTC logits", w, false, false, true, 7, 4, 3, 12, p, "invalid alignment inputs", false},
        {"no boundary logits", w, false, true, false, 7, 4, 3, 12, p, "invalid alignment inputs", false},
        {"fewer CTC rows than frames", w, false, true, true, 5, 4, 3, 12, p, "invalid alignment inputs", false},
        {"blank outside the classes", w, false, true, true, 7, 3, 3, 12, p, "invalid alignment inputs", false},
        {"negative blank", w, false, true, true, 7, 4, -1, 12, p, "invalid alignment inputs", false},
        {"no classes", w, false, true, true, 7, 0, 3, 12, p, "invalid alignment inputs", false},
        {"a label equal to the blank", {{"x", {3}}}, false, true, true, 7, 4, 3, 12, p, "forced alignment failed", false},
        {"a label outside the classes", {{"x", {4}}}, false, true, true, 7, 4, 3, 12, p, "forced alignment failed", false},
        {"words longer than their windows allow", w, false, true, true, 7, 4, 3, 12, long_words,
         "infeasible word boundary placement", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AlignOutput out = align_row(c.words, c.outside, c.ctc ? f.ctc.data() : nullptr, c.n_ctc_frames,
                                          c.n_classes, c.blank, c.boundary ? f.boundary.data() : nullptr, c.n_mel,
                                          c.params);
        EXPECT_EQ(out.error, c.error);
        EXPECT_TRUE(out.words.empty());
        EXPECT_EQ(out.labels.empty(), !c.aligned);
        EXPECT_EQ(out.word_spans.empty(), !c.aligned);
    }
    // Nothing to align is a success when there is a frame.
    for (const std::vector<CtcWord>& words : {std::vector<CtcWord>{}, std::vector<CtcWord>{{",", {}}, {"-", {}}}}) {
        // One mel frame gives T = 1, enough for zero labels. The null logits, zero classes and
        // negative blank go unchecked because align_row returns before looking at them.
        const AlignOutput out = align_row(words, false, nullptr, 0, 0, -1, nullptr, 1, p);
        EXPECT_EQ(out.error, "");
        EXPECT_TRUE(out.words.empty());
    }
}

}  // namespace
}  // namespace ravlin::cohere_v2
