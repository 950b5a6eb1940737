/*
 * Turns encoder frames into token ids, each with its frame, by greedy CTC or greedy RNN-T. Both
 * entry points clear their output lists first and check array sizes before the products read the
 * weights through raw pointers. The RNN-T path projects all frames once, then alternates predict,
 * classify and emit over two predictor states: committed is the state before the last token was
 * fed, pending the state after it. An emission swaps the two, so no state is copied. Frames can be
 * classified in blocks because the predictor output changes only after an emission.
 */
#include "arch/gigaam/gigaam_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log.h"
#include "decode/ctc_greedy.h"
#include "runtime/blas.h"
#include "runtime/debug_dump.h"

namespace ravlin::gigaam {

namespace {

// Frames behind an emission are classified again, so a small block after one limits the repeated
// work.
constexpr int kFirstBlock = 8;
// Also the row count of hid, logits and k in decode_rnnt_greedy, so a block may not grow past it.
constexpr int kLargestBlock = 32;

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Name and size of the first host array that does not match, or null.
struct SizeCheck {
    const char* name = nullptr;
    size_t got = 0;
    long long want = 0;
    // Only the first mismatch is kept, so a caller can run all its checks and report once. The
    // name is stored as a pointer and must outlive the check.
    void expect(const char* n, const std::vector<float>& v, long long w) {
        if (!name && static_cast<long long>(v.size()) != w) {
            name = n;
            got = v.size();
            want = w;
        }
    }
};

}  // namespace

void lstm_step(const float* x, const float* h_prev, const float* c_prev, const float* Wx, const float* Wh,
               const float* bias, int P, float* h_out, float* c_out, float* gates) {
    // This call writes bias + Wx x over whatever gates held; the next one has a beta of 1 and adds
    // to it, so the order matters.
    linear_rows(x, 1, P, Wx, bias, 4 * P, gates);
    blas::sgemv(4 * P, P, 1.0f, Wh, P, h_prev, 1.0f, gates);
    for (int j = 0; j < P; ++j) {
        const float i = sigmoid(gates[j]);
        const float f = sigmoid(gates[P + j]);
        const float g = std::tanh(gates[2 * P + j]);
        const float o = sigmoid(gates[3 * P + j]);
        // c_out[j] has to be stored first, since the next line takes its tanh for h_out[j].
        c_out[j] = f * c_prev[j] + i * g;
        h_out[j] = o * std::tanh(c_out[j]);
    }
}

void PredictorState::reset(int n_layers, int P) {
    // Negative counts become 0 before the cast, which would otherwise turn them into huge sizes.
    const size_t n = static_cast<size_t>(std::max(n_layers, 0)) * static_cast<size_t>(std::max(P, 0));
    h.assign(n, 0.0f);
    c.assign(n, 0.0f);
}

// Does not resize anything: `in` and `out` must be two different states, both already reset to
// n_layers * P values.
const float* predictor_step(const HostDecoderWeights& w, int P, int n_layers, int32_t token, const PredictorState& in,
                            PredictorState& out, float* gates) {
    // Layer 0's input: the token's embedding row, or zeros before any token.
    const float* x = nullptr;
    // Declared outside the branch because x points into it until layer 0 has run.
    std::vector<float> zeros;
    if (token >= 0) {
        x = w.pred_embed.data() + static_cast<size_t>(token) * P;
    } else {
        zeros.assign(static_cast<size_t>(P), 0.0f);
        x = zeros.data();
    }
    for (int l = 0; l < n_layers; ++l) {
        const size_t off = static_cast<size_t>(l) * P;
        lstm_step(x, in.h.data() + off, in.c.data() + off, w.lstm_wx[l].data(), w.lstm_wh[l].data(),
                  w.lstm_bias[l].data(), P, out.h.data() + off, out.c.data() + off, gates);
        // The next layer reads the h just written, not the one in `in`. After the last layer x
        // points to the top h inside `out`, which the next step into that state overwrites.
        x = out.h.data() + off;
    }
    return x;
}

ravlin_status decode_ctc_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc, int T_enc,
                                std::vector<int32_t>& tokens, std::vector<int32_t>& frames, int n_threads) {
    tokens.clear();
    frames.clear();
    const int N = hp.ctc_num_classes, d = hp.d_model;
    if (N <= 0 || T_enc <= 0 || !enc || d <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Widened before multiplying, so large dimensions do not overflow int.
    const long long want_w = static_cast<long long>(d) * N;
    if (static_cast<long long>(w.ctc_w.size()) != want_w || static_cast<long long>(w.ctc_b.size()) != N)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%lld, ctc_b=%zu "
                                "expected=%d)",
                                w.ctc_w.size(), want_w, w.ctc_b.size(), N);

    std::vector<float> logits(static_cast<size_t>(T_enc) * N);
    linear_rows(enc, T_enc, d, w.ctc_w.data(), w.ctc_b.data(), N, logits.data(), n_threads);
    const int64_t shape[2] = {T_enc, N};
    // The raw dump has to come before the log-softmax, which overwrites the same buffer.
    if (debug::enabled())
        debug::dump_host_f32("ctc.logits.raw", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                             "decoder.ctc.logits_raw");
    log_softmax_rows(logits.data(), T_enc, N);
    if (debug::enabled())
        debug::dump_host_f32("ctc.log_probs", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                             "decoder.ctc.log_probs");

    std::vector<CtcToken> out;
    // The blank is the last class, so a head with N = 1 has only the blank, id 0, and yields no
    // tokens.
    ctc_greedy_decode(logits.data(), T_enc, N, CtcGreedyParams{.blank_id = N - 1}, out);
    tokens.reserve(out.size());
    frames.reserve(out.size());
    for (const CtcToken& t : out) {
        tokens.push_back(t.id);
        frames.push_back(t.frame);
    }
    return RAVLIN_OK;
}

ravlin_status decode_rnnt_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc, int T_enc,
                                 int max_symbols, std::vector<int32_t>& tokens, std::vector<int32_t>& frames,
                                 int n_threads, RnntDecodeStats* stats) {
    tokens.clear();
    frames.clear();
    if (stats) *stats = RnntDecodeStats{};
    if (T_enc < 1) return RAVLIN_OK;
    const int N = hp.joint_num_classes, J = hp.joint_hidden, P = hp.predictor_hidden, d = hp.d_model;
    const int L = hp.predictor_n_layers;
    // predictor_vocab must equal N because class ids from the joint are used as rows of
    // pred_embed, which is checked below to hold N rows.
    if (!enc || N < 1 || J < 1 || P < 1 || d < 1 || L < 1 || hp.predictor_vocab != N)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "gigaam decoder (rnnt): unusable head (enc=%s d=%d classes=%d vocab=%d joint=%d "
                                "predictor=%d layers=%d)",
                                enc ? "set" : "missing", d, N, hp.predictor_vocab, J, P, L);
    SizeCheck check;
    const long long P4 = 4LL * P;
    check.expect("pred_embed", w.pred_embed, static_cast<long long>(N) * P);
    // Has to precede the loop below, which indexes all three lists up to L. A wrong layer count is
    // therefore reported even if pred_embed has already failed its check.
    if (w.lstm_wx.size() != static_cast<size_t>(L) || w.lstm_wh.size() != static_cast<size_t>(L) ||
        w.lstm_bias.size() != static_cast<size_t>(L))
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "gigaam decoder (rnnt): host predictor has %zu/%zu/%zu layers, expected %d",
                                w.lstm_wx.size(), w.lstm_wh.size(), w.lstm_bias.size(), L);
    for (int l = 0; l < L; ++l) {
        check.expect("lstm Wx", w.lstm_wx[l], P4 * P);
        check.expect("lstm Wh", w.lstm_wh[l], P4 * P);
        check.expect("lstm bias", w.lstm_bias[l], P4);
    }
    check.expect("joint_enc_w", w.joint_enc_w, static_cast<long long>(J) * d);
    check.expect("joint_enc_b", w.joint_enc_b, J);
    check.expect("joint_pred_w", w.joint_pred_w, static_cast<long long>(J) * P);
    check.expect("joint_pred_b", w.joint_pred_b, J);
    check.expect("joint_out_w", w.joint_out_w, static_cast<long long>(N) * J);
    check.expect("joint_out_b", w.joint_out_b, N);
    if (check.name)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                "gigaam decoder (rnnt): host head shape mismatch (%s=%zu expected=%lld)", check.name,
                                check.got, check.want);

    const int32_t blank = N - 1;
    // Encoder side of the joint for every frame at once.
    std::vector<float> E(static_cast<size_t>(T_enc) * J);
    linear_rows(enc, T_enc, d, w.joint_enc_w.data(), w.joint_enc_b.data(), J, E.data(), n_threads);

    PredictorState committed, pending;
    committed.reset(L, P);
    pending.reset(L, P);
    std::vector<float> gates(static_cast<size_t>(P4));
    std::vector<float> g(static_cast<size_t>(J));
    std::vector<float> hid(static_cast<size_t>(kLargestBlock) * J);
    std::vector<float> logits(static_cast<size_t>(kLargestBlock) * N);
    // Negative until the first emission, which makes predictor_step feed zeros.
    int32_t last = -1;

    // Pending predictor output for `last` from the committed state.
    auto predict = [&] {
        // Reads committed and overwrites pending, so running it again without an emission would
        // give the same output.
        const float* top = predictor_step(w, P, L, last, committed, pending, gates.data());
        linear_rows(top, 1, P, w.joint_pred_w.data(), w.joint_pred_b.data(), J, g.data());
        if (stats) ++stats->predictor_steps;
    };
    // Classes of frames t0 .. t0 + n - 1 against the pending output, into k.
    int32_t k[kLargestBlock];
    auto classify = [&](int t0, int n) {
        for (int i = 0; i < n; ++i) {
            const float* e = E.data() + static_cast<size_t>(t0 + i) * J;
            float* h = hid.data() + static_cast<size_t>(i) * J;
            // The joint's hidden layer: the sum of both projections through a ReLU. Only g depends
            // on the tokens so far.
            for (int j = 0; j < J; ++j) h[j] = std::max(e[j] + g[j], 0.0f);
        }
        linear_rows(hid.data(), n, J, w.joint_out_w.data(), w.joint_out_b.data(), N, logits.data());
        for (int i = 0; i < n; ++i) k[i] = argmax_first(logits.data() + static_cast<size_t>(i) * N, N);
    };
    auto emit = [&](int32_t id, int t) {
        tokens.push_back(id);
        frames.push_back(t);
        // The state that has consumed the old `last` becomes committed. The new `last` is not yet
        // fed to it; the next predict does that and overwrites the stale pending.
        std::swap(committed, pending);
        last = id;
    };

    int t = 0, block = kFirstBlock;
    bool need_predictor = true;
    while (t < T_enc) {
        if (need_predictor) predict();
        // With 100 blank frames the blocks are 8, 16, 32, 32 and a final 12, cut by the frames
        // left.
        const int n = std::min(block, T_enc - t);
        classify(t, n);
        if (stats) stats->blocks.push_back(n);
        int first = 0;
        while (first < n && k[first] == blank) ++first;
        if (first == n) {
            t += n;
            block = std::min(2 * block, kLargestBlock);
            // Blanks leave `last` and the state alone, so g still holds for the next block.
            need_predictor = false;
            continue;
        }
        // Frames before `first` are done as blanks. Results after it are dropped, since they were
        // computed with a g that the emission makes outdated.
        t += first;
        emit(k[first], t);
        need_predictor = true;
        // Counting starts at 1 because the symbol emitted above is the first of this frame. A
        // limit of 3 allows two more; a limit of 1 skips the loop.
        for (int count = 1; max_symbols < 1 || count < max_symbols; ++count) {
            predict();
            classify(t, 1);
            if (k[0] == blank) {
                // The predictor has already consumed the last token here, so the next block can
                // reuse g. When the loop ends at the limit instead, the flag stays true and the
                // step waits for the next block, which saves it if no frame is left.
                need_predictor = false;
                break;
            }
            emit(k[0], t);
        }
        t += 1;
        block = kFirstBlock;
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::gigaam
