/*
 * Turns audio into paired log-mel rows and builds the graph of a conformer block whose attention
 * stays inside blocks of c frames. The input path runs from build_log_mel_frontend through
 * compute_mel_encoder_input to pair_frames. On the graph side, add_encoder_inputs declares the
 * tensors, encoder_block uses them, and set_encoder_inputs fills them once they have memory.
 * fuse_batch_norm must have filled the scale and shift tensors before a block that reads them is
 * computed. Block count, padding and mask all derive from T and c, so every step must use the same
 * pair.
 */
#include "arch/granite/granite_conformer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/log.h"
#include "core/model.h"
#include "frontend/mel.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/build.h"
#include "graph/conformer_helpers.h"
#include "graph/graph_ops.h"
#include "graph/graph_runner.h"
#include "runtime/weights.h"

namespace ravlin::granite_conformer {

// Rounds up, in 64 bits so that T + c cannot overflow: T = 450 and c = 200 give 649 / 200 = 3
// blocks. Non-positive arguments give 0.
int32_t block_count(int32_t T, int32_t c) {
    if (T < 1 || c < 1) return 0;
    return static_cast<int32_t>((int64_t{T} + c - 1) / c);
}

// Real frames in the last block: 450 - 200 x 2 = 50 for T = 450, c = 200. An exact fit such as T =
// 400 gives the full 200, not 0.
int32_t last_block_valid(int32_t T, int32_t c) {
    const int32_t n = block_count(T, c);
    return n > 0 ? T - c * (n - 1) : 0;
}

// Table rows for the relative distances c - 1 down to -(c - 1), in falling order as the relative
// shift expects. With c = 3 and max_pos_emb = 512 they are 514, 513, 512, 511, 510. They stay
// inside the table of 2 x max_pos_emb + 1 rows as long as c - 1 does not exceed max_pos_emb.
std::vector<int32_t> precompute_pos_rows(int32_t c, int32_t max_pos_emb) {
    if (c < 1) return {};
    std::vector<int32_t> rows(static_cast<size_t>(2 * int64_t{c} - 1));
    for (size_t j = 0; j < rows.size(); ++j) rows[j] = max_pos_emb + c - 1 - static_cast<int32_t>(j);
    return rows;
}

// An additive mask, one row per query and one column per key. With c = 4 and valid = 3, column 3
// is minus infinity for every query. Padded queries are masked the same way, so each row keeps a
// finite entry and its softmax stays defined. A valid of 0 or c masks nothing.
std::vector<float> precompute_last_block_mask(int32_t c, int32_t valid) {
    if (c < 1) return {};
    std::vector<float> mask(static_cast<size_t>(c) * c, 0.0f);
    if (valid > 0 && valid < c)
        for (int32_t q = 0; q < c; ++q)
            for (int32_t k = valid; k < c; ++k) mask[static_cast<size_t>(q) * c + k] = -INFINITY;
    return mask;
}

// The input is stored bin by bin, the output row by row, each row being two consecutive frames
// side by side.
ravlin_status pair_frames(const std::vector<float>& mel, int32_t n_mels, int32_t n_frames, const char* tag,
                          std::vector<float>& rows, int32_t& n_rows) {
    if (n_mels < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    const int32_t out_rows = static_cast<int32_t>(paired_frame_rows(n_frames)), N = 2 * out_rows;
    if (out_rows < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    // The distance between bins comes from the buffer size, because a bin row may be longer than
    // n_frames; the frames to be read are checked against it before any access.
    const int64_t stride = static_cast<int64_t>(mel.size() / static_cast<size_t>(n_mels));
    if (N > stride)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: mel buffer stride (%d) < expected frames (%d)", tag,
                                static_cast<int>(std::min<int64_t>(stride, std::numeric_limits<int32_t>::max())), N);
    const size_t width = 2 * static_cast<size_t>(n_mels);
    rows.resize(static_cast<size_t>(out_rows) * width);
    // A transpose in tiles of rows, so that the bin rows read and the output
    // rows written stay in cache.
    constexpr int32_t k_tile = 32;
    for (int32_t i0 = 0; i0 < out_rows; i0 += k_tile) {
        const int32_t i1 = std::min(out_rows, i0 + k_tile);
        for (int32_t j = 0; j < n_mels; ++j) {
            const float* bin = mel.data() + static_cast<size_t>(j) * static_cast<size_t>(stride);
            for (int32_t i = i0; i < i1; ++i) {
                float* row = rows.data() + static_cast<size_t>(i) * width;
                // With 80 bins, row 3 takes frame 6 into columns 0 to 79 and frame 7 into columns
                // 80 to 159.
                row[j] = bin[2 * i];
                row[n_mels + j] = bin[2 * i + 1];
            }
        }
    }
    n_rows = out_rows;
    return RAVLIN_OK;
}

ravlin_status compute_mel_encoder_input(const MelFrontend& frontend, const float* pcm, int64_t n, int32_t threads,
                                        const char* tag, std::vector<float>& rows, int32_t& n_rows) {
    if (!pcm || n < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int mels = 0, frames = 0;
    if (int st = frontend.compute(pcm, static_cast<uint64_t>(n), mel, mels, frames, threads); st != 0)
        return static_cast<ravlin_status>(st);
    return pair_frames(mel, mels, frames, tag, rows, n_rows);
}

// Rewrites (x - mean) / sqrt(var + 1e-5) x gamma + beta as x x scale + shift. With gamma 2, beta
// 1, mean 3 and var 4, scale is about 1 and shift about -2, so x = 5 gives 3 either way. The
// arithmetic is in double and rounds to float only when stored.
void fold_batch_norm(const float* gamma, const float* beta, const float* mean, const float* var, int64_t n,
                     float* scale, float* shift) {
    for (int64_t c = 0; c < n; ++c) {
        const double s = static_cast<double>(gamma[c]) / std::sqrt(static_cast<double>(var[c]) + 1e-5);
        scale[c] = static_cast<float>(s);
        shift[c] = static_cast<float>(static_cast<double>(beta[c]) - static_cast<double>(mean[c]) * s);
    }
}

// in.n_blocks must be set before the call, since the padded length and the mask shape follow from
// it.
void add_encoder_inputs(graph::GraphContext& g, EncoderInputs& in, int64_t input_dim, int64_t d, int32_t c,
                        int32_t T) {
    const int64_t P = int64_t{in.n_blocks} * c;
    in.mel_in = g.input(GGML_TYPE_F32, {input_dim, T}, "enc.mel_in");
    in.pos_rows = g.input(GGML_TYPE_I32, {2 * int64_t{c} - 1}, "enc.pos_rows");
    in.block_mask = g.input(GGML_TYPE_F32, {c, c, in.n_blocks}, "enc.last_block_mask");
    // Created only when the last block is partly filled: T = 450 and c = 200 need 150 columns.
    // Otherwise the pointer keeps its value, and later code takes null to mean no padding.
    if (T < P) in.zero_pad = g.input(GGML_TYPE_F32, {d, P - T}, "enc.zero_pad");
}

// Either pointer may be null after a fusion that failed or never ran. The buffer holds the
// tensors' data and the context their descriptions.
FoldedBatchNorms::~FoldedBatchNorms() {
    if (buffer) ggml_backend_buffer_free(buffer);
    if (ctx) ggml_free(ctx);
}

// Expects an `out` that owns nothing yet, as its pointers are overwritten. All blocks must have
// the channel count of the first, which sizes every tensor and copy here.
ravlin_status fuse_batch_norm(const char* tag, const std::vector<BatchNormSlots>& blocks, ggml_backend* backend,
                              FoldedBatchNorms& out) {
    if (blocks.empty()) return RAVLIN_OK;
    // References into `out`, so that its destructor releases whatever was made even when a later
    // step fails.
    ggml_context*& ctx = out.ctx;
    ggml_backend_buffer_t& buffer = out.buffer;
    ggml_init_params ip{};
    // Room for the descriptions of two tensors per block; with no_alloc set, their data lives in
    // the backend buffer allocated below.
    ip.mem_size = 2 * blocks.size() * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    ctx = ggml_init(ip);
    if (!ctx)
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                "%s: BatchNorm-fusion context allocation failed \xE2\x80\x94 out of memory.", tag);
    const int64_t C = blocks[0].w->ne[0];
    for (const BatchNormSlots& b : blocks) {
        *b.scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, C);
        *b.shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, C);
    }
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buffer)
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                "%s: BatchNorm-fusion buffer allocation failed \xE2\x80\x94 out of memory.", tag);
    std::vector<float> g(C), be(C), mu(C), var(C), scale(C), shift(C);
    const size_t bytes = static_cast<size_t>(C) * sizeof(float);
    for (const BatchNormSlots& b : blocks) {
        // The statistics may lie in device memory, so they are copied to the host, folded there
        // and written back.
        ggml_backend_tensor_get(b.w, g.data(), 0, bytes);
        ggml_backend_tensor_get(b.b, be.data(), 0, bytes);
        ggml_backend_tensor_get(b.mean, mu.data(), 0, bytes);
        ggml_backend_tensor_get(b.var, var.data(), 0, bytes);
        fold_batch_norm(g.data(), be.data(), mu.data(), var.data(), C, scale.data(), shift.data());
        ggml_backend_tensor_set(*b.scale, scale.data(), 0, bytes);
        ggml_backend_tensor_set(*b.shift, shift.data(), 0, bytes);
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::granite_conformer

// ---- Block-local attention ---------------------------------------------------------

namespace ravlin::granite_conformer {

// Splits the sequence into blocks of c frames and attends within each one, with Shaw relative
// positions. Blocks are folded into the batch dimension, so x of [d, T, B] becomes n_blocks x B
// independent problems. The result has T frames again, ready for the residual add. Returns null
// when padding is needed but zero_pad is missing.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* mask,
                             const ShawAttnWeights& w, int32_t n_heads, int32_t head_dim, int32_t c, int32_t n_blocks,
                             int32_t T, float eps, ggml_tensor* pos_rows) {
    const int64_t B = x->ne[2], h = head_dim, H = n_heads, Hh = h * H;
    const int64_t P = int64_t{n_blocks} * c, NB = int64_t{n_blocks} * B;
    ggml_tensor* xn = graph::layer_norm(ctx, x, w.norm_w, w.norm_b, eps);
    if (T < P) {
        if (!zero_pad) {
            log_msg(RAVLIN_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        xn = ggml_concat(ctx, xn, zero_pad, 1);  // padding after the norm: exact zeros in the projections
    }
    ggml_tensor* q = ggml_mul_mat(ctx, w.q_w, xn);    // [Hh, P, B]
    ggml_tensor* kv = ggml_mul_mat(ctx, w.kv_w, xn);  // [2 Hh, P, B]
    const size_t es = ggml_element_size(kv);
    // [h, c, H, blocks]: each block an attention problem of its own.
    ggml_tensor* Q = ggml_permute(ctx, ggml_reshape_4d(ctx, q, h, H, c, NB), 0, 2, 1, 3);
    // Keys fill the first Hh values of each kv column and values the second Hh. The view picks one
    // half by its offset and keeps kv's own column stride, so nothing is copied.
    auto half = [&](int64_t first) {
        ggml_tensor* v = ggml_view_4d(ctx, kv, h, H, c, NB, h * es, kv->nb[1], kv->nb[1] * c, first * es);
        return ggml_permute(ctx, v, 0, 2, 1, 3);
    };
    ggml_tensor* K = half(0);
    ggml_tensor* V = half(Hh);
    // Position term: q_i . R[row j] for the 2c - 1 rows, shifted so that
    // column k of query i reads row max_pos_emb + i - k.
    ggml_tensor* R = ggml_get_rows(ctx, w.rel_pos, pos_rows);                       // [h, 2c - 1]
    // The product has 2c - 1 entries per query, and the shift picks c of them. With c = 3, query 0
    // takes entries 2 to 4, rows max_pos_emb down to max_pos_emb - 2; query 2 takes entries 0 to
    // 2. The same R serves all heads and blocks.
    ggml_tensor* pos = conformer::rel_shift_view(ctx, ggml_mul_mat(ctx, R, ggml_cont(ctx, Q)), c);  // [c, c, H, blocks]
    graph::AttnMask m;
    m.bias = pos;
    // The dimension of size 1 spreads the mask over the heads. The reshape needs one c x c mask
    // for every block of every batch item.
    m.mask = mask ? ggml_reshape_4d(ctx, mask, c, c, 1, NB) : nullptr;
    ggml_tensor* o = graph::attention(ctx, Q, K, V, m, false, 1.0f / std::sqrt(static_cast<float>(h)));  // [h, H, c, blocks]
    // Joins the heads and lays the blocks end to end again.
    o = ggml_reshape_3d(ctx, o, Hh, P, B);
    // Padding sits only at the end of the sequence, so keeping the first T columns removes it.
    if (T < P) o = ggml_cont(ctx, ggml_view_3d(ctx, o, Hh, T, B, o->nb[1], o->nb[2], 0));
    return graph::linear(ctx, w.out_w, o, w.out_b);
}

}  // namespace ravlin::granite_conformer

namespace ravlin::granite_conformer {
namespace {

// A [1, in, out] pointwise kernel as the [in, out] matrix of a product.
ggml_tensor* pointwise(ggml_context* ctx, ggml_tensor* w) { return ggml_reshape_2d(ctx, w, w->ne[1], w->ne[2]); }

// Pointwise expansion with a gate, depthwise convolution, normalisation, SiLU and pointwise
// projection. The padding of (K - 1) / 2 per side keeps T unchanged for an odd K, which the
// residual add relies on: K = 15 pads 7.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& b, int32_t K, float eps) {
    ggml_tensor* n = graph::layer_norm(ctx, x, b.norm_conv_w, b.norm_conv_b, eps);
    ggml_tensor* glu = graph::sigmoid_glu(ctx, graph::linear(ctx, pointwise(ctx, b.pw1_w), n, b.pw1_b));  // [C, T]
    ggml_tensor* t = conformer::conv_1d_dw_channels(ctx, b.dw_w, glu, 1, (K - 1) / 2, 1);  // [C, T]
    // The folded batch norm: one scale and one shift per channel, repeated over the frames.
    t = ggml_silu(ctx, ggml_add(ctx, ggml_mul(ctx, t, b.bn_scale), b.bn_shift));
    return graph::linear(ctx, pointwise(ctx, b.pw2_w), t, b.pw2_b);
}

}  // namespace

// Feed-forward, attention, convolution and a second feed-forward, each on top of its residual,
// then a closing layer norm. The stages expose the values before that norm and are written only on
// success; null is returned when the attention cannot be built.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* t, const EncoderBlock& b, const EncoderPass& pass,
                           BlockStages* stages) {
    BlockStages st;
    ggml_tensor* x = st.post_ff1 = conformer::macaron_ff_residual(ctx, t, b.norm_ff1_w, b.norm_ff1_b, b.ff1_up_w,
                                                                  b.ff1_up_b, b.ff1_down_w, b.ff1_down_b);
    const ShawAttnWeights aw{b.norm_attn_w, b.norm_attn_b, b.attn_q_w, b.attn_kv_w,
                             b.rel_pos_emb, b.attn_out_w, b.attn_out_b};
    ggml_tensor* a = shaw_block_attn(ctx, x, pass.zero_pad, pass.mask, aw, pass.n_heads, pass.head_dim, pass.c,
                                     pass.n_blocks, pass.T, pass.eps, pass.pos_rows);
    if (!a) return nullptr;
    x = st.post_attn = ggml_add(ctx, x, a);
    x = st.post_conv = ggml_add(ctx, x, conv_module(ctx, x, b, pass.kernel, pass.eps));
    x = st.post_ff2 = conformer::macaron_ff_residual(ctx, x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_up_w, b.ff2_up_b,
                                                     b.ff2_down_w, b.ff2_down_b);
    if (stages) *stages = st;
    return graph::layer_norm(ctx, x, b.norm_post_w, b.norm_post_b, pass.eps);
}

// Call after the graph's inputs have memory. `rows` must hold as many floats as rows_in, as the
// upload takes its size from the tensor.
void set_encoder_inputs(const EncoderPass& pass, ggml_tensor* rows_in, int32_t max_pos_emb, const float* rows) {
    const int32_t c = pass.c;
    graph::upload(rows_in, rows, 0, ggml_nbytes(rows_in));
    const std::vector<int32_t> pos = precompute_pos_rows(c, max_pos_emb);
    graph::upload(pass.pos_rows, pos.data(), 0, ggml_nbytes(pass.pos_rows));
    // Full blocks need no masking and stay zero.
    std::vector<float> mask(static_cast<size_t>(c) * c * static_cast<size_t>(pass.n_blocks), 0.0f);
    const int32_t valid = last_block_valid(pass.T, c);
    if (valid > 0 && valid < c) {
        const std::vector<float> last = precompute_last_block_mask(c, valid);
        // The block index varies slowest, so the last block is the tail of the array: with c = 200
        // and 3 blocks, the final 40000 of 120000 values.
        std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(last.size()));
    }
    graph::upload(pass.mask, mask.data(), 0, ggml_nbytes(pass.mask));
    if (pass.zero_pad) {
        // An input tensor has no defined content until it is uploaded, so the zeros must be
        // written explicitly.
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pass.zero_pad)), 0.0f);
        graph::upload(pass.zero_pad, zeros.data(), 0, ggml_nbytes(pass.zero_pad));
    }
}

// Assembles the front-end settings and reads the optional filterbank and window tables from the
// file. With require_tables set, an absent table is an error; otherwise its vector in the
// configuration is left for MelFrontend to deal with.
ravlin_status build_log_mel_frontend(const Loader& loader, const MelSettings& m, const char* tag,
                                     bool require_tables, std::unique_ptr<MelFrontend>& out) {
    MelConfig cfg;
    cfg.sample_rate = m.sample_rate;
    cfg.num_mels = m.num_mels;
    cfg.n_fft = m.n_fft;
    cfg.win_length = m.win_length;
    cfg.hop_length = m.hop_length;
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = 0.0f;
    // Half the sample rate, the highest frequency the signal can carry: 8000 for 16000.
    cfg.f_max = m.sample_rate * 0.5f;
    cfg.pad_mode = m.pad_mode;
    cfg.window = m.window;
    cfg.normalize = m.normalize;
    // Non-negative frequency bins of a real transform: n_fft = 512 gives 257, hence 257 x 80 =
    // 20560 filterbank values for 80 mels. The clamps to 0 keep a negative setting from turning
    // into a huge size_t.
    const size_t bins = m.n_fft > 0 ? static_cast<size_t>(m.n_fft / 2 + 1) : 0;
    const struct {
        const char* name;
        size_t count;
        std::vector<float>* out;
    } tables[] = {{"frontend.mel_filterbank", bins * static_cast<size_t>(std::max(m.num_mels, 0)), &cfg.mel_filterbank},
                  {"frontend.window", static_cast<size_t>(std::max(m.win_length, 0)), &cfg.window_values}};
    for (const auto& t : tables) {
        const int code = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), t.name, t.count, tag,
                                                              *t.out);
        // An absent table is the one failure the reader does not report.
        if (code == 1 && !require_tables) continue;
        if (code == 1) return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: missing tensor \"%s\"", tag, t.name);
        if (code != 0) return RAVLIN_ERR_GGUF_LOAD;
    }
    out.reset();
    // The constructor reports bad settings by throwing; the exception becomes a status here, and
    // `out` is then null.
    try {
        out = std::make_unique<MelFrontend>(cfg);
    } catch (const std::invalid_argument& e) {
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: front-end settings refused (%s)", tag, e.what());
    }
    return RAVLIN_OK;
}

// Each key is read with an upper limit of its own, which bounds the sizes later computed from it.
void read_encoder_size(KeyReader& r, int32_t& n_layers, int32_t& hidden, int32_t& n_heads, int32_t& head_dim) {
    r.u32("encoder.n_layers", ceiling::layers(), n_layers)
        .u32("encoder.hidden", ceiling::width(), hidden)
        .u32("encoder.n_heads", ceiling::heads(), n_heads)
        .u32("encoder.head_dim", k_head_width, head_dim);
}

// Only single values are bounded here; relations between them, such as context_size against
// max_pos_emb, are not examined by this function.
void read_encoder_blocks(KeyReader& r, int32_t& feedforward_mult, int32_t& conv_kernel_size, int32_t& conv_expansion,
                         int32_t& max_pos_emb, int32_t& context_size) {
    r.u32("encoder.feedforward_mult", k_multiplier, feedforward_mult)
        .u32("encoder.conv_kernel_size", ceiling::kernel(), conv_kernel_size)
        .u32("encoder.conv_expansion", k_multiplier, conv_expansion)
        .u32("encoder.max_pos_emb", ceiling::positions(), max_pos_emb)
        .u32("encoder.context_size", k_context_frames, context_size);
}

}  // namespace ravlin::granite_conformer
