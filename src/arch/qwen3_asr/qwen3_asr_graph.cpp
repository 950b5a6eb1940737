// The audio encoder: chunk geometry and packing, the convolution front and
// the transformer graphs over one utterance or a batch.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/qwen3_asr/qwen3_asr_conv.h"
#include "base/log.h"
#include "graph/graph_ops.h"

namespace ravlin::qwen3_asr {

// Each of the three convolutions halves the length, rounding up: 100 becomes 50, 25 and then 13.
// It must agree with `out_extent` in the convolution code, and the subsample graph checks that it
// does.
int32_t aftercnn_len(int32_t n) {
    const int32_t a = (n + 1) / 2, b = (a + 1) / 2;
    return (b + 1) / 2;
}

// Worked case with n_window = 50 and 250 frames: chunks of 100 frames, 3 chunks, 50 frames in the
// last one. A full chunk gives 13 tokens and the last 7, so padded_tokens is 39 and total_tokens
// 33.
EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& hp) {
    EncoderTiming t;
    t.n_mel_frames = n_mel_frames;
    t.chunk_frames = 2 * hp.encoder.n_window;
    // No frames or no window leaves the chunk and token counts at their defaults and avoids a
    // division by zero below.
    if (n_mel_frames < 1 || hp.encoder.n_window < 1) return t;
    t.n_chunks = (n_mel_frames + t.chunk_frames - 1) / t.chunk_frames;
    // Lies between 1 and chunk_frames, because the chunk count was rounded up; an exact multiple
    // gives a full last chunk.
    t.last_chunk_frames = n_mel_frames - (t.n_chunks - 1) * t.chunk_frames;
    t.per_chunk_aftercnn = aftercnn_len(t.chunk_frames);
    t.last_chunk_aftercnn = aftercnn_len(t.last_chunk_frames);
    t.padded_tokens = t.n_chunks * t.per_chunk_aftercnn;
    t.total_tokens = (t.n_chunks - 1) * t.per_chunk_aftercnn + t.last_chunk_aftercnn;
    return t;
}

namespace {

// The chunks of one utterance from `dst` on (zeroed by the caller).
void pack_into(const float* mel, int32_t n_mels, int32_t n_mel_frames, const EncoderTiming& t, float* dst) {
    const size_t F = static_cast<size_t>(t.chunk_frames);
    // The source holds one long row of frames per mel band, while the target holds a complete set
    // of bands per chunk. Each copy moves one band of one chunk.
    for (int32_t c = 0; c < t.n_chunks; ++c) {
        // Only the last chunk can be short. The rest of its rows keeps the zeros written by the
        // caller, which serve as its padding.
        const size_t len = static_cast<size_t>(c == t.n_chunks - 1 ? t.last_chunk_frames : t.chunk_frames);
        for (int32_t b = 0; b < n_mels; ++b)
            std::memcpy(dst + (static_cast<size_t>(c) * n_mels + b) * F,
                        mel + static_cast<size_t>(b) * n_mel_frames + static_cast<size_t>(c) * F, len * sizeof(float));
    }
}

}  // namespace

void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_mel_frames, const EncoderTiming& timing,
                     std::vector<float>& out) {
    // The zero fill is required, as `pack_into` does not touch the tail of a short last chunk.
    out.assign(static_cast<size_t>(timing.n_chunks) * timing.chunk_frames * n_mels, 0.0f);
    pack_into(mel, n_mels, n_mel_frames, timing, out.data());
}

void pack_mel_chunks_batched(const std::vector<BatchMel>& rows, int32_t n_mels, int32_t max_chunks,
                             std::vector<float>& out) {
    const int32_t chunk_frames = rows.empty() ? 0 : rows.front().timing.chunk_frames;
    const size_t slot = static_cast<size_t>(chunk_frames) * n_mels;
    // Every utterance gets max_chunks slots, however many it uses, so utterance i starts at chunk
    // i x max_chunks. Unused slots stay zero.
    out.assign(rows.size() * static_cast<size_t>(max_chunks) * slot, 0.0f);
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].mel && rows[i].timing.n_chunks <= max_chunks)
            pack_into(rows[i].mel, n_mels, rows[i].n_mel_frames, rows[i].timing,
                      out.data() + i * static_cast<size_t>(max_chunks) * slot);
}

// Full groups first, then one smaller group for what is left. The ranges are in order, do not
// overlap and cover all chunks; zero chunks give an empty list.
std::vector<ChunkRange> subsample_groups(int32_t n_chunks) {
    std::vector<ChunkRange> out;
    int32_t first = 0;
    for (; first + k_subsample_group <= n_chunks; first += k_subsample_group) out.push_back({first, k_subsample_group});
    if (first < n_chunks) out.push_back({first, n_chunks - first});
    return out;
}

std::vector<ChunkRange> conv_sub_batches(int32_t n_chunks) {
    std::vector<ChunkRange> out;
    // The count is clipped so that the last range ends exactly at n_chunks.
    for (int32_t first = 0; first < n_chunks; first += k_conv_sub_batch)
        out.push_back({first, std::min(k_conv_sub_batch, n_chunks - first)});
    return out;
}

int32_t subsample_graph_nodes(int32_t n_chunks) {
    // Node capacity grows with the number of convolution sub-batches, rounded up: a single chunk
    // gives 1 x 48 + 64 = 112. Adding operations to the sub-batch loop of `build_subsample_graph`
    // may require a larger factor.
    return (n_chunks + k_conv_sub_batch - 1) / k_conv_sub_batch * 48 + 64;
}

std::vector<float> build_sinusoid_pe(int32_t width, int32_t count, double max_period) {
    std::vector<float> table(count > 0 && width > 0 ? static_cast<size_t>(count) * width : 0, 0.0f);
    // An odd width cannot be split into sine and cosine halves; such a table is returned with its
    // full size but all zeros.
    if (width <= 0 || width % 2 != 0 || count <= 0) return table;
    const int32_t half = width / 2;
    // With one frequency the increment is undefined (0 / 0); that frequency is 1.
    const double step = half > 1 ? -std::log(max_period) / (half - 1) : 0.0;
    for (int32_t p = 0; p < count; ++p) {
        float* row = table.data() + static_cast<size_t>(p) * width;
        for (int32_t j = 0; j < half; ++j) {
            // Frequencies fall geometrically from 1 at j = 0 to 1 / max_period at the last j. With
            // width 4 and max_period 10000 they are 1 and 0.0001, so row 1 holds sin 1, sin
            // 0.0001, cos 1, cos 0.0001.
            const double angle = p * std::exp(j * step);
            row[j] = static_cast<float>(std::sin(angle));
            row[half + j] = static_cast<float>(std::cos(angle));
        }
    }
    return table;
}

// ---- Graphs --------------------------------------------------------------------------

namespace {

constexpr float k_ln_eps = 1e-5f;
// Node capacity of both transformer graphs, the single and the batched one; it does not grow with
// the layer count.
constexpr int k_encoder_nodes = 8192;

// Block l's attention stacked at load, or null.
const graph::StackedAttn* stacked_of(const QwenAsrWeights& w, size_t l) {
    // The stacked form is used only when every block has one. Otherwise null sends
    // `build_enc_block` down the path with separate weights. The pointer refers into `w` and lives
    // no longer than it.
    return w.enc_heads.blocks.size() == w.enc.size() ? &w.enc_heads.blocks[l] : nullptr;
}

// Final LayerNorm and the two-layer projector: [output_dim, ...].
ggml_tensor* encoder_tail(graph::GraphContext& g, const QwenAsrWeights& w, ggml_tensor* x, ggml_tensor** ln_post) {
    ggml_context* ctx = g.ctx;
    x = g.cb(graph::build_norm(ctx, x, {w.ln_post_w, w.ln_post_b}, graph::NormKind::layer, k_ln_eps), "enc.ln_post.out");
    // Hands the normalised tensor to callers that want to dump it; the batched graph passes null.
    if (ln_post) *ln_post = x;
    x = ggml_gelu_erf(ctx, graph::linear(ctx, w.proj1_w, x, w.proj1_b));
    return g.output(g.cb(graph::linear(ctx, w.proj2_w, x, w.proj2_b), "enc.proj.out"));
}

}  // namespace

SubsampleGraph build_subsample_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                     int32_t n_chunks) {
    SubsampleGraph out;
    if (!ctx || n_chunks < 1) {
        log_msg(RAVLIN_LOG_ERROR, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
                n_chunks);
        return out;
    }
    const int64_t W = 2 * int64_t{hp.encoder.n_window}, M = hp.encoder.num_mel_bins;
    const int64_t per_chunk = aftercnn_len(static_cast<int32_t>(W));
    // Frames innermost, then mel bands, then chunks: the layout in which the mel packing lays out
    // its buffer, so that buffer can be uploaded as it is.
    ggml_tensor* in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, M, 1, n_chunks);
    ggml_set_name(in, "enc.mel_in");
    ggml_set_input(in);
    out.input = in;
    ggml_tensor* acc = nullptr;
    // Long inputs go through the convolutions in pieces, which bounds the size of each
    // intermediate tensor. The pieces are taken in chunk order, so joining them restores the
    // original sequence.
    for (const ChunkRange& r : conv_sub_batches(n_chunks)) {
        ggml_tensor* x = n_chunks > k_conv_sub_batch
                             ? ggml_view_4d(ctx, in, W, M, 1, r.count, in->nb[1], in->nb[2], in->nb[3],
                                            static_cast<size_t>(r.first) * in->nb[3])
                             : in;
        // Channels innermost from the first convolution on: [C, W', M', chunks].
        x = conv_first_gelu(ctx, w.conv0_w, w.conv0_b, x);
        // The activation is written in the kernel's type because `conv_strided` expects its input
        // and kernel to share one. The next convolution thus relies on conv2's kernel having the
        // same type as conv1's.
        x = bias_gelu(ctx, conv_strided(ctx, w.conv1_w, x), w.conv1_b, w.conv1_w->type, false);
        x = conv_strided(ctx, w.conv2_w, x);  // [C, W', M3, chunks] before its GELU
        // The token count per chunk was computed separately by `aftercnn_len`. A mismatch would
        // shift every later token, so the result is returned without output or graph.
        if (x->ne[1] != per_chunk) {
            log_msg(RAVLIN_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                    static_cast<long long>(x->ne[1]), static_cast<long long>(per_chunk));
            return SubsampleGraph{in, nullptr, nullptr};
        }
        // Each time step's features channel-major (channel x M3 + frequency): [C x M3, W', chunks].
        ggml_tensor* f = bias_gelu(ctx, x, w.conv2_b, GGML_TYPE_F32, true);
        f = graph::linear(ctx, w.conv_out_w, f, nullptr);  // [D, W', chunks]
        // Joined along dimension 2, the chunk axis.
        acc = acc ? ggml_concat(ctx, acc, f, 2) : f;
    }
    out.output = graph::named(acc, "enc.subsample.pass");
    ggml_set_output(out.output);
    out.graph = ggml_new_graph_custom(ctx, static_cast<size_t>(subsample_graph_nodes(n_chunks)), false);
    if (!out.graph) {
        log_msg(RAVLIN_LOG_ERROR, "qwen3_asr subsample: ggml_new_graph_custom failed");
        return out;
    }
    ggml_build_forward_expand(out.graph, out.output);
    return out;
}

// The stacked block is built for flash attention only, so without it the separate weights are used
// even when a stack exists.
ggml_tensor* build_enc_block(graph::GraphContext& g, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncBlock& b,
                             int layer, int32_t n_heads, bool use_flash, const graph::StackedAttn* stacked) {
    if (stacked && use_flash)
        return graph::stacked_prenorm_block(g.ctx, b, *stacked, x, mask, n_heads, graph::Activation::gelu_erf, k_ln_eps);
    return graph::build_prenorm_block(g, b, x, mask, layer, n_heads, use_flash, graph::Activation::gelu_erf, k_ln_eps);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const EncoderTiming& timing, bool use_flash) {
    EncoderGraph out;
    out.timing = timing;
    // `out.timing` is already set at this point, but no graph is, so callers have to test the
    // graph and not the timing.
    if (!ctx || timing.n_chunks < 1) {
        log_msg(RAVLIN_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
                timing.n_chunks);
        return out;
    }
    graph::GraphContext g(ctx, k_encoder_nodes, "", true);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
        return out;
    }
    const int64_t D = hp.encoder.d_model, p = timing.per_chunk_aftercnn;
    // The encoder starts from the finished convolution output, which is a separate graph; its
    // values have to be copied into this input before computing.
    out.input = g.input(GGML_TYPE_F32, {D, p, timing.n_chunks}, "enc.subsample.out");
    out.positions = g.input(GGML_TYPE_F32, {D, p}, "enc.pos_emb.in");
    // The same table in every chunk: positions restart at each chunk.
    ggml_tensor* x = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_add(ctx, out.input, out.positions)), D, timing.padded_tokens);
    // Padding sits only at the end of the last chunk, so keeping the first total_tokens columns
    // removes exactly that: in the case of 39 padded and 33 real tokens, the last 6. The copy
    // makes the view contiguous for the blocks.
    if (timing.total_tokens < timing.padded_tokens)
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, timing.total_tokens, x->nb[1], 0));
    x = out.pos_add = g.cb(x, "enc.pos_add.out");
    const int n = static_cast<int>(w.enc.size());
    for (int l = 0; l < n; ++l) {
        // No mask is needed here, since the padding is already cut off and every remaining
        // position is real.
        x = build_enc_block(g, x, nullptr, w.enc[static_cast<size_t>(l)], l, hp.encoder.n_heads, use_flash,
                            stacked_of(w, static_cast<size_t>(l)));
        if (l == 0) out.block_first = g.cb(x, "enc.block.0.out");
        // With a single layer, first and last block are the same tensor, which is not named a
        // second time.
        if (l == n - 1) out.block_last = l == 0 ? out.block_first : g.cb(x, "enc.block.%d.out", l);
    }
    out.output = encoder_tail(g, w, x, &out.ln_post);
    // Adds the intermediate tensors to the graph as results of their own, for dumps only.
    if (g.dumping())
        for (ggml_tensor* t : {out.input, out.pos_add, out.block_first, out.block_last, out.ln_post}) g.expand(t);
    out.graph = g.gf;
    return out;
}

// Utterances of different length share one graph by padding each to n_chunks_max chunks. Unlike
// the single graph, nothing is cut off: the mask has to hide the padding, and the reader of the
// output must drop it using each utterance's own token count.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                int32_t n_chunks_max, int32_t n_batch, bool use_flash) {
    BatchedEncoderGraph out;
    if (!ctx || n_batch < 1 || n_chunks_max < 1) {
        log_msg(RAVLIN_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                n_chunks_max, n_batch);
        return out;
    }
    graph::GraphContext g(ctx, k_encoder_nodes, "", false);
    if (!g.ok()) {
        log_msg(RAVLIN_LOG_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
        return out;
    }
    // L is the padded row length: with 3 chunks of 13 tokens every utterance occupies 39
    // positions.
    const int64_t D = hp.encoder.d_model, p = aftercnn_len(2 * hp.encoder.n_window), L = n_chunks_max * p;
    out.n_batch = n_batch;
    out.n_chunks_max = n_chunks_max;
    out.per_chunk = static_cast<int32_t>(p);
    out.per_row = static_cast<int32_t>(L);
    out.input = g.input(GGML_TYPE_F32, {D, p, int64_t{n_chunks_max} * n_batch}, "enc.subsample.out");
    out.positions = g.input(GGML_TYPE_F32, {D, p}, "enc.pos_emb.in");
    // One L x L plane per utterance, as each has its own padding. ggml's flash attention takes its
    // mask in F16, hence the two types.
    out.mask = g.input(use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, {L, L, 1, n_batch}, "enc.attn_mask.in");
    // The position table has a single chunk's rows and is broadcast over all chunks of all
    // utterances. The chunks are then laid end to end, n_chunks_max to a row, which requires the
    // input to be in utterance order.
    ggml_tensor* x = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_add(ctx, out.input, out.positions)), D, L, n_batch);
    for (size_t l = 0; l < w.enc.size(); ++l)
        x = build_enc_block(g, x, out.mask, w.enc[l], static_cast<int>(l), hp.encoder.n_heads, use_flash,
                            stacked_of(w, l));
    out.output = encoder_tail(g, w, x, nullptr);
    out.graph = g.gf;
    return out;
}

}  // namespace ravlin::qwen3_asr
