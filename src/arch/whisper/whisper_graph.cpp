#include "arch/whisper/whisper_graph.h"

#include <cmath>

#include "core/log.h"
#include "runtime/debug_dump.h"
#include "graph/conformer_helpers.h"
#include "runtime/compute.h"

namespace ravlin::whisper {
namespace {

using conformer::named;

ggml_tensor* mark(ggml_tensor* t) {
    debug::mark_tensor_for_dump(t);
    return t;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* ln(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    return conformer::layer_norm(ctx, x, w, b);
}

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                 ggml_tensor* fc2_b) {
    return linear(ctx, fc2_w, fc2_b, ggml_gelu_erf(ctx, linear(ctx, fc1_w, fc1_b, x)));
}

// Attention of q [dh, n, H] over k, v [dh, m, H] (views allowed); result [dh*H, n].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                    bool flash) {
    const int64_t dh = q->ne[0], n = q->ne[1], heads = q->ne[2];
    if (flash) {
        ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
        return ggml_reshape_2d(ctx, o, dh * heads, n);
    }
    ggml_tensor* a = ggml_mul_mat(ctx, k, q);
    a = ggml_soft_max_ext(ctx, a, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    ggml_tensor* o = ggml_mul_mat(ctx, vt, a);
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
    return ggml_reshape_2d(ctx, o, dh * heads, n);
}

// [D, n] -> [dh, n, H]
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x, int64_t dh, int64_t heads) {
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, dh, heads, x->ne[1]), 0, 2, 1, 3);
}

// Uncached attention of x over y with its own projections.
ggml_tensor* mha_decoder(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* mask, const WhisperAttn& a,
                         int64_t heads, bool flash) {
    const int64_t d = x->ne[0], dh = d / heads;
    ggml_tensor* q = heads_first(ctx, linear(ctx, a.q_w, a.q_b, x), dh, heads);
    ggml_tensor* k = heads_first(ctx, ggml_mul_mat(ctx, a.k_w, y), dh, heads);
    ggml_tensor* v = heads_first(ctx, linear(ctx, a.v_w, a.v_b, y), dh, heads);
    ggml_tensor* o = attend(ctx, ggml_cont(ctx, q), ggml_cont(ctx, k), ggml_cont(ctx, v), mask,
                            1.0f / std::sqrt(static_cast<float>(dh)), flash);
    return linear(ctx, a.out_w, a.out_b, o);
}

// A [dh, len, H] view of one layer's block of a cache laid out position-major with rows of d values.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, int64_t dh, int64_t len, int64_t heads,
                         size_t elem_offset) {
    const size_t es = ggml_element_size(cache);
    return ggml_view_3d(ctx, cache, dh, len, heads, dh * heads * es, dh * es, elem_offset * es);
}

// Cross attention over the T filled positions of layer l. The padded tail of a
// single cache holds no data and would be masked anyway, so it is not read at all.
ggml_tensor* cross_cached(ggml_context* ctx, ggml_tensor* x, const WhisperKvCache& kv, const WhisperAttn& a, int l,
                          int32_t t_enc, int64_t heads, bool flash) {
    const int64_t d = x->ne[0], dh = d / heads;
    const int64_t c = kv.cross_len(t_enc);
    ggml_tensor* q = heads_first(ctx, linear(ctx, a.q_w, a.q_b, x), dh, heads);
    const size_t off = static_cast<size_t>(d) * l * c;
    ggml_tensor* k = cache_heads(ctx, kv.k_cross, dh, t_enc, heads, off);
    ggml_tensor* v = cache_heads(ctx, kv.v_cross, dh, t_enc, heads, off);
    ggml_tensor* o = attend(ctx, q, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(dh)), flash);
    return linear(ctx, a.out_w, a.out_b, o);
}

// The cross-mask input stays part of the graph (so callers can fill it) although
// the attention no longer needs it.
void keep_input(ggml_cgraph* g, ggml_tensor* t) {
    if (t) ggml_build_forward_expand(g, t);
}

// 1-D convolution with padding 1 of frames laid out channel-major: x [C, F] ->
// [OC, F_out], kernel [K, C, OC]. Read as a one-channel image of width C and
// height F, the 2-D patches of a K x 1 window come out in the kernel's own order
// (tap fastest, then channel), so one product gives channel-major output without
// transposing the input or the result.
ggml_tensor* conv_rows(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride) {
    const int64_t k = kernel->ne[0], c = kernel->ne[1], oc = kernel->ne[2];
    ggml_tensor* window = ggml_reshape_4d(ctx, kernel, 1, k, 1, c * oc);
    ggml_tensor* image = ggml_reshape_4d(ctx, x, c, x->ne[1], 1, 1);
    ggml_tensor* cols = ggml_im2col(ctx, window, image, 1, stride, 0, 1, 1, 1, true, kernel->type);  // [K, C, F_out]
    cols = ggml_reshape_2d(ctx, cols, k * c, cols->ne[2]);
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, k * c, oc), cols);
    ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

// A graph of `nodes` nodes; null after logging "<tag>: ggml_new_graph_custom failed"
// (no message for an empty tag).
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* tag) {
    ggml_cgraph* g = ggml_new_graph_custom(ctx, nodes, false);
    if (!g && *tag) log_msg(RAVLIN_LOG_ERROR, "%s: ggml_new_graph_custom failed", tag);
    return g;
}

ggml_tensor* f16_mask(ggml_context* ctx, ggml_tensor* m) { return m ? ggml_cast(ctx, m, GGML_TYPE_F16) : nullptr; }

ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_input(t);
    return named(t, name);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                 int32_t n_frames, bool flash) {
    EncoderGraph g;
    if (!ctx || n_frames <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                n_frames);
        return g;
    }
    if (n_frames % 2 != 0) {
        log_msg(RAVLIN_LOG_ERROR,
                "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                n_frames);
        return g;
    }
    const int32_t t = n_frames / 2;
    if (t > hp.max_source_positions) {
        log_msg(RAVLIN_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", t,
                hp.max_source_positions);
        return g;
    }
    const int64_t e = hp.enc_d_model, heads = hp.enc_n_heads, dh = e / heads;

    g.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_frames), "enc.mel.in");
    g.taps.mel_in = mark(g.mel_in);

    auto conv = [&](ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int stride, const char* name) {
        ggml_tensor* y = conv_rows(ctx, kernel, x, stride);
        if (bias) y = ggml_add(ctx, y, bias);
        return mark(named(ggml_gelu_erf(ctx, y), name));
    };
    ggml_tensor* x = conv(g.mel_in, w.conv1_w, w.conv1_b, 1, "enc.conv1.out");
    g.taps.conv1_out = x;
    x = conv(x, w.conv2_w, w.conv2_b, 2, "enc.conv2.out");
    g.taps.conv2_out = x;

    ggml_tensor* pos = w.enc_pos_emb;
    if (t != hp.max_source_positions) pos = ggml_view_2d(ctx, pos, pos->ne[0], t, pos->nb[1], 0);
    g.taps.pos_emb = mark(named(pos, "enc.pos_emb"));
    x = mark(named(ggml_add(ctx, x, pos), "enc.embed.out"));
    g.taps.embed_out = x;

    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    for (size_t k = 0; k < w.enc_blocks.size(); ++k) {
        const WhisperEncBlock& b = w.enc_blocks[k];
        ggml_tensor* h = ln(ctx, x, b.norm_attn_w, b.norm_attn_b);
        // Flash attention reads the head views in place; the product path needs them contiguous.
        auto heads_of = [&](ggml_tensor* y) {
            ggml_tensor* r = heads_first(ctx, y, dh, heads);
            return flash ? r : ggml_cont(ctx, r);
        };
        const WhisperAttn& a = b.attn;
        ggml_tensor* q = heads_of(linear(ctx, a.q_w, a.q_b, h));
        ggml_tensor* kk = heads_of(ggml_mul_mat(ctx, a.k_w, h));
        ggml_tensor* v = heads_of(linear(ctx, a.v_w, a.v_b, h));
        ggml_tensor* o = attend(ctx, q, kk, v, nullptr, scale, flash);
        x = ggml_add(ctx, x, linear(ctx, a.out_w, a.out_b, o));
        x = ggml_add(ctx, x, ffn(ctx, ln(ctx, x, b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b));
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", k);
        x = mark(named(x, name));
        g.block_outputs.push_back(x);
        if (k == 0) g.taps.block0_out = x;
        if (k + 1 == w.enc_blocks.size()) g.taps.last_block_out = x;
    }
    g.output = mark(named(ln(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final"));
    ggml_set_output(g.output);
    g.taps.final_out = g.output;
    g.graph = new_graph(ctx, 8192, "whisper encoder");
    if (!g.graph) return g;
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

DecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         int32_t n, int32_t t_enc, bool flash) {
    DecoderGraph g;
    if (!ctx || n <= 0 || t_enc <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                static_cast<void*>(ctx), n, t_enc);
        return g;
    }
    if (n > hp.max_target_positions) {
        log_msg(RAVLIN_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", n,
                hp.max_target_positions);
        return g;
    }
    const int64_t d = hp.dec_d_model, heads = hp.dec_n_heads;
    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.token_ids");
    g.encoder_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_enc), "dec.encoder_out");
    ggml_tensor* causal = nullptr;
    if (n >= 2) {
        g.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n), "dec.causal_mask");
        causal = f16_mask(ctx, g.causal_mask);
    }
    g.taps.token_emb = mark(named(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb"));
    ggml_tensor* pos = w.dec_pos_emb;
    if (n != hp.max_target_positions) pos = ggml_view_2d(ctx, pos, pos->ne[0], n, pos->nb[1], 0);
    g.taps.pos_emb = mark(named(pos, "dec.pos_emb"));
    ggml_tensor* x = mark(named(ggml_add(ctx, g.taps.token_emb, pos), "dec.embed_sum"));
    g.taps.embed_sum = x;
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock& b = w.dec_blocks[l];
        ggml_tensor* h = ln(ctx, x, b.norm_self_w, b.norm_self_b);
        x = ggml_add(ctx, x, mha_decoder(ctx, h, h, causal, b.self_attn, heads, flash));
        h = ln(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = ggml_add(ctx, x, mha_decoder(ctx, h, g.encoder_out, nullptr, b.cross_attn, heads, flash));
        x = ggml_add(ctx, x, ffn(ctx, ln(ctx, x, b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b));
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        x = mark(named(x, name));
        g.block_outputs.push_back(x);
    }
    g.final_norm = mark(named(ln(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head"));
    g.logits_raw = mark(named(ggml_mul_mat(ctx, w.token_embd, g.final_norm), "dec.logits_raw"));
    g.logprobs = mark(named(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits"));
    g.output = g.logprobs;
    ggml_set_output(g.output);
    g.graph = new_graph(ctx, 8192, "whisper decoder");
    if (!g.graph) return g;
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

DecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  WhisperKvCache& kv, ggml_tensor* encoder_out, int32_t t_enc) {
    DecoderGraph g;
    if (!ctx || !encoder_out || t_enc <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                static_cast<void*>(ctx), static_cast<void*>(encoder_out), t_enc);
        return g;
    }
    const int64_t d = hp.dec_d_model;
    g.encoder_out = named(ggml_view_2d(ctx, encoder_out, d, t_enc, encoder_out->nb[1], 0), "dec.encoder_out");
    g.graph = new_graph(ctx, 4096, "whisper cross_kv");
    if (!g.graph) return g;
    const int64_t s = kv.cross_len(t_enc);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperAttn& a = w.dec_blocks[l].cross_attn;
        ggml_tensor* k = ggml_mul_mat(ctx, a.k_w, g.encoder_out);
        ggml_tensor* v = linear(ctx, a.v_w, a.v_b, g.encoder_out);
        const size_t off = static_cast<size_t>(l) * d * s;
        ggml_tensor* kd = ggml_view_1d(ctx, kv.k_cross, t_enc * d, off * ggml_element_size(kv.k_cross));
        ggml_tensor* vd = ggml_view_1d(ctx, kv.v_cross, t_enc * d, off * ggml_element_size(kv.v_cross));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, vd));
    }
    return g;
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                    WhisperKvCache& kv, int32_t n, int32_t q0, int32_t t_enc, int32_t pad,
                                    bool raw_logits, bool flash) {
    DecoderGraph g;
    if (!ctx || n <= 0 || t_enc <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void*>(ctx), n, t_enc);
        return g;
    }
    const int32_t m = n + q0;
    if (m > kv.n_ctx) {
        log_msg(RAVLIN_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", m, kv.n_ctx);
        return g;
    }
    int32_t wlen = m;
    if (pad >= 2) {
        wlen = (m + pad - 1) / pad * pad;
        if (wlen < pad) wlen = pad;
        if (wlen > kv.n_ctx) wlen = kv.n_ctx;
    }
    const int64_t d = hp.dec_d_model, heads = hp.dec_n_heads, dh = d / heads;
    const bool first = q0 == 0;
    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.token_ids");
    g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "dec.pos_ids");
    ggml_tensor* causal = nullptr;
    if (n > 1 || m < wlen) {
        g.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, wlen, n), "dec.causal_mask");
        causal = f16_mask(ctx, g.causal_mask);
    }
    const int32_t c = kv.cross_len(t_enc);
    if (t_enc < c) g.cross_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c, n), "dec.cross_mask");
    auto tap = [&](ggml_tensor* t) { return first ? mark(t) : t; };
    ggml_tensor* te = named(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
    ggml_tensor* pe = named(ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids), "dec.pos_emb");
    ggml_tensor* x = named(ggml_add(ctx, te, pe), "dec.embed_sum");
    if (first) g.taps = {tap(te), tap(pe), tap(x)};

    g.graph = new_graph(ctx, 8192, "whisper decoder_kv");
    if (!g.graph) return g;
    keep_input(g.graph, g.cross_mask);
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const size_t es = ggml_element_size(kv.k_self);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock& b = w.dec_blocks[l];
        ggml_tensor* h = ln(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor* q = heads_first(ctx, linear(ctx, b.self_attn.q_w, b.self_attn.q_b, h), dh, heads);
        ggml_tensor* k = ggml_mul_mat(ctx, b.self_attn.k_w, h);
        ggml_tensor* v = linear(ctx, b.self_attn.v_w, b.self_attn.v_b, h);
        const size_t block = static_cast<size_t>(l) * kv.n_ctx * d;
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.k_self, n * d, (block + q0 * d) * es)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.v_self, n * d, (block + q0 * d) * es)));
        ggml_tensor* kh = cache_heads(ctx, kv.k_self, dh, wlen, heads, block);
        ggml_tensor* vh = cache_heads(ctx, kv.v_self, dh, wlen, heads, block);
        ggml_tensor* o = attend(ctx, q, kh, vh, causal, scale, flash);
        x = ggml_add(ctx, x, linear(ctx, b.self_attn.out_w, b.self_attn.out_b, o));
        h = ln(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = ggml_add(ctx, x, cross_cached(ctx, h, kv, b.cross_attn, static_cast<int>(l), t_enc, heads, flash));
        x = ggml_add(ctx, x, ffn(ctx, ln(ctx, x, b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b));
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        x = named(x, name);
        if (first) g.block_outputs.push_back(mark(x));
    }
    g.final_norm = tap(named(ln(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head"));
    g.logits_raw = tap(named(ggml_mul_mat(ctx, w.token_embd, g.final_norm), "dec.logits_raw"));
    if (raw_logits) {
        g.output = g.logits_raw;
    } else {
        g.logprobs = tap(named(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits"));
        g.output = g.logprobs;
    }
    ggml_set_output(g.output);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp, WhisperKvCache& kv,
                           int32_t n_kv, int32_t t_enc, bool flash) {
    StepGraph g;
    g.n_kv = n_kv;
    if (!ctx || n_kv <= 0 || t_enc <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", n_kv, t_enc);
        return g;
    }
    if (n_kv > kv.n_ctx) {
        log_msg(RAVLIN_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, kv.n_ctx);
        return g;
    }
    const int64_t d = hp.dec_d_model, heads = hp.dec_n_heads, dh = d / heads;
    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.self_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    const int32_t c = kv.cross_len(t_enc);
    if (t_enc < c) g.cross_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c, 1), "step.cross_mask");
    g.graph = new_graph(ctx, 8192, "whisper step");
    if (!g.graph) return g;
    keep_input(g.graph, g.cross_mask);
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_ids),
                              ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids));
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock& b = w.dec_blocks[l];
        ggml_tensor* h = ln(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor* q = heads_first(ctx, linear(ctx, b.self_attn.q_w, b.self_attn.q_b, h), dh, heads);
        ggml_tensor* k = ggml_mul_mat(ctx, b.self_attn.k_w, h);
        ggml_tensor* v = linear(ctx, b.self_attn.v_w, b.self_attn.v_b, h);
        const size_t block = static_cast<size_t>(l) * kv.n_ctx * d;
        const size_t es = ggml_element_size(kv.k_self);
        ggml_tensor* krows = ggml_view_2d(ctx, kv.k_self, d, kv.n_ctx, d * es, block * es);
        ggml_tensor* vrows = ggml_view_2d(ctx, kv.v_self, d, kv.n_ctx, d * es, block * es);
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, krows, k, g.kv_idx));
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, vrows, v, g.kv_idx));
        ggml_tensor* o = attend(ctx, q, cache_heads(ctx, kv.k_self, dh, n_kv, heads, block),
                                cache_heads(ctx, kv.v_self, dh, n_kv, heads, block), g.self_mask, scale, flash);
        x = ggml_add(ctx, x, linear(ctx, b.self_attn.out_w, b.self_attn.out_b, o));
        h = ln(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = ggml_add(ctx, x, cross_cached(ctx, h, kv, b.cross_attn, static_cast<int>(l), t_enc, heads, flash));
        x = ggml_add(ctx, x, ffn(ctx, ln(ctx, x, b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b));
    }
    g.logits = named(ggml_mul_mat(ctx, w.token_embd, ln(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b)),
                     "step.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                          WhisperKvCache& kv, int32_t t_enc, int32_t rows) {
    DecoderGraph g;
    if (!ctx || t_enc <= 0 || rows <= 0) return g;
    const int64_t d = hp.dec_d_model;
    g.encoder_out = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t_enc, rows), "dec.encoder_out");
    g.graph = new_graph(ctx, 8192, "");
    if (!g.graph) return g;
    const size_t es = ggml_element_size(kv.k_cross);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperAttn& a = w.dec_blocks[l].cross_attn;
        ggml_tensor* k = ggml_mul_mat(ctx, a.k_w, g.encoder_out);
        ggml_tensor* v = linear(ctx, a.v_w, a.v_b, g.encoder_out);
        const size_t off = static_cast<size_t>(l) * d * t_enc * rows * es;
        ggml_tensor* kd = ggml_view_3d(ctx, kv.k_cross, d, t_enc, rows, d * es, d * t_enc * es, off);
        ggml_tensor* vd = ggml_view_3d(ctx, kv.v_cross, d, t_enc, rows, d * es, d * t_enc * es, off);
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, vd));
    }
    return g;
}

StepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                   WhisperKvCache& kv, int32_t n_kv, int32_t t_enc, int32_t rows, bool flash) {
    StepGraph g;
    g.n_kv = n_kv;
    g.n_rows = rows;
    if (n_kv < 1 || !ctx || t_enc < 1 || rows < 1) return g;
    if (!flash) {
        log_msg(RAVLIN_LOG_ERROR, "whisper step(batched): requires flash path");
        return g;
    }
    const int64_t d = hp.dec_d_model, heads = hp.dec_n_heads, dh = d / heads;
    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows), "step.token_ids");
    g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows), "step.pos_ids");
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, rows), "step.kv_idx");
    g.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, rows), "step.self_mask");
    g.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_enc, 1, 1, rows), "step.cross_mask");
    g.graph = new_graph(ctx, 16384, "");
    if (!g.graph) return g;

    const size_t es = ggml_element_size(kv.k_self);
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    // [D, B] -> [dh, 1, H, B]
    auto q4 = [&](ggml_tensor* q) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, q, dh, heads, rows), 0, 2, 3, 1));
    };
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_ids),
                              ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids));
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock& b = w.dec_blocks[l];
        ggml_tensor* h = ln(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor* q = q4(linear(ctx, b.self_attn.q_w, b.self_attn.q_b, h));
        ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_attn.k_w, h), d, 1, rows);
        ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, b.self_attn.v_w, b.self_attn.v_b, h), d, 1, rows);
        const size_t block = static_cast<size_t>(l) * rows * kv.n_ctx * d * es;
        ggml_tensor* kdst = ggml_view_3d(ctx, kv.k_self, d, kv.n_ctx, rows, d * es, kv.n_ctx * d * es, block);
        ggml_tensor* vdst = ggml_view_3d(ctx, kv.v_self, d, kv.n_ctx, rows, d * es, kv.n_ctx * d * es, block);
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, kdst, k, g.kv_idx));
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, vdst, v, g.kv_idx));
        ggml_tensor* kv4k = ggml_view_4d(ctx, kv.k_self, dh, n_kv, heads, rows, d * es, dh * es, kv.n_ctx * d * es, block);
        ggml_tensor* kv4v = ggml_view_4d(ctx, kv.v_self, dh, n_kv, heads, rows, d * es, dh * es, kv.n_ctx * d * es, block);
        ggml_tensor* o = ggml_flash_attn_ext(ctx, q, kv4k, kv4v, g.self_mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
        x = ggml_add(ctx, x, linear(ctx, b.self_attn.out_w, b.self_attn.out_b, ggml_reshape_2d(ctx, o, d, rows)));

        h = ln(ctx, x, b.norm_cross_w, b.norm_cross_b);
        q = q4(linear(ctx, b.cross_attn.q_w, b.cross_attn.q_b, h));
        const size_t ces = ggml_element_size(kv.k_cross);
        const size_t coff = static_cast<size_t>(l) * rows * t_enc * d * ces;
        ggml_tensor* ck = ggml_view_4d(ctx, kv.k_cross, dh, t_enc, heads, rows, d * ces, dh * ces, t_enc * d * ces, coff);
        ggml_tensor* cv = ggml_view_4d(ctx, kv.v_cross, dh, t_enc, heads, rows, d * ces, dh * ces, t_enc * d * ces, coff);
        o = ggml_flash_attn_ext(ctx, q, ck, cv, g.cross_mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
        x = ggml_add(ctx, x, linear(ctx, b.cross_attn.out_w, b.cross_attn.out_b, ggml_reshape_2d(ctx, o, d, rows)));
        x = ggml_add(ctx, x, ffn(ctx, ln(ctx, x, b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b));
    }
    g.logits = named(ggml_mul_mat(ctx, w.token_embd, ln(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b)),
                     "step.logits_raw_b");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

namespace {

bool alloc_cache(WhisperKvCache& kv, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems, int32_t type,
                 bool batched) {
    const char* tag = batched ? "whisper kv_cache(batched)" : "whisper kv_cache";
    ggml_init_params p{4 * ggml_tensor_overhead() + 256, nullptr, true};
    kv.ctx = ggml_init(p);
    if (!kv.ctx) {
        log_msg(RAVLIN_LOG_ERROR, "%s: ggml_init failed", tag);
        return false;
    }
    const auto t = static_cast<ggml_type>(type);
    kv.k_self = named(ggml_new_tensor_1d(kv.ctx, t, self_elems), batched ? "kv_self_k_b" : "kv_self_k");
    kv.v_self = named(ggml_new_tensor_1d(kv.ctx, t, self_elems), batched ? "kv_self_v_b" : "kv_self_v");
    kv.k_cross = named(ggml_new_tensor_1d(kv.ctx, t, cross_elems), batched ? "kv_cross_k_b" : "kv_cross_k");
    kv.v_cross = named(ggml_new_tensor_1d(kv.ctx, t, cross_elems), batched ? "kv_cross_v_b" : "kv_cross_v");
    kv.buffer = ggml_backend_alloc_ctx_tensors(kv.ctx, backend);
    if (!kv.buffer) {
        log_msg(RAVLIN_LOG_ERROR, "%s: buffer alloc failed", tag);
        ggml_free(kv.ctx);
        kv.ctx = nullptr;
        kv.k_self = kv.v_self = kv.k_cross = kv.v_cross = nullptr;
        return false;
    }
    ggml_backend_buffer_clear(kv.buffer, 0);
    return true;
}

}  // namespace

bool kv_cache_init(WhisperKvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc, int32_t d,
                   int32_t layers, int32_t type) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(RAVLIN_LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", type);
        return false;
    }
    const int32_t s = (n_enc + 255) / 256 * 256;
    if (!alloc_cache(kv, backend, static_cast<int64_t>(n_ctx) * d * layers, static_cast<int64_t>(s) * d * layers, type,
                     false))
        return false;
    kv.n_ctx = n_ctx;
    kv.n_batch = 1;
    kv.n_enc = n_enc;
    kv.enc_stride = s;
    kv.n_filled = 0;
    kv.cross_ready = false;
    return true;
}

bool kv_cache_init_batched(WhisperKvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc, int32_t d,
                           int32_t layers, int32_t rows, int32_t type) {
    if (rows <= 1) return kv_cache_init(kv, backend, n_ctx, n_enc, d, layers, type);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(RAVLIN_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", type);
        return false;
    }
    kv.free();
    const int64_t per_layer_rows = static_cast<int64_t>(d) * layers * rows;
    if (!alloc_cache(kv, backend, per_layer_rows * n_ctx, per_layer_rows * n_enc, type, true)) return false;
    kv.n_ctx = n_ctx;
    kv.n_batch = rows;
    kv.n_enc = kv.enc_stride = n_enc;
    kv.n_filled = 0;
    kv.cross_ready = false;
    return true;
}

void WhisperKvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    k_self = v_self = k_cross = v_cross = nullptr;
    n_batch = 1;
    n_filled = 0;
    n_enc = 0;
    enc_stride = 0;
    cross_ready = false;
}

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
    ggml_init_params p{ggml_tensor_overhead() + 256, nullptr, true};
    out.ctx = ggml_init(p);
    if (!out.ctx) {
        log_msg(RAVLIN_LOG_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    out.tensor = named(ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, d, t), "enc_out");
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (!out.buffer) {
        log_msg(RAVLIN_LOG_ERROR, "whisper enc_out: buffer alloc failed");
        out.free();
        return false;
    }
    out.d_model = d;
    out.t_enc = t;
    return true;
}

int32_t kv_pad_self_attn(int backend_kind, bool flash) { return backend_kind == 2 && flash ? 32 : 1; }

}  // namespace ravlin::whisper
