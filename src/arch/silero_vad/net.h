// Silero VAD network: hyper-parameters, weight binding, the dense convolution
// matrices derived at load, and the three scoring stages (windows, batched
// encoder graph, host LSTM and head).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "graph/graph_runner.h"
#include "gguf.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"

namespace ravlin::silero_vad {

inline constexpr const char* k_family = "silero_vad";
inline constexpr int k_max_block_frames = 256;  // frames per graph computation
inline constexpr int k_min_graph_frames = 4;    // a graph is never built for fewer
inline constexpr int k_single_thread_below = 16;

struct HParams {
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop_length = 128;
    int32_t frame_samples = 512;
    int32_t context_samples = 64;
    int32_t reflect_pad = 64;
    std::array<int32_t, 5> encoder_channels{};
    std::array<int32_t, 4> encoder_strides{};
    int32_t lstm_hidden = 128;
    // Derived.
    int32_t n_bins = 0;
    int32_t n_bins_padded = 0;
    int32_t window_samples = 0;
    int32_t padded_samples = 0;
    int32_t n_stft_frames = 0;
    std::array<int32_t, 4> enc_steps{};

    // Memory-layout channel count of the input of convolution l (l = 0..4):
    // the padded bin count for l = 0, else the output channels of l - 1.
    int32_t channels(int l) const { return l == 0 ? n_bins_padded : encoder_channels[l]; }
    // Time steps at the input of convolution l (l = 0..4).
    int32_t steps(int l) const { return l == 0 ? n_stft_frames : enc_steps[l - 1]; }
};

// The fixed geometry of the published version 5 and version 6 models.
HParams standard_hparams();

// Checks the geometry and fills the derived fields: 0, or 4 after logging
// "silero_vad: invalid hparams: <reason>".
ravlin_status check_hparams(HParams& hp);

// Reads the geometry keys, then checks and derives: 0 or 4.
ravlin_status read_hparams(const gguf_context* ctx, HParams& hp);

struct Weights {
    // Tensors of the model file.
    ggml_tensor* stft_basis = nullptr;
    std::array<ggml_tensor*, 4> conv_w{};
    std::array<ggml_tensor*, 4> conv_b{};
    ggml_tensor* lstm_w_ih = nullptr;
    ggml_tensor* lstm_w_hh = nullptr;
    ggml_tensor* lstm_b_ih = nullptr;
    ggml_tensor* lstm_b_hh = nullptr;
    ggml_tensor* head_w = nullptr;
    ggml_tensor* head_b = nullptr;
    // Derived at load, on the primary backend.
    ggml_tensor* stft_basis_padded = nullptr;
    std::array<ggml_tensor*, 4> enc_dense{};
    std::array<ggml_tensor*, 4> enc_bias{};
    ggml_tensor* lstm_bias = nullptr;
};

// The family's tensor table: every file tensor with its F32 shape.
const weights::TensorTable<Weights, HParams>& tensor_table();
// Binds the file tensors of `ctx` by name with their expected F32 shapes: 0 or 4.
ravlin_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w);

// What scoring reads: geometry, weights, derived weights and the backends.
struct Net {
    HParams hp;
    Weights w;
    ggml_context* derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buf = nullptr;
    std::vector<float> lstm_whh_t;  // H x 4H: entry [j][g] = weight_hh(row g, column j)
    std::vector<float> head_w;      // H
    float head_b = 0.0f;

    Net() = default;
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;
    ~Net() { release_derived(); }
    void release_derived();
};

// Builds the derived weights from the bound file tensors on `primary`: 0, or 7
// when the context or its buffer cannot be created.
ravlin_status build_derived(Net& net, ggml_backend_t primary);

// Frame-by-frame values kept for debug dumps.
struct DumpTrace {
    std::vector<float> stft_mag;                // T0 x n_bins per frame
    std::array<std::vector<float>, 4> enc_out;  // T(l+1) x C(l+1) per frame
    std::vector<float> lstm_h;                  // H per frame
    std::vector<float> lstm_c;                  // H per frame
    std::vector<float> probs;                   // 1 per frame
    int64_t frames = 0;
    void clear();
};

// The encoder graph of one block size, kept while the block size stays.
struct CachedGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* windows = nullptr;
    ggml_tensor* stft_mag = nullptr;
    std::array<ggml_tensor*, 4> enc_out{};
    ggml_tensor* gates_in = nullptr;
    int frames = 0;  // 0 = none
};

// Streaming state and scratch of one scorer.
struct ScoreState {
    std::vector<float> lstm_h;
    std::vector<float> lstm_c;
    std::vector<float> audio_context;
    std::vector<float> padded_window;
    std::vector<float> windows;
    std::vector<float> gates_in;
    std::vector<float> gates;
    CachedGraph cached;
    DumpTrace trace;

    // Zeroes the recurrent state and the audio context (the trace is left alone).
    void reset(const HParams& hp);
};

// Compute scratch that outlives one call: the scheduler and graph context.
struct Scratch {
    graph::GraphRunner& runner;
    const std::vector<ggml_backend_t>& backends;  // primary first, CPU last
    int threads;
    bool dump;
};

// Builds the STFT frames of `m` frames of samples into `windows`
// (m x T0 x n_fft floats), carrying the audio context.
void build_windows(ScoreState& st, const HParams& hp, const float* samples, int m, float* windows);

// Runs the encoder graph for `c` frames of windows (c >= m) and writes the
// first m frames of LSTM input-gate pre-activations (m x 4H) to `gates`.
ravlin_status encode_block(ScoreState& st, Scratch& scratch, const Net& net, const float* windows, int c, int m,
                           float* gates);

// Runs the LSTM and the head over `m` frames of gate pre-activations.
void decode_block(ScoreState& st, const Net& net, const float* gates_in, int m, float* probs, bool dump);

// Scores n whole frames in blocks of up to 256, carrying the state: 0, 13 when
// `should_abort` (polled before every block) returns true, else the encoder's status.
// Adds the time of the encoder and of the decoder to the two counters.
ravlin_status score_frames(ScoreState& st, Scratch& scratch, const Net& net, const float* pcm, int n, float* out,
                           const std::function<bool()>& should_abort, int64_t& encode_us, int64_t& decode_us);

// Drops the cached graph handles (the context they live in is gone).
void forget_graph(ScoreState& st);

// Single-precision exp with the argument clamped to [-87, 88], and the
// sigmoid and tanh built on it.
float fast_exp(float x);
float sigmoid(float x);
float tanh_approx(float x);

}  // namespace ravlin::silero_vad
