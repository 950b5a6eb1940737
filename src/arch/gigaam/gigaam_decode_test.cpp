/*
 * Checks the host decoders against results worked out independently. For RNN-T, a plain
 * double-precision decoder goes frame by frame over the same random weights, and its tokens and
 * frames must equal those of the block-wise decoder; the stacked predictor is also compared step
 * by step. Extreme blank biases make the block sizes and predictor steps predictable enough to
 * list by hand. For CTC, an identity head lets one-hot frames choose the class directly. Refusal
 * tests damage one input at a time and check the status, the log text and the emptied output
 * lists.
 */
#include "arch/gigaam/gigaam_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/seams/test_files.h"

namespace ravlin::gigaam {
namespace {

using Vec = std::vector<double>;

// The field order matters, since the case tables fill it by position: {12, 10, 14, 7, 1} is d =
// 12, P = 10, J = 14, N = 7 and one layer.
struct Dims {
    int d, P, J, N, layers;
};

// N goes into both predictor_vocab and joint_num_classes, because the decoder refuses a head where
// they differ.
GigaamHParams rnnt_hparams(const Dims& s) {
    GigaamHParams hp;
    hp.head_kind = k_head_rnnt;
    hp.d_model = s.d;
    hp.predictor_hidden = s.P;
    hp.predictor_n_layers = s.layers;
    hp.predictor_vocab = s.N;
    hp.joint_hidden = s.J;
    hp.joint_num_classes = s.N;
    return hp;
}

// Advances the caller's generator, so the values depend on the seed and on how many draws came
// before.
std::vector<float> uniform(size_t n, std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// Random RNN-T head weights; the blank's output bias shifts how often blank wins.
HostDecoderWeights random_rnnt(const Dims& s, unsigned seed, float blank_bias, float out_scale = 3.0f) {
    // The draws share one generator, so adding, removing or reordering one changes the arrays
    // after it, and with them the tokens and margins the tests rely on.
    std::mt19937 rng(seed);
    HostDecoderWeights w;
    w.pred_embed = uniform(static_cast<size_t>(s.N) * s.P, rng, 1.0f);
    for (int l = 0; l < s.layers; ++l) {
        w.lstm_wx.push_back(uniform(4 * static_cast<size_t>(s.P) * s.P, rng, 0.6f));
        w.lstm_wh.push_back(uniform(4 * static_cast<size_t>(s.P) * s.P, rng, 0.6f));
        w.lstm_bias.push_back(uniform(4 * static_cast<size_t>(s.P), rng, 0.5f));
    }
    w.joint_enc_w = uniform(static_cast<size_t>(s.J) * s.d, rng, 0.8f);
    w.joint_enc_b = uniform(s.J, rng, 0.3f);
    w.joint_pred_w = uniform(static_cast<size_t>(s.J) * s.P, rng, 0.8f);
    w.joint_pred_b = uniform(s.J, rng, 0.3f);
    w.joint_out_w = uniform(static_cast<size_t>(s.N) * s.J, rng, out_scale);
    w.joint_out_b = uniform(s.N, rng, 0.5f);
    // Added after the draw, so two calls that differ only in blank_bias share all other weights.
    w.joint_out_b[s.N - 1] += blank_bias;
    return w;
}

// y = b + A x, A of rows x cols, in double.
Vec affine_ref(const std::vector<float>& A, const std::vector<float>& b, const Vec& x, int rows, int cols) {
    Vec y(rows);
    for (int r = 0; r < rows; ++r) {
        // The sum runs in double, so only the weights themselves carry float precision.
        double s = b[r];
        for (int c = 0; c < cols; ++c) s += static_cast<double>(A[static_cast<size_t>(r) * cols + c]) * x[c];
        y[r] = s;
    }
    return y;
}

// A stacked LSTM in double precision, written from the cell equations.
struct RefPredictor {
    // Held by reference: the weights must outlive the predictor.
    const HostDecoderWeights& w;
    int P, L;
    std::vector<Vec> h, c;  // per layer
    // Each Vec(P_) is zero-filled, the same starting state that PredictorState::reset gives.
    RefPredictor(const HostDecoderWeights& w_, int P_, int L_) : w(w_), P(P_), L(L_), h(L_, Vec(P_)), c(L_, Vec(P_)) {}

    // Feeds `token` (zeros for a negative one) through every layer; returns the top h.
    Vec step(int token) {
        Vec x(P, 0.0);
        if (token >= 0)
            for (int j = 0; j < P; ++j) x[j] = w.pred_embed[static_cast<size_t>(token) * P + j];
        auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        for (int l = 0; l < L; ++l) {
            Vec gates = affine_ref(w.lstm_wx[l], w.lstm_bias[l], x, 4 * P, P);
            // The bias is already in gates, so this product gets a zero bias to avoid counting it
            // twice. h[l] still holds the previous step's values here.
            const Vec rec = affine_ref(w.lstm_wh[l], std::vector<float>(4 * P, 0.0f), h[l], 4 * P, P);
            for (int j = 0; j < 4 * P; ++j) gates[j] += rec[j];
            for (int j = 0; j < P; ++j) {
                // Updates in place: the c on the right is the old one, and the h line below needs
                // the new one. Overwriting h[l] is harmless because rec was computed in full
                // beforehand.
                c[l][j] = sig(gates[P + j]) * c[l][j] + sig(gates[j]) * std::tanh(gates[2 * P + j]);
                h[l][j] = sig(gates[3 * P + j]) * std::tanh(c[l][j]);
            }
            x = h[l];
        }
        return x;
    }
};

struct RefResult {
    std::vector<int32_t> tokens, frames;
    double smallest_margin = INFINITY;  // between the two best joint outputs of any decision
};

// Frame-by-frame greedy RNN-T in double precision: at each frame, emit until
// blank or max_symbols, running the predictor after every emission.
RefResult naive_rnnt(const HostDecoderWeights& w, const Dims& s, const std::vector<float>& enc, int T, int max_symbols) {
    RefResult r;
    // The predictor's state after the last emitted token; its output g.
    RefPredictor pending(w, s.P, s.layers);
    // Token -1 feeds zeros, which gives the predictor output used until the first emission.
    Vec g = affine_ref(w.joint_pred_w, w.joint_pred_b, pending.step(-1), s.J, s.P);
    for (int t = 0; t < T; ++t) {
        const Vec e = affine_ref(w.joint_enc_w, w.joint_enc_b,
                                 Vec(enc.begin() + static_cast<size_t>(t) * s.d, enc.begin() + static_cast<size_t>(t + 1) * s.d),
                                 s.J, s.d);
        // Ends on a blank or at the symbol limit. With max_symbols below 1 the limit test is never
        // met, so only a blank ends the frame.
        for (int count = 0;;) {
            Vec hid(s.J);
            for (int j = 0; j < s.J; ++j) hid[j] = std::max(e[j] + g[j], 0.0);
            const Vec z = affine_ref(w.joint_out_w, w.joint_out_b, hid, s.N, s.J);
            int k = 0;
            // The strict comparison keeps the lowest class on a tie.
            for (int n = 1; n < s.N; ++n)
                if (z[n] > z[k]) k = n;
            double second = -INFINITY;
            for (int n = 0; n < s.N; ++n)
                if (n != k) second = std::max(second, z[n]);
            // Recorded before the blank test, so decisions for blank count towards the margin too.
            r.smallest_margin = std::min(r.smallest_margin, z[k] - second);
            if (k == s.N - 1) break;
            r.tokens.push_back(k);
            r.frames.push_back(t);
            // Runs even when the limit is about to end the frame, as g must reflect this token at
            // the next frame. The decoder under test delays that step, which changes its step
            // count but not its tokens.
            g = affine_ref(w.joint_pred_w, w.joint_pred_b, pending.step(k), s.J, s.P);
            if (max_symbols >= 1 && ++count >= max_symbols) break;
        }
    }
    return r;
}

// Emitting one token differently would feed the predictor a different history and could change
// everything after it, so whole lists are compared over 90 frames. That length leaves room for
// blocks to grow, be cut short by an emission and start again.
TEST(GigaamRnnt, BlockSkippingEqualsFrameByFrameGreedy) {
    struct Case {
        const char* name;
        Dims dims;
        float blank_bias;
        int max_symbols;
    };
    const Case cases[] = {
        {"one symbol per frame", {12, 10, 14, 7, 1}, 2.0f, 1},
        {"up to three", {12, 10, 14, 7, 1}, 2.0f, 3},
        {"up to ten", {12, 10, 14, 7, 1}, 2.0f, 10},
        {"two-layer predictor, one symbol", {12, 10, 14, 7, 2}, 2.0f, 1},
        {"two-layer predictor, up to three", {12, 10, 14, 7, 2}, 2.0f, 3},
        {"two-layer predictor, up to ten", {12, 10, 14, 7, 2}, 2.0f, 10},
        {"three-layer predictor, long blank runs", {9, 8, 11, 5, 3}, 7.0f, 3},
    };
    for (const Case& c : cases) {
        const int T = 90;
        std::mt19937 rng(17);
        const auto enc = uniform(static_cast<size_t>(T) * c.dims.d, rng, 1.0f);
        // The seed depends only on the layer count, so the one-layer cases share their weights and
        // differ in the symbol limit alone; the same holds for the two-layer cases.
        const HostDecoderWeights w = random_rnnt(c.dims, 23 + c.dims.layers, c.blank_bias);
        const RefResult ref = naive_rnnt(w, c.dims, enc, T, c.max_symbols);
        // The fixture must keep float rounding away from every decision and
        // reach the paths under test: emissions and blank frames.
        ASSERT_GT(ref.smallest_margin, 1e-4) << c.name;
        ASSERT_FALSE(ref.tokens.empty()) << c.name;
        // busiest is the largest number of tokens at one frame, silent the number of frames
        // without a token. Frames {0, 0, 3} would give a busiest of 2 and a silent of 88.
        int busiest = 0, silent = T;
        for (size_t i = 0, run = 0; i < ref.frames.size(); ++i) {
            // Frames never decrease in the reference, so equal neighbours belong to the same frame
            // and a run of 1 marks a frame's first token.
            run = i > 0 && ref.frames[i] == ref.frames[i - 1] ? run + 1 : 1;
            busiest = std::max(busiest, static_cast<int>(run));
            if (run == 1) --silent;
        }
        ASSERT_GT(silent, 0) << c.name;
        // With a limit of 1 no frame can hold two tokens, so this is asked of the other cases
        // only.
        if (c.max_symbols != 1) {
            ASSERT_GE(busiest, 2) << c.name;
        }

        // The old contents must vanish, which shows that the lists are replaced and not appended
        // to.
        std::vector<int32_t> tokens = {5}, frames = {5};
        RnntDecodeStats stats;
        ASSERT_EQ(decode_rnnt_greedy(w, rnnt_hparams(c.dims), enc.data(), T, c.max_symbols, tokens, frames, 1, &stats),
                  RAVLIN_OK)
            << c.name;
        EXPECT_EQ(tokens, ref.tokens) << c.name;
        EXPECT_EQ(frames, ref.frames) << c.name;
        // The predictor runs at the start and after emissions only.
        EXPECT_LE(stats.predictor_steps, static_cast<int>(tokens.size()) + 1) << c.name;
    }
}

TEST(GigaamRnnt, BlankRunsAndSymbolLimits) {
    const Dims dims{6, 5, 7, 4, 1};
    struct Case {
        const char* name;
        int T;
        float blank_bias;
        int max_symbols;
        std::vector<int> blocks;  // frames per main-loop product
        int tokens_per_frame;
        int predictor_steps;
    };
    // When blank never wins, each block emits at its first frame and advances by one, so the
    // blocks shrink with the frames left: 6, 5, 4 and so on. Three tokens at each of 4 frames make
    // 12 predictor steps: one at the start and one after each emission but the last.
    const Case cases[] = {
        {"all blank, 100 frames", 100, 1e4f, 10, {8, 16, 32, 32, 12}, 0, 1},
        {"all blank, 5 frames", 5, 1e4f, 10, {5}, 0, 1},
        {"never blank, one per frame", 6, -1e4f, 1, {6, 5, 4, 3, 2, 1}, 1, 6},
        {"never blank, three per frame", 4, -1e4f, 3, {4, 3, 2, 1}, 3, 12},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(4);
        const auto enc = uniform(static_cast<size_t>(c.T) * dims.d, rng, 1.0f);
        const HostDecoderWeights w = random_rnnt(dims, 8, c.blank_bias);
        std::vector<int32_t> tokens, frames;
        RnntDecodeStats stats;
        ASSERT_EQ(decode_rnnt_greedy(w, rnnt_hparams(dims), enc.data(), c.T, c.max_symbols, tokens, frames, 1, &stats),
                  RAVLIN_OK)
            << c.name;
        EXPECT_EQ(stats.blocks, c.blocks) << c.name;
        EXPECT_EQ(stats.predictor_steps, c.predictor_steps) << c.name;
        // Must stop the case on failure, as the loop below derives the expected frame from the
        // position.
        ASSERT_EQ(frames.size(), static_cast<size_t>(c.T * c.tokens_per_frame)) << c.name;
        for (size_t i = 0; i < frames.size(); ++i) {
            // With three tokens per frame, token 7 belongs to frame 7 / 3 = 2. The cases with 0
            // tokens per frame have no entries here, so there is no division by zero.
            EXPECT_EQ(frames[i], static_cast<int32_t>(i) / c.tokens_per_frame) << c.name << " token " << i;
            EXPECT_NE(tokens[i], dims.N - 1) << c.name;
        }
    }
}

TEST(GigaamRnnt, StackedPredictorEqualsNaiveStackedLstm) {
    const int P = 9;
    // Starts with the zero input used before any token, then includes row 0, the last row 5 and a
    // repeated token, whose second step differs only through the state.
    const std::vector<int32_t> sequence = {-1, 3, 0, 5, 5, 2};
    for (int layers : {1, 2, 3}) {
        const Dims dims{4, P, 4, 6, layers};
        const HostDecoderWeights w = random_rnnt(dims, 40 + layers, 0.0f);
        RefPredictor ref(w, P, layers);
        PredictorState state, next;
        state.reset(layers, P);
        next.reset(layers, P);
        std::vector<float> gates(4 * P);
        for (int32_t token : sequence) {
            const Vec want = ref.step(token);
            const float* top = predictor_step(w, P, layers, token, state, next, gates.data());
            // The result must point into `next` at the top layer's offset, not to a copy or a
            // lower layer.
            ASSERT_EQ(top, next.h.data() + static_cast<size_t>(layers - 1) * P);
            for (int l = 0; l < layers; ++l)
                for (int j = 0; j < P; ++j) {
                    // Every layer is compared, so an error in a lower layer shows up where it
                    // arises. The tolerance covers float against double arithmetic.
                    EXPECT_NEAR(next.h[l * P + j], ref.h[l][j], 2e-6) << layers << " layers, token " << token;
                    EXPECT_NEAR(next.c[l * P + j], ref.c[l][j], 2e-6) << layers << " layers, token " << token;
                }
            for (int j = 0; j < P; ++j) EXPECT_NEAR(top[j], want[j], 2e-6);
            // Makes the new state the input of the next step while keeping the two buffers
            // separate, as predictor_step requires.
            std::swap(state, next);
        }
    }
}

TEST(GigaamRnnt, RefusesHostWeightsOfTheWrongShape) {
    const Dims dims{6, 5, 7, 4, 2};
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*spoil)(HostDecoderWeights&, GigaamHParams&);
        const char* message;
    };
    // The expected sizes follow from dims: joint_out_w holds N * J = 4 * 7 = 28 values and each
    // lstm Wh 4 * P * P = 4 * 5 * 5 = 100, so one value removed leaves 99. The last message is
    // only a prefix, since the log is searched for contained text.
    const Case cases[] = {
        {"empty joint output", [](HostDecoderWeights& w, GigaamHParams&) { w.joint_out_w.clear(); },
         "gigaam decoder (rnnt): host head shape mismatch (joint_out_w=0 expected=28)"},
        {"second layer short", [](HostDecoderWeights& w, GigaamHParams&) { w.lstm_wh[1].pop_back(); },
         "gigaam decoder (rnnt): host head shape mismatch (lstm Wh=99 expected=100)"},
        {"one layer fewer than the hyper-parameters", [](HostDecoderWeights& w, GigaamHParams&) { w.lstm_wx.pop_back(); },
         "gigaam decoder (rnnt): host predictor has 1/2/2 layers, expected 2"},
        {"vocabulary differs from the classes", [](HostDecoderWeights&, GigaamHParams& hp) { hp.predictor_vocab = 5; },
         "gigaam decoder (rnnt): unusable head"},
    };
    std::mt19937 rng(1);
    const auto enc = uniform(10 * dims.d, rng, 1.0f);
    for (const Case& c : cases) {
        // Built anew for each case because spoil changes the weights and hyper-parameters in
        // place.
        HostDecoderWeights w = random_rnnt(dims, 3, 0.0f);
        GigaamHParams hp = rnnt_hparams(dims);
        c.spoil(w, hp);
        // Has to exist before the decode call in order to catch its error line.
        test_seams::LogCapture log;
        std::vector<int32_t> tokens = {1}, frames = {1};
        EXPECT_EQ(decode_rnnt_greedy(w, hp, enc.data(), 10, 3, tokens, frames), RAVLIN_ERR_INVALID_ARGUMENT) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name;
        EXPECT_TRUE(tokens.empty() && frames.empty()) << c.name;
    }
    // No frames: nothing to decode, not an error.
    const HostDecoderWeights w = random_rnnt(dims, 3, 0.0f);
    std::vector<int32_t> tokens = {1}, frames = {1};
    // The null encoder pointer is accepted because the decoder returns for T_enc < 1 before it
    // looks at any other input.
    EXPECT_EQ(decode_rnnt_greedy(w, rnnt_hparams(dims), nullptr, 0, 3, tokens, frames), RAVLIN_OK);
    EXPECT_TRUE(tokens.empty());
}

// CTC head whose logits are 10 x the encoder frame (d = N, identity weight),
// so one-hot frames choose the class.
struct CtcFixture {
    GigaamHParams hp;
    HostDecoderWeights w;
    explicit CtcFixture(int N) {
        hp.head_kind = k_head_ctc;
        hp.d_model = N;
        hp.ctc_feat_in = N;
        hp.ctc_num_classes = N;
        w.ctc_w.assign(static_cast<size_t>(N) * N, 0.0f);
        // Row i has its only non-zero weight in column i, so class i's logit is ten times element
        // i of the frame.
        for (int i = 0; i < N; ++i) w.ctc_w[static_cast<size_t>(i) * N + i] = 10.0f;
        w.ctc_b.assign(N, 0.0f);
    }
    std::vector<float> frames_of(const std::vector<int>& classes) const {
        std::vector<float> enc(classes.size() * hp.d_model, 0.0f);
        // Each class must lie in 0 .. N - 1, or the write would land in another frame or outside
        // the array. The chosen class gets logit 10 and the others 0.
        for (size_t t = 0; t < classes.size(); ++t) enc[t * hp.d_model + classes[t]] = 1.0f;
        return enc;
    }
};

TEST(GigaamCtc, WorkedExamples) {
    struct Case {
        const char* name;
        int N;
        std::vector<int> argmax;
        std::vector<int32_t> tokens, frames;
    };
    // With N = 5 the blank is class 4. In {2, 2, 4, 2} frame 0 emits, frame 1 is a repeat, frame 2
    // is blank, and frame 3 emits again because the blank separates it from the earlier run. A
    // token carries the first frame of its run.
    const Case cases[] = {
        {"a a blank a emits a twice", 5, {2, 2, 4, 2}, {2, 2}, {0, 3}},
        {"a a a emits a once", 5, {2, 2, 2}, {2}, {0}},
        {"blank is the last class", 5, {4, 0, 4, 4, 1, 1, 3}, {0, 1, 3}, {1, 4, 6}},
        {"one class emits nothing", 1, {0, 0}, {}, {}},
    };
    for (const Case& c : cases) {
        const CtcFixture f(c.N);
        const auto enc = f.frames_of(c.argmax);
        std::vector<int32_t> tokens = {9}, frames = {9};
        ASSERT_EQ(decode_ctc_greedy(f.w, f.hp, enc.data(), static_cast<int>(c.argmax.size()), tokens, frames), RAVLIN_OK)
            << c.name;
        EXPECT_EQ(tokens, c.tokens) << c.name;
        EXPECT_EQ(frames, c.frames) << c.name;
    }
}

TEST(GigaamCtc, RefusedInputs) {
    const CtcFixture good(4);
    const auto enc = good.frames_of({1, 2});
    struct Case {
        const char* name;
        void (*spoil)(CtcFixture&);
        bool null_enc;
        int T;
        const char* message;  // null: refused without a message
    };
    // The first three cases fail the basic argument test, which returns without logging. The last
    // two pass it and fail the size test, where N = 4 and d = 4 ask for 16 weights and 4 biases.
    const Case cases[] = {
        {"no frames", [](CtcFixture&) {}, false, 0, nullptr},
        {"no encoder output", [](CtcFixture&) {}, true, 2, nullptr},
        {"no classes", [](CtcFixture& f) { f.hp.ctc_num_classes = 0; }, false, 2, nullptr},
        {"weight without a float copy", [](CtcFixture& f) { f.w.ctc_w.clear(); }, false, 2,
         "gigaam decoder (ctc): host head shape mismatch (ctc_w=0 expected=16, ctc_b=4 expected=4)"},
        {"short bias", [](CtcFixture& f) { f.w.ctc_b.pop_back(); }, false, 2,
         "gigaam decoder (ctc): host head shape mismatch (ctc_w=16 expected=16, ctc_b=3 expected=4)"},
    };
    for (const Case& c : cases) {
        // A new fixture per case keeps one case's damage out of the next; enc comes from the
        // undamaged one.
        CtcFixture f(4);
        c.spoil(f);
        test_seams::LogCapture log;
        std::vector<int32_t> tokens = {1}, frames = {1};
        EXPECT_EQ(decode_ctc_greedy(f.w, f.hp, c.null_enc ? nullptr : enc.data(), c.T, tokens, frames),
                  RAVLIN_ERR_INVALID_ARGUMENT)
            << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name;
        }
        // The lists started with one entry each, so this shows that they are cleared even when the
        // call is refused.
        EXPECT_TRUE(tokens.empty() && frames.empty()) << c.name;
    }
}

}  // namespace
}  // namespace ravlin::gigaam
