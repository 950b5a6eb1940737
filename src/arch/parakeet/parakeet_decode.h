// Parakeet host decoders: the decoder weights of a loaded model as F32, the
// per-call step graphs of the prediction and joint networks, and the greedy
// TDT and RNN-T decoders (offline and continued across stream chunks).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/parakeet/parakeet_hparams.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "ravlin.h"

namespace ravlin {
class PhraseBoost;
}

struct ggml_threadpool;

namespace ravlin::parakeet {

// One decoded token. `p` is a confidence in [0, 1]; `frame` the encoder frame
// of emission; `duration` the TDT duration value (1 for RNN-T).
struct TdtToken {
    int32_t id = 0;
    float p = 0.0f;
    int32_t frame = 0;
    int32_t duration = 1;
};

// One LSTM layer: host copies ([4H][H] row-major, gates input, forget, cell,
// output) until the tensors are filled, then only the tensors.
struct HostLstmLayer {
    std::vector<float> wx, wh, bias;
    ggml_tensor* t_wx = nullptr;    // ne [H, 4H]
    ggml_tensor* t_wh = nullptr;    // ne [H, 4H]
    ggml_tensor* t_bias = nullptr;  // ne [4H]
};

// Embedding plus stacked LSTM, on a CPU backend of its own.
struct HostPredictor {
    HostPredictor() = default;
    HostPredictor(HostPredictor&& o) noexcept { *this = std::move(o); }
    HostPredictor& operator=(HostPredictor&& o) noexcept;
    HostPredictor(const HostPredictor&) = delete;
    HostPredictor& operator=(const HostPredictor&) = delete;
    ~HostPredictor() { release(); }
    // Frees buffer, context and backend; clears the tensor handles and `ready`.
    void release() noexcept;

    int32_t hidden = 0;          // H
    int32_t vocab = 0;           // V, blank included
    std::vector<float> embed;    // V rows of H
    std::vector<HostLstmLayer> layers;
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    bool ready = false;
};

// The joint network: z = f + (pred_w·g + pred_b), out = out_w·act(z) + out_b,
// where f = enc_w·frame + enc_b is projected for all frames at once.
struct HostJoint {
    HostJoint() = default;
    HostJoint(HostJoint&& o) noexcept { *this = std::move(o); }
    HostJoint& operator=(HostJoint&& o) noexcept;
    HostJoint(const HostJoint&) = delete;
    HostJoint& operator=(const HostJoint&) = delete;
    ~HostJoint() { release(); }
    void release() noexcept;

    int32_t d_enc = 0;
    int32_t d_pred = 0;  // H
    int32_t hidden = 0;  // J
    int32_t n_out = 0;   // V + duration logits
    std::string activation;
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_b;  // released after upload
    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* t_enc_w = nullptr;   // ne [d_enc, J]
    ggml_tensor* t_enc_b = nullptr;   // ne [J]
    ggml_tensor* t_pred_w = nullptr;  // ne [H, J]
    ggml_tensor* t_pred_b = nullptr;  // ne [J]
    ggml_tensor* t_out_w = nullptr;   // ne [J, n_out]
    ggml_tensor* t_out_b = nullptr;   // ne [n_out]
    bool ready = false;
};

// A model's decoder weights, built once at load and read-only afterwards.
struct HostDecoderWeights {
    int32_t head_kind = k_head_tdt;
    HostPredictor predictor;
    HostJoint joint;
    int32_t ctc_n_classes = 0;  // vocabulary + blank
    int32_t ctc_blank = -1;
    int32_t ctc_d_enc = 0;
    std::vector<float> ctc_weight;  // [class][d_enc]
    std::vector<float> ctc_bias;
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;
    bool global_symbol_budget = false;
    int32_t blank_id = -1;
};

// Host F32 copies of the decoder tensors of a model file, as the loader widens
// them (`read_tensor_to_f32`); `joint_out_ne` holds the extents of
// "joint.out.weight" ({0, 0} when the model has none).
struct DecoderTensorData {
    struct Lstm {
        std::vector<float> wx, wh, bias;
    };
    std::vector<float> pred_embed;
    std::vector<Lstm> lstm;
    std::vector<float> joint_enc_w, joint_enc_b, joint_pred_w, joint_pred_b, joint_out_w, joint_out_b;
    int64_t joint_out_ne[2] = {0, 0};
    std::vector<float> ctc_weight, ctc_bias;
};

// The prediction network's recurrent state: per layer, H values of h and of c.
struct LstmState {
    std::vector<std::vector<float>> h, c;
    void reset(int n_layers, int hidden);
};

// One prediction-network step, built for one decoding call on a CPU backend
// (and thread pool) of its own.
struct PredGraph {
    PredGraph() = default;
    PredGraph(const PredGraph&) = delete;
    PredGraph& operator=(const PredGraph&) = delete;
    ~PredGraph() { release(); }
    void release() noexcept;

    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_threadpool* threadpool = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* x = nullptr;
    std::vector<ggml_tensor*> h_in, c_in, h_out, c_out;
    int32_t hidden = 0;
    int32_t n_layers = 0;
    bool ready = false;
};

// One joint-network evaluation on a borrowed backend.
struct JointGraph {
    JointGraph() = default;
    JointGraph(const JointGraph&) = delete;
    JointGraph& operator=(const JointGraph&) = delete;
    ~JointGraph() { release(); }
    void release() noexcept;

    ggml_context* ctx = nullptr;
    ggml_backend_t backend = nullptr;  // not owned
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* g = nullptr;    // [H] predictor output
    ggml_tensor* f = nullptr;    // [J] one projected encoder frame
    ggml_tensor* out = nullptr;  // [n_out]
    bool ready = false;
};

// All elements of a tensor as F32 (F32 read straight, other types through
// ggml's to_float); false after an error line.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out);

// Widens the decoder tensors of `hp`'s head from a weight context whose
// tensors hold their data: the CTC head, or the prediction and joint networks.
// 0, or 4 after an error line.
ravlin_status read_decoder_tensor_data(ggml_context* weights, const ParakeetHParams& hp,
                                       DecoderTensorData& out);

// Checks the arrays against `hp` and builds `out` (the arrays are taken over).
// 0; 4 for arrays of the wrong size or a missing joint output weight; 8 when the
// CPU backend, context or buffer of the step weights cannot be made.
ravlin_status build_host_decoder_weights(const ParakeetHParams& hp, DecoderTensorData data, HostDecoderWeights& out);

// Places the joint's tensors (host copies and `out_w`, [n_out][J]) on a CPU
// backend of its own and releases the host copies; false on failure.
bool build_joint_weight(HostJoint& joint, const std::vector<float>& out_w);

void build_pred_graph(PredGraph& graph, const HostPredictor& predictor, int n_threads);
void build_joint_graph(JointGraph& graph, const HostJoint& joint, ggml_backend_t backend);

// enc_w·x + enc_b for T frames of d_enc floats; out = T rows of J floats.
bool precompute_enc_proj_ggml(const HostJoint& joint, ggml_backend_t backend, const float* enc, int T, int d_enc,
                              std::vector<float>& out);

// Feeds `token` (-1: none, a zero embedding) from `in` into `out`; returns
// out's top-layer h, or null on failure.
const float* predictor_step_ggml(const HostPredictor& predictor, PredGraph& graph, int32_t token, const LstmState& in,
                                 LstmState& out, std::vector<float>& embed_scratch);

// n_out logits for one projected frame and one predictor output.
bool joint_step(const HostJoint& joint, JointGraph& graph, const float* enc_proj_row, const float* pred_out,
                std::vector<float>& logits);

// Greedy decoders over T encoder frames of d_enc floats (frame-major). They
// append to `out`; n_threads < 1 means the default. Status 0, 1 (bad input),
// 8 (graph failure or iteration cap; tokens already appended stay).
ravlin_status decode_tdt_greedy(const HostDecoderWeights& w, const float* enc, int T, int d_enc, int n_threads,
                                std::vector<TdtToken>& out, const PhraseBoost* boost);
ravlin_status decode_rnnt_greedy(const HostDecoderWeights& w, const float* enc, int T, int d_enc, int n_threads,
                                 std::vector<TdtToken>& out, const PhraseBoost* boost);
// RNN-T over one chunk of a stream: `state` and `last_token` (the state before
// the last emitted token, and that token; -1 none) are replaced only on
// success. Token frames are `frame_offset` + the frame in the chunk. 2 when the
// head is not RNN-T.
ravlin_status decode_rnnt_greedy_streaming(const HostDecoderWeights& w, const float* enc, int T, int d_enc,
                                           LstmState& state, int32_t& last_token, int32_t frame_offset,
                                           int n_threads, std::vector<TdtToken>& out);
// Greedy CTC over the host head: log-softmax logits per frame, blank the last
// class, each token {class, its probability, frame, 1} appended. 0, or 1 for bad
// input or weights without a CTC head.
ravlin_status decode_ctc_greedy(const HostDecoderWeights& w, const float* enc, int T, int d_enc, int n_threads,
                                std::vector<TdtToken>& out);

}  // namespace ravlin::parakeet
