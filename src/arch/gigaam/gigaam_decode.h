// GigaAM's host decoders: greedy CTC over the CTC head, and greedy RNN-T with
// a stacked LSTM predictor and a ReLU joint network. Single precision, BLAS
// products; the encoder output is T_enc frames of d_model floats, frame-major.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/gigaam_hparams.h"
#include "ravlin.h"

namespace ravlin::gigaam {

// Host float copies of the decoder weights, filled by the load after the
// weights are in place; only the arrays of the model's head kind are filled.
// Each array keeps its tensor's element order (first dimension contiguous),
// which makes every matrix row-major with the tensor's first dimension as its
// row. P = predictor hidden, V = predictor vocabulary, J = joint hidden,
// N = class count (blank last, N - 1), d = d_model.
struct HostDecoderWeights {
    std::vector<float> pred_embed;              // "pred.embed.weight": V rows of P
    std::vector<std::vector<float>> lstm_wx;    // "pred.lstm.%d.Wx": 4P rows of P (gates input, forget, cell, output)
    std::vector<std::vector<float>> lstm_wh;    // "pred.lstm.%d.Wh": 4P rows of P
    std::vector<std::vector<float>> lstm_bias;  // "pred.lstm.%d.bias": 4P
    std::vector<float> joint_enc_w;             // "joint.enc.weight": J rows of d
    std::vector<float> joint_enc_b;             // "joint.enc.bias": J
    std::vector<float> joint_pred_w;            // "joint.pred.weight": J rows of P
    std::vector<float> joint_pred_b;            // "joint.pred.bias": J
    std::vector<float> joint_out_w;             // "joint.out.weight": N rows of J
    std::vector<float> joint_out_b;             // "joint.out.bias": N
    std::vector<float> ctc_w;                   // "head.ctc.weight": N rows of d
    std::vector<float> ctc_b;                   // "head.ctc.bias": N
};

// One LSTM cell step: gates = bias + Wx x + Wh h_prev (4P values in `gates`);
// c_out = f c_prev + i g, h_out = o tanh(c_out) with i, f, o sigmoids and g a
// tanh of the four gate blocks in that order. Outputs may not alias inputs.
void lstm_step(const float* x, const float* h_prev, const float* c_prev, const float* Wx, const float* Wh,
               const float* bias, int P, float* h_out, float* c_out, float* gates);

// Recurrent state of the stacked predictor: layer l's h and c at l * P.
struct PredictorState {
    std::vector<float> h, c;
    void reset(int n_layers, int P);
};

// One predictor step over every layer: layer 0 reads the embedding row of
// `token` (zeros for a negative token), each further layer the h of the layer
// below, each layer its own h and c of `in`; the new states go to `out`.
// Returns the top layer's new h (P floats inside `out`). `gates` holds 4P.
const float* predictor_step(const HostDecoderWeights& w, int P, int n_layers, int32_t token, const PredictorState& in,
                            PredictorState& out, float* gates);

// Greedy CTC over the CTC head (N = ctc_num_classes, blank N - 1): logits,
// row log-softmax (both dumped when tensor dumps are on), collapse. Token ids
// and their frames replace the two lists. Status 1 for missing input or empty
// sizes, and with an error line when the head arrays do not hold N x d_model
// and N values. n_threads serves the head product.
ravlin_status decode_ctc_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc, int T_enc,
                                std::vector<int32_t>& tokens, std::vector<int32_t>& frames, int n_threads = 1);

// What one RNN-T decode did: the frame count of every block the main loop
// classified with one output-layer product, and the predictor steps taken.
struct RnntDecodeStats {
    std::vector<int> blocks;
    int predictor_steps = 0;
};

// Greedy RNN-T: frames are classified in blocks (8, doubling to 32 while only
// blanks come) against the pending predictor output; the first non-blank is
// emitted and committed, then up to max_symbols symbols in all at that frame
// (no limit below 1). The predictor (predictor_n_layers stacked layers) runs
// only after an emission and at the start, with a zero input. Token ids and
// frames replace the two lists. 0 on success (also for T_enc < 1); status 1
// with an error line for a missing encoder output or host arrays that do not
// match the hyper-parameters. n_threads serves the encoder-side projection of
// all frames; the decoding loop itself runs on the calling thread.
ravlin_status decode_rnnt_greedy(const HostDecoderWeights& w, const GigaamHParams& hp, const float* enc, int T_enc,
                                 int max_symbols, std::vector<int32_t>& tokens, std::vector<int32_t>& frames,
                                 int n_threads = 1, RnntDecodeStats* stats = nullptr);

}  // namespace ravlin::gigaam
