/*
 * Checks the Parakeet greedy decoders and the steps under them against results that can be worked
 * out by hand or recomputed in double precision. Most transducer tests go through `Scripted`,
 * which builds weights whose joint logits are the encoder frame itself, so a list of `Frame`
 * values spells out the decisions and `run_golden` compares tokens, status and step count. Random
 * weights are used where recurrent state or arithmetic matters: whole decoding against chunked
 * decoding, and the ggml step graphs against plain loops. The CTC tests fill `HostDecoderWeights`
 * directly with an identity matrix. Expected log lines are compared as exact text, so rewording a
 * message in the decoder means changing it here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>

#include "arch/parakeet/parakeet_decode.h"
#include "core/seams/test_files.h"
#include "decode/phrase_boost.h"
#include "runtime/debug_dump.h"

namespace pk = ravlin::parakeet;
using ravlin::test_seams::LogCapture;
using ravlin::test_seams::TempDir;

namespace {

// Decoders whose joint output at frame t is exactly the frame's values
// (encoder projection and output layer identities, relu, zero biases). The
// prediction network has a hidden width of 1 and zero weights with saturated
// gate biases, so its output after the n-th run is tanh(n / 2) whatever the
// tokens: `counter` times that is added to the blank logit, so the blank wins
// more easily the more tokens have been emitted.
struct Scripted {
    // The default shape gives 4 token logits plus 3 duration logits, so J, the encoder width and
    // the joint output are all 7; with an RNN-T head they are all 4. The widths in the expected
    // error messages further down come from these numbers.
    int32_t head = pk::k_head_tdt;
    int32_t vocab = 4;  // tokens 0, 1, 2; blank 3
    std::vector<int32_t> durations = {0, 1, 2};
    int32_t max_symbols = 10;
    bool global = false;
    // Leave it at 0 for a script where each step on a frame sees the same logits. It must not be
    // negative, since relu would cut the blank's share to 0.
    float counter = 0.0f;

    // Duration logits exist for a TDT head alone; they follow the token logits in the same output
    // row.
    int32_t n_out() const { return vocab + static_cast<int32_t>(head == pk::k_head_tdt ? durations.size() : 0); }
    int32_t blank() const { return vocab - 1; }

    pk::ParakeetHParams hparams() const {
        pk::ParakeetHParams hp;
        hp.head_kind = head;
        // The encoder width equals the joint width and the output count, which is what lets both
        // matrices be square identities in `data`.
        hp.d_model = n_out();
        hp.predictor_hidden = 1;
        hp.predictor_n_layers = 1;
        hp.predictor_vocab = vocab;
        hp.joint_hidden = n_out();
        hp.num_extra_outputs = n_out() - vocab;
        // Relu passes non-negative values unchanged, so a scripted frame reaches the output
        // exactly as long as it holds no negative logit; a negative one would come out as 0.
        hp.joint_activation = "relu";
        hp.durations = head == pk::k_head_tdt ? durations : std::vector<int32_t>{};
        hp.max_symbols = max_symbols;
        hp.global_symbol_budget = global;
        return hp;
    }
    pk::DecoderTensorData data() const {
        const size_t J = static_cast<size_t>(n_out());
        pk::DecoderTensorData d;
        d.pred_embed.assign(static_cast<size_t>(vocab), 0.0f);
        // Bias order is input, forget, cell, output. A sigmoid at 30 is 1 to float precision, and
        // the cell candidate is tanh(atanh(0.5)) = 0.5, so each run adds 0.5 to c and keeps what
        // was there: c = 0.5, 1, 1.5 and h = tanh(c) = 0.46, 0.76, 0.91. The zero Wx and Wh make
        // the result independent of the token and of the previous h.
        d.lstm.push_back({{0, 0, 0, 0}, {0, 0, 0, 0}, {30.0f, 30.0f, std::atanh(0.5f), 30.0f}});
        d.joint_enc_w.assign(J * J, 0.0f);
        d.joint_out_w.assign(J * J, 0.0f);
        for (size_t i = 0; i < J; ++i) d.joint_enc_w[i * J + i] = d.joint_out_w[i * J + i] = 1.0f;
        d.joint_enc_b.assign(J, 0.0f);
        d.joint_pred_w.assign(J, 0.0f);
        // The predictor width is 1, so this matrix has one column and the index is the output row.
        // Putting the factor in the blank's row alone leaves token and duration logits untouched
        // by the prediction network.
        d.joint_pred_w[static_cast<size_t>(blank())] = counter;
        d.joint_pred_b.assign(J, 0.0f);
        d.joint_out_b.assign(J, 0.0f);
        d.joint_out_ne[0] = d.joint_out_ne[1] = n_out();
        return d;
    }
    pk::HostDecoderWeights weights() const {
        pk::HostDecoderWeights w;
        // An ASSERT macro returns without a value and so cannot be used in a function that returns
        // one; a failed build is recorded here and the caller goes on with the weights as they
        // are.
        EXPECT_EQ(pk::build_host_decoder_weights(hparams(), data(), w), RAVLIN_OK);
        return w;
    }
};

// One encoder frame: the token (or blank) logit and, for TDT, the winning duration index.
struct Frame {
    // Indexes the row directly, so the blank is written as its own id, 3 with the default
    // vocabulary.
    int32_t token;
    // An index into `durations`, not a number of frames; the two agree here because the default
    // list is {0, 1, 2}. It is ignored for an RNN-T head.
    int32_t dur_index = 0;
    float value = 1.0f;
    int32_t runner_up = -1;  // a second token with a smaller logit
    float runner_value = 0.0f;
};

std::vector<float> frames(const Scripted& s, const std::vector<Frame>& fs) {
    // Each row starts at zero, so whatever a `Frame` does not name has logit 0. With the defaults,
    // {1, 2} becomes 0 1 0 0 | 0 0 1: token 1 wins, and so does the duration at index 2.
    const size_t J = static_cast<size_t>(s.n_out());
    std::vector<float> enc(fs.size() * J, 0.0f);
    for (size_t t = 0; t < fs.size(); ++t) {
        float* row = enc.data() + t * J;
        row[fs[t].token] = fs[t].value;
        if (fs[t].runner_up >= 0) row[fs[t].runner_up] = fs[t].runner_value;
        // The duration block starts right after the token logits. An RNN-T row ends at `vocab`, so
        // writing this for one would run into the next row or past the end of the buffer.
        if (s.head == pk::k_head_tdt) row[s.vocab + fs[t].dur_index] = 1.0f;
    }
    return enc;
}

// The part of a decoded token that can be compared exactly. The confidence is left out because it
// is a rounded float; tests that care about it use a tolerance.
struct Tok {
    int32_t id, frame, duration;
    bool operator==(const Tok&) const = default;
};
// Lets a failed comparison print as {1@0 d2}, token 1 at frame 0 with duration 2, where GoogleTest
// would otherwise dump raw bytes.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "{" << t.id << "@" << t.frame << " d" << t.duration << "}";
}
std::vector<Tok> toks(const std::vector<pk::TdtToken>& out) {
    std::vector<Tok> r;
    for (const auto& t : out) r.push_back({t.id, t.frame, t.duration});
    return r;
}
std::vector<Tok> repeat(Tok t, size_t n) { return std::vector<Tok>(n, t); }

// The step count of the decoder's summary line, or -1.
long long summary_iters(LogCapture& log, const char* prefix) {
    for (const auto& [level, text] : log.lines()) {
        // `rfind(prefix, 0) == 0` matches at the start of the text only. The prefix carries its
        // colon, so "decoder:" does not pick up a line that begins "decoder (rnnt):".
        long long n = -1;
        if (level == RAVLIN_LOG_DEBUG && text.rfind(prefix, 0) == 0 &&
            std::sscanf(text.c_str() + std::strlen(prefix), " %lld iters", &n) == 1)
            return n;
    }
    return -1;
}

// Returns an empty string when no error was logged, which lets a test table use "" to demand
// silence.
std::string last_error(LogCapture& log) {
    std::string last;
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) last = text;
    return last;
}

// 1 - normalised entropy of softmax(z), in double.
double confidence_of(const std::vector<double>& z) {
    // Subtracting the maximum does not change the softmax and keeps each exponent at or below 0.
    // For {0, 1, 0, 0} the probabilities are 0.475 and three times 0.175, the entropy is 1.268,
    // and dividing by ln 4 = 1.386 gives a confidence of about 0.085.
    double m = z[0], s = 0.0, h = 0.0;
    for (double v : z) m = std::max(m, v);
    for (double v : z) s += std::exp(v - m);
    for (double v : z) {
        const double q = std::exp(v - m) / s;
        // The small addend keeps the logarithm finite when a probability underflows to 0. It
        // shifts the result by far less than the tolerance the callers use.
        h -= q * std::log(q + 1e-10);
    }
    return 1.0 - h / std::log(static_cast<double>(z.size()));
}

// One hand-worked decoding: frames in, tokens, status and step count out.
struct GoldenCase {
    // Printed when a check fails, and also the one-line statement of the rule the case pins down.
    const char* what;
    Scripted s;
    std::vector<Frame> fs;
    std::vector<Tok> expect;
    ravlin_status status;
    // Counts steps as the decoder reports them, which can exceed the number of joint evaluations:
    // identical steps that are skipped are still included.
    long long iters;
};

using OfflineDecoder = ravlin_status (*)(const pk::HostDecoderWeights&, const float*, int, int, int,
                                         std::vector<pk::TdtToken>&, const ravlin::PhraseBoost*);

// Runs each case; `name` is the decoder's name in its summary and cap lines.
void run_golden(const std::vector<GoldenCase>& cases, OfflineDecoder decode, const std::string& name) {
    for (const auto& c : cases) {
        const pk::HostDecoderWeights w = c.s.weights();
        const auto enc = frames(c.s, c.fs);
        std::vector<pk::TdtToken> out;
        LogCapture log;
        // The frame width comes from the script, so the same runner serves the 7-wide TDT rows and
        // the 4-wide RNN-T rows. No phrase boost is passed.
        EXPECT_EQ(decode(w, enc.data(), static_cast<int>(c.fs.size()), c.s.n_out(), 2, out, nullptr), c.status)
            << c.what;
        EXPECT_EQ(toks(out), c.expect) << c.what;
        // The summary line is expected on failure as well, with the count at which the cap was
        // reached.
        EXPECT_EQ(summary_iters(log, (name + ":").c_str()), c.iters) << c.what;
        if (c.status != RAVLIN_OK) {
            // The three escaped bytes are the UTF-8 form of an em dash. The space after the last
            // one matters: a hex escape takes as many hex digits as follow it.
            EXPECT_EQ(last_error(log), "parakeet " + name + ": hit iteration cap (" + std::to_string(c.iters) +
                                           ") \xE2\x80\x94 pathological logits or loop bug")
                << c.what;
        }
    }
}

}  // namespace

TEST(ParakeetDecode, TdtGolden) {
    Scripted per_frame;
    Scripted counting = per_frame;
    // Against a token logit of 1, the blank loses at 0.55 and 0.91 and wins at 1.09, so a frame
    // whose token has duration 0 gives exactly two tokens before the blank.
    counting.counter = 1.2f;  // blank adds 0.55, 0.91, 1.09 after 0, 1, 2 tokens
    Scripted forced = per_frame;
    forced.max_symbols = 3;
    Scripted one = per_frame;
    // With one symbol per frame, even a token of duration 0 moves the decoder on, because the
    // budget for the frame is used up.
    one.max_symbols = 1;
    Scripted unlimited = per_frame;
    unlimited.max_symbols = 0;
    Scripted global = one;
    // Turns the limit from one per frame into a single total of T x `max_symbols` for the whole
    // call, so a token of duration 0 may spend all of it on the first frame.
    global.global = true;
    Scripted global2 = global;
    global2.max_symbols = 2;
    Scripted global0 = global;
    global0.max_symbols = 0;
    Scripted global_max = global;
    // Two frames at this limit give a budget of 4294967294, which does not fit in 32 signed bits.
    // If the product wrapped to a negative number, the decoder would stop before the first token.
    global_max.max_symbols = std::numeric_limits<int32_t>::max();
    const int B = 3;  // blank

    // In the first case the frame index goes 0, 2, 3, 4, 6: frame 1 is jumped over by the duration
    // of 2, and the last token leaves past the end after 4 steps. In the counting case the count
    // of 11 is two tokens, one blank, 7 skipped repeats and one step for the blank on frame 1. The
    // cap is 16 x T + 1024, hence 1056 for two frames and 1040 for one.
    const std::vector<GoldenCase> cases = {
        {"durations move frames; times are the frames of emission", per_frame,
         {{1, 2}, {0, 1}, {B, 1}, {2, 1}, {0, 2}, {1, 1}}, {{1, 0, 2}, {2, 3, 1}, {0, 4, 2}}, RAVLIN_OK, 4},
        {"tokens of duration 0 repeated max_symbols times force the next frame", forced, {{1, 0}, {B, 1}},
         repeat({1, 0, 0}, 3), RAVLIN_OK, 4},
        {"a blank of duration 0 bringing the frame to 3 skips the 7 identical steps", counting, {{1, 0}, {B, 1}},
         {{1, 0, 0}, {1, 0, 0}}, RAVLIN_OK, 11},
        {"a first-step blank of duration 0 skips 9", per_frame, {{B, 0}}, {}, RAVLIN_OK, 10},
        {"per-frame budget of 1", one, {{1, 0}, {2, 1}, {0, 1}}, {{1, 0, 0}, {2, 1, 1}, {0, 2, 1}}, RAVLIN_OK, 3},
        {"global budget T x max_symbols", global, {{1, 0}, {2, 1}, {0, 1}}, repeat({1, 0, 0}, 3), RAVLIN_OK, 3},
        {"global: a blank of duration 0 advances one frame", global2, {{B, 0}, {2, 1}}, {{2, 1, 1}}, RAVLIN_OK, 2},
        {"global with max_symbols 0 decodes nothing", global0, {{1, 1}}, {}, RAVLIN_OK, 0},
        {"global budget beyond 32 bits", global_max, {{1, 1}, {2, 1}}, {{1, 0, 1}, {2, 1, 1}}, RAVLIN_OK, 2},
        {"max_symbols 0: a blank of duration 0 repeats until the cap", unlimited, {{B, 0}, {1, 1}}, {},
         RAVLIN_ERR_BACKEND, 16 * 2 + 1024},
        {"the cap keeps the tokens already emitted", unlimited, {{1, 0}}, repeat({1, 0, 0}, 1040),
         RAVLIN_ERR_BACKEND, 1040},
    };
    run_golden(cases, pk::decode_tdt_greedy, "decoder");
}

TEST(ParakeetDecode, ConfidenceIsOneMinusNormalisedEntropy) {
    Scripted s;
    const pk::HostDecoderWeights w = s.weights();
    struct Case {
        Frame f;
        // Kept apart from the frame because the duration logits take no part: the confidence is
        // normalised over the 4 token logits, not over all 7 outputs.
        std::vector<double> z;  // the token logits [0, V)
    };
    // The logit of 40 drives the other probabilities to nearly 0, the end of the range where the
    // confidence approaches 1. In the uniform row all four logits tie and the lowest id is taken,
    // so the blank does not win a tie.
    const std::vector<Case> cases = {
        {{1, 1, 1.0f}, {0, 1, 0, 0}},
        {{2, 1, 3.0f, 0, 2.5f}, {2.5, 0, 3, 0}},
        {{0, 1, 40.0f}, {40, 0, 0, 0}},
        {{0, 1, 0.0f}, {0, 0, 0, 0}},  // uniform: the first token, confidence 0
    };
    for (const auto& c : cases) {
        const auto enc = frames(s, {c.f});
        std::vector<pk::TdtToken> out;
        ASSERT_EQ(pk::decode_tdt_greedy(w, enc.data(), 1, s.n_out(), 1, out, nullptr), RAVLIN_OK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].id, c.f.token);
        EXPECT_NEAR(out[0].p, confidence_of(c.z), 1e-5);
        // The bounds allow a little float rounding on both sides; the uniform case sits right at
        // 0.
        EXPECT_GE(out[0].p, -1e-6f);
        EXPECT_LE(out[0].p, 1.0f + 1e-6f);
    }
}

TEST(ParakeetDecode, RnntGolden) {
    Scripted counting;
    counting.head = pk::k_head_rnnt;
    counting.counter = 1.0f;  // blank adds 0.46, 0.76, 0.91, 0.96 after 0..3 tokens
    Scripted plain = counting;
    plain.counter = 0.0f;
    Scripted unlimited = plain;
    unlimited.max_symbols = 0;
    const int B = 3;
    // In the first case token 1 at 0.6 beats 0.46 and then loses to 0.76; token 2 at 0.8 beats
    // 0.76 and loses to 0.91; token 0 at 0.95 beats 0.91 and loses to 0.96. That is one token and
    // one blank per frame, 6 steps. Without the counter nothing changes between steps, so the
    // token repeats until `max_symbols` or the cap ends it.
    const std::vector<GoldenCase> cases = {
        {"one token a frame, then the blank wins", counting, {{1, 0, 0.6f}, {2, 0, 0.8f}, {0, 0, 0.95f}},
         {{1, 0, 1}, {2, 1, 1}, {0, 2, 1}}, RAVLIN_OK, 6},
        {"max_symbols tokens on one frame, then the next", plain, {{1}, {B}}, repeat({1, 0, 1}, 10), RAVLIN_OK, 11},
        {"no frame limit: the cap", unlimited, {{1}}, repeat({1, 0, 1}, 1040), RAVLIN_ERR_BACKEND, 1040},
    };
    run_golden(cases, pk::decode_rnnt_greedy, "decoder (rnnt)");
}

TEST(ParakeetDecode, PhraseBoostChangesOnlyWhichTokenIsEmitted) {
    Scripted tdt;
    Scripted rnnt = tdt;
    rnnt.head = pk::k_head_rnnt;
    // The logits do not change from step to step here, so without this limit an RNN-T frame would
    // repeat its token ten times.
    rnnt.max_symbols = 1;
    ravlin::PhraseBoost boost;
    boost.build({{1, 2}}, 5.0f);  // after token 1, token 2 gains 5
    // A boost built from no phrases must behave exactly like a null pointer.
    ravlin::PhraseBoost empty;
    empty.build({}, 5.0f);
    const int B = 3;
    // Token 1; then a blank that a boost of token 2 would beat; then token 0
    // with token 2 close behind, twice.
    const std::vector<Frame> fs = {{1, 1}, {B, 1, 1.0f, 2, 0.9f}, {0, 1, 1.0f, 2, 0.6f}, {0, 1, 1.0f, 2, 0.6f}};
    struct Case {
        Scripted s;
        const ravlin::PhraseBoost* boost;
        std::vector<Tok> expect;
    };
    const int d = 1;
    // On frame 1, token 2 would score 0.9 + 5 against the blank's 1.0, yet the blank must stand:
    // the boost picks among tokens once the blank has lost. The blank leaves the phrase position
    // alone, so on frame 2 token 2 still has its bonus and wins with 5.6. After that the phrase is
    // complete, and on frame 3 token 0 wins again.
    const std::vector<Case> cases = {
        {tdt, nullptr, {{1, 0, d}, {0, 2, d}, {0, 3, d}}},
        {tdt, &empty, {{1, 0, d}, {0, 2, d}, {0, 3, d}}},
        {tdt, &boost, {{1, 0, d}, {2, 2, d}, {0, 3, d}}},
        {rnnt, nullptr, {{1, 0, 1}, {0, 2, 1}, {0, 3, 1}}},
        {rnnt, &boost, {{1, 0, 1}, {2, 2, 1}, {0, 3, 1}}},
    };
    for (const auto& c : cases) {
        const pk::HostDecoderWeights w = c.s.weights();
        const auto enc = frames(c.s, fs);
        std::vector<pk::TdtToken> out;
        // Both decoders share one signature, so the conditional yields a plain function pointer.
        const auto decode = c.s.head == pk::k_head_tdt ? pk::decode_tdt_greedy : pk::decode_rnnt_greedy;
        ASSERT_EQ(decode(w, enc.data(), 4, c.s.n_out(), 1, out, c.boost), RAVLIN_OK);
        EXPECT_EQ(toks(out), c.expect) << (c.s.head == pk::k_head_tdt ? "tdt" : "rnnt");
        // The confidence comes from the unboosted logits.
        ASSERT_EQ(out.size(), 3u);
        // The second token has the same confidence with and without a boost, although the emitted
        // id differs: the value measures how spread the raw distribution is, not the score of the
        // chosen token.
        EXPECT_NEAR(out[1].p, confidence_of({1, 0, 0.6, 0}), 1e-5);
    }
}

TEST(ParakeetDecode, StreamingContinuesAcrossChunks) {
    Scripted s;
    s.head = pk::k_head_rnnt;
    s.counter = 1.0f;
    const pk::HostDecoderWeights w = s.weights();
    // The values are chosen to lie between consecutive blank levels 0.46, 0.76, 0.91, 0.96 and
    // 0.99, so each one depends on how many tokens came before. If a chunk began with fresh state,
    // the token at 0.8 would face 0.46 and then 0.76 and be emitted twice.
    const std::vector<Frame> fs = {{1, 0, 0.6f}, {2, 0, 0.8f}, {0, 0, 0.95f}, {3}, {1, 0, 0.975f}};
    const auto enc = frames(s, fs);
    const int T = static_cast<int>(fs.size()), J = s.n_out();
    std::vector<pk::TdtToken> whole;
    ASSERT_EQ(pk::decode_rnnt_greedy(w, enc.data(), T, J, 1, whole, nullptr), RAVLIN_OK);
    ASSERT_EQ(toks(whole), (std::vector<Tok>{{1, 0, 1}, {2, 1, 1}, {0, 2, 1}, {1, 4, 1}}));
    // Covers the whole input in one call, one frame per call, and splits on both sides of the
    // blank on frame 3, where a chunk can begin or end without a new token.
    for (const std::vector<int>& chunks : {std::vector<int>{5}, {1, 4}, {2, 3}, {1, 1, 1, 1, 1}, {3, 2}}) {
        pk::LstmState state;
        int32_t last = -1;
        std::vector<pk::TdtToken> out;
        int offset = 0;
        for (int n : chunks) {
            // `state` and `last` are passed back in unchanged between calls; together they let the
            // next chunk feed the last token again and reach the same predictor output. `offset`
            // both selects the rows and makes the reported frames count from the start of the
            // stream.
            ASSERT_EQ(pk::decode_rnnt_greedy_streaming(w, enc.data() + offset * J, n, J, state, last, offset, 1, out),
                      RAVLIN_OK);
            offset += n;
        }
        EXPECT_EQ(toks(out), toks(whole)) << chunks.size() << " chunks";
        for (size_t i = 0; i < out.size() && i < whole.size(); ++i) EXPECT_NEAR(out[i].p, whole[i].p, 1e-6);
        EXPECT_EQ(last, 1);
    }
}

TEST(ParakeetDecode, StreamingRandomWeightsMatchOneCall) {
    // A random two-layer predictor and joint: the token sequence depends on the
    // recurrent state, which the chunks must carry.
    std::mt19937 rng(11);
    // The generator's seed is fixed, but the standard leaves the distribution's algorithm to each
    // library, so the exact weights may differ between toolchains. Nothing below relies on
    // particular token ids.
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const auto rnd = [&](size_t n, float scale) {
        std::vector<float> v(n);
        for (float& x : v) x = u(rng) * scale;
        return v;
    };
    pk::ParakeetHParams hp;
    hp.head_kind = pk::k_head_rnnt;
    hp.d_model = 5;
    hp.predictor_hidden = 6;
    hp.predictor_n_layers = 2;
    hp.predictor_vocab = 7;
    hp.joint_hidden = 8;
    hp.joint_activation = "tanh";
    hp.max_symbols = 10;
    const size_t H = 6, J = 8, D = 5, V = 7;
    pk::DecoderTensorData d;
    d.pred_embed = rnd(V * H, 1.0f);
    for (int l = 0; l < 2; ++l) d.lstm.push_back({rnd(4 * H * H, 0.8f), rnd(4 * H * H, 0.8f), rnd(4 * H, 0.5f)});
    d.joint_enc_w = rnd(J * D, 1.0f);
    d.joint_enc_b = rnd(J, 0.2f);
    d.joint_pred_w = rnd(J * H, 1.5f);
    d.joint_pred_b = rnd(J, 0.2f);
    d.joint_out_w = rnd(V * J, 2.0f);
    d.joint_out_b = rnd(V, 0.2f);
    // The last output is the blank. Lowering its bias makes tokens win more often, so that there
    // is recurrent state to carry over.
    d.joint_out_b[V - 1] -= 0.5f;
    d.joint_out_ne[0] = static_cast<int64_t>(J);
    d.joint_out_ne[1] = static_cast<int64_t>(V);
    pk::HostDecoderWeights w;
    // The arrays go in by value; `d` is copied here and stays usable.
    ASSERT_EQ(pk::build_host_decoder_weights(hp, d, w), RAVLIN_OK);
    const int T = 24;
    const auto enc = rnd(T * D, 1.5f);
    std::vector<pk::TdtToken> whole;
    ASSERT_EQ(pk::decode_rnnt_greedy(w, enc.data(), T, 5, 3, whole, nullptr), RAVLIN_OK);
    // With few or no tokens the comparisons below would pass without testing anything about the
    // carried state.
    ASSERT_GE(whole.size(), 6u) << "the fixture should emit tokens";
    std::vector<int32_t> ids;
    for (const auto& t : whole) ids.push_back(t.id);
    for (const std::vector<int>& chunks : {std::vector<int>{7, 9, 8}, {1, 23}, {12, 12}}) {
        pk::LstmState state;
        int32_t last = -1;
        std::vector<pk::TdtToken> out;
        int offset = 0;
        for (int n : chunks) {
            // The stream runs on 2 threads and the whole decoding on 3, so the tokens must not
            // depend on the thread count either.
            ASSERT_EQ(pk::decode_rnnt_greedy_streaming(w, enc.data() + offset * 5, n, 5, state, last, offset, 2, out),
                      RAVLIN_OK);
            offset += n;
        }
        EXPECT_EQ(toks(out), toks(whole));
        for (size_t i = 0; i < out.size() && i < whole.size(); ++i) EXPECT_NEAR(out[i].p, whole[i].p, 1e-5);
        // The token carried out of the last chunk must be the last one emitted, even when the
        // final frames hold blanks alone.
        EXPECT_EQ(last, ids.back());
    }
}

TEST(ParakeetDecode, StreamingStateIsKeptOnlyOnSuccess) {
    Scripted s;
    s.head = pk::k_head_rnnt;
    s.counter = 1.0f;
    s.max_symbols = 0;  // a frame whose token always wins never ends
    const pk::HostDecoderWeights w = s.weights();
    const int J = s.n_out();
    pk::LstmState state;
    int32_t last = -1;
    std::vector<pk::TdtToken> out;
    const auto first = frames(s, {{1, 0, 0.6f}});
    // Unlimited symbols do no harm on this frame: after one token the blank reaches 0.76, beats
    // 0.6 and ends it.
    ASSERT_EQ(pk::decode_rnnt_greedy_streaming(w, first.data(), 1, J, state, last, 0, 1, out), RAVLIN_OK);
    ASSERT_EQ(last, 1);
    ASSERT_EQ(state.h.size(), 1u);
    const pk::LstmState kept = state;
    // The counter's share of the blank logit stays below 1, so a token at 30 wins at each step
    // until the cap of 16 x 1 + 1024 = 1040.
    const auto endless = frames(s, {{2, 0, 30.0f}});
    LogCapture log;
    EXPECT_EQ(pk::decode_rnnt_greedy_streaming(w, endless.data(), 1, J, state, last, 1, 1, out), RAVLIN_ERR_BACKEND);
    EXPECT_EQ(last_error(log), "parakeet decoder (rnnt-stream): hit iteration cap (1040)");
    EXPECT_EQ(last, 1);
    // The failed chunk ran the predictor over a thousand times, so equality with the copy shows
    // that the decoder worked on its own state and did not write it back.
    EXPECT_EQ(state.h, kept.h);
    EXPECT_EQ(state.c, kept.c);
    EXPECT_EQ(out.size(), 1u + 1040u) << "tokens appended before the cap stay";

    // A state of another shape starts afresh: the stored token is forgotten.
    pk::LstmState empty;
    // An id outside the vocabulary of 4. Looking up its embedding would read past the table, so it
    // also shows that the stored token is not used when the state has no layers.
    int32_t stale = 7;
    const auto blank = frames(s, {{3}});
    ASSERT_EQ(pk::decode_rnnt_greedy_streaming(w, blank.data(), 1, J, empty, stale, 0, 1, out), RAVLIN_OK);
    EXPECT_EQ(stale, -1);
    ASSERT_EQ(empty.h.size(), 1u);
    EXPECT_EQ(empty.h[0].size(), 1u);
    // The stream keeps the state from before the last token, together with that token. With
    // nothing emitted, that is the zero state, not the one after the start step, whose c would be
    // 0.5.
    EXPECT_EQ(empty.c[0], std::vector<float>{0.0f}) << "the state before any token is fed";
}

TEST(ParakeetDecode, BadInputs) {
    Scripted tdt;
    Scripted rnnt = tdt;
    rnnt.head = pk::k_head_rnnt;
    const pk::HostDecoderWeights wt = tdt.weights(), wr = rnnt.weights();
    // 64 floats cover two frames of any positive width used below, so an argument that slipped
    // through the checks would still read within the buffer.
    const std::vector<float> enc(64, 0.0f);
    pk::LstmState state;
    int32_t last = -1;
    struct Case {
        const char* what;
        std::function<ravlin_status(std::vector<pk::TdtToken>&)> call;
        ravlin_status status;
        // An empty string means the call must be refused without an error line; `last_error`
        // returns the same for an empty log.
        const char* message;
    };
    // Null data, no frames and non-positive widths are refused silently, while a positive but
    // wrong width is reported with both numbers. The head case passes the correct width 7, so the
    // head kind alone is what refuses it. Empty weights are refused although the width 0 passed in
    // equals theirs.
    const std::vector<Case> cases = {
        {"tdt null", [&](auto& o) { return pk::decode_tdt_greedy(wt, nullptr, 2, 7, 1, o, nullptr); },
         RAVLIN_ERR_INVALID_ARGUMENT, ""},
        {"tdt no frames", [&](auto& o) { return pk::decode_tdt_greedy(wt, enc.data(), 0, 7, 1, o, nullptr); },
         RAVLIN_ERR_INVALID_ARGUMENT, ""},
        {"tdt width", [&](auto& o) { return pk::decode_tdt_greedy(wt, enc.data(), 2, 6, 1, o, nullptr); },
         RAVLIN_ERR_INVALID_ARGUMENT, "parakeet decoder: enc d_model mismatch (got 6, expected 7)"},
        {"rnnt width", [&](auto& o) { return pk::decode_rnnt_greedy(wr, enc.data(), 2, 7, 1, o, nullptr); },
         RAVLIN_ERR_INVALID_ARGUMENT, "parakeet decoder (rnnt): enc d_model mismatch (got 7, expected 4)"},
        {"rnnt negative width", [&](auto& o) { return pk::decode_rnnt_greedy(wr, enc.data(), 2, -1, 1, o, nullptr); },
         RAVLIN_ERR_INVALID_ARGUMENT, ""},
        {"stream width",
         [&](auto& o) { return pk::decode_rnnt_greedy_streaming(wr, enc.data(), 2, 5, state, last, 0, 1, o); },
         RAVLIN_ERR_INVALID_ARGUMENT, "parakeet decoder (rnnt-stream): enc d_model mismatch (got 5, expected 4)"},
        {"stream head",
         [&](auto& o) { return pk::decode_rnnt_greedy_streaming(wt, enc.data(), 2, 7, state, last, 0, 1, o); },
         RAVLIN_ERR_NOT_IMPLEMENTED,
         "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not RNN-T"},
        {"stream no frames",
         [&](auto& o) { return pk::decode_rnnt_greedy_streaming(wr, enc.data(), 0, 4, state, last, 0, 1, o); },
         RAVLIN_ERR_INVALID_ARGUMENT, ""},
        {"no weights", [&](auto& o) { return pk::decode_rnnt_greedy(pk::HostDecoderWeights{}, enc.data(), 2, 0, 1, o, nullptr); },
         RAVLIN_ERR_INVALID_ARGUMENT, ""},
    };
    for (const auto& c : cases) {
        std::vector<pk::TdtToken> out;
        LogCapture log;
        EXPECT_EQ(c.call(out), c.status) << c.what;
        EXPECT_EQ(last_error(log), c.message) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
    EXPECT_TRUE(state.h.empty()) << "refused calls leave the stream state alone";
    // Weights without step tensors: the graphs cannot be built.
    pk::HostDecoderWeights none;
    // A matching width gets the call past the argument checks, so the failure comes from building
    // the graphs and the status is a backend error instead of a bad argument.
    none.joint.d_enc = 4;
    none.durations = {0};
    std::vector<pk::TdtToken> out;
    LogCapture log;
    EXPECT_EQ(pk::decode_rnnt_greedy(none, enc.data(), 2, 4, 1, out, nullptr), RAVLIN_ERR_BACKEND);
    EXPECT_EQ(last_error(log), "parakeet decoder: ggml decode graph build failed");
}

// The step graphs against a double-precision LSTM and joint network.
TEST(ParakeetDecode, StepGraphsMatchAHostReference) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const auto rnd = [&](size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = u(rng);
        return v;
    };
    // All sizes differ except L and E, so a transposed matrix or a swapped dimension would show up
    // in the values.
    const size_t H = 5, L = 2, V = 6, J = 7, D = 3, E = 2;
    for (const char* activation : {"relu", "sigmoid", "tanh"}) {
        pk::ParakeetHParams hp;
        hp.head_kind = pk::k_head_tdt;
        hp.d_model = D;
        hp.predictor_hidden = H;
        hp.predictor_n_layers = L;
        hp.predictor_vocab = V;
        hp.joint_hidden = J;
        hp.num_extra_outputs = E;
        hp.joint_activation = activation;
        hp.durations = {0, 1};
        pk::DecoderTensorData d;
        d.pred_embed = rnd(V * H);
        for (size_t l = 0; l < L; ++l) d.lstm.push_back({rnd(4 * H * H), rnd(4 * H * H), rnd(4 * H)});
        d.joint_enc_w = rnd(J * D);
        d.joint_enc_b = rnd(J);
        d.joint_pred_w = rnd(J * H);
        d.joint_pred_b = rnd(J);
        d.joint_out_w = rnd((V + E) * J);
        d.joint_out_b = rnd(V + E);
        d.joint_out_ne[0] = J;
        d.joint_out_ne[1] = V + E;
        // The arrays are moved into the builder next, so the reference loops need their own copy.
        const pk::DecoderTensorData ref = d;
        pk::HostDecoderWeights w;
        ASSERT_EQ(pk::build_host_decoder_weights(hp, std::move(d), w), RAVLIN_OK);
        EXPECT_TRUE(w.predictor.layers[0].wx.empty()) << "host copies are released once uploaded";
        EXPECT_TRUE(w.joint.enc_w.empty());

        pk::PredGraph pred;
        pk::build_pred_graph(pred, w.predictor, 2);
        ASSERT_TRUE(pred.ready);
        EXPECT_NE(pred.threadpool, nullptr) << "the CPU registry offers thread pools";
        // It borrows the backend owned by `pred`. Being declared later it is destroyed first, so
        // its buffer is released while that backend still exists; keep this order.
        pk::JointGraph joint;
        pk::build_joint_graph(joint, w.joint, pred.backend);
        ASSERT_TRUE(joint.ready);

        // Double-precision LSTM step from a random state, for a token and for none.
        pk::LstmState in;
        in.reset(L, H);
        // A random starting state makes the recurrent terms count; from zeros, Wh and the forget
        // gate would have no effect on the result.
        for (size_t l = 0; l < L; ++l) in.h[l] = rnd(H), in.c[l] = rnd(H);
        const auto sig = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
        // For token 4 the embedding row starts at 4 x 5 = 20. For -1 the input stays zero, so the
        // first layer sees its bias and the previous h alone.
        for (int32_t token : {4, -1}) {
            pk::LstmState out;
            std::vector<float> scratch;
            const float* top = pk::predictor_step_ggml(w.predictor, pred, token, in, out, scratch);
            ASSERT_NE(top, nullptr);
            std::vector<double> x(H, 0.0);
            if (token >= 0)
                for (size_t k = 0; k < H; ++k) x[k] = ref.pred_embed[static_cast<size_t>(token) * H + k];
            for (size_t l = 0; l < L; ++l) {
                const auto& P = ref.lstm[l];
                std::vector<double> gates(4 * H);
                // The 4H rows are four blocks of H, one per gate. With H = 5 and unit k = 2, the
                // input gate is row 2, forget row 7, cell candidate row 12 and output row 17.
                for (size_t r = 0; r < 4 * H; ++r) {
                    double acc = P.bias[r];
                    for (size_t k = 0; k < H; ++k) acc += P.wx[r * H + k] * x[k] + P.wh[r * H + k] * in.h[l][k];
                    gates[r] = acc;
                }
                std::vector<double> h(H);
                for (size_t k = 0; k < H; ++k) {
                    // c = forget x old c + input x tanh(candidate), and h = output x tanh(c). The
                    // old c and h come from `in`, which the step must leave as it was.
                    const double c = sig(gates[H + k]) * in.c[l][k] + sig(gates[k]) * std::tanh(gates[2 * H + k]);
                    h[k] = sig(gates[3 * H + k]) * std::tanh(c);
                    EXPECT_NEAR(out.c[l][k], c, 1e-5) << activation << " layer " << l;
                    EXPECT_NEAR(out.h[l][k], h[k], 1e-5) << activation << " layer " << l;
                }
                // The next layer takes this layer's new h as its input, so the layers must be
                // visited in order.
                x = h;
            }
            // The result points into `out` itself and not into a temporary, so it lives only as
            // long as that state is kept and not resized.
            EXPECT_EQ(top, out.h[L - 1].data());
        }

        // Encoder projection and one joint evaluation.
        const auto enc = rnd(4 * D);
        std::vector<float> proj;
        ASSERT_TRUE(pk::precompute_enc_proj_ggml(w.joint, pred.backend, enc.data(), 4, D, proj));
        ASSERT_EQ(proj.size(), 4 * J);
        // Four frames are projected in one call; row t of the result must depend on frame t alone.
        for (size_t t = 0; t < 4; ++t)
            for (size_t j = 0; j < J; ++j) {
                double acc = ref.joint_enc_b[j];
                for (size_t k = 0; k < D; ++k) acc += ref.joint_enc_w[j * D + k] * enc[t * D + k];
                EXPECT_NEAR(proj[t * J + j], acc, 1e-5);
            }
        const auto g = rnd(H);
        std::vector<float> logits;
        // Uses projected frame 1. The projection already holds the encoder bias, so the reference
        // below adds just the predictor's part to it before the activation.
        ASSERT_TRUE(pk::joint_step(w.joint, joint, proj.data() + J, g.data(), logits));
        ASSERT_EQ(logits.size(), V + E);
        std::vector<double> a(J);
        for (size_t j = 0; j < J; ++j) {
            double z = proj[J + j] + ref.joint_pred_b[j];
            for (size_t k = 0; k < H; ++k) z += ref.joint_pred_w[j * H + k] * g[k];
            a[j] = std::string(activation) == "relu" ? std::max(z, 0.0)
                   : std::string(activation) == "sigmoid" ? sig(z)
                                                          : std::tanh(z);
        }
        for (size_t o = 0; o < V + E; ++o) {
            double acc = ref.joint_out_b[o];
            for (size_t j = 0; j < J; ++j) acc += ref.joint_out_w[o * J + j] * a[j];
            EXPECT_NEAR(logits[o], acc, 1e-5) << activation;
        }
    }
}

TEST(ParakeetDecode, WidensTensorsOfEveryStoredType) {
    // The third field is `no_alloc`: false places tensor data inside the context, which is why
    // `t->data` can be written directly. The extra 64 KiB hold the data, the rest the tensor
    // headers.
    ggml_init_params p{16 * ggml_tensor_overhead() + (1 << 16), nullptr, false};
    ggml_context* ctx = ggml_init(p);
    std::vector<float> src(64);
    for (size_t i = 0; i < src.size(); ++i) src[i] = std::sin(0.3f * static_cast<float>(i));
    struct Case {
        ggml_type type;
        float tolerance;
    };
    // F32 must come back exactly, since a tolerance of 0 means equality. The others allow for the
    // precision lost in storage, coarser for BF16 and for 8-bit blocks than for F16.
    for (const Case c : {Case{GGML_TYPE_F32, 0.0f}, Case{GGML_TYPE_F16, 1e-3f}, Case{GGML_TYPE_BF16, 1e-2f},
                         Case{GGML_TYPE_Q8_0, 2e-2f}}) {
        // Rows of 32 are the block size of Q8_0, so each row is one whole block; ggml needs row
        // lengths that are a multiple of it.
        ggml_tensor* t = ggml_new_tensor_2d(ctx, c.type, 32, 2);
        ggml_set_name(t, ggml_type_name(c.type));
        const ggml_type_traits* tr = ggml_get_type_traits(c.type);
        if (c.type == GGML_TYPE_F32)
            std::memcpy(t->data, src.data(), src.size() * 4);
        else if (c.type == GGML_TYPE_F16)
            ggml_fp32_to_fp16_row(src.data(), static_cast<ggml_fp16_t*>(t->data), 64);
        else if (c.type == GGML_TYPE_BF16)
            ggml_fp32_to_bf16_row(src.data(), static_cast<ggml_bf16_t*>(t->data), 64);
        else
            ggml_quantize_chunk(c.type, src.data(), t->data, 0, 2, 32, nullptr);
        ASSERT_TRUE(tr);
        std::vector<float> out;
        ASSERT_TRUE(pk::read_tensor_to_f32(t, out)) << ggml_type_name(c.type);
        ASSERT_EQ(out.size(), src.size());
        for (size_t i = 0; i < src.size(); ++i) EXPECT_NEAR(out[i], src[i], c.tolerance) << ggml_type_name(c.type);
    }
    ggml_tensor* ints = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
    // The error line quotes the tensor's name and type, so the name set here is part of the
    // expected text.
    ggml_set_name(ints, "ids");
    std::vector<float> out;
    {
        LogCapture log;
        EXPECT_FALSE(pk::read_tensor_to_f32(ints, out));
        EXPECT_EQ(last_error(log), "parakeet decoder: tensor \"ids\" type i32 has no to_float");
    }
    {
        LogCapture log;
        EXPECT_FALSE(pk::read_tensor_to_f32(nullptr, out));
        EXPECT_EQ(last_error(log), "parakeet decoder: read_tensor_to_f32: null tensor");
    }
    ggml_free(ctx);
}

TEST(ParakeetDecode, BuildRefusesWeightsThatDoNotFit) {
    Scripted tdt;
    using Edit = std::function<void(pk::ParakeetHParams&, pk::DecoderTensorData&)>;
    struct Case {
        Edit edit;
        ravlin_status status;
        const char* message;
    };
    // Each case starts from valid weights and spoils one thing. The sizes follow from `Scripted`:
    // 4 x 1 embeddings, 7 x 7 joint matrices, and for CTC 5 classes x 7 encoder values = 35.
    // Raising the layer count to 2 without adding data makes layer 1 fail as a wrong size. In the
    // last case the weight arrays are empty too, yet the class count is what gets reported, so it
    // is checked first.
    const std::vector<Case> cases = {
        {[](auto&, auto& d) { d.pred_embed.pop_back(); }, RAVLIN_ERR_GGUF_LOAD,
         "parakeet decoder: pred.embed.weight size 3 != pred_vocab*pred_hidden 4"},
        {[](auto&, auto& d) { d.lstm[0].wh.push_back(0); }, RAVLIN_ERR_GGUF_LOAD,
         "parakeet decoder: pred.lstm.0 Wx/Wh wrong size"},
        {[](auto& hp, auto&) { hp.predictor_n_layers = 2; }, RAVLIN_ERR_GGUF_LOAD,
         "parakeet decoder: pred.lstm.1 Wx/Wh wrong size"},
        {[](auto&, auto& d) { d.lstm[0].bias.resize(5); }, RAVLIN_ERR_GGUF_LOAD,
         "parakeet decoder: pred.lstm.0 bias wrong size"},
        {[](auto&, auto& d) { d.joint_enc_w.resize(48); }, RAVLIN_ERR_GGUF_LOAD,
         "parakeet decoder: joint.enc.weight size 48 != 49"},
        {[](auto&, auto& d) { d.joint_out_b.resize(6); }, RAVLIN_ERR_GGUF_LOAD,
         "parakeet decoder: joint.out.bias size 6 != 7"},
        {[](auto&, auto& d) {
             d.joint_out_w.clear();
             d.joint_out_ne[0] = d.joint_out_ne[1] = 0;
         },
         RAVLIN_ERR_GGUF_LOAD, "parakeet decoder: joint out_w missing"},
        {[](auto&, auto& d) { d.joint_out_ne[1] = 6; }, RAVLIN_ERR_GGUF_LOAD,
         "parakeet decoder: out_w ne [7,6] != [joint_h=7, joint_n=7]"},
        {[](auto& hp, auto& d) {
             hp.head_kind = pk::k_head_ctc;
             hp.ctc_n_classes = 5;
             d.ctc_weight.assign(5 * 7 - 1, 0.0f);
             d.ctc_bias.assign(5, 0.0f);
         },
         RAVLIN_ERR_GGUF_LOAD, "parakeet decoder: head.ctc.weight size 34 != n_classes*d_enc 35"},
        {[](auto& hp, auto& d) {
             hp.head_kind = pk::k_head_ctc;
             hp.ctc_n_classes = 5;
             d.ctc_weight.assign(5 * 7, 0.0f);
             d.ctc_bias.assign(4, 0.0f);
         },
         RAVLIN_ERR_GGUF_LOAD, "parakeet decoder: head.ctc.bias size 4 != n_classes 5"},
        {[](auto& hp, auto&) {
             hp.head_kind = pk::k_head_ctc;
             hp.ctc_n_classes = 1;
         },
         RAVLIN_ERR_GGUF_LOAD, "parakeet decoder: ctc_n_classes 1 must be > 1"},
    };
    for (const auto& c : cases) {
        // Fresh copies for each case, so that one edit cannot leak into the next.
        pk::ParakeetHParams hp = tdt.hparams();
        pk::DecoderTensorData d = tdt.data();
        c.edit(hp, d);
        pk::HostDecoderWeights w;
        LogCapture log;
        EXPECT_EQ(pk::build_host_decoder_weights(hp, std::move(d), w), c.status) << c.message;
        EXPECT_EQ(last_error(log), c.message);
    }
    // A CTC head keeps its matrix on the host; its blank is the last class.
    pk::ParakeetHParams hp = tdt.hparams();
    hp.head_kind = pk::k_head_ctc;
    hp.ctc_n_classes = 5;
    pk::DecoderTensorData d;
    d.ctc_weight.assign(35, 0.5f);
    d.ctc_bias.assign(5, 0.1f);
    pk::HostDecoderWeights w;
    ASSERT_EQ(pk::build_host_decoder_weights(hp, std::move(d), w), RAVLIN_OK);
    // With 5 classes the blank is 4, and the general `blank_id` must agree with the CTC field.
    EXPECT_EQ(w.ctc_blank, 4);
    EXPECT_EQ(w.blank_id, 4);
    EXPECT_EQ(w.ctc_d_enc, 7);
    // The parameters still carry 10 symbols and three durations from the TDT script; a CTC head
    // must not take them over.
    EXPECT_EQ(w.max_symbols, 0);
    EXPECT_TRUE(w.durations.empty());
    EXPECT_EQ(w.ctc_weight.size(), 35u);
    EXPECT_FALSE(w.predictor.ready);
}

TEST(ParakeetDecode, ReadsDecoderTensorsFromAWeightContext) {
    Scripted s;
    s.counter = 1.2f;
    const pk::ParakeetHParams hp = s.hparams();
    const pk::DecoderTensorData d = s.data();
    // The tensors of a file, as the weight binding leaves them: F16 matrices, F32 vectors.
    const auto build = [&](bool drop_wh) {
        ggml_init_params p{32 * ggml_tensor_overhead() + (1 << 16), nullptr, false};
        ggml_context* ctx = ggml_init(p);
        // `v` must hold exactly ne0 x ne1 values. ggml puts the row length first, so a matrix with
        // 4 rows of 1 is passed as (1, 4), and a single row is stored as a 1-D tensor.
        const auto put = [&](const char* name, ggml_type type, int64_t ne0, int64_t ne1, const std::vector<float>& v) {
            ggml_tensor* t = ne1 == 1 ? ggml_new_tensor_1d(ctx, type, ne0) : ggml_new_tensor_2d(ctx, type, ne0, ne1);
            ggml_set_name(t, name);
            if (type == GGML_TYPE_F16)
                ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t*>(t->data), ne0 * ne1);
            else
                std::memcpy(t->data, v.data(), v.size() * 4);
        };
        const int64_t J = s.n_out();
        put("pred.embed.weight", GGML_TYPE_F16, 1, s.vocab, d.pred_embed);
        put("pred.lstm.0.Wx", GGML_TYPE_F16, 1, 4, d.lstm[0].wx);
        if (!drop_wh) put("pred.lstm.0.Wh", GGML_TYPE_F16, 1, 4, d.lstm[0].wh);
        put("pred.lstm.0.bias", GGML_TYPE_F32, 4, 1, d.lstm[0].bias);
        put("joint.enc.weight", GGML_TYPE_F16, J, J, d.joint_enc_w);
        put("joint.enc.bias", GGML_TYPE_F32, J, 1, d.joint_enc_b);
        put("joint.pred.weight", GGML_TYPE_F16, 1, J, d.joint_pred_w);
        put("joint.pred.bias", GGML_TYPE_F32, J, 1, d.joint_pred_b);
        put("joint.out.weight", GGML_TYPE_F16, J, J, d.joint_out_w);
        put("joint.out.bias", GGML_TYPE_F32, J, 1, d.joint_out_b);
        return ctx;
    };
    ggml_context* ctx = build(false);
    pk::DecoderTensorData read;
    ASSERT_EQ(pk::read_decoder_tensor_data(ctx, hp, read), RAVLIN_OK);
    EXPECT_EQ(read.joint_out_ne[0], s.n_out());
    pk::HostDecoderWeights w;
    ASSERT_EQ(pk::build_host_decoder_weights(hp, std::move(read), w), RAVLIN_OK);
    // F16 rounds the counter 1.2 by about 0.0002, far too little to move the blank levels 0.55,
    // 0.91 and 1.09 across the token's 1.0, so the decoding still gives two tokens.
    const auto enc = frames(s, {{1, 0}, {3, 1}});
    std::vector<pk::TdtToken> out;
    ASSERT_EQ(pk::decode_tdt_greedy(w, enc.data(), 2, s.n_out(), 1, out, nullptr), RAVLIN_OK);
    EXPECT_EQ(toks(out), (std::vector<Tok>{{1, 0, 0}, {1, 0, 0}}));
    ggml_free(ctx);

    // The second context lacks one LSTM matrix; reading must stop with a load error that names the
    // tensor instead of handing on an empty array.
    ctx = build(true);
    pk::DecoderTensorData partial;
    LogCapture log;
    EXPECT_EQ(pk::read_decoder_tensor_data(ctx, hp, partial), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(last_error(log), "parakeet decoder: missing tensor \"pred.lstm.0.Wh\"");
    ggml_free(ctx);
}

TEST(ParakeetDecode, DumpsTheFirstStepWithoutChangingDecisions) {
    TempDir dir;
    const std::string d = dir.path().string();
    // Set before the fresh process starts, so that the variable is already in place when `init` is
    // called there.
    setenv("RAVLIN_DUMP_DIR", d.c_str(), 1);
    RAVLIN_IN_FRESH_PROCESS([&] {
        // Captures and discards what `init` prints, to keep it out of the test output.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(ravlin::debug::init());
        testing::internal::GetCapturedStderr();
        Scripted s;
        s.counter = 1.2f;
        const pk::HostDecoderWeights w = s.weights();
        const auto enc = frames(s, {{1, 0}, {3, 1}});
        std::vector<pk::TdtToken> out;
        ASSERT_EQ(pk::decode_tdt_greedy(w, enc.data(), 2, s.n_out(), 1, out, nullptr), RAVLIN_OK);
        // The same tokens as without dumping: writing the files must not alter the decoder's state
        // or choices.
        EXPECT_EQ(toks(out), (std::vector<Tok>{{1, 0, 0}, {1, 0, 0}}));
        const auto p = dir.path();
        for (const char* name : {"dec.embed.0", "dec.lstm.0.h.0", "dec.lstm.0.c.0", "dec.joint.0"})
            EXPECT_TRUE(std::filesystem::exists(p / (std::string(name) + ".f32"))) << name;
        std::ifstream in(p / "dec.joint.0.f32", std::ios::binary);
        std::vector<float> joint(static_cast<size_t>(s.n_out()));
        in.read(reinterpret_cast<char*>(joint.data()), static_cast<std::streamsize>(joint.size() * 4));
        // The exponentials of all 7 dumped values add up to 1, so the dump is one log-softmax
        // across token and duration outputs together, not one for each group.
        double sum = 0.0;
        for (float v : joint) sum += std::exp(static_cast<double>(v));
        EXPECT_NEAR(sum, 1.0, 1e-5) << "log-probabilities";
    });
    unsetenv("RAVLIN_DUMP_DIR");
}

namespace {

// A CTC head whose logits are the encoder frame itself: C classes (blank C - 1),
// identity weight, zero bias.
pk::HostDecoderWeights identity_ctc(int32_t C) {
    // Filled by hand without the builder, so no predictor or joint exists and the CTC decoder has
    // to manage with the `ctc_` fields alone.
    pk::HostDecoderWeights w;
    w.head_kind = pk::k_head_ctc;
    w.ctc_n_classes = C;
    w.ctc_blank = C - 1;
    w.ctc_d_enc = C;
    w.ctc_weight.assign(static_cast<size_t>(C) * static_cast<size_t>(C), 0.0f);
    for (int32_t i = 0; i < C; ++i) w.ctc_weight[static_cast<size_t>(i * C + i)] = 1.0f;
    w.ctc_bias.assign(static_cast<size_t>(C), 0.0f);
    w.blank_id = C - 1;
    return w;
}

// Frames whose arg-max is the given class (blank = 3 of 4), with logit 4 there.
std::vector<float> ctc_frames(const std::vector<int32_t>& classes) {
    std::vector<float> enc(classes.size() * 4, 0.0f);
    for (size_t t = 0; t < classes.size(); ++t) enc[t * 4 + static_cast<size_t>(classes[t])] = 4.0f;
    return enc;
}

}  // namespace

TEST(ParakeetDecode, CtcCollapsesRepeatsAndBlanks) {
    const pk::HostDecoderWeights w = identity_ctc(4);
    struct Case {
        std::vector<int32_t> classes;
        std::vector<std::pair<int32_t, int32_t>> tokens;  // (id, frame)
    };
    // A token is reported at the first frame of its run. In the third row the 2 spans frames 2 and
    // 3 and is given once, at 2; the blanks on 4 and 5 then separate it from the 1 at frame 6.
    const std::vector<Case> cases = {
        {{0, 0, 3, 0}, {{0, 0}, {0, 3}}},       // a, a, blank, a: the repeat after a blank is a new token
        {{0, 0, 0}, {{0, 0}}},                  // a, a, a: one token
        {{3, 1, 2, 2, 3, 3, 1}, {{1, 1}, {2, 2}, {1, 6}}},
        {{3, 3}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<float> enc = ctc_frames(c.classes);
        // The entry already present must survive untouched and must not take part in collapsing,
        // hence the offset of 1 in the comparisons below.
        std::vector<pk::TdtToken> out = {{9, 0.5f, 0, 7}};  // decoders append
        ASSERT_EQ(pk::decode_ctc_greedy(w, enc.data(), static_cast<int>(c.classes.size()), 4, 2, out), RAVLIN_OK);
        ASSERT_EQ(out.size(), c.tokens.size() + 1) << testing::PrintToString(c.classes);
        for (size_t i = 0; i < c.tokens.size(); ++i) {
            EXPECT_EQ(out[i + 1].id, c.tokens[i].first);
            EXPECT_EQ(out[i + 1].frame, c.tokens[i].second);
            EXPECT_EQ(out[i + 1].duration, 1);
        }
    }
}

TEST(ParakeetDecode, CtcConfidenceIsTheSoftmaxProbability) {
    // Rows (2, 0, 0) and (0, 1, 0.5), also with a ones bias: logits shift, probabilities do not.
    const std::vector<float> enc = {2, 0, 0, 0, 1, 0.5f};
    const double e = std::exp(1.0);
    // The expected values are about 0.787 for the first row and 0.506 for the second. Unlike the
    // transducer confidence, this is the winner's own probability, not an entropy measure.
    const double p0 = e * e / (e * e + 2.0), p1 = e / (1.0 + e + std::exp(0.5));
    for (const float bias : {0.0f, 1.0f}) {
        pk::HostDecoderWeights w = identity_ctc(3);
        w.ctc_bias.assign(3, bias);
        std::vector<pk::TdtToken> out;
        ASSERT_EQ(pk::decode_ctc_greedy(w, enc.data(), 2, 3, 1, out), RAVLIN_OK);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_NEAR(out[0].p, p0, 1e-6);
        EXPECT_NEAR(out[1].p, p1, 1e-6);
    }
}

TEST(ParakeetDecode, CtcRefusesBadInput) {
    const pk::HostDecoderWeights w = identity_ctc(4);
    const std::vector<float> enc = ctc_frames({0, 1});
    std::vector<pk::TdtToken> out;
    EXPECT_EQ(pk::decode_ctc_greedy(w, nullptr, 2, 4, 1, out), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk::decode_ctc_greedy(w, enc.data(), 0, 4, 1, out), RAVLIN_ERR_INVALID_ARGUMENT);
    LogCapture log;
    EXPECT_EQ(pk::decode_ctc_greedy(w, enc.data(), 2, 3, 1, out), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("parakeet decoder (ctc): enc d_model mismatch (got 3, expected 4)"));
    pk::HostDecoderWeights transducer;  // no CTC head
    // Makes the width check pass, so the refusal has to come from the absence of CTC classes.
    transducer.ctc_d_enc = 4;
    EXPECT_EQ(pk::decode_ctc_greedy(transducer, enc.data(), 2, 4, 1, out), RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(out.empty());
}

TEST(ParakeetDecode, CtcDoesNotDependOnTheThreadCount) {
    // Large enough to run on threads: 600 frames of 512 through 64 classes.
    constexpr int T = 600, D = 512, C = 64;
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0.0f, 1.0f);
    pk::HostDecoderWeights w;
    w.head_kind = pk::k_head_ctc;
    w.ctc_n_classes = C;
    w.ctc_blank = C - 1;
    w.ctc_d_enc = D;
    // Scaling by 0.05 over 512 inputs gives logits with a spread of about 1.1, so the winner
    // changes from frame to frame.
    for (int i = 0; i < C * D; ++i) w.ctc_weight.push_back(0.05f * n(rng));
    // Raises the blank, the last class, so that runs of tokens and blanks are mixed and collapsing
    // is exercised too.
    for (int i = 0; i < C; ++i) w.ctc_bias.push_back(i == C - 1 ? 1.0f : 0.0f);
    std::vector<float> enc(static_cast<size_t>(T) * D);
    for (float& x : enc) x = n(rng);
    std::vector<pk::TdtToken> one;
    ASSERT_EQ(pk::decode_ctc_greedy(w, enc.data(), T, D, 1, one), RAVLIN_OK);
    // Guards against a comparison of empty or nearly empty results.
    ASSERT_GT(one.size(), 10u);
    for (int threads : {3, 8}) {
        std::vector<pk::TdtToken> many;
        ASSERT_EQ(pk::decode_ctc_greedy(w, enc.data(), T, D, threads, many), RAVLIN_OK);
        ASSERT_EQ(many.size(), one.size()) << threads;
        for (size_t i = 0; i < one.size(); ++i) {
            EXPECT_EQ(many[i].id, one[i].id);
            EXPECT_EQ(many[i].frame, one[i].frame);
            // Compared exactly, not within a tolerance: splitting the work must not change the
            // order in which a single logit is summed.
            EXPECT_EQ(many[i].p, one[i].p);
        }
    }
}
