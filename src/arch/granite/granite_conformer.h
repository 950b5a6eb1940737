// The conformer encoder the three Granite families share: block-local
// attention with Shaw relative positions over blocks of c frames. Host side:
// the position rows and masks the graph reads, the pairing of log-mel frames
// into encoder input rows, and the batch-norm statistics folded into one
// scale and shift per channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "ravlin.h"

namespace ravlin {
class Loader;
class MelFrontend;
}

namespace ravlin::granite_conformer {

// ---- Header keys ----------------------------------------------------------------
// Ceilings of the encoder keys the three families read under "stt.<family>.";
// a lower bound of 0 leaves a zero to the family's "hparams must be positive"
// rule. Published encoders: 16 blocks of 1024 (8 heads of 128), feed-forward
// and convolution multipliers 4 and 2, kernels of 15, blocks of 200 frames.
inline constexpr Bounds k_multiplier{0, 64, "the multiplier ceiling"};
// Every block of c frames attends over a c x c score matrix.
inline constexpr Bounds k_context_frames{0, 2048, "the attention-block ceiling"};
inline constexpr Bounds k_head_width{0, 4096, "the head-width ceiling"};
inline constexpr Bounds k_classes = ceiling::vocabulary();
// The projector of Granite Speech and Granite Speech NAR: encoder frames per
// window and per query (15 and 5 in the published models).
inline constexpr Bounds k_window_frames{0, 4096, "the window ceiling"};
// Keys the graphs never read.
inline constexpr Bounds k_kept{0, 1 << 20, "ceiling"};
// The Granite language models' scaling factors (the published ones lie
// within 0.007 .. 12).
inline constexpr FloatRange k_scale_factor = positive(1.0e4);

// "encoder.n_layers", "encoder.hidden", "encoder.n_heads", "encoder.head_dim",
// the first keys of every such encoder.
void read_encoder_size(KeyReader& r, int32_t& n_layers, int32_t& hidden, int32_t& n_heads, int32_t& head_dim);
// "encoder.feedforward_mult", "encoder.conv_kernel_size", "encoder.conv_expansion",
// "encoder.max_pos_emb", "encoder.context_size", in this order.
void read_encoder_blocks(KeyReader& r, int32_t& feedforward_mult, int32_t& conv_kernel_size, int32_t& conv_expansion,
                         int32_t& max_pos_emb, int32_t& context_size);

// Blocks of c frames that cover T frames, and the real frames of the last one
// (1 .. c); both 0 when T or c is below 1.
int32_t block_count(int32_t T, int32_t c);
int32_t last_block_valid(int32_t T, int32_t c);

// Rows of the relative-position table one block reads: element j of 2c - 1 is
// max_pos_emb + c - 1 - j, so query i and key k meet row max_pos_emb + i - k.
// Empty for c < 1.
std::vector<int32_t> precompute_pos_rows(int32_t c, int32_t max_pos_emb);

// c x c (query rows of key columns): zeros; when 0 < valid < c every row holds
// minus infinity in the key columns valid .. c - 1.
std::vector<float> precompute_last_block_mask(int32_t c, int32_t valid);

// Encoder rows of n mel frames: whole pairs; below 1 the clip is too short.
inline int64_t paired_frame_rows(int64_t n_frames) { return (n_frames - (n_frames & 1)) / 2; }

// Pairs the frames of a bin-major log-mel buffer (bin j of frame t at
// j * stride + t, stride = buffer size / n_mels) into rows of 2 * n_mels:
// [bins of frame 2i | bins of frame 2i + 1]. An odd frame count drops its last
// frame; fewer than 2 frames are status 1; a stride below the frame count is
// status 4 after "<tag>: mel buffer stride (%d) < expected frames (%d)".
ravlin_status pair_frames(const std::vector<float>& mel, int32_t n_mels, int32_t n_frames, const char* tag,
                          std::vector<float>& rows, int32_t& n_rows);

// Log-mel features of the samples through the model's front end, paired as
// above. Null samples or n < 1: status 1; a front-end failure passes on.
ravlin_status compute_mel_encoder_input(const MelFrontend& frontend, const float* pcm, int64_t n, int32_t threads,
                                        const char* tag, std::vector<float>& rows, int32_t& n_rows);

// Batch norm as a per-channel affine map: scale = gamma / sqrt(var + 1e-5),
// shift = beta - mean * scale, n channels each.
void fold_batch_norm(const float* gamma, const float* beta, const float* mean, const float* var, int64_t n,
                     float* scale, float* shift);

}  // namespace ravlin::granite_conformer

struct ggml_context;
struct ggml_tensor;
struct ggml_backend;
struct ggml_backend_buffer;

namespace ravlin::graph {
class GraphContext;
}

namespace ravlin::granite_conformer {

// The batch-norm tensors of one block and the slots of its folded pair.
struct BatchNormSlots {
    const ggml_tensor* w;
    const ggml_tensor* b;
    const ggml_tensor* mean;
    const ggml_tensor* var;
    ggml_tensor** scale;
    ggml_tensor** shift;
};

// The context and buffer of the folded batch-norm pairs, freed with their owner.
struct FoldedBatchNorms {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer* buffer = nullptr;
    FoldedBatchNorms() = default;
    FoldedBatchNorms(const FoldedBatchNorms&) = delete;
    FoldedBatchNorms& operator=(const FoldedBatchNorms&) = delete;
    ~FoldedBatchNorms();
};

// Folds every block's batch norm (fold_batch_norm) into a new F32 scale and
// shift on `backend`, their context and buffer kept in `out`. 0, or 7 after
// "<tag>: BatchNorm-fusion context|buffer allocation failed — out of
// memory."; an empty list does nothing.
ravlin_status fuse_batch_norm(const char* tag, const std::vector<BatchNormSlots>& blocks, ggml_backend* backend,
                              FoldedBatchNorms& out);

// fuse_batch_norm over blocks with members bn_w, bn_b, bn_mean, bn_var,
// bn_scale and bn_shift.
template <class Block>
ravlin_status fuse_block_batch_norms(const char* tag, std::vector<Block>& blocks, ggml_backend* backend,
                                     FoldedBatchNorms& out) {
    std::vector<BatchNormSlots> slots;
    for (Block& b : blocks) slots.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.bn_scale, &b.bn_shift});
    return fuse_batch_norm(tag, slots, backend, out);
}

}  // namespace ravlin::granite_conformer

namespace ravlin::granite_conformer {

// One block's attention as shaw_block_attn reads it.
struct ShawAttnWeights {
    ggml_tensor* norm_w = nullptr;
    ggml_tensor* norm_b = nullptr;  // may be null
    ggml_tensor* q_w = nullptr;     // [d, H h]
    ggml_tensor* kv_w = nullptr;    // [d, 2 H h]: keys, then values
    ggml_tensor* rel_pos = nullptr; // [h, 2 max_pos_emb + 1]
    ggml_tensor* out_w = nullptr;   // [H h, d]
    ggml_tensor* out_b = nullptr;   // may be null
};

// Attention local to blocks of c frames with Shaw relative positions, on
// x [d, T, B]: layer norm, zero rows appended up to n_blocks x c, every block
// of every utterance attending within itself under the mask ([c, c, n_blocks
// x B], utterance-major), the positions term q_i . R[max_pos_emb + i - k]
// through the position rows [2c - 1]; the padded frames dropped, then the
// output projection. [d, T, B] without the residual, or null after a message
// when padding is needed and zero_pad is null.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* mask,
                             const ShawAttnWeights& w, int32_t n_heads, int32_t head_dim, int32_t c, int32_t n_blocks,
                             int32_t T, float eps, ggml_tensor* pos_rows);

}  // namespace ravlin::granite_conformer

namespace ravlin::granite_conformer {

// The tensors of one encoder block (Granite Speech and Granite Speech NAR).
struct EncoderBlock {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_up_w = nullptr;
    ggml_tensor* ff1_up_b = nullptr;
    ggml_tensor* ff1_down_w = nullptr;
    ggml_tensor* ff1_down_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_kv_w = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* rel_pos_emb = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pw1_w = nullptr;  // [1, d, 2C]
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;  // [K, 1, C]
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* pw2_w = nullptr;  // [1, C, d]
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_scale = nullptr;  // folded at load
    ggml_tensor* bn_shift = nullptr;  // folded at load
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_up_w = nullptr;
    ggml_tensor* ff2_up_b = nullptr;
    ggml_tensor* ff2_down_w = nullptr;
    ggml_tensor* ff2_down_b = nullptr;
    ggml_tensor* norm_post_w = nullptr;
    ggml_tensor* norm_post_b = nullptr;
};

// The block inputs every block of one encoder pass shares.
struct EncoderPass {
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t c = 0;         // attention block length
    int32_t n_blocks = 0;  // blocks of c frames covering T
    int32_t T = 0;
    int32_t kernel = 0;  // depthwise kernel length
    float eps = 1e-5f;
    ggml_tensor* zero_pad = nullptr;  // [d, n_blocks c - T], null when T fills its blocks
    ggml_tensor* mask = nullptr;      // [c, c, n_blocks]
    ggml_tensor* pos_rows = nullptr;  // I32 [2c - 1]
};

// The encoder's input linear and its CTC head with the bypass back to d.
struct EncoderIoWeights {
    ggml_tensor* input_linear_w = nullptr;
    ggml_tensor* input_linear_b = nullptr;
    ggml_tensor* ctc_proj_w = nullptr;
    ggml_tensor* ctc_proj_b = nullptr;
    ggml_tensor* ctc_bypass_w = nullptr;
    ggml_tensor* ctc_bypass_b = nullptr;
};

// The inputs of a single-utterance encoder graph over T frames in blocks of c.
struct EncoderInputs {
    ggml_tensor* mel_in = nullptr;      // "enc.mel_in" [input_dim, T]
    ggml_tensor* pos_rows = nullptr;    // "enc.pos_rows" I32 [2c - 1]
    ggml_tensor* block_mask = nullptr;  // "enc.last_block_mask" [c, c, n_blocks]
    ggml_tensor* zero_pad = nullptr;    // "enc.zero_pad" [d, n_blocks c - T], null without padding
    int32_t n_blocks = 0;
    int32_t last_valid = 0;
};

// Adds the four inputs to `g` (n_blocks already laid out).
void add_encoder_inputs(graph::GraphContext& g, EncoderInputs& in, int64_t input_dim, int64_t d, int32_t c,
                        int32_t T);

// The sums after each stage of one block, for dumps.
struct BlockStages {
    ggml_tensor* post_ff1 = nullptr;
    ggml_tensor* post_attn = nullptr;
    ggml_tensor* post_conv = nullptr;
    ggml_tensor* post_ff2 = nullptr;
};

// One encoder block on x [d, T]: half-step feed-forward, Shaw block attention,
// the convolution module (pointwise, GLU, depthwise, folded batch norm, silu,
// pointwise), half-step feed-forward, each with its residual, then the output
// layer norm. Null when the attention refuses (after its message).
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& b, const EncoderPass& pass,
                           BlockStages* stages = nullptr);

// Uploads the inputs of a single-utterance encoder graph: the rows, the
// position rows, the block mask (zeros, the last block's slice masked when it
// is partly filled) and the zero pad when there is one.
void set_encoder_inputs(const EncoderPass& pass, ggml_tensor* rows_in, int32_t max_pos_emb, const float* rows);

// The front-end keys the Granite CTC families read.
struct MelSettings {
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string pad_mode;
    std::string window;
    std::string normalize;
};

// The log-mel front end of `m` (no pre-emphasis, 0 .. sample_rate / 2) with
// the file's own "frontend.mel_filterbank" and "frontend.window" when present;
// an absent table is refused with "<tag>: missing tensor \"<name>\"" when
// `require_tables`, else the computed one stays. 0, or 4 after a message.
ravlin_status build_log_mel_frontend(const Loader& loader, const MelSettings& m, const char* tag,
                                     bool require_tables, std::unique_ptr<MelFrontend>& out);

}  // namespace ravlin::granite_conformer
