/*
 * Describes the ggml graphs of the encoder-decoder families and sets up the KV cache they share;
 * nothing is computed here, the caller fills the input tensors and runs the graph. The encoder's
 * output feeds the cross-KV graph, which writes the cross part of the cache. The prompt graph and
 * then the step graphs read that part, so the fill has to run before them, while their
 * self-attention rows grow with each token. The uncached decoder graph takes the encoder output
 * directly. A builder that refuses its arguments returns before `graph` is assigned.
 */
#include "encdec/encdec_graph.h"

#include <cstring>

#include "base/log.h"
#include "graph/conformer_block.h"
#include "graph/conformer_helpers.h"
#include "graph/graph_ops.h"
#include "runtime/compute.h"

namespace ravlin::encdec {
namespace {

using graph::AttnInput;
using graph::GraphContext;

// Node capacities handed to GraphContext. A graph that gains operations per layer has to stay
// below its number, since ggml asserts when a graph is full.
constexpr int k_nodes = 8192;
constexpr int k_encoder_nodes = 16384;

std::string stage_name(const Family& fam, const char* what) { return std::string(fam.tag) + " " + what; }

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    return graph::build_norm(ctx, x, {w, b});
}

// Whatever is not exactly "relu" runs as SiLU; no name is refused here.
graph::Activation activation_of(const Geometry& geo) {
    return geo.decoder.activation == "relu" ? graph::Activation::relu : graph::Activation::silu;
}

// Cohere style records each layer below the limit, the other style the first, middle and last: of
// 8 layers these are 0, 4 and 7. Layers at or past k_max_recorded_layers are still computed, but
// get no slot in the per-layer arrays that record_layer indexes.
bool records(const Family& fam, int layer, int n_layers) {
    if (layer >= k_max_recorded_layers) return false;
    if (fam.style == Style::cohere) return true;
    return layer == 0 || layer == n_layers / 2 || layer == n_layers - 1;
}

// Copies tensor pointers only, so the view is valid as long as the weights are. The weight check
// and the graph builder both use this mapping, which means the tensors checked are the ones built
// with; a tensor added to one side has to be added here.
conformer::BlockView block_view(const EncoderBlock& b) {
    conformer::BlockView v;
    v.ff1_norm_w = b.norm_ff1_w, v.ff1_norm_b = b.norm_ff1_b;
    v.ff1_w1 = b.ff1_w1, v.ff1_b1 = b.ff1_b1, v.ff1_w2 = b.ff1_w2, v.ff1_b2 = b.ff1_b2;
    v.attn_norm_w = b.norm_attn_w, v.attn_norm_b = b.norm_attn_b;
    v.q_w = b.q_w, v.q_b = b.q_b, v.k_w = b.k_w, v.k_b = b.k_b, v.v_w = b.v_w, v.v_b = b.v_b;
    v.out_w = b.out_w, v.out_b = b.out_b, v.pos_w = b.pos_w, v.qkv_w = b.qkv_w, v.qkv_b = b.qkv_b;
    v.pos_bias_u = b.pos_bias_u, v.pos_bias_v = b.pos_bias_v;
    v.conv_norm_w = b.norm_conv_w, v.conv_norm_b = b.norm_conv_b;
    v.pw1_w = b.pw1_w, v.pw1_b = b.pw1_b, v.dw_w = b.dw_w, v.dw_b = b.dw_b, v.pw2_w = b.pw2_w, v.pw2_b = b.pw2_b;
    v.bn_scale = b.bn_scale, v.bn_shift = b.bn_shift;
    v.ff2_norm_w = b.norm_ff2_w, v.ff2_norm_b = b.norm_ff2_b;
    v.ff2_w1 = b.ff2_w1, v.ff2_b1 = b.ff2_b1, v.ff2_w2 = b.ff2_w2, v.ff2_b2 = b.ff2_b2;
    v.out_norm_w = b.norm_out_w, v.out_norm_b = b.norm_out_b;
    return v;
}

// Shared by check and build as well: the check passes attention type 0, no flash and a default
// policy, the build passes the real choices.
conformer::BlockParams block_params(const Geometry& geo, int32_t attn_type, bool flash,
                                    const conformer::ConvPolicy& policy) {
    conformer::BlockParams p;
    p.d_model = geo.encoder.d_model;
    p.n_heads = geo.encoder.n_heads;
    p.conv_kernel = geo.encoder.conv_kernel;
    p.flash_kv_type = attn_type;
    p.use_flash = flash;
    p.conv_policy = policy;
    return p;
}

// Sub-layers of one decoder layer, each added to the residual stream.
struct LayerTaps {
    // Each holds the sub-layer's output before it is added to the residual, for record_layer to
    // name.
    ggml_tensor* self = nullptr;
    ggml_tensor* cross = nullptr;
    ggml_tensor* ffn = nullptr;
};

// Pre-norm layer: each sub-layer gets the normed stream and its result is added to the un-normed
// one, in the order self-attention, cross-attention, feed-forward. Whether keys and values come
// from the cache or are computed in place depends only on the two AttnInput arguments, so the
// cached, step and uncached graphs share this arithmetic.
ggml_tensor* decoder_layer(GraphContext& g, const Geometry& geo, const DecoderBlock& b, ggml_tensor* x,
                           const AttnInput& self, const AttnInput& cross, int l, bool flash, LayerTaps& taps) {
    ggml_context* ctx = g.ctx;
    const int64_t heads = geo.decoder.n_heads;
    taps.self = graph::build_attn(g, b.self_attn, norm(ctx, x, b.norm_self_w, b.norm_self_b), self, l, heads, flash);
    x = ggml_add(ctx, x, taps.self);
    taps.cross =
        graph::build_attn(g, b.cross_attn, norm(ctx, x, b.norm_cross_w, b.norm_cross_b), cross, l, heads, flash);
    x = ggml_add(ctx, x, taps.cross);
    // The middle weight pair is null because this feed-forward has only an input and an output
    // projection.
    taps.ffn = graph::build_ffn(ctx, norm(ctx, x, b.norm_ff_w, b.norm_ff_b),
                                {b.ff_in_w, b.ff_in_b, nullptr, nullptr, b.ff_out_w, b.ff_out_b}, activation_of(geo));
    return ggml_add(ctx, x, taps.ffn);
}

// Names and records what the family shows of a layer (prompt and uncached graphs).
ggml_tensor* record_layer(GraphContext& g, const Family& fam, DecoderBuild& out, ggml_tensor* x, const LayerTaps& t,
                          int l, int n_layers, bool mark) {
    if (!records(fam, l, n_layers)) return x;
    // Marking a tensor as output stops ggml's allocator from reusing its memory for later nodes;
    // without it the values could be overwritten before the caller reads them.
    auto keep = [&](ggml_tensor* v, const char* name) {
        v = g.cb(v, name, l);
        if (mark) ggml_set_output(v);
        return v;
    };
    const size_t i = static_cast<size_t>(l);
    // Cohere style keeps the stream after the whole layer, the other style the three separate
    // sub-layer results.
    if (fam.style == Style::cohere) {
        out.block_out[i] = keep(x, "dec.block.%d.out");
    } else {
        out.self_out[i] = keep(t.self, "dec.layer.%d.self_attn.out");
        out.cross_out[i] = keep(t.cross, "dec.layer.%d.cross_attn.out");
        out.ffn_out[i] = keep(t.ffn, "dec.layer.%d.ffn.out");
    }
    return x;
}

// A model without its own head matrix ties the head to the token embedding table.
ggml_tensor* head_weight(const Weights& w) { return w.head_w ? w.head_w : w.token_embd; }

// Token and position rows, then the embedding norm.
ggml_tensor* embed(GraphContext& g, const Weights& w, ggml_tensor* tokens, ggml_tensor* positions, DecoderBuild* out) {
    ggml_context* ctx = g.ctx;
    // Both inputs are row indices, so token ids must lie below the vocabulary size and positions
    // below the number of rows in pos_enc.
    ggml_tensor* te = ggml_get_rows(ctx, w.token_embd, tokens);
    ggml_tensor* pe = ggml_get_rows(ctx, w.pos_enc, positions);
    ggml_tensor* x = norm(ctx, ggml_add(ctx, te, pe), w.embed_norm_w, w.embed_norm_b);
    // The step graphs pass null here, which spares them three tensors kept alive on each token.
    if (out) {
        out->token_emb = g.cb(te, "dec.token_emb");
        out->pos_emb = g.cb(pe, "dec.pos_emb");
        out->embed_norm = g.cb(x, "dec.embed_norm");
        for (ggml_tensor* t : {te, pe, x}) ggml_set_output(t);
    }
    return x;
}

// Final norm, head, and either log-probabilities / raw logits or the argmax of the last token.
void finish_decoder(GraphContext& g, const Geometry& geo, const Weights& w, ggml_tensor* x, bool argmax,
                    DecoderBuild& out) {
    // Without `argmax` the result is the logits of all positions, as log-probabilities if the
    // geometry asks for them. With it, `logits` is the raw tensor under its final name and the
    // reduction to one id happens inside the graph.
    ggml_context* ctx = g.ctx;
    x = g.cb(norm(ctx, x, w.final_norm_w, w.final_norm_b), "dec.out_before_head");
    out.out_before_head = x;
    ggml_tensor* raw = g.cb(graph::linear(ctx, head_weight(w), x, w.head_b), "dec.logits_raw");
    ggml_set_output(raw);
    out.logits_raw = raw;
    if (!argmax) {
        ggml_tensor* logits = geo.log_softmax ? ggml_log(ctx, ggml_soft_max(ctx, raw)) : raw;
        out.logits = g.output(g.cb(logits, "dec.logits"));
        return;
    }
    out.logits = g.cb(raw, "dec.logits");
    ggml_tensor* last = raw;
    // Only the last position predicts the next token. For a prompt of 10 the view starts 9 rows
    // in; ggml_cont copies that row into a tensor of its own. A single row is used as it is.
    if (raw->ne[1] > 1) last = ggml_cont(ctx, ggml_view_1d(ctx, raw, raw->ne[0], raw->nb[1] * (raw->ne[1] - 1)));
    out.argmax = g.output(g.cb(graph::argmax(ctx, last), "dec.argmax"));
}

// Unlike finish_decoder this needs no view of the last row, because a step carries one position
// per stream.
ggml_tensor* step_head(GraphContext& g, const Weights& w, ggml_tensor* x) {
    x = norm(g.ctx, x, w.final_norm_w, w.final_norm_b);
    ggml_tensor* logits = g.cb(graph::linear(g.ctx, head_weight(w), x, w.head_b), "step.logits");
    return g.output(g.cb(graph::argmax(g.ctx, logits), "step.argmax"));
}

}  // namespace

int32_t encoder_attn_type(int32_t session_kv_type) {
    if (session_kv_type == 1) return GGML_TYPE_F32;
    if (session_kv_type == 2) return GGML_TYPE_F16;
    return k_ggml_type_auto;
}

// For 8 blocks this is 3 in cohere style and 4 otherwise. The result -1 (below 4 or below 2
// blocks) matches no layer index, so the build loop then records no middle block.
int mid_block_of(Style style, int n) {
    if (style == Style::cohere) return n >= 4 ? n / 2 - 1 : -1;
    return n >= 2 ? n / 2 : -1;
}

conformer::ConvPolicy conv_policy(const Family& fam, const char* backend_name) {
    // strstr needs a string, so a null name becomes an empty one that matches no backend.
    const char* name = backend_name ? backend_name : "";
    conformer::ConvPolicy p;
    p.direct_pw = conformer::detect_direct_pw(name);
    // Only the default used when neither environment variable decides: direct depthwise
    // convolution for families that want it everywhere, and on Vulkan and CUDA.
    const bool fallback =
        fam.direct_dw_default || std::strstr(name, "Vulkan") != nullptr || std::strstr(name, "CUDA") != nullptr;
    p.direct_dw = conformer::resolve_conv_direct("RAVLIN_CONV_DIRECT_DW", "RAVLIN_CONV_NO_DIRECT_DW", fallback);
    // Derived from the resolved value, so switching direct depthwise convolution off through the
    // environment switches it off in the subsampling too.
    p.direct_dw_pre = fam.direct_dw_subsampling && p.direct_dw;
    return p;
}

ravlin_status check_encoder_weights(const Family& fam, const Weights& w, const Geometry& geo) {
    const std::string tag = stage_name(fam, "encoder");
    conformer::ConvPolicy policy;
    RAVLIN_TRY(conformer::check_pre_encode_view(w.pre, geo.num_mels, policy, fam.tag));
    const conformer::BlockParams p = block_params(geo, 0, false, policy);
    for (const EncoderBlock& b : w.enc) RAVLIN_TRY(conformer::check_block_view(block_view(b), p, tag.c_str()));
    return RAVLIN_OK;
}

EncoderBuild build_encoder_graph(ggml_context* ctx, const Family& fam, const Weights& w, const Geometry& geo,
                                 int32_t n_frames, int32_t attn_type, bool flash, const char* backend_name) {
    EncoderBuild out;
    // Zero or negative frame counts stop here, before a tensor of that size could be created.
    if (!ctx || n_frames <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", fam.tag,
                static_cast<void*>(ctx), n_frames);
        return out;
    }
    if (geo.encoder.subsampling_factor != 8 || geo.num_mels != 128) {
        log_msg(RAVLIN_LOG_ERROR,
                "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)", fam.tag,
                geo.encoder.subsampling_factor, geo.num_mels);
        return out;
    }
    // A malformed file is refused here, never by a ggml assertion.
    if (check_encoder_weights(fam, w, geo) != RAVLIN_OK) return out;
    const conformer::ConvPolicy policy = conv_policy(fam, backend_name);
    const std::string stage = stage_name(fam, "encoder");
    GraphContext g(ctx, k_encoder_nodes, stage.c_str(), true);
    if (!g.ok()) return out;

    // ggml puts the fastest-varying dimension first: the frames of one mel bin lie next to each
    // other, and the bins follow one another.
    out.mel_in = out.dump_mel = g.input(GGML_TYPE_F32, {n_frames, geo.num_mels}, "mel.in");
    ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre, out.mel_in, policy, "enc.pre_encode", fam.tag);
    if (!x) return out;
    // Leaves width by frames. The reshape keeps the element count, so it holds only while the
    // higher dimensions are 1, that is, for one utterance.
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
    out.dump_pre_encode = x = g.cb(x, "enc.pre_encode.out");
    const int64_t T = x->ne[1], D = geo.encoder.d_model;
    const int n_blocks = static_cast<int>(w.enc.size());
    if (n_blocks > 0) {
        // Relative positions run from T-1 down to -(T-1), one row each: 26 encoder frames need 51
        // rows. The caller has to size its table by T after subsampling, not by n_frames. With no
        // blocks this input is not created.
        out.pos_in = out.dump_pos = g.input(GGML_TYPE_F32, {D, 2 * T - 1}, "pos_emb.in");
        const conformer::BlockParams p = block_params(geo, attn_type, flash, policy);
        out.mid_block = mid_block_of(fam.style, n_blocks);
        for (int l = 0; l < n_blocks; ++l) {
            x = conformer::build_conformer_block(ctx, x, out.pos_in, block_view(w.enc[static_cast<size_t>(l)]), p);
            // An empty build drops the inputs made so far, so the caller can't fill tensors of a
            // graph that was never finished.
            if (!x) return EncoderBuild{};
            if (l == 0 || l == out.mid_block || l == n_blocks - 1) x = g.cb(x, "enc.block.%d.out", l);
            // With a single block, first and last are the same tensor and both fields point to it.
            if (l == 0) out.dump_block0 = x;
            if (l == out.mid_block) out.dump_block_mid = x;
            if (l == n_blocks - 1) out.dump_block_last = x;
        }
    }
    out.dump_native = x;
    // The name "enc.final" marks different points: the encoder's own output in cohere style, where
    // the projection always follows, and the tensor handed to the decoder in the other style,
    // where the projection is optional. `output` is what the decoder reads in each case.
    if (fam.style == Style::cohere) {
        x = g.cb(x, "enc.final");
        out.output = out.dump_bridge = g.cb(graph::linear(ctx, w.bridge_w, x, w.bridge_b), "enc_dec_proj.out");
    } else if (w.bridge_w) {
        g.cb(x, "enc.native");
        out.output = out.dump_bridge = g.cb(graph::linear(ctx, w.bridge_w, x, w.bridge_b), "enc.final");
    } else {
        out.output = out.dump_bridge = g.cb(x, "enc.final");
    }
    g.output(out.output);
    out.graph = g.gf;
    return out;
}

bool kv_cache_init(graph::KvCache& kv, const Family& fam, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                   int32_t width, int32_t n_layers, ggml_type type) {
    const std::string tag = stage_name(fam, "kv_cache");
    graph::KvSpec s;
    s.tag = tag.c_str();
    s.n_ctx = n_ctx;
    s.width = width;
    s.n_layers = n_layers;
    s.type = type;
    s.n_enc = t_enc;
    // The buffer size below is read only after success, when the cache has a buffer.
    if (!graph::kv_cache_init(kv, backend, s)) return false;
    const double mb = static_cast<double>(ggml_backend_buffer_get_size(kv.buffer)) / (1024.0 * 1024.0);
    log_msg(RAVLIN_LOG_INFO, "%s: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
            tag.c_str(), mb, ggml_type_name(type), n_ctx, n_layers, t_enc, n_layers);
    return true;
}

bool kv_cache_init_batched(graph::KvCache& kv, const Family& fam, ggml_backend_t backend, int32_t n_ctx,
                           int32_t t_enc, int32_t width, int32_t n_layers, int32_t B, ggml_type type) {
    // One stream uses the plain cache, including its log line; n_rows is then left at its default.
    if (B <= 1) return kv_cache_init(kv, fam, backend, n_ctx, t_enc, width, n_layers, type);
    const std::string tag = stage_name(fam, "kv_cache(batched)");
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(RAVLIN_LOG_ERROR, "%s: unsupported kv_type", tag.c_str());
        // Releases whatever the cache held before, so that a refused type doesn't leave an old
        // cache that looks usable.
        kv.free();
        return false;
    }
    graph::KvSpec s;
    s.tag = tag.c_str();
    s.n_ctx = n_ctx;
    s.width = width;
    s.n_layers = n_layers;
    s.n_rows = B;
    s.type = type;
    s.n_enc = t_enc;
    return graph::kv_cache_init(kv, backend, s);
}

DecoderBuild build_cross_kv_graph(ggml_context* ctx, const Family& fam, const Weights& w, const Geometry& geo,
                                  const graph::KvCache& kv, int32_t t) {
    DecoderBuild out;
    if (!ctx || t <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", fam.tag, static_cast<void*>(ctx), t);
        return out;
    }
    const std::string stage = stage_name(fam, "cross_kv");
    GraphContext g(ctx, 4096, stage.c_str(), false);
    if (!g.ok()) return out;
    // The only input. The graph's result is its writes into the cache, so it has no output tensor
    // to read back.
    out.encoder_out = g.input(GGML_TYPE_F32, {geo.decoder.d_model, t}, "dec.encoder_out");
    // The callback hands over each layer's cross-attention weights, the same ones decoder_layer
    // later uses for the queries against these keys and values.
    graph::build_cross_fill(g, kv, out.encoder_out, [&](int l) -> const graph::AttnWeights& {
        return w.dec[static_cast<size_t>(l)].cross_attn;
    });
    out.graph = g.gf;
    return out;
}

DecoderBuild build_cross_kv_graph_batched(ggml_context* ctx, const Family&, const Weights& w, const Geometry& geo,
                                          const graph::KvCache& kv, int32_t t, int32_t B) {
    DecoderBuild out;
    if (!ctx || t <= 0 || B <= 0) return out;
    GraphContext g(ctx, k_nodes, "", false);
    if (!g.ok()) return out;
    // All B streams share one length t, so shorter utterances carry padding frames into the cache.
    // The cross_mask input of build_step_graph_batched is there to keep attention off them.
    out.encoder_out = g.input(GGML_TYPE_F32, {geo.decoder.d_model, t, B}, "dec.encoder_out");
    graph::build_cross_fill(g, kv, out.encoder_out, [&](int l) -> const graph::AttnWeights& {
        return w.dec[static_cast<size_t>(l)].cross_attn;
    });
    out.graph = g.gf;
    return out;
}

DecoderBuild build_decoder_graph_kv(ggml_context* ctx, const Family& fam, const Weights& w, const Geometry& geo,
                                    const graph::KvCache& kv, int32_t n, int32_t n_past, int32_t t, bool argmax,
                                    bool flash) {
    DecoderBuild out;
    if (!ctx || t <= 0 || n <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", fam.tag,
                static_cast<void*>(ctx), n, t);
        return out;
    }
    // Every written and read position must lie inside the cache.
    if (n_past < 0 || int64_t{n_past} + n > kv.n_ctx || t > kv.n_enc) {
        log_msg(RAVLIN_LOG_ERROR, "%s decoder_kv: %d positions after %d (T_enc=%d) exceed the cache (%d, %d)", fam.tag,
                n, n_past, t, kv.n_ctx, kv.n_enc);
        return out;
    }
    const std::string stage = stage_name(fam, "decoder_kv");
    GraphContext g(ctx, k_nodes, stage.c_str(), true);
    if (!g.ok()) return out;
    out.token_ids = g.input(GGML_TYPE_I32, {n}, "dec.token_ids");
    out.pos_ids = g.input(GGML_TYPE_I32, {n}, "dec.pos_ids");
    ggml_tensor* x = embed(g, w, out.token_ids, out.pos_ids, &out);
    // Self-attention writes n rows from n_past on and reads all n_kv. A prompt of 10 in an empty
    // cache has both at 10; a later single token at n_past 10 reads 11.
    const int32_t n_kv = n_past + n;
    ggml_tensor* mask = nullptr;
    // A lone token may look at itself and everything before it, so it needs no mask. From two
    // tokens on, the earlier ones must not see the later ones. The caller fills plain floats and
    // the graph converts them to the F16 the attention takes.
    if (n >= 2) {
        out.causal_mask = g.input(GGML_TYPE_F32, {n_kv, n}, "dec.causal_mask");
        mask = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    const AttnInput self = AttnInput::self_from(kv, n_past, n_kv, mask);
    const AttnInput cross = AttnInput::cross(kv, t);
    const int L = static_cast<int>(w.dec.size());
    for (int l = 0; l < L; ++l) {
        LayerTaps taps;
        x = decoder_layer(g, geo, w.dec[static_cast<size_t>(l)], x, self, cross, l, flash, taps);
        // Recorded tensors are marked as outputs here, so each run of this graph keeps them
        // readable.
        x = record_layer(g, fam, out, x, taps, l, L, true);
    }
    finish_decoder(g, geo, w, x, argmax, out);
    out.graph = g.gf;
    return out;
}

StepBuild build_step_graph(ggml_context* ctx, const Family& fam, const Weights& w, const Geometry& geo,
                           const graph::KvCache& kv, int32_t max_n_kv, int32_t t, bool flash) {
    StepBuild out;
    // Set before the checks, so a refused build carries it too; `graph` is what tells success.
    out.max_n_kv = max_n_kv;
    if (!ctx || t <= 0 || max_n_kv <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", fam.tag, max_n_kv, t);
        return out;
    }
    if (max_n_kv > kv.n_ctx) {
        log_msg(RAVLIN_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", fam.tag, max_n_kv, kv.n_ctx);
        return out;
    }
    const std::string stage = stage_name(fam, "step");
    GraphContext g(ctx, k_nodes, stage.c_str(), false);
    if (!g.ok()) return out;
    // No shape depends on how many tokens have been generated, so one graph can serve each step
    // and only the input values change. After a prompt of 10 the first step writes at kv_idx 10,
    // and the mask has to open positions 0 to 10 and hide the unwritten rest up to max_n_kv.
    out.token_id = g.input(GGML_TYPE_I32, {1}, "step.token_id");
    out.pos_id = g.input(GGML_TYPE_I32, {1}, "step.pos_id");
    out.kv_idx = g.input(GGML_TYPE_I64, {1}, "step.kv_idx");
    out.mask = g.input(GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
    ggml_tensor* x = embed(g, w, out.token_id, out.pos_id, nullptr);
    const AttnInput self = AttnInput::self_at(kv, max_n_kv, out.kv_idx, out.mask);
    const AttnInput cross = AttnInput::cross(kv, t);
    for (size_t l = 0; l < w.dec.size(); ++l) {
        LayerTaps taps;
        x = decoder_layer(g, geo, w.dec[l], x, self, cross, static_cast<int>(l), flash, taps);
    }
    out.argmax = step_head(g, w, x);
    out.graph = g.gf;
    return out;
}

StepBuildBatched build_step_graph_batched(ggml_context* ctx, const Family& fam, const Weights& w,
                                          const Geometry& geo, const graph::KvCache& kv, int32_t max_n_kv, int32_t t,
                                          int32_t B, bool flash) {
    StepBuildBatched out;
    out.max_n_kv = max_n_kv;
    out.B = B;
    if (!ctx || B <= 0 || max_n_kv < 1 || t < 1) return out;
    // The flag is only tested: the layers below are always built with flash attention.
    if (!flash) {
        log_msg(RAVLIN_LOG_ERROR, "%s step(batched): requires flash path", fam.tag);
        return out;
    }
    // The number of streams must equal the cache's rows exactly, while positions and frames may
    // use just a part of it.
    if (kv.n_rows != B || max_n_kv > kv.n_ctx || t > kv.n_enc) {
        log_msg(RAVLIN_LOG_ERROR, "%s step(batched): %d streams over %d positions do not fit the cache", fam.tag, B,
                max_n_kv);
        return out;
    }
    // Twice the node capacity of the single-stream step.
    GraphContext g(ctx, 2 * k_nodes, "", false);
    if (!g.ok()) return out;
    out.token_ids = g.input(GGML_TYPE_I32, {B}, "step.token_ids");
    out.pos_ids = g.input(GGML_TYPE_I32, {B}, "step.pos_ids");
    // Each stream has its own write position, since prompts and progress may differ between
    // streams.
    out.kv_idx = g.input(GGML_TYPE_I64, {1, B}, "step.kv_idx");
    // The last dimension selects the stream and the two of size 1 stand for the single query and
    // all heads: 64 positions and 4 streams give 64 x 1 x 1 x 4.
    out.self_mask = g.input(GGML_TYPE_F16, {max_n_kv, 1, 1, B}, "step.self_mask");
    out.cross_mask = g.input(GGML_TYPE_F16, {t, 1, 1, B}, "step.cross_mask");
    ggml_tensor* x = embed(g, w, out.token_ids, out.pos_ids, nullptr);
    const AttnInput self = AttnInput::self_at(kv, max_n_kv, out.kv_idx, out.self_mask);
    const AttnInput cross = AttnInput::cross(kv, t, out.cross_mask);
    for (size_t l = 0; l < w.dec.size(); ++l) {
        LayerTaps taps;
        x = decoder_layer(g, geo, w.dec[l], x, self, cross, static_cast<int>(l), true, taps);
    }
    out.argmax = step_head(g, w, x);
    out.graph = g.gf;
    return out;
}

DecoderBuild build_decoder_graph(ggml_context* ctx, const Family& fam, const Weights& w, const Geometry& geo,
                                 int32_t n, int32_t t, bool flash) {
    DecoderBuild out;
    if (!ctx || t <= 0 || n <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", fam.tag,
                static_cast<void*>(ctx), n, t);
        return out;
    }
    const std::string stage = stage_name(fam, "decoder");
    GraphContext g(ctx, k_nodes, stage.c_str(), true);
    if (!g.ok()) return out;
    out.token_ids = g.input(GGML_TYPE_I32, {n}, "dec.token_ids");
    out.pos_ids = g.input(GGML_TYPE_I32, {n}, "dec.pos_ids");
    out.encoder_out = g.input(GGML_TYPE_F32, {geo.decoder.d_model, t}, "dec.encoder_out");
    ggml_tensor* x = embed(g, w, out.token_ids, out.pos_ids, &out);
    ggml_tensor* mask = nullptr;
    if (n >= 2) {
        out.causal_mask = g.input(GGML_TYPE_F32, {n, n}, "dec.causal_mask");
        mask = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    // Without a cache the keys and values are computed within this graph: from the token stream
    // for self-attention, from encoder_out for cross-attention. No cross-KV fill has to run first,
    // but the whole sequence is computed again on each run.
    const AttnInput self = AttnInput::plain(nullptr, mask);
    const AttnInput cross = AttnInput::plain(out.encoder_out);
    for (size_t l = 0; l < w.dec.size(); ++l) {
        LayerTaps taps;
        x = decoder_layer(g, geo, w.dec[l], x, self, cross, static_cast<int>(l), flash, taps);
    }
    // Passing false gives logits for all n positions. The layer taps are not recorded in this
    // graph; only the embedding and head tensors are.
    finish_decoder(g, geo, w, x, false, out);
    out.graph = g.gf;
    return out;
}

}  // namespace ravlin::encdec
