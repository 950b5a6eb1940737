/*
 * Runs the decoding helpers on hand-built rows and token lists, so no model is loaded. The rule,
 * segment and raw-text tests work on a 400-id vocabulary in which an id's range tells text from
 * timestamps; the greedy and threaded tests use rows of 51865 entries. Expected values come from
 * small sums done in place, from a plain scan of the same row, or from the unthreaded helper. The
 * tests share only constants and the small builders, and each makes its own rows and generators.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/whisper/whisper_decode.h"

namespace wh = ravlin::whisper;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// A small vocabulary: ids 0..39 text, E = 40, N = 49, timestamps T = 50 .. V-1.
constexpr int kE = 40, kN = 49, kT = 50, kV = 400;

// All entries are equal, so an -inf found afterwards was put there by the rules.
std::vector<float> flat(float v = 0.0f) { return std::vector<float>(kV, v); }

// Ids 0 to 25 decode to 'a' to 'z' and every other id to a space, so expected segment texts can be
// read straight off the token ids.
ravlin::Tokenizer tokenizer() {
    std::vector<std::string> pieces;
    for (int i = 0; i < kV; ++i) pieces.push_back(i < 26 ? std::string(1, static_cast<char>('a' + i)) : " ");
    pieces[26] = " ";
    ravlin::Tokenizer tok;
    EXPECT_EQ(tok.load_decode_only_raw_bytes(pieces, {-1, kE, kE, -1}), RAVLIN_OK);
    return tok;
}

// Forbidden means exactly -inf; a logit that is merely very low still counts as allowed.
bool allowed(const std::vector<float>& l, int id) { return l[static_cast<size_t>(id)] != -kInf; }

}  // namespace

TEST(WhisperTimestampRules, ForbidsAsTheRulesSay) {
    auto l = flat();
    wh::apply_whisper_timestamp_rules(l, {}, false, kN, kT, kV, kE, 50);
    EXPECT_EQ(l, flat()) << "timestamps off changes nothing";

    // First token, max initial 1.0 s: only T..T+50.
    l = flat();
    // 1.0 s is 50 steps of 0.02 s, hence the last allowed id T + 50. The loop below also covers E
    // and N, so neither may come first.
    wh::apply_whisper_timestamp_rules(l, {}, true, kN, kT, kV, kE, wh::max_initial_timestamp_index(1.0f));
    for (int id = 0; id < kV; ++id) EXPECT_EQ(allowed(l, id), id >= kT && id <= kT + 50) << id;
    l = flat();
    wh::apply_whisper_timestamp_rules(l, {}, true, kN, kT, kV, kE, -1);
    EXPECT_TRUE(allowed(l, kV - 1));

    // [.., text, <|1.00|>]: text below E forbidden; timestamps from <|1.00|> on allowed.
    l = flat(-5.0f);
    // The 300 timestamps from T + 50 up, at -5 each, add up to about -5 + ln(300) = 0.7, more than
    // a text logit of -5; the 10 at E outweighs that sum.
    l[kE] = 10.0f;  // keeps the timestamp mass from forbidding everything below T
    wh::apply_whisper_timestamp_rules(l, {kT, 3, kT + 50}, true, kN, kT, kV, kE, -1);
    EXPECT_FALSE(allowed(l, 3));
    EXPECT_TRUE(allowed(l, kE));
    EXPECT_FALSE(allowed(l, kT + 49));
    EXPECT_TRUE(allowed(l, kT + 50));
    EXPECT_FALSE(allowed(l, kN));

    // [.., <|1.00|>, <|1.00|>]: every timestamp forbidden, E allowed.
    l = flat();
    // Two equal timestamps at the end close one segment and open the next, so text or the end has
    // to follow.
    wh::apply_whisper_timestamp_rules(l, {kT, 3, kT + 50, kT + 50}, true, kN, kT, kV, kE, -1);
    for (int id = kT; id < kV; ++id) EXPECT_FALSE(allowed(l, id));
    EXPECT_TRUE(allowed(l, kE));
    EXPECT_TRUE(allowed(l, 3));

    // Timestamp mass above the best text logit forbids all text.
    l = flat(-10.0f);
    l[5] = 0.0f;
    // Each timestamp alone is below the text logit of 0, but some 350 of them add up to about -1 +
    // ln(350) = 4.9. The rule compares the sum, not the best single timestamp.
    for (int id = kT; id < kV; ++id) l[static_cast<size_t>(id)] = -1.0f;
    wh::apply_whisper_timestamp_rules(l, {kT, 5}, true, kN, kT, kV, kE, -1);
    EXPECT_FALSE(allowed(l, 5));
    EXPECT_TRUE(allowed(l, kT + 10));

    // The float 0.02f is slightly below 0.02, so it does not fill one step and index 0 is
    // expected: the quotient is cut, not rounded. Negative zero is not negative, so it gives a
    // limit of 0 and not "no limit".
    EXPECT_EQ(wh::max_initial_timestamp_index(0.02f), 0);
    EXPECT_EQ(wh::max_initial_timestamp_index(-0.0f), 0);
    EXPECT_EQ(wh::max_initial_timestamp_index(-1.0f), -1);
    EXPECT_EQ(wh::max_initial_timestamp_index(NAN), -1);
}

TEST(WhisperSampling, GreedySampledAndLogprob) {
    std::vector<float> l = {1.0f, 3.0f, 3.0f, -kInf};
    float lp = 0;
    EXPECT_EQ(wh::sample_argmax_and_logprob(l, lp), 1);
    // Ids 1 and 2 tie and the lower one is returned, yet both count in the sum: 3 - ln(e + 2e^3)
    // is about -0.76. The -inf entry adds nothing.
    EXPECT_NEAR(lp, 3.0 - std::log(std::exp(1.0) + 2 * std::exp(3.0)), 1e-6);
    // With no finite entry the choice falls back to id 0 with -inf, not NaN.
    std::vector<float> dead = {-kInf, -kInf};
    EXPECT_EQ(wh::sample_argmax_and_logprob(dead, lp), 0);
    EXPECT_EQ(lp, -kInf);

    std::mt19937 rng(7);
    EXPECT_EQ(wh::sample_from_logits(dead, 1.0f, rng, nullptr), 0);
    EXPECT_EQ(wh::sample_from_logits(l, 0.0f, rng, nullptr), 1);
    std::vector<float> wide = {0.0f, 0.5f, 1.0f, 0.2f, -0.3f};
    // Equal seeds must give equal draws whether the work buffer is reused between calls or absent.
    std::mt19937 a(42), b(42);
    std::vector<double> scratch;
    std::vector<int> ia, ib;
    for (int i = 0; i < 50; ++i) {
        ia.push_back(wh::sample_from_logits(wide, 1.0f, a, &scratch));
        ib.push_back(wh::sample_from_logits(wide, 1.0f, b, nullptr));
    }
    EXPECT_EQ(ia, ib);
    EXPECT_NE(std::count(ia.begin(), ia.end(), ia[0]), 50) << "sampling at temperature 1 varies";

    // Id 7 lies past the four entries and gives -inf.
    EXPECT_EQ(wh::logprob_of_token_hf(l, 7, 1.0f), -kInf);
    // The logits are multiplied by the temperature, not divided by it: id 2 goes from 1.0 to 0.5,
    // and the result is about -1.27.
    EXPECT_NEAR(wh::logprob_of_token_hf(wide, 2, 0.5f),
                0.5 - std::log(std::exp(0.0) + std::exp(0.25) + std::exp(0.5) + std::exp(0.1) + std::exp(-0.15)), 1e-6);
}

// Rows of the vocabulary's length (vector body and tail), against a plain scan:
// the first index of the largest entry (NaN skipped, infinities counted, a NaN
// at index 0 kept) and the log-probability over the finite entries.
TEST(WhisperSampling, GreedyChoiceOnFullRowsMatchesAPlainScan) {
    // The length is odd, so a loop taking an even number of entries at a time leaves a tail.
    const size_t n = 51865;
    struct Case {
        const char* what;
        std::vector<std::pair<size_t, float>> set;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"peak in the body", {{1000, 9.0f}}},
        {"peak in the tail", {{n - 3, 9.0f}}},
        {"peak at the start", {{0, 9.0f}}},
        {"ties: the first wins", {{40000, 9.0f}, {7, 9.0f}, {n - 1, 9.0f}}},
        {"NaN skipped", {{12, nan}, {5000, 9.0f}, {n - 2, nan}}},
        {"NaN at index 0 stays", {{0, nan}, {5000, 9.0f}}},
        {"suppressed entries", {{3, -kInf}, {4, -kInf}, {70, 9.0f}, {71, -kInf}}},
        {"an infinite peak", {{300, kInf}, {301, 9.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> l(n);
        // The background stays within -4 to 4, so a planted 9 is the largest finite entry.
        for (size_t i = 0; i < n; ++i) l[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i))) * 4.0f;
        for (const auto& [i, v] : c.set) l[i] = v;
        size_t want = 0;
        if (!std::isnan(l[0])) {
            float m = -kInf;
            for (float v : l)
                if (v > m) m = v;
            while (want < n && l[want] != m) ++want;
            if (want == n) want = 0;
        }
        // The finite peak is found apart from the choice, since an infinite winner cannot serve as
        // the reference. Subtracting it keeps each exponential at 1 or less.
        float fin = -kInf;
        for (float v : l)
            if (std::isfinite(v) && v > fin) fin = v;
        double z = 0.0;
        for (float v : l)
            if (std::isfinite(v)) z += std::exp(static_cast<double>(v - fin));
        const float want_lp = l[want] - (fin + static_cast<float>(std::log(z)));
        float lp = 0.0f;
        EXPECT_EQ(wh::sample_argmax_and_logprob(l, lp), static_cast<int>(want));
        // A distance to an infinite or NaN value means nothing, so there only NaN or not NaN is
        // compared.
        if (std::isfinite(want_lp))
            EXPECT_NEAR(lp, want_lp, 1e-5);
        else
            EXPECT_EQ(std::isnan(lp), std::isnan(want_lp));
        std::mt19937 rng(1);
        EXPECT_EQ(wh::sample_from_logits(l, 0.0f, rng, nullptr), static_cast<int>(want));
    }
}

// The log-probabilities summed on the second thread, row after row into two
// sums, are exactly the ones the choice gives in place, added in order; each
// row handed over leaves a buffer of its length; rows whose peak is not finite
// add -inf.
TEST(WhisperSampling, GreedyLogprobsSumAsTheChoiceInPlace) {
    const size_t n = 51865;
    // Even rows go to sum 0, odd rows to sum 1. The sums are declared outside the block because
    // the second thread writes to them until the object is destroyed.
    double want[2] = {0.0, 0.0}, got[2] = {0.0, 0.0};
    {
        wh::GreedyLogprobs later;
        later.wait();  // nothing added yet
        for (int k = 0; k < 24; ++k) {
            std::vector<float> l(n);
            for (size_t i = 0; i < n; ++i)
                l[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i) + k)) * (2.0f + 0.25f * k);
            if (k == 5) l[9] = std::numeric_limits<float>::quiet_NaN();
            if (k == 7) std::fill(l.begin(), l.end(), -kInf);
            float lp = 0.0f, peak = 0.0f;
            // The reference must be computed before add(), which takes the row's contents away.
            const int id = wh::sample_argmax_and_logprob(l, lp);
            want[k % 2] += lp;
            EXPECT_EQ(wh::greedy_argmax(l, peak), id);
            later.add(l, id, peak, &got[k % 2]);
            EXPECT_EQ(l.size(), n);
            // Odd rows are compared here while their sum is finite; after row 7 it is -inf and
            // hides later terms. The wait comes first because the other thread may still be
            // writing.
            if (k == 3) {
                later.wait();
                EXPECT_EQ(got[1], want[1]);
            }
        }
    }  // the destructor waits for the last row
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
    EXPECT_EQ(want[1], -kInf);  // row 7
    EXPECT_TRUE(std::isfinite(want[0]));
}

TEST(WhisperCompression, RatioOfTokens) {
    EXPECT_EQ(wh::compute_compression_ratio_hf({}, 51865), 0.0f);
    std::vector<int32_t> repeated(400, 1234);
    EXPECT_GT(wh::compute_compression_ratio_hf(repeated, 51865), 10.0f);
    std::vector<int32_t> varied;
    // The 64 ids are all different, so there is little repetition to compress.
    for (int i = 0; i < 64; ++i) varied.push_back((i * 7919) % 50000);
    EXPECT_LT(wh::compute_compression_ratio_hf(varied, 51865), 1.5f);
}

TEST(WhisperSegments, SplitsWindowTokensAtTimestampPairs) {
    const auto tok = tokenizer();
    const int a = 0, b = 1, c = 2;
    // Single ending: two segments, full advance.
    auto r = wh::whisper_retrieve_segment({kT, a, b, kT + 125, kT + 125, c, kT + 250}, tok, 1000, 3000, true, kT, kV);
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_EQ(r.segments[0].text, "ab");
    // Timestamps count 20 ms steps from the window's offset: 1000 + 125 * 20 = 3500.
    EXPECT_EQ(r.segments[0].start_ms, 1000);
    EXPECT_EQ(r.segments[0].end_ms, 3500);
    EXPECT_EQ(r.segments[1].text, "c");
    EXPECT_EQ(r.segments[1].start_ms, 3500);
    EXPECT_EQ(r.segments[1].end_ms, 6000);
    EXPECT_EQ(r.slices.size(), 2u);
    EXPECT_EQ(r.seek_advance, 3000);

    // Unfinished tail: one segment, resume at the last complete timestamp.
    r = wh::whisper_retrieve_segment({kT, a, kT + 100, kT + 100, b, c}, tok, 0, 3000, true, kT, kV);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].start_ms, 0);
    EXPECT_EQ(r.segments[0].end_ms, 2000);
    // 100 steps of 20 ms are 200 frames of 10 ms. "b" and "c" are left out of the segments, to be
    // decoded again from there.
    EXPECT_EQ(r.seek_advance, 200);

    // No timestamp at all: one segment over half the frames.
    r = wh::whisper_retrieve_segment({a, b}, tok, 0, 3000, true, kT, kV);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].end_ms, 30000);
    r = wh::whisper_retrieve_segment({a, b}, tok, 0, 1499, true, kT, kV);
    // The halving drops the remainder: 1499 / 2 = 749 steps, or 14980 ms, while the advance keeps
    // all 1499 frames.
    EXPECT_EQ(r.segments[0].end_ms, 14980);
    EXPECT_EQ(r.seek_advance, 1499);

    // Timestamps off: token slices without segments.
    r = wh::whisper_retrieve_segment({a, b}, tok, 0, 3000, false, kT, kV);
    EXPECT_TRUE(r.segments.empty());
    EXPECT_EQ(r.slices.size(), 1u);
    // An empty window yields no slice but still advances in full, so a caller's walk moves on.
    r = wh::whisper_retrieve_segment({}, tok, 0, 3000, true, kT, kV);
    EXPECT_TRUE(r.slices.empty());
    EXPECT_EQ(r.seek_advance, 3000);
}

TEST(WhisperSegments, RawTextRendersTimestamps) {
    const auto tok = tokenizer();
    // 75 steps of 0.02 s print as 1.50, with two decimals.
    EXPECT_EQ(wh::whisper_decode_raw(tok, {0, kT + 75, 1}, kT), "a<|1.50|>b");
    EXPECT_EQ(wh::whisper_decode_raw(tok, {}, kT), "");
}
