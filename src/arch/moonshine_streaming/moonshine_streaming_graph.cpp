// Moonshine Streaming graphs: the frame embedder and sliding-window encoder,
// the adapter, the cross keys and values of a whole utterance, of one window
// and back from the host; the decoder pieces are Moonshine's. Also the
// host-side geometry: encoder frames, the window masks, the dumped blocks.
#include <cmath>
#include <cstdio>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "base/log.h"
#include "graph/conformer_helpers.h"

namespace ravlin::moonshine_streaming {

// Describes, as ggml graphs, the way from audio samples to the decoder's cross keys and values; a
// caller computes them and fills the input tensors each builder hands back. Samples become encoder
// frames, the adapter adds positions and brings them to decoder width, and from there either one
// graph writes a whole utterance into the cache, or windows are projected, kept on the host and
// committed later. A builder that refuses its arguments logs the reason and returns before setting
// `graph`, so callers must test that field. The frame count computed here sizes the masks and must
// agree with the embedder's two convolutions.
int32_t encoder_t_enc(const MoonshineStreamingHParams& hp, int64_t n_samples) {
    // frame_len is checked before it divides; input shorter than one frame gives 0, which
    // build_encoder_graph treats as too short.
    if (n_samples <= 0 || hp.frame_len < 1 || n_samples < hp.frame_len) return 0;
    const int64_t n = n_samples / hp.frame_len;
    // Each convolution sees four zeros in front, kernel 5 and stride 2, so n frames become (n + 4
    // - 5) / 2 + 1 = (n + 1) / 2, rounded down: 13 frames give 7, then 4.
    const int64_t t1 = (n + 1) / 2;
    return static_cast<int32_t>((t1 + 1) / 2);
}

// Fills a t x t additive mask, one row per query frame: 0 keeps a key, -infinity removes it in the
// softmax. Both widths count the query itself, so left 4 and right 2 let frame 5 see frames 2 to
// 6. `out` must hold t * t floats; a null pointer or t below 1 writes nothing.
void build_sliding_window_mask(int32_t t, int32_t left, int32_t right, float* out) {
    if (t < 1 || !out) return;
    // A width below 1 would close the diagonal and could leave a row with nothing but -infinity,
    // whose softmax is NaN.
    const int64_t l = left < 1 ? 1 : left;
    const int64_t r = right < 1 ? 1 : right;
    for (int64_t q = 0; q < t; ++q) {
        // q is 64-bit, so the row offset does not overflow for a large t.
        float* row = out + q * t;
        for (int64_t k = 0; k < t; ++k) {
            const int64_t back = q - k;
            const bool open = (back >= 0 && back < l) || (back < 0 && -back < r);
            row[k] = open ? 0.0f : -INFINITY;
        }
    }
}

// Picks the blocks worth dumping: all of them up to eight, otherwise the first, the last and those
// nearest the quartiles. With 12 blocks the quartiles fall at 2.75, 5.5 and 8.25, so blocks 0, 3,
// 6, 8 and 11 are chosen.
bool dump_block_index(int32_t block, int32_t n_blocks) {
    if (n_blocks <= 8 || block == 0 || block == n_blocks - 1) return true;
    const double last = n_blocks - 1;
    for (double q : {0.25, 0.5, 0.75})
        if (block == static_cast<int32_t>(std::nearbyint(q * last))) return true;
    return false;
}

namespace {

using graph::AttnInput;
using graph::AttnShape;
using graph::GraphContext;

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) { return graph::fused_layer_norm(ctx, x, w, nullptr); }

// A causal convolution of kernel 5 and stride 2 over x [T, C] (time fastest):
// four zero frames before the start, none after; plus the bias, then `act`. [T', C'].
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                         graph::Act act = graph::Act::none) {
    // Padding goes on the left of the time axis alone, so an output frame depends on no later
    // input. The added third dimension of 1 is the batch the convolution works over.
    ggml_tensor* padded = ggml_pad_ext(ctx, ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1), k_conv_context, 0, 0, 0, 0,
                                       0, 0, 0);
    ggml_tensor* y = conformer::conv_1d_f32(ctx, kernel, padded, 2, 0, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    graph::Affine a;
    // Time is the fastest dimension here, so the bias is shaped [1, C'] to broadcast one value per
    // channel along all frames.
    a.bias = bias ? ggml_reshape_2d(ctx, bias, 1, bias->ne[0]) : nullptr;
    a.act = act;
    return a.bias || act != graph::Act::none ? graph::affine(ctx, y, a) : y;
}

// x [T, C] as [C, T] under `name` for the dumps (nothing without them).
void show_time_major(GraphContext& g, ggml_tensor* x, const char* name) {
    // Nothing on the way to the output uses this copy, so it has to be expanded into the graph
    // explicitly.
    if (g.dumping()) g.expand(g.cb(ggml_cont(g.ctx, ggml_transpose(g.ctx, x)), name));  // a copy only the dump reads
}

}  // namespace

// Describes this model's decoder in the terms of Moonshine's shared builders. The parts hold a
// pointer to w.dec_blocks, not a copy, so the weights must outlive them.
moonshine::DecoderParts decoder_parts(const MoonshineStreamingWeights& w, const MoonshineStreamingHParams& hp) {
    moonshine::DecoderParts p;
    p.tag = k_tag;
    p.token_embd = w.token_embd;
    p.final_norm = w.dec_final_norm_w;
    p.head = w.lm_head;
    p.blocks = &w.dec_blocks;
    p.d_model = hp.dec_d_model;
    p.n_heads = hp.dec_n_heads;
    p.n_rot = moonshine::rotary_dims(hp.dec_head_dim, hp.partial_rotary_factor);
    p.head_pad = moonshine::padded_head_dim(hp.dec_head_dim, hp.pad_head_dim_to_multiple_of);
    p.rope_base = hp.rope_theta;
    p.dump_block = dump_block_index;
    return p;
}

// Builds embedder and encoder blocks for one padded stretch of audio. Besides `samples`, the
// caller must fill one mask per block before computing; `flash` selects the attention variant and
// whether the padded head weights may be used.
EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int32_t n_samples, bool flash) {
    EncoderBuild out;
    if (!ctx || n_samples <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                static_cast<void*>(ctx), n_samples);
        return out;
    }
    // Comes before the remainder test below: a frame_len under 1 gives t = 0 and returns here, so
    // the modulo never divides by zero.
    const int32_t t = encoder_t_enc(hp, n_samples);
    if (t <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d \xE2\x86\x92 T_enc=0)",
                n_samples);
        return out;
    }
    // encoder_t_enc rounds down and would accept a partial frame, but the reshape needs exactly
    // frame_len * n_frames elements: with frames of 80, 1050 samples do not fit 13 x 80 = 1040.
    if (n_samples % hp.frame_len != 0) {
        log_msg(RAVLIN_LOG_ERROR,
                "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                "before calling)",
                n_samples, hp.frame_len);
        return out;
    }
    GraphContext g(ctx, 8192, "moonshine_streaming encoder", true);
    if (!g.ok()) return out;
    const int64_t n_frames = n_samples / hp.frame_len;
    out.samples = g.input(GGML_TYPE_F32, {n_samples}, "enc.audio.in");
    ggml_tensor* x = ggml_reshape_2d(ctx, out.samples, hp.frame_len, n_frames);
    // ggml_norm works along the first dimension, which is one frame, so each frame is normalised
    // by its own mean and variance, with cmvn_eps keeping a silent frame from dividing by zero.
    x = g.cb(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
    // asinh(k x) as sign(u) log(|u| + sqrt(u^2 + 1)): exact for large |u| of either sign.
    ggml_tensor* u = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    // Taking |u| avoids a cancellation: for u = -10000, u^2 + 1 rounds to 1e8 in single precision,
    // and u + sqrt(1e8) would be 0 with a logarithm of -infinity. With |u| the result is
    // log(20000), about 9.9, and the sign returns below.
    ggml_tensor* mag = ggml_log(ctx, ggml_add(ctx, ggml_abs(ctx, u),
                                              ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, u), 1.0f, 1.0f))));
    x = g.cb(ggml_mul(ctx, ggml_sgn(ctx, u), mag), "enc.embedder.comp.out");
    x = g.cb(ggml_silu(ctx, graph::linear(ctx, w.emb_linear_w, x, nullptr)), "enc.embedder.linear.out");  // [E, N]
    // The transpose is just a view with swapped strides; the copy makes it contiguous, as the
    // reshape inside causal_conv requires.
    ggml_tensor* tm = ggml_cont(ctx, ggml_transpose(ctx, x));  // [N, E]
    tm = causal_conv(ctx, tm, w.emb_conv1_w, w.emb_conv1_b, graph::Act::silu);  // [T1, 2E]
    show_time_major(g, tm, "enc.embedder.conv1.out");
    tm = causal_conv(ctx, tm, w.emb_conv2_w, w.emb_conv2_b);  // [T_enc, E]
    // Back to width first, the layout [E, T_enc] the attention blocks work on.
    x = g.cb(ggml_cont(ctx, ggml_transpose(ctx, tm)), "enc.embedder.conv2.out");

    AttnShape shape;
    shape.head_pad = moonshine::encoder_head_width(hp.enc_head_dim, hp.pad_head_dim_to_multiple_of);
    // The heads padded at load when there are such weights (flash attention only).
    const bool padded = flash && w.enc_heads.width == shape.head_pad && w.enc_heads.blocks.size() == w.enc_blocks.size();
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const int l = static_cast<int>(i);
        char name[GGML_MAX_NAME];
        std::snprintf(name, sizeof name, "enc.swa_mask.%d", l);
        // Blocks can have different windows, so each gets its own mask input. It is half
        // precision: the floats from build_sliding_window_mask must be converted before they are
        // uploaded.
        ggml_tensor* mask16 = g.input(GGML_TYPE_F16, {t, t}, name);
        out.masks.push_back(mask16);
        const MoonshineStreamingEncBlock& b = w.enc_blocks[i];
        // Normalisation applies to the attention branch alone; the residual x is added
        // unnormalised.
        ggml_tensor* h = norm(ctx, x, b.norm_attn_w);
        x = ggml_add(ctx, x,
                     padded ? graph::stacked_self_attention(ctx, h, w.enc_heads.blocks[i], hp.enc_n_heads,
                                                               hp.enc_head_dim, shape.head_pad, shape, mask16)
                            : graph::build_attn(g, b.attn, h, AttnInput::plain(nullptr, mask16), l, hp.enc_n_heads,
                                                flash, shape));
        x = moonshine::encoder_ffn(ctx, x, norm(ctx, x, b.norm_ffn_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        if (dump_block_index(l, hp.enc_n_layers)) x = g.cb(x, "enc.block.%d.out", l);
        // Collected for each block, also for those that dump_block_index leaves unnamed.
        out.block_outputs.push_back(x);
    }
    out.output = g.output(g.cb(norm(ctx, x, w.enc_final_norm_w), "enc.final"));
    out.graph = g.gf;
    out.dumped = g.dumped();
    out.t_enc = t;
    return out;
}

// Adds a row of the position table to each encoder frame and projects the sum if the model has a
// projection. Positions are an input, so a window can start anywhere in the utterance: three
// frames from position 5 take ids 5, 6 and 7. The caller must keep the ids inside the table.
AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int32_t n) {
    AdapterGraph out;
    if (!ctx || n <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void*>(ctx), n);
        return out;
    }
    GraphContext g(ctx, 4096, "moonshine_streaming adapter", true);
    if (!g.ok()) return out;
    out.frames = g.input(GGML_TYPE_F32, {hp.enc_d_model, n}, "adapter.encoder_in");
    out.pos_ids = g.input(GGML_TYPE_I32, {n}, "adapter.pos_ids");
    out.pos_rows = g.cb(ggml_get_rows(ctx, w.adapter_pos_emb, out.pos_ids), "adapter.pos_emb");
    // The sum is taken before the projection, so table rows have encoder width, not decoder width.
    ggml_tensor* y = ggml_add(ctx, out.frames, out.pos_rows);
    if (hp.adapter_has_proj) {
        y = graph::linear(ctx, w.adapter_proj, y, nullptr);
    } else if (hp.enc_d_model != hp.dec_d_model) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                hp.enc_d_model, hp.dec_d_model);
        // The input tensors are already set at this point, so a non-null `frames` does not mean
        // the build succeeded; `graph` does.
        return out;
    }
    g.expand(out.pos_rows);
    out.output = g.output(g.cb(y, "adapter.out"));
    out.graph = g.gf;
    out.dumped = g.dumped();
    return out;
}

// For a whole utterance at once: Moonshine's builder takes the adapted frames, already in decoder
// width, and stores their keys and values in `cache`.
moonshine::CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                             const MoonshineStreamingHParams& hp, MoonshineStreamingKvCache& cache,
                                             int32_t t) {
    return moonshine::build_cross_kv_graph(ctx, decoder_parts(w, hp), cache, t, "dec.encoder_in_adapted");
}

// Projects the adapted frames of one window to keys and values per decoder layer without touching
// a cache. The projection treats each frame by itself, so results for 3 frames and then 1 can be
// joined on the host and equal those for 4.
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                       const MoonshineStreamingHParams& hp, int32_t n) {
    CrossKVProjectionBuild out;
    if (!ctx || n <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                static_cast<void*>(ctx), n);
        return out;
    }
    GraphContext g(ctx, 4096, "moonshine_streaming cross_kv_proj", false);
    if (!g.ok()) return out;
    out.input = g.input(GGML_TYPE_F32, {hp.dec_d_model, n}, "dec.encoder_in_adapted.proj");
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const graph::AttnWeights& a = w.dec_blocks[l].cross_attn;
        const int li = static_cast<int>(l);
        // Marked as outputs because the caller reads the tensors of all layers after the run.
        out.keys.push_back(g.output(g.cb(graph::linear(ctx, a.k_w, out.input, nullptr), "xkv.proj.k.%d", li)));
        out.values.push_back(g.output(g.cb(graph::linear(ctx, a.v_w, out.input, nullptr), "xkv.proj.v.%d", li)));
    }
    out.graph = g.gf;
    return out;
}

// Writes host-side keys and values for t frames into the cache, layer by layer. It needs no
// weights, since build_cross_kv_projection_graph has already applied them; the cache's cross
// tensors must exist beforehand.
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               MoonshineStreamingKvCache& cache, int32_t t) {
    CrossKVCommitBuild out;
    if (!ctx || t <= 0 || !cache.k_cross || !cache.v_cross) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                static_cast<void*>(ctx), t, cache.k_cross && cache.v_cross ? "ok" : "null");
        return out;
    }
    GraphContext g(ctx, 4096, "moonshine_streaming cross_kv_commit", false);
    if (!g.ok()) return out;
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        ggml_tensor* k = g.cb(g.input(GGML_TYPE_F32, {hp.dec_d_model, t}, "xkv.commit.k_in"), "xkv.commit.k_in.%d", l);
        ggml_tensor* v = g.cb(g.input(GGML_TYPE_F32, {hp.dec_d_model, t}, "xkv.commit.v_in"), "xkv.commit.v_in.%d", l);
        out.keys.push_back(k);
        out.values.push_back(v);
        // No later tensor depends on the copy, so without the expand it would be missing from the
        // graph. ggml_cpy converts to the destination type, which lets F32 input fill an F16
        // cache.
        g.expand(ggml_cpy(ctx, k, cache.cross_rows(ctx, false, l, t)));
        g.expand(ggml_cpy(ctx, v, cache.cross_rows(ctx, true, l, t)));
    }
    out.graph = g.gf;
    return out;
}

}  // namespace ravlin::moonshine_streaming
