// The ECAPA-TDNN family: spoken-language identification from log-mel features
// through a first convolution, three SE-Res2 blocks, multi-layer feature
// aggregation, attentive statistics pooling, an embedding and a classifier.
// Records, key readers and the host-side pieces of loading and running.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "core/roles.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"

namespace ravlin::ecapa_tdnn {

// The family's name in messages and the GGUF architecture.
inline constexpr const char* k_tag = "ecapa_tdnn";
inline constexpr const char* k_default_variant = "lang-id-voxlingua107-ecapa";

// Stage 0 is the first convolution, 1..3 the SE-Res2 blocks, 4 the aggregation.
inline constexpr int k_stages = 5;
inline constexpr int k_blocks = 3;
inline constexpr int32_t k_res2net_scale = 8;
inline constexpr int k_res2_convs = k_res2net_scale - 1;
// Rows of the first layer's im2col windows are padded to this multiple.
inline constexpr int64_t k_im2col_align = 32;

// Weight types: products (matrix) and convolution taps.
inline const std::vector<ggml_type> k_matrix_types = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
inline const std::vector<ggml_type> k_conv_types = {GGML_TYPE_F32, GGML_TYPE_F16};

struct HParams {
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t win_length = 0;
    int32_t num_mels = 0;
    std::string window;
    std::string pad_mode;
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::string normalize;
    std::array<int32_t, k_stages> channels{};
    std::array<int32_t, k_stages> kernel_sizes{};
    std::array<int32_t, k_stages> dilations{};
    int32_t res2net_scale = 0;
    int32_t se_channels = 0;
    int32_t attention_channels = 0;
    float asp_eps = 0.0f;
    int32_t embedding_dim = 0;
    int32_t classifier_hidden = 0;
    float classifier_leaky_slope = 0.0f;
    int32_t n_labels = 0;

    int32_t block_channels() const { return channels[0]; }
    int32_t mfa_channels() const { return channels[4]; }
    int32_t group_width() const { return channels[0] / k_res2net_scale; }
};

// A convolution (or 1x1 layer) followed by ReLU and a batch norm held as a
// per-channel scale and shift.
struct TdnnLayer {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
    ggml_tensor* bn_scale = nullptr;
    ggml_tensor* bn_shift = nullptr;
};

struct SeRes2Block {
    TdnnLayer tdnn1;
    std::array<TdnnLayer, k_res2_convs> res2;  // groups 1..7 (group 0 passes through)
    // derived at load: res2[i].weight {w, w, k} as {k w, w} (tap i, channel c at
    // column i w + c); null for block-quantised weights
    std::array<ggml_tensor*, k_res2_convs> res2_taps{};
    TdnnLayer tdnn2;
    ggml_tensor* se_c1_weight = nullptr;
    ggml_tensor* se_c1_bias = nullptr;
    ggml_tensor* se_c2_weight = nullptr;
    ggml_tensor* se_c2_bias = nullptr;
};

struct Weights {
    ggml_tensor* mel_filterbank = nullptr;
    TdnnLayer blk0;                         // weight {M, C, k(0)}
    ggml_tensor* blk0_im2col = nullptr;     // derived at load: {R, C}
    std::array<SeRes2Block, k_blocks> blocks;
    std::array<ggml_tensor*, k_blocks> mfa_w{};
    ggml_tensor* mfa_bias = nullptr;
    ggml_tensor* mfa_bn_scale = nullptr;
    ggml_tensor* mfa_bn_shift = nullptr;
    ggml_tensor* asp_tdnn_x = nullptr;
    ggml_tensor* asp_tdnn_mean = nullptr;
    ggml_tensor* asp_tdnn_std = nullptr;
    ggml_tensor* asp_tdnn_bias = nullptr;
    ggml_tensor* asp_tdnn_bn_scale = nullptr;
    ggml_tensor* asp_tdnn_bn_shift = nullptr;
    ggml_tensor* asp_attn_weight = nullptr;
    ggml_tensor* asp_attn_bias = nullptr;
    ggml_tensor* fc_weight = nullptr;
    ggml_tensor* fc_bias = nullptr;
    ggml_tensor* cls_l1_weight = nullptr;
    ggml_tensor* cls_l1_bias = nullptr;
    ggml_tensor* cls_out_weight = nullptr;
    ggml_tensor* cls_out_bias = nullptr;
};

// ---- Model, session and the family's record --------------------------------------

extern const Arch arch;
extern const LangidOps k_langid_ops;

// Plan and weight storage are the base model's `plan` and `weights`.
class Model : public ravlin_model {
public:
    ~Model() override;

    HParams hp;
    Weights w;
    ggml_context* weight_ctx = nullptr;       // descriptors of the file's tensors
    ggml_context* derived_ctx = nullptr;      // the first layer's rearranged weight
    ggml_backend_buffer_t derived_buffer = nullptr;
    LangidLabels labels;
    std::optional<MelFrontend> mel;
};

// Host arrays of one run, rebuilt by every run.
class Session : public ravlin_langid_session {
public:
    ~Session() override = default;

    std::vector<float> mel_raw;  // M rows of T values
    std::vector<float> mel;      // T rows of M values
    std::vector<float> im2col;   // T rows of R values
    std::array<std::vector<int32_t>, k_blocks> reflect_idx;
};

// ---- Model file ---------------------------------------------------------------

// Reads the front-end and network keys and checks them: 0, 1 for a null
// context, 4 after an error line. `n_labels` is not touched.
ravlin_status read_hparams(const gguf_context* ctx, HParams& hp);

// The label codes, names and optional aliases: 0, or 4 (or the label
// builder's status) after an error line; `labels` is kept on failure.
ravlin_status read_labels(const gguf_context* ctx, LangidLabels& labels);

// Everything a header load does once the model object exists: variant,
// hyper-parameters, labels, label count, role and feature bits.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, HParams& hp, LangidLabels& labels);

// The front end of a model: its settings and the file's filterbank
// (num_mels rows of n_fft/2 + 1 values).
MelConfig mel_config(const HParams& hp, std::vector<float> filterbank);

// ---- Weights ------------------------------------------------------------------

// Every tensor of the file once, in file order ("blk.1" .. "blk.3" are the
// SE-Res2 blocks 0 .. 2 of `Weights::blocks`).
const weights::TensorTable<Weights, HParams>& tensor_table();

// Binds every tensor of the table: 0, 1 for a null context, 4 after the
// message of the first tensor that is missing or of another type or shape.
ravlin_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w);

// Makes "blk.0.conv.weight.im2col" from the loaded "blk.0.conv.weight" on the
// model's primary backend: 0, or 7 after an error line.
ravlin_status build_derived_weights(Model& model);

// Threads that widen one Q8_0 tensor of `blocks` blocks: one below 128
// blocks, else about one per 64 blocks, at most `max_threads` (at least 1).
int widen_threads(int64_t blocks, int max_threads);

// Converts `n_values` Q8_0 values (n_values / 32 blocks at `src`) to F16 in
// `halves`, through `floats`; both buffers are resized and may be reused
// from call to call. The blocks are split over widen_threads(.., max_threads)
// threads (max_threads < 1: the core's default of at most 8); an exception of
// any of them is rethrown after all have joined. Throws std::invalid_argument
// for a count that is not a whole number of blocks.
void widen_q8_0_to_f16(const void* src, int64_t n_values, std::vector<float>& floats,
                       std::vector<ggml_fp16_t>& halves, int max_threads = 0);
// The same into `dst` (n_values halves).
void widen_q8_0_to_f16(const void* src, int64_t n_values, std::vector<float>& floats, ggml_fp16_t* dst,
                       int max_threads = 0);

// Retypes every Q8_0 tensor descriptor of `ctx` (no data allocated yet) as
// F16 with F16 strides; returns how many were changed and logs the count at
// info level when it is not 0.
int widen_q8_0_descriptors(ggml_context* ctx);

// Width R of the first layer's im2col rows: M * k0 rounded up to a multiple
// of 32.
int64_t im2col_width(int32_t num_mels, int32_t kernel);

// The first convolution's weight {M, C, k0} (input band fastest, then output
// channel, then tap; elements of `elem_size` bytes) rearranged to {R, C}: row o
// holds tap i, band m at column i * M + m, the columns past M * k0 zero.
std::vector<uint8_t> rearrange_blk0_weight(const void* weight, size_t elem_size, int32_t num_mels,
                                           int32_t channels, int32_t kernel, int64_t width);

// ---- Run ------------------------------------------------------------------------

// Padding of stage b: (k(b) - 1) * d(b) / 2.
int64_t stage_padding(const HParams& hp, int stage);

// Index of position u (may lie outside 0 .. T - 1) after reflection at both
// ends, edge samples not repeated.
int32_t reflect_index(int64_t u, int32_t frames);

// 0 when every stage 0..3 pads less than `frames`; else 21 after
// "ecapa_tdnn run: T=.. is too short for reflect padding ..".
ravlin_status check_frame_count(const HParams& hp, int32_t frames);

// The reflect gather of one block: frames + 2 * pad time indices
// (pad, pad - 1, .., 1, 0 .. frames - 1, frames - 2, ..).
void build_reflect_indices(int32_t frames, int64_t pad, std::vector<int32_t>& out);

// The first layer's input windows: `frames` rows of R floats from the
// time-major mel (frames rows of M values); row t, column i * M + m holds band
// m of frame reflect(t - pad(0) + i * d(0)), the columns past M * k(0) zero.
void build_blk0_im2col(const HParams& hp, const std::vector<float>& mel, int32_t frames, std::vector<float>& out);

// The network of one clip of `frames` frames. Inputs: "fe.mel.im2col" F32
// {R, T}, "reflect.idx.0" .. "reflect.idx.2" I32 {T + 2 pad(b)} for blocks
// 1 .. 3 and "res2.chunk_ids" I32 {8} (0 .. 7); output "cls.logits_raw" {L}.
// `dumped` lists the named intermediates kept for the debug dumps (empty
// unless dumping is on).
struct Graph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* im2col = nullptr;
    std::array<ggml_tensor*, k_blocks> reflect_idx{};
    ggml_tensor* chunk_ids = nullptr;
    ggml_tensor* logits = nullptr;
    std::vector<ggml_tensor*> dumped;
};
Graph build_graph(ggml_context* ctx, const HParams& hp, const Weights& w, int32_t frames);

}  // namespace ravlin::ecapa_tdnn
