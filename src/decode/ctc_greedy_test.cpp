/*
 * Checks the greedy decoder, its arg-max, the linear layer and the log-softmax against plain
 * reference loops. Rows with a planted winner go through the decoder, and the ids, frames and
 * probabilities that come out are compared with what the collapse rule gives. Random input comes
 * from generators with fixed seeds, so a failure repeats. Threaded and single-threaded runs must
 * agree exactly, while comparisons with the double-precision softmax and product references allow
 * a small tolerance.
 */
#include "decode/ctc_greedy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace ravlin {
namespace {

// Rows of V scores whose arg-maxes are `winners`; the rest of each row is
// varied so the probabilities differ between rows.
std::vector<float> rows_with_argmax(const std::vector<int32_t>& winners, int32_t V, unsigned seed = 3) {
    std::mt19937 rng(seed);
    // The noise stays at or below 0.5 and a planted value is at least 1.0, so the winner is the
    // strict maximum of its row.
    std::uniform_real_distribution<float> u(-2.0f, 0.5f);
    std::vector<float> s(winners.size() * static_cast<size_t>(V));
    for (size_t t = 0; t < winners.size(); ++t) {
        for (int32_t v = 0; v < V; ++v) s[t * V + v] = u(rng);
        // Heights cycle through 1.0, 1.25 and 1.5 (row 4 gets 1.25), so a probability taken from
        // the neighbouring row would not match.
        s[t * V + winners[t]] = 1.0f + 0.25f * static_cast<float>(t % 3);
    }
    return s;
}

double softmax_ref(const float* row, int32_t V, int32_t k) {
    double m = -INFINITY, s = 0.0;
    for (int32_t v = 0; v < V; ++v) m = std::max(m, static_cast<double>(row[v]));
    // Shifting by the maximum keeps every exponent at or below 0, so large logits cannot overflow;
    // the shift cancels in the quotient.
    for (int32_t v = 0; v < V; ++v) s += std::exp(row[v] - m);
    return std::exp(row[k] - m) / s;
}

TEST(CtcGreedy, WorkedExamplesOfEveryHead) {
    // The medasr cases hold a span into this array, not a copy, so it has to outlive them.
    static const int32_t kMedasrNever[] = {1, 2, 3};
    struct Case {
        const char* name;
        int32_t V;
        int32_t blank;
        std::span<const int32_t> suppressed;
        std::vector<int32_t> argmax;
        std::vector<std::pair<int32_t, int32_t>> emitted;  // (id, frame)
    };
    // Each head's call: granite5_ctc its model's blank id, sensevoice 0,
    // gigaam and parakeet the last class, medasr its blank and ids 1-3.
    const Case cases[] = {
        {"granite5_ctc: a a blank a b b", 6, 2, {}, {0, 0, 2, 0, 1, 1}, {{0, 0}, {0, 3}, {1, 4}}},
        {"granite5_ctc: a a a", 6, 2, {}, {4, 4, 4}, {{4, 0}}},
        {"granite5_ctc: silence", 6, 2, {}, {2, 2, 2, 2}, {}},
        {"sensevoice: 0 0 5 5 0 5 7 7", 9, 0, {}, {0, 0, 5, 5, 0, 5, 7, 7}, {{5, 2}, {5, 5}, {7, 6}}},
        {"sensevoice: one class", 1, 0, {}, {0, 0, 0}, {}},
        {"gigaam: a a blank a", 5, 4, {}, {1, 1, 4, 1}, {{1, 0}, {1, 3}}},
        {"parakeet: a a a", 5, 4, {}, {3, 3, 3}, {{3, 0}}},
        {"medasr: 0 5 5 0 5 2 7", 9, 0, kMedasrNever, {0, 5, 5, 0, 5, 2, 7}, {{5, 1}, {5, 4}, {7, 6}}},
        {"medasr: blank 1, 0 0 1 0", 9, 1, kMedasrNever, {0, 0, 1, 0}, {{0, 0}, {0, 3}}},
        {"medasr: a never-emitted id splits repeats", 9, 0, kMedasrNever, {6, 3, 6, 6}, {{6, 0}, {6, 2}}},
    };
    // Traced for "medasr: 0 5 5 0 5 2 7": row 0 is blank, row 1 emits 5, row 2 repeats it, row 3
    // is blank and ends the run, row 4 emits 5 again, row 5 holds the suppressed 2, and row 6
    // emits 7. That leaves (5, 1), (5, 4) and (7, 6).
    for (const Case& c : cases) {
        const auto scores = rows_with_argmax(c.argmax, c.V);
        for (bool prob : {false, true}) {
            CtcGreedyParams p;
            p.blank_id = c.blank;
            p.suppressed = c.suppressed;
            p.with_probability = prob;
            std::vector<CtcToken> out{{99, 1.0f, 99}};  // cleared by the call
            ctc_greedy_decode(scores.data(), static_cast<int64_t>(c.argmax.size()), c.V, p, out);
            // Fatal on a mismatch, because the loop below indexes the expected tokens by the size
            // of the output.
            ASSERT_EQ(out.size(), c.emitted.size()) << c.name;
            for (size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i].id, c.emitted[i].first) << c.name << " token " << i;
                EXPECT_EQ(out[i].frame, c.emitted[i].second) << c.name << " token " << i;
                const float* row = scores.data() + static_cast<size_t>(out[i].frame) * c.V;
                // Without the request the token keeps its default probability of 0, so the same
                // comparison serves both runs.
                const double want = prob ? softmax_ref(row, c.V, out[i].id) : 0.0;
                EXPECT_NEAR(out[i].p, want, 1e-6) << c.name << " token " << i;
            }
        }
    }
}

TEST(CtcGreedy, ProbabilityOfTheChosenClass) {
    struct Case {
        const char* name;
        std::vector<float> row;
        int32_t id;
        double p;
    };
    const float inf = INFINITY;
    // In the first row the maximum is 3, so the shifted sum is 1 + 1 + exp(-3), about 2.05, and p
    // is about 0.488; the -inf entry is raised to the floor and adds nothing. In the third, exp
    // undoes the logarithms: the sum is (0.1 + 0.7 + 0.2) / 0.7, whose inverse is 0.7.
    const Case cases[] = {
        {"two equal maxima: the lower id, half the mass", {0.0f, 3.0f, 3.0f, -inf}, 1, std::exp(3.0) / (1.0 + 2.0 * std::exp(3.0))},
        {"uniform row", {0.5f, 0.5f, 0.5f, 0.5f}, 0, 0.25},
        {"log-probabilities give the same probability", {std::log(0.1f), std::log(0.7f), std::log(0.2f), -inf}, 1, 0.7},
        {"far below the maximum counts nothing", {-1e30f, 2.0f, -1e30f, -1e30f}, 1, 1.0},
    };
    for (const Case& c : cases) {
        CtcGreedyParams p;
        // No row here has class 3 as its arg-max, so the single frame is always emitted.
        p.blank_id = 3;
        p.with_probability = true;
        std::vector<CtcToken> out;
        ctc_greedy_decode(c.row.data(), 1, static_cast<int32_t>(c.row.size()), p, out);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].id, c.id) << c.name;
        EXPECT_NEAR(out[0].p, c.p, 1e-6) << c.name;
    }
}

TEST(CtcGreedy, RefusedInputsLeaveNothing) {
    const std::vector<float> row = {1.0f, 0.0f};
    struct Case {
        const char* name;
        const float* scores;
        int64_t T;
        int32_t V;
    };
    const Case cases[] = {{"no scores", nullptr, 1, 2}, {"no rows", row.data(), 0, 2}, {"no classes", row.data(), 1, 0}};
    for (const Case& c : cases) {
        std::vector<CtcToken> out{{1, 0.5f, 0}};
        // The blank is 1 because the arg-max of an empty row is 0: with blank 0 the case without
        // classes would come out empty even if the decoder did not refuse it.
        ctc_greedy_decode(c.scores, c.T, c.V, CtcGreedyParams{.blank_id = 1}, out);
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

// First maximum by the plain scalar rule, NaN skipped.
int32_t argmax_ref(const std::vector<float>& x) {
    int32_t k = 0;
    // Starting at -inf with a strict comparison gives all the rules at once: NaN compares false, a
    // later equal value does not replace the first, and a vector of only -inf or NaN leaves k at
    // 0.
    float m = -INFINITY;
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] > m) {
            m = x[i];
            k = static_cast<int32_t>(i);
        }
    return k;
}

TEST(CtcGreedy, ArgmaxTakesTheFirstMaximum) {
    // Few distinct values, so maxima repeat across lanes and in the tail.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> small(0, 6);
    // The small lengths sit on and around 16 and 32. The large ones cross the 4096-score blocks:
    // 8193 is two full blocks and a last one of a single value, and 150001 ends in a partial block
    // of 2545.
    for (int n : {1, 2, 15, 16, 17, 31, 33, 100, 1000, 8193, 150001}) {
        for (int rep = 0; rep < 20; ++rep) {
            std::vector<float> x(static_cast<size_t>(n));
            for (float& v : x) v = static_cast<float>(small(rng));
            EXPECT_EQ(argmax_first(x.data(), n), argmax_ref(x)) << "n=" << n;
        }
    }
    const float nan = NAN, inf = INFINITY;
    struct Case {
        const char* name;
        std::vector<float> x;
        int32_t k;
    };
    std::vector<float> tail_max(40, 1.0f);
    tail_max[37] = 2.0f;
    std::vector<float> late_lane(48, 0.0f);
    late_lane[17] = late_lane[33] = 5.0f;  // lane 1 twice: the first is kept
    // A smaller peak ahead of the maximum, so an answer of 2 would mean the search stopped at the
    // first rise.
    late_lane[2] = 4.0f;
    const Case cases[] = {
        {"NaN is never taken", {nan, 1.0f, nan, 3.0f, nan}, 3},
        {"all NaN gives 0", {nan, nan, nan}, 0},
        {"all -inf gives 0", {-inf, -inf}, 0},
        {"+inf wins", {1.0f, inf, 2.0f, inf}, 1},
        {"maximum in the tail", tail_max, 37},
        {"first maximum within one lane", late_lane, 17},
    };
    for (const Case& c : cases) EXPECT_EQ(argmax_first(c.x.data(), static_cast<int64_t>(c.x.size())), c.k) << c.name;
    // With no values the block loop never runs, so the null pointer is not read.
    EXPECT_EQ(argmax_first(nullptr, 0), 0);
}

TEST(CtcGreedy, ThreadedArgmaxDecodesAlike) {
    // Enough work for the threaded path.
    const int64_t T = 700;
    // 700 x 5000 is 3.5 million scores, above the threshold of 2^21 (2097152), and 700 rows exceed
    // one item of 64. The arg-max is split into 11 items, the last with 60 rows. Shrinking either
    // size can silently turn this into a test of the serial path.
    const int32_t V = 5000;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> cls(0, 40);
    std::vector<int32_t> winners(static_cast<size_t>(T));
    // About one row in six becomes class 0, the blank below, so the decode meets blanks as well as
    // emitted classes.
    for (auto& w : winners) w = cls(rng) % 7 == 0 ? 0 : cls(rng);
    const auto scores = rows_with_argmax(winners, V, 9);
    CtcGreedyParams one{.blank_id = 0, .with_probability = true, .n_threads = 1};
    CtcGreedyParams many = one;
    many.n_threads = 4;
    std::vector<CtcToken> a, b;
    ctc_greedy_decode(scores.data(), T, V, one, a);
    ctc_greedy_decode(scores.data(), T, V, many, b);
    ASSERT_EQ(a.size(), b.size());
    // Two empty outputs would compare equal and prove nothing.
    ASSERT_FALSE(a.empty());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id);
        EXPECT_EQ(a[i].frame, b[i].frame);
        // Exact equality is right here: only the arg-max is threaded, and the probabilities are
        // computed by the same serial loop in both runs.
        EXPECT_EQ(a[i].p, b[i].p);
    }
}

TEST(CtcGreedy, LinearRowsAndLogSoftmax) {
    struct Case {
        int64_t T;
        int32_t d, N;
        int threads;
        bool bias;
    };
    // One row (matrix-vector), a few rows, and a product split over threads.
    const Case cases[] = {{1, 19, 23, 1, true}, {37, 19, 23, 1, true}, {37, 19, 23, 4, false}, {601, 256, 300, 4, true}};
    // Only the last case runs on threads: 601 rows make blocks of 256, 256 and 89, and 601 x 300 x
    // 256 is about 46 million multiply-adds, above the 2^24 needed. The 37-row case asks for 4
    // threads but fills a single block, so it stays serial.
    for (const Case& c : cases) {
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> x(c.T * c.d), w(static_cast<size_t>(c.N) * c.d), b(c.N);
        for (auto* v : {&x, &w, &b})
            for (float& e : *v) e = u(rng);
        std::vector<float> y(c.T * c.N, 7.0f);  // overwritten, never accumulated into
        linear_rows(x.data(), c.T, c.d, w.data(), c.bias ? b.data() : nullptr, c.N, y.data(), c.threads);
        // The double-precision product is kept, since the log-softmax below overwrites y and is
        // checked against these values.
        std::vector<double> ref(c.T * c.N);
        for (int64_t t = 0; t < c.T; ++t)
            for (int32_t n = 0; n < c.N; ++n) {
                double s = c.bias ? b[n] : 0.0;
                for (int32_t i = 0; i < c.d; ++i) s += static_cast<double>(x[t * c.d + i]) * w[n * c.d + i];
                ref[t * c.N + n] = s;
                ASSERT_NEAR(y[t * c.N + n], s, 1e-4) << "T=" << c.T << " t=" << t << " n=" << n;
            }
        if (c.threads > 1) {
            std::vector<float> one(y.size());
            linear_rows(x.data(), c.T, c.d, w.data(), c.bias ? b.data() : nullptr, c.N, one.data(), 1);
            // Holds bit for bit because the block height does not depend on the thread count. It
            // must come before the log-softmax, which changes y in place.
            EXPECT_EQ(one, y) << "T=" << c.T << ": threads changed the product";
        }
        log_softmax_rows(y.data(), c.T, c.N);
        for (int64_t t = 0; t < c.T; ++t) {
            double m = -INFINITY, s = 0.0;
            for (int32_t n = 0; n < c.N; ++n) m = std::max(m, ref[t * c.N + n]);
            for (int32_t n = 0; n < c.N; ++n) s += std::exp(ref[t * c.N + n] - m);
            for (int32_t n = 0; n < c.N; ++n)
                ASSERT_NEAR(y[t * c.N + n], ref[t * c.N + n] - m - std::log(s), 1e-4) << "T=" << c.T;
        }
    }
}

}  // namespace
}  // namespace ravlin
