/*
 * Assembles the ggml compute graphs of a Whisper model and allocates the tensors that outlive
 * them. Each builder checks its arguments, opens a GraphContext on the caller's metadata context,
 * declares input tensors, chains the layers and returns the handles in a struct; a null graph
 * field means the build was refused. The encoder result can reach the decoder as a plain input
 * (prefill), or through the cross half of a WhisperKvCache, which a cross_kv graph has to fill
 * before the cached or step decoders read it. Those cached decoders share decoder_layer and
 * decoder_head with the prefill graph and differ in where attention gets its keys, values and
 * masks.
 */
#include "arch/whisper/whisper.h"

#include <cmath>

#include "base/log.h"
#include "graph/build.h"
#include "runtime/compute.h"

namespace ravlin::whisper {
namespace {

using graph::AttnInput;
using graph::GraphContext;

constexpr int kNodes = 8192;

// Norms, bias adds, residual adds and GELU run as the toolkit's fused nodes.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    return graph::fused_layer_norm(ctx, x, w, b);
}

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                 ggml_tensor* fc2_b) {
    return graph::build_ffn(ctx, x, {fc1_w, fc1_b, nullptr, nullptr, fc2_w, fc2_b}, graph::Activation::gelu_erf, true);
}

// The decoder layer of every decoder graph: pre-norm self attention, cross
// attention and feed-forward, each added to the residual stream.
ggml_tensor* decoder_layer(GraphContext& g, const WhisperDecBlock& b, ggml_tensor* x, const AttnInput& self,
                           const AttnInput& cross, int l, int64_t heads, bool flash) {
    ggml_context* ctx = g.ctx;
    using graph::add_residual;
    // x is replaced after each sublayer, so the cross-attention norm reads a stream that already
    // holds the self-attention result, and the feed-forward norm reads both. Reordering these
    // statements changes the model's output. What varies between the decoder graphs arrives in
    // self and cross.
    x = add_residual(ctx, x,
                     graph::build_attn(g, b.self_attn, norm(ctx, x, b.norm_self_w, b.norm_self_b), self, l, heads, flash));
    x = add_residual(
        ctx, x, graph::build_attn(g, b.cross_attn, norm(ctx, x, b.norm_cross_w, b.norm_cross_b), cross, l, heads, flash));
    return add_residual(ctx, x, ffn(ctx, norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b));
}

// Final norm and the tied output head: raw logits [V, n].
ggml_tensor* decoder_head(GraphContext& g, const WhisperWeights& w, ggml_tensor* x, const char* norm_name,
                          const char* logits_name) {
    ggml_tensor* h = norm(g.ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    // The step builders pass a null norm_name, which leaves the normed state unnamed.
    if (norm_name) h = g.cb(h, norm_name);
    // token_embd is [d, V], one row per vocabulary entry, so the product with h [d, n] scores each
    // position against each embedding. In the batched step n is the number of rows, giving [V, B].
    return g.cb(ggml_mul_mat(g.ctx, w.token_embd, h), logits_name);
}

// The stem: two 1-D convolutions with padding 1 (kernel [K, C, OC]), the second
// with stride 2, each with its bias and GELU. The first convolution's columns
// come from the mel frames transposed to time-major [F, C]; its product is taken
// with the columns as the weights, so it comes out time-major [F, OC], the
// layout the second convolution's columns read. (1-D columns are gathered on
// every thread; a 2-D gather of a one-channel image runs on one.) The second
// product gives channel-major [OC, F / 2]. Returns the second convolution's
// output and, through conv1, the first's [F, OC].
ggml_tensor* stem(GraphContext& g, const WhisperWeights& w, ggml_tensor* mel, ggml_tensor*& conv1) {
    ggml_context* ctx = g.ctx;
    auto columns = [&](ggml_tensor* kernel, ggml_tensor* x, int stride) {  // [K * C, F_out] in the kernel's order
        // The output length is (F + 2 - (K - 1) - 1) / stride + 1. For a kernel of width 3 and F =
        // 3000, stride 1 keeps 3000 and stride 2 gives 2999 / 2 + 1 = 1500. Padding 1 is what
        // keeps the length at F in the first case. The columns take the kernel's type, so both
        // operands of the product match.
        ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, 1, 0, 1, 0, false, kernel->type);
        return ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]);
    };
    auto flat = [&](ggml_tensor* kernel) {
        // Merges [K, C, OC] into [K * C, OC], because ggml_mul_mat needs the first dimension of
        // both operands to agree and the gathered columns are K * C long.
        return ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
    };
    // ggml_transpose only swaps strides, so ggml_cont writes out a contiguous copy for the column
    // gather to read. The columns [K * C, F] come first in the product, hence the result [F, OC];
    // swapping the operands would give [OC, F] and break the bias shape and the second convolution
    // below.
    ggml_tensor* y = ggml_mul_mat(ctx, columns(w.conv1_w, ggml_cont(ctx, ggml_transpose(ctx, mel)), 1), flat(w.conv1_w));
    // Asks the backend to accumulate in 32-bit floats, where it might otherwise pick a lower
    // precision for this product.
    ggml_mul_mat_set_prec(y, GGML_PREC_F32);  // [F, OC]
    // In a time-major tensor the channels are the second dimension, so the bias [OC] becomes [1,
    // OC] to broadcast over time. The second convolution is channel-major and takes its bias as it
    // is.
    conv1 = graph::bias_activation(ctx, y, w.conv1_b ? ggml_reshape_2d(ctx, w.conv1_b, 1, w.conv1_b->ne[0]) : nullptr,
                                   graph::Activation::gelu_erf);
    ggml_tensor* z = ggml_mul_mat(ctx, flat(w.conv2_w), columns(w.conv2_w, conv1, 2));
    ggml_mul_mat_set_prec(z, GGML_PREC_F32);  // [OC, F / 2]
    return graph::bias_activation(ctx, z, w.conv2_b, graph::Activation::gelu_erf);
}

// Lets callers fill an F32 mask while attention receives F16. Null passes through and means no
// mask. The step builders declare their self mask as F16 and don't need this cast.
ggml_tensor* f16_mask(ggml_context* ctx, ggml_tensor* m) { return m ? ggml_cast(ctx, m, GGML_TYPE_F16) : nullptr; }

// Token and position embeddings of the decoder input.
ggml_tensor* embed(GraphContext& g, const WhisperWeights& w, ggml_tensor* tokens, ggml_tensor* positions) {
    ggml_tensor* te = g.cb(ggml_get_rows(g.ctx, w.token_embd, tokens), "dec.token_emb");
    // Positions are looked up by id, so the tokens can start anywhere in the sequence; the prefill
    // graph instead takes the table from its first row.
    ggml_tensor* pe = g.cb(ggml_get_rows(g.ctx, w.dec_pos_emb, positions), "dec.pos_emb");
    return g.cb(ggml_add(g.ctx, te, pe), "dec.embed_sum");
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                 int32_t n_frames, bool flash) {
    EncoderGraph out;
    if (!ctx || n_frames <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                n_frames);
        return out;
    }
    if (n_frames % 2 != 0) {
        log_msg(RAVLIN_LOG_ERROR,
                "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                n_frames);
        return out;
    }
    // 3000 mel frames become 1500 encoder positions, because the stem's second convolution halves
    // the length. This must match the length of x when the position embeddings are added, and the
    // even check above keeps the division exact.
    const int32_t t = n_frames / 2;
    if (t > hp.max_source_positions) {
        log_msg(RAVLIN_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", t,
                hp.max_source_positions);
        return out;
    }
    GraphContext g(ctx, kNodes, "whisper encoder", true);
    if (!g.ok()) return out;
    const int64_t heads = hp.enc_n_heads;

    out.mel_in = g.input(GGML_TYPE_F32, {hp.num_mel_bins, n_frames}, "enc.mel.in");
    ggml_tensor* conv1 = nullptr;
    ggml_tensor* x = g.cb(stem(g, w, out.mel_in, conv1), "enc.conv2.out");
    // The first convolution's output is shown channel-major, as the model lays it out.
    if (g.dumping()) g.expand(g.cb(ggml_cont(ctx, ggml_transpose(ctx, conv1)), "enc.conv1.out"));
    ggml_tensor* pos = w.enc_pos_emb;
    // Shorter audio takes the first t rows of the table as a view, without copying. With a table
    // of 1500 positions and 1000 mel frames, t is 500 and rows 0 to 499 are used. The earlier
    // bound on t keeps the view from running past max_source_positions.
    if (t != hp.max_source_positions) pos = ggml_view_2d(ctx, pos, pos->ne[0], t, pos->nb[1], 0);
    x = g.cb(ggml_add(ctx, x, g.cb(pos, "enc.pos_emb")), "enc.embed.out");

    for (size_t k = 0; k < w.enc_blocks.size(); ++k) {
        const int l = static_cast<int>(k);
        x = graph::build_prenorm_block(g, w.enc_blocks[k], x, nullptr, l, heads, flash, graph::Activation::gelu_erf,
                                       1e-5f, true);
        x = g.cb(x, "enc.block.%d.out", l);
        out.block_outputs.push_back(x);
    }
    out.output = g.output(g.cb(norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final"));
    out.graph = g.gf;
    out.dumped = g.dumped();
    return out;
}

// Runs a whole token sequence from position 0 without a cache: self attention works on the n
// tokens alone and cross attention reads encoder_out, which the caller fills. Positions are
// implied, so pos_ids stays null.
DecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         int32_t n, int32_t t_enc, bool flash) {
    DecoderGraph out;
    if (!ctx || n <= 0 || t_enc <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                static_cast<void*>(ctx), n, t_enc);
        return out;
    }
    if (n > hp.max_target_positions) {
        log_msg(RAVLIN_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", n,
                hp.max_target_positions);
        return out;
    }
    GraphContext g(ctx, kNodes, "whisper decoder", true);
    if (!g.ok()) return out;
    const int64_t d = hp.dec_d_model, heads = hp.dec_n_heads;
    out.token_ids = g.input(GGML_TYPE_I32, {n}, "dec.token_ids");
    out.encoder_out = g.input(GGML_TYPE_F32, {d, t_enc}, "dec.encoder_out");
    ggml_tensor* causal = nullptr;
    // A single token has no later token to hide, so for n = 1 there is no mask and causal_mask
    // stays null; callers must test it before filling it.
    if (n >= 2) {
        out.causal_mask = g.input(GGML_TYPE_F32, {n, n}, "dec.causal_mask");
        causal = f16_mask(ctx, out.causal_mask);
    }
    ggml_tensor* te = g.cb(ggml_get_rows(ctx, w.token_embd, out.token_ids), "dec.token_emb");
    ggml_tensor* pos = w.dec_pos_emb;
    if (n != hp.max_target_positions) pos = ggml_view_2d(ctx, pos, pos->ne[0], n, pos->nb[1], 0);
    ggml_tensor* x = g.cb(ggml_add(ctx, te, g.cb(pos, "dec.pos_emb")), "dec.embed_sum");
    const AttnInput self = AttnInput::plain(nullptr, causal, true);
    const AttnInput cross = AttnInput::plain(out.encoder_out, nullptr, true);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const int li = static_cast<int>(l);
        x = g.cb(decoder_layer(g, w.dec_blocks[l], x, self, cross, li, heads, flash), "dec.block.%d.out", li);
        out.block_outputs.push_back(x);
    }
    out.logits_raw = decoder_head(g, w, x, "dec.out_before_head", "dec.logits_raw");
    // The softmax runs over the first dimension, the vocabulary, separately for each position. A
    // probability that rounds to zero becomes minus infinity in the log.
    out.logprobs = g.cb(ggml_log(ctx, ggml_soft_max(ctx, out.logits_raw)), "dec.logits");
    out.output = g.output(out.logprobs);
    out.graph = g.gf;
    out.dumped = g.dumped();
    return out;
}

// Run for its effect on the cache: it yields no output tensor, and each decoder pass that reads
// the cross half depends on it having been computed first. Here encoder_out is an existing tensor,
// so the graph reads it in place and the caller uploads nothing.
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  WhisperKvCache& kv, ggml_tensor* encoder_out, int32_t t_enc) {
    DecoderGraph out;
    if (!ctx || !encoder_out || t_enc <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                static_cast<void*>(ctx), static_cast<void*>(encoder_out), t_enc);
        return out;
    }
    GraphContext g(ctx, 4096, "whisper cross_kv", false);
    if (!g.ok()) return out;
    out.encoder_out =
        g.cb(ggml_view_2d(ctx, encoder_out, hp.dec_d_model, t_enc, encoder_out->nb[1], 0), "dec.encoder_out");
    graph::build_cross_fill(g, kv, out.encoder_out, [&](int l) -> const graph::AttnWeights& {
        // Hands back a reference into w, unchecked, so the cache must not have more layers than
        // the weights have decoder blocks.
        return w.dec_blocks[static_cast<size_t>(l)].cross_attn;
    });
    out.graph = g.gf;
    return out;
}

DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                          WhisperKvCache& kv, int32_t t_enc, int32_t rows) {
    DecoderGraph out;
    if (!ctx || t_enc <= 0 || rows <= 0) return out;
    GraphContext g(ctx, kNodes, "", false);
    if (!g.ok()) return out;
    // Unlike the single-row version, the encoder states are an input [d, t_enc, rows] that the
    // caller fills for all rows. Invalid arguments return an empty result without a log message.
    out.encoder_out = g.input(GGML_TYPE_F32, {hp.dec_d_model, t_enc, rows}, "dec.encoder_out");
    graph::build_cross_fill(g, kv, out.encoder_out, [&](int l) -> const graph::AttnWeights& {
        return w.dec_blocks[static_cast<size_t>(l)].cross_attn;
    });
    out.graph = g.gf;
    return out;
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                    WhisperKvCache& kv, int32_t n, int32_t q0, int32_t t_enc, int32_t pad,
                                    bool raw_logits, bool flash) {
    DecoderGraph out;
    if (!ctx || n <= 0 || t_enc <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void*>(ctx), n, t_enc);
        return out;
    }
    // The n new tokens take cache positions q0 to m - 1, so m is the number of positions in use
    // after this pass.
    const int32_t m = n + q0;
    if (m > kv.n_ctx) {
        log_msg(RAVLIN_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", m, kv.n_ctx);
        return out;
    }
    int32_t wlen = m;
    if (pad >= 2) {
        // Rounds the attended length up to a multiple of pad, so that it changes only once every
        // pad tokens. With pad = 32, m = 5 gives 36 / 32 * 32 = 32 and m = 33 gives 64. The cap
        // below wins near the end of the cache: with n_ctx = 50, m = 40 gives 64 and then 50.
        wlen = (m + pad - 1) / pad * pad;
        if (wlen < pad) wlen = pad;
        if (wlen > kv.n_ctx) wlen = kv.n_ctx;
    }
    const int64_t heads = hp.dec_n_heads;
    // Only the first pass of a window (q0 = 0) shows its intermediates.
    GraphContext g(ctx, kNodes, "whisper decoder_kv", q0 == 0);
    if (!g.ok()) return out;
    out.token_ids = g.input(GGML_TYPE_I32, {n}, "dec.token_ids");
    out.pos_ids = g.input(GGML_TYPE_I32, {n}, "dec.pos_ids");
    ggml_tensor* causal = nullptr;
    // The mask has two jobs: hiding later tokens when several are passed, and hiding the padding
    // positions m to wlen - 1. For n = 1, q0 = 4 and pad = 32 it is [32, 1], with positions 5 to
    // 31 to be masked. One token without padding needs neither, and causal_mask stays null.
    if (n > 1 || m < wlen) {
        out.causal_mask = g.input(GGML_TYPE_F32, {wlen, n}, "dec.causal_mask");
        causal = f16_mask(ctx, out.causal_mask);
    }
    const int32_t c = kv.cross_len(t_enc);
    if (t_enc < c) {
        // Kept as an input callers fill, though the attention reads the filled positions only.
        out.cross_mask = g.input(GGML_TYPE_F32, {c, n}, "dec.cross_mask");
        // No later node takes this tensor as a source, so it has to be added to the graph
        // explicitly.
        g.expand(out.cross_mask);
    }
    ggml_tensor* x = embed(g, w, out.token_ids, out.pos_ids);
    const AttnInput self = AttnInput::self_from(kv, q0, wlen, causal);
    const AttnInput cross = AttnInput::cross(kv, t_enc);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const int li = static_cast<int>(l);
        x = g.cb(decoder_layer(g, w.dec_blocks[l], x, self, cross, li, heads, flash), "dec.block.%d.out", li);
        // Filled only on a dumping pass, so callers can't count on block_outputs here as they can
        // with the prefill graph.
        if (g.dumping()) out.block_outputs.push_back(x);
    }
    out.logits_raw = decoder_head(g, w, x, "dec.out_before_head", "dec.logits_raw");
    // With raw_logits the softmax and log nodes are never created and logprobs stays null. Callers
    // that handle both modes should read output, which points at whichever result was chosen.
    if (raw_logits) {
        out.output = out.logits_raw;
    } else {
        out.logprobs = g.cb(ggml_log(ctx, ggml_soft_max(ctx, out.logits_raw)), "dec.logits");
        out.output = out.logprobs;
    }
    g.output(out.output);
    out.graph = g.gf;
    out.dumped = g.dumped();
    return out;
}

// Decodes one token with nothing in the graph tied to its position: the token, its position, its
// cache slot and the self mask are all inputs, and the attended length is fixed at n_kv. The same
// graph can therefore serve successive tokens, with the inputs refilled each time, until n_kv
// positions are used.
StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp, WhisperKvCache& kv,
                           int32_t n_kv, int32_t t_enc, bool flash) {
    StepGraph out;
    // Set before the checks, so a refused build still reports n_kv. Test graph to find out whether
    // the build succeeded.
    out.n_kv = n_kv;
    if (!ctx || n_kv <= 0 || t_enc <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", n_kv, t_enc);
        return out;
    }
    if (n_kv > kv.n_ctx) {
        log_msg(RAVLIN_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, kv.n_ctx);
        return out;
    }
    GraphContext g(ctx, kNodes, "whisper step", false);
    if (!g.ok()) return out;
    out.token_ids = g.input(GGML_TYPE_I32, {1}, "step.token_id");
    out.pos_ids = g.input(GGML_TYPE_I32, {1}, "step.pos_id");
    out.kv_idx = g.input(GGML_TYPE_I64, {1}, "step.kv_idx");
    // Always present, since n_kv is the full width whatever has been filled so far; the mask is
    // what keeps unused positions out of the attention.
    out.self_mask = g.input(GGML_TYPE_F16, {n_kv, 1}, "step.mask");
    const int32_t c = kv.cross_len(t_enc);
    if (t_enc < c) {
        out.cross_mask = g.input(GGML_TYPE_F32, {c, 1}, "step.cross_mask");
        g.expand(out.cross_mask);
    }
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, out.token_ids),
                              ggml_get_rows(ctx, w.dec_pos_emb, out.pos_ids));
    const AttnInput self = AttnInput::self_at(kv, n_kv, out.kv_idx, out.self_mask);
    const AttnInput cross = AttnInput::cross(kv, t_enc);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l)
        x = decoder_layer(g, w.dec_blocks[l], x, self, cross, static_cast<int>(l), hp.dec_n_heads, flash);
    out.logits = g.output(decoder_head(g, w, x, nullptr, "step.logits_raw"));
    out.graph = g.gf;
    return out;
}

StepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                   WhisperKvCache& kv, int32_t n_kv, int32_t t_enc, int32_t rows, bool flash) {
    StepGraph out;
    out.n_kv = n_kv;
    out.n_rows = rows;
    if (n_kv < 1 || !ctx || t_enc < 1 || rows < 1) return out;
    if (!flash) {
        log_msg(RAVLIN_LOG_ERROR, "whisper step(batched): requires flash path");
        return out;
    }
    GraphContext g(ctx, 2 * kNodes, "", false);
    if (!g.ok()) return out;
    out.token_ids = g.input(GGML_TYPE_I32, {rows}, "step.token_ids");
    out.pos_ids = g.input(GGML_TYPE_I32, {rows}, "step.pos_ids");
    // One cache slot per row, so rows may stand at different lengths, with pos_ids and the masks
    // set per row to match.
    out.kv_idx = g.input(GGML_TYPE_I64, {1, rows}, "step.kv_idx");
    out.self_mask = g.input(GGML_TYPE_F16, {n_kv, 1, 1, rows}, "step.self_mask");
    // Always created and passed to the attention, unlike the single-row cross mask, so rows can
    // hide different parts of the encoder output. Its width is exactly t_enc because a multi-row
    // cache reserves cross positions without rounding.
    out.cross_mask = g.input(GGML_TYPE_F16, {t_enc, 1, 1, rows}, "step.cross_mask");
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, out.token_ids),
                              ggml_get_rows(ctx, w.dec_pos_emb, out.pos_ids));
    const AttnInput self = AttnInput::self_at(kv, n_kv, out.kv_idx, out.self_mask);
    const AttnInput cross = AttnInput::cross(kv, t_enc, out.cross_mask);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l)
        x = decoder_layer(g, w.dec_blocks[l], x, self, cross, static_cast<int>(l), hp.dec_n_heads, true);
    out.logits = g.output(decoder_head(g, w, x, nullptr, "step.logits_raw_b"));
    out.graph = g.gf;
    return out;
}

namespace {

bool init_cache(WhisperKvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc, int32_t d, int32_t layers,
                int32_t rows, int32_t type) {
    graph::KvSpec s;
    s.tag = rows > 1 ? "whisper kv_cache(batched)" : "whisper kv_cache";
    s.n_ctx = n_ctx;
    s.width = d;
    s.n_layers = layers;
    s.n_rows = rows;
    s.type = static_cast<ggml_type>(type);
    s.n_enc = n_enc;
    // With one row, n_enc = 1500 reserves 1536 cross positions, the next multiple of 256; with
    // several rows it reserves 1500.
    s.cross_round = rows > 1 ? 0 : 256;
    return graph::kv_cache_init(kv, backend, s);
}

}  // namespace

bool kv_cache_init(WhisperKvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc, int32_t d,
                   int32_t layers, int32_t type) {
    return init_cache(kv, backend, n_ctx, n_enc, d, layers, 1, type);
}

bool kv_cache_init_batched(WhisperKvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc, int32_t d,
                           int32_t layers, int32_t rows, int32_t type) {
    // A row count of 1 or less falls back to the single-row layout, including its rounded cross
    // half.
    return init_cache(kv, backend, n_ctx, n_enc, d, layers, rows > 1 ? rows : 1, type);
}

// Resets each field after releasing, because this runs again from the destructor and at the start
// of enc_out_init. The tensor's header lives inside ctx, so its pointer is only cleared.
void WhisperEncOut::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    tensor = nullptr;
    d_model = t_enc = 0;
}

bool enc_out_init(WhisperEncOut& out, ggml_backend_t backend, int32_t d, int32_t t) {
    out.free();
    // The context holds metadata only (no_alloc is true), with room for one tensor header and a
    // little slack. The data comes from the backend buffer allocated below, so the tensor can't be
    // written before that succeeds.
    ggml_init_params p{ggml_tensor_overhead() + 256, nullptr, true};
    out.ctx = ggml_init(p);
    if (!out.ctx) {
        log_msg(RAVLIN_LOG_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    out.tensor = graph::named(ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, d, t), "enc_out");
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (!out.buffer) {
        log_msg(RAVLIN_LOG_ERROR, "whisper enc_out: buffer alloc failed");
        out.free();
        return false;
    }
    // The sizes are set last, so after a failure they remain zero from free().
    out.d_model = d;
    out.t_enc = t;
    return true;
}

// The result fits the pad argument of build_decoder_graph_kv, where 1 falls below the threshold of
// 2 and leaves the length unrounded.
int32_t kv_pad_self_attn(int backend_kind, bool flash) { return backend_kind == 2 && flash ? 32 : 1; }

}  // namespace ravlin::whisper
