// Moonshine graphs: the convolution stem and rotary encoder, the cross keys
// and values, the decoder over the cache, and the reusable step graphs of one
// utterance and of a batch. The decoder pieces serve Moonshine Streaming too.
// Also the host-side geometry: stem frames and head widths.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "arch/moonshine/moonshine.h"
#include "base/log.h"
#include "graph/graph_ops.h"
#include "runtime/debug_dump.h"

namespace ravlin::moonshine {

// Applies (len - k) / s + 1 once per stem entry, each stage reading the frames of the one before.
// With kernels 5, 3, 3 and strides 4, 2, 2, 100 samples give 24, then 11, then 5 frames.
// build_encoder_graph sizes its position input by this result, so the formula has to stay the same
// as in frames_of.
int32_t encoder_t_enc(const MoonshineHParams& hp, int64_t n_samples) {
    if (n_samples <= 0 || hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) return 0;
    int64_t len = n_samples;
    for (size_t i = 0; i < 3; ++i) {
        const int64_t k = hp.conv_kernel_sizes[i];
        const int64_t s = hp.conv_strides[i];
        // The length test must come before the division, which truncates toward zero: with len 2,
        // k 3 and s 2, (2 - 3) / 2 is 0 and the formula would report one frame where no window
        // fits.
        if (k < 1 || s < 1 || len < k) return 0;
        len = (len - k) / s + 1;
    }
    return static_cast<int32_t>(len);
}

// 20 x 0.7 shows both steps: the single-precision product rounds to 14, which is even and stays
// 14, while a double product of the same stored factor falls just below 14 and would end at 12.
// The result is kept even because rotary embedding turns components in pairs.
int32_t rotary_dims(int32_t head_dim, float factor) {
    // The product is taken in single precision, as the factor is stored: a
    // factor such as 0.7 then gives the width its decimal value means.
    const float product = static_cast<float>(head_dim) * factor;
    // Written as a negated comparison so that a NaN product also gives 0; converting NaN to an
    // integer is undefined.
    if (!(product > 0.0f)) return 0;
    return static_cast<int32_t>(product) & ~int32_t{1};
}

int32_t padded_head_dim(int32_t head_dim, int32_t multiple) {
    // A multiple of zero or less means no padding, so the width comes back as it is.
    if (head_dim <= 0 || multiple <= 0) return head_dim;
    // The sum is taken in 64 bits so that adding multiple - 1 cannot overflow. A head of 36 with
    // multiple 8 gives 43 / 8 = 5, so 40; a width that is already a multiple is unchanged.
    return static_cast<int32_t>((int64_t{head_dim} + multiple - 1) / multiple * multiple);
}

int32_t encoder_head_width(int32_t head_dim, int32_t multiple) {
    // The rounding to 8 comes last, so the result is a multiple of 8 but not necessarily of
    // `multiple`: 36 with multiple 6 stays 36 and then becomes 40.
    return padded_head_dim(padded_head_dim(head_dim, multiple), 8);
}

namespace {

using graph::AttnInput;
using graph::AttnShape;
using graph::GraphContext;

constexpr int k_nodes = 8192;

// Layer norm with a scale weight and no bias, which the null stands for; the encoder blocks, the
// decoder layers and both final norms go through it.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) { return graph::fused_layer_norm(ctx, x, w, nullptr); }

// Valid 1-D convolution of x [C, T] (channels innermost, contiguous) with
// `stride` into `frames` frames, by a kernel laid out [rows, C'] (rows at least
// C·K; see MoonshineStem): frame t's window is the `rows` values from
// x[0, stride·t] on, so the product reads the windows as one strided view of
// x without copies. [C', frames].
ggml_tensor* conv_frames(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int64_t frames, int stride) {
    // The windows overlap, which ggml_view_2d's size check does not allow: a
    // one-window view, then its frames and stride.
    ggml_tensor* windows = ggml_view_2d(ctx, x, kernel->ne[0], 1, x->nb[1], 0);
    // Widening the view by hand bypasses ggml's bounds check, so the caller must guarantee that x
    // reaches the end of the last window: C·stride·(frames - 1) + rows values. A kernel with
    // padded taps therefore needs an input that is padded as well.
    windows->ne[1] = frames;
    // Windows start `stride` frames apart, which is usually less than their length. With one
    // channel, 8 rows and stride 4, the first covers values 0 to 7 and the second 4 to 11.
    windows->nb[1] = static_cast<size_t>(stride) * x->nb[1];
    windows->nb[2] = windows->nb[3] = windows->nb[1] * static_cast<size_t>(frames);
    ggml_tensor* y = ggml_mul_mat(ctx, kernel, windows);
    // Asks for single-precision arithmetic where the kernel is half precision, so that a backend
    // does not accumulate the sums in F16.
    if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

// Expects len >= taps and stride >= 1 and checks neither; the encoder builder calls encoder_t_enc
// first, which turns away lengths and strides that break this.
int64_t frames_of(int64_t len, int64_t taps, int64_t stride) { return (len - taps) / stride + 1; }

// The mean of every element of F32 x [C, T] (contiguous), [1]: the threaded
// sum over the frames first.
ggml_tensor* mean_of_all(ggml_context* ctx, ggml_tensor* x) {
    // The factor 1 / (C·T) is applied in the first sum, so the closing ggml_sum over the partial
    // sums already gives the mean and needs no further division.
    return ggml_sum(ctx, graph::sum_over_time(ctx, x, 1.0f / static_cast<float>(ggml_nelements(x))));
}

// Group norm of one group over x [C, T]: a single mean and variance over every
// channel and frame, then · w + b per channel, as (x - mean) · (w / sqrt(var
// + eps)) + b in one pass. ggml_group_norm runs one group on one thread.
ggml_tensor* one_group_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    ggml_tensor* mean = mean_of_all(ctx, x);
    // Variance as the mean of the squares minus the square of the mean, dividing by the full
    // count. The values 1 and 3 have mean 2 and mean square 5, so the variance is 1.
    ggml_tensor* var = ggml_sub(ctx, mean_of_all(ctx, ggml_sqr(ctx, x)), ggml_sqr(ctx, mean));
    graph::Affine a;
    // The mean is negated because affine adds its bias, and it does so before the scale is
    // applied.
    a.bias = ggml_neg(ctx, mean);
    // eps is added under the root, so an all-zero input with variance 0 still has a nonzero
    // divisor. The one-element root broadcasts over the per-channel weights, giving one scale per
    // channel.
    a.scale = ggml_div(ctx, w, ggml_sqrt(ctx, ggml_scale_bias(ctx, var, 1.0f, eps)));
    a.shift = b;
    return graph::affine(ctx, x, a);
}

// Stem stage: x [C, T] through the valid 1-D convolution of `taps` and
// `stride`, the bias and erf GELU: [C', T'].
ggml_tensor* stem_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int64_t taps,
                        int stride) {
    graph::Affine a;
    a.bias = bias;
    a.act = graph::Act::gelu_erf;
    // `taps` is passed separately because the kernel's first dimension counts C·K values, not K
    // frames; deriving the frame count from it would give too few frames.
    return graph::affine(ctx, conv_frames(ctx, kernel, x, frames_of(x->ne[1], taps, stride), stride), a);
}

// Self attention, cross attention and the SwiGLU feed-forward, each pre-norm
// and added to the residual stream.
ggml_tensor* decoder_layer(GraphContext& g, const DecoderParts& p, const MoonshineDecBlock& b, ggml_tensor* x,
                           const AttnInput& self, const AttnInput& cross, const AttnShape& self_shape, int l,
                           bool flash) {
    ggml_context* ctx = g.ctx;
    // Only the padded head width is set for cross attention. The rotary positions belong to
    // self_shape, so queries are not rotated against the encoder's keys.
    AttnShape cross_shape;
    cross_shape.head_pad = p.head_pad;
    // The norm is applied to the attention input only, and the sum takes x as it was. Cross
    // attention then reads the stream with the self-attention result already added, so the order
    // of the three parts matters.
    x = ggml_add(ctx, x, graph::build_attn(g, b.self_attn, norm(ctx, x, b.norm_self_w), self, l, p.n_heads, flash,
                                           self_shape));
    x = ggml_add(ctx, x, graph::build_attn(g, b.cross_attn, norm(ctx, x, b.norm_cross_w), cross, l, p.n_heads, flash,
                                           cross_shape));
    // ffn_decoder_swiglu returns the branch alone, so the residual is added here; encoder_ffn, in
    // contrast, adds it itself.
    return ggml_add(ctx, x, ffn_decoder_swiglu(ctx, norm(ctx, x, b.norm_ffn_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b,
                                               static_cast<int32_t>(b.fc2_w->ne[0])));
}

// The multi-token graph and both step graphs take their self-attention shape from here. Keys
// cached by one graph are read by the next, so the rotated width and base must agree between them,
// and the positions must be absolute ones, not counted from the start of a pass.
AttnShape rotary(const DecoderParts& p, ggml_tensor* positions) {
    AttnShape s;
    s.rope_pos = positions;
    s.n_rot = p.n_rot;
    s.rope_base = p.rope_base;
    s.head_pad = p.head_pad;
    return s;
}

// Final norm and output head: raw logits [V, n].
ggml_tensor* head_logits(GraphContext& g, const DecoderParts& p, ggml_tensor* x, bool named) {
    // The norm must come before the head, and `named` only decides whether the two stages get
    // names for the dumps: the decoder pass sets it, the step graphs do not.
    ggml_tensor* y = norm(g.ctx, x, p.final_norm);
    if (named) y = g.cb(y, "dec.out_before_head");
    // ggml_mul_mat contracts the first dimensions, so [D, V] with [D, n] gives [V, n]. That is why
    // the token embedding can serve as the head without a transpose.
    ggml_tensor* logits = ggml_mul_mat(g.ctx, p.head, y);
    if (p.head->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(logits, GGML_PREC_F32);
    return named ? g.cb(logits, "dec.logits_raw") : logits;
}

// Gives for example "moonshine step". Callers hold the string in a local declared before the graph
// context, so the c_str() they pass outlives that context.
std::string stage_name(const char* tag, const char* what) { return std::string(tag) + " " + what; }

}  // namespace

// x is the residual stream and h its normalised copy. They are separate arguments because the
// products read h while the sum takes the unnormalised x; swapping them would change the result
// without any shape error.
ggml_tensor* encoder_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* h, ggml_tensor* w1, ggml_tensor* b1,
                         ggml_tensor* w2, ggml_tensor* b2) {
    return graph::add_linear(ctx, x, w2, graph::linear_act(ctx, w1, h, b1, graph::Act::gelu_erf), b2);
}

ggml_tensor* ffn_decoder_swiglu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                                ggml_tensor* b2, int32_t) {
    graph::FfnWeights f;
    f.up_w = w1, f.up_b = b1, f.down_w = w2, f.down_b = b2;
    // fc1 yields 2F values per token and the second half is the gate that goes through SiLU. With
    // F = 4, components 4 to 7 gate components 0 to 3, and fc2 receives 4 values. Choosing the
    // other half would still fit the shapes but compute something else.
    f.stacked = graph::GateHalf::second;
    return graph::build_ffn(ctx, x, f, graph::Activation::silu);
}

// Gathers pointers and derived widths without copying weights. `blocks` points into w, so w must
// outlive the parts and its dec_blocks must not be resized meanwhile. dump_block stays null, so
// each block of the first pass is named for the dumps.
DecoderParts decoder_parts(const MoonshineWeights& w, const MoonshineHParams& hp) {
    DecoderParts p;
    p.tag = k_tag;
    p.token_embd = w.token_embd;
    p.final_norm = w.dec_final_norm_w;
    p.head = w.token_embd;
    p.blocks = &w.dec_blocks;
    p.d_model = hp.dec_d_model;
    p.n_heads = hp.dec_n_heads;
    // Zero heads give a head width of 0 instead of a division by zero. A width of 288 with 8 heads
    // gives 36; a factor of 0.9 then rotates 32 components, and padding to a multiple of 8 gives a
    // head_pad of 40.
    const int32_t hd = hp.dec_n_heads > 0 ? hp.dec_d_model / hp.dec_n_heads : 0;
    p.n_rot = rotary_dims(hd, hp.partial_rotary_factor);
    p.head_pad = padded_head_dim(hd, hp.pad_head_dim_to_multiple_of);
    p.rope_base = hp.rope_theta;
    return p;
}

// A failure shows as a null `graph` in the returned record, since that field is set only at the
// end. A caller has to test it before using the inputs or the output.
EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                 int32_t n_samples, bool flash) {
    EncoderGraph out;
    if (!ctx || n_samples <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx),
                n_samples);
        return out;
    }
    const int32_t t = encoder_t_enc(hp, n_samples);
    if (t <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
        return out;
    }
    // The last argument makes the context keep the stages named through g.cb, which are handed out
    // as `dumped` at the end.
    GraphContext g(ctx, k_nodes, "moonshine encoder", true);
    if (!g.ok()) return out;
    const int64_t d = hp.enc_d_model, heads = hp.enc_n_heads, hd = d / heads;

    out.samples = g.input(GGML_TYPE_F32, {n_samples}, "enc.audio.in");
    out.pos_ids = g.input(GGML_TYPE_I32, {t}, "enc.pos_ids");
    // The first kernel's zero taps past K read zero samples past the end.
    const int64_t k0 = hp.conv_kernel_sizes[0], extra = stem_taps(k0) - k0;
    ggml_tensor* samples = extra > 0 ? ggml_pad(ctx, out.samples, static_cast<int>(extra), 0, 0, 0) : out.samples;
    // The frame count uses the true K, not the padded kernel length. With K = 5, 8 laid-out taps,
    // stride 4 and 13 samples there are (13 - 5) / 4 + 1 = 3 frames, while counting 8 taps would
    // lose one. The third window starts at sample 8 and reads up to 15, which the 3 zeros added to
    // the samples make readable.
    ggml_tensor* x = conv_frames(ctx, w.stem.conv0_w, ggml_reshape_2d(ctx, samples, 1, samples->ne[0]),
                                 frames_of(n_samples, k0, hp.conv_strides[0]), hp.conv_strides[0]);
    graph::Affine squash;
    squash.act = graph::Act::tanh;
    x = g.cb(graph::affine(ctx, x, squash), "enc.conv1.out");  // [C0, L1]
    // Mean and variance span the whole clip, so each frame's value depends on the full input.
    // Zero-padding a short clip or encoding it in pieces would therefore change the real frames
    // too.
    x = g.cb(one_group_norm(ctx, x, w.conv_norm_w, w.conv_norm_b, hp.groupnorm_eps), "enc.groupnorm.out");
    // Takes the same kernel and stride entries, in the same order, as encoder_t_enc. If the two
    // differed, the stem would end with a frame count other than the t positions prepared for the
    // rotary attention.
    x = g.cb(stem_stage(ctx, x, w.stem.conv1_w, w.conv1_b, hp.conv_kernel_sizes[1], hp.conv_strides[1]),
             "enc.conv2.out");
    x = g.cb(stem_stage(ctx, x, w.stem.conv2_w, w.conv2_b, hp.conv_kernel_sizes[2], hp.conv_strides[2]),
             "enc.conv3.out");

    AttnShape shape;
    shape.rope_pos = out.pos_ids;
    shape.n_rot = rotary_dims(static_cast<int32_t>(hd), hp.partial_rotary_factor);
    shape.rope_base = hp.rope_theta;
    // The encoder rounds further than the decoder, whose head_pad follows only the model's own
    // padding. The width must match the one the stacked heads were laid out with, which the next
    // test checks.
    shape.head_pad = encoder_head_width(static_cast<int32_t>(hd), hp.pad_head_dim_to_multiple_of);
    // The heads padded at load when there are such weights (flash attention only).
    const bool padded = flash && w.enc_heads.width == shape.head_pad && w.enc_heads.blocks.size() == w.enc_blocks.size();
    for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
        const MoonshineEncBlock& b = w.enc_blocks[i];
        const int l = static_cast<int>(i);
        ggml_tensor* h = norm(ctx, x, b.norm_attn_w);
        x = ggml_add(ctx, x,
                     padded ? graph::stacked_self_attention(ctx, h, w.enc_heads.blocks[i], heads, hd, shape.head_pad, shape,
                                                    nullptr)
                            : graph::build_attn(g, b.attn, h, AttnInput::plain(), l, heads, flash, shape));
        x = g.cb(encoder_ffn(ctx, x, norm(ctx, x, b.norm_ffn_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b), "enc.block.%d.out",
                 l);
        // Collected for each block whether or not dumps are wanted, and already including the
        // feed-forward residual.
        out.block_outputs.push_back(x);
    }
    out.output = g.output(g.cb(norm(ctx, x, w.enc_final_norm_w), "enc.final"));
    out.graph = g.gf;
    out.dumped = g.dumped();
    out.t_enc = t;
    return out;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderParts& p, MoonshineKvCache& cache, int32_t t_enc,
                                  const char* input) {
    CrossKvGraph out;
    if (!ctx || t_enc <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", p.tag, static_cast<void*>(ctx),
                t_enc);
        return out;
    }
    const std::string stage = stage_name(p.tag, "cross_kv");
    GraphContext g(ctx, 4096, stage.c_str(), false);
    if (!g.ok()) return out;
    out.encoder_out = g.input(GGML_TYPE_F32, {p.d_model, t_enc}, input);
    // The result stays in the cache, so the returned record has an input but no output. This graph
    // must be computed before a decoder or step graph reads the cross half; after that the encoder
    // output is no longer needed for decoding.
    graph::build_cross_fill(g, cache, out.encoder_out, [&](int l) -> const graph::AttnWeights& {
        return (*p.blocks)[static_cast<size_t>(l)].cross_attn;
    });
    out.graph = g.gf;
    return out;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderParts& p, MoonshineKvCache& cache,
                                          int32_t t_enc_max, int32_t n_batch) {
    CrossKvGraph out;
    if (!ctx || t_enc_max <= 0 || n_batch <= 0) return out;
    GraphContext g(ctx, k_nodes, "", false);
    if (!g.ok()) return out;
    // Rows share one length, t_enc_max, so a shorter row carries padding frames whose keys and
    // values are cached as well. The cross mask of the batched step graph is what keeps them out
    // of the attention.
    out.encoder_out = g.input(GGML_TYPE_F32, {p.d_model, t_enc_max, n_batch}, "dec.encoder_out");
    graph::build_cross_fill(g, cache, out.encoder_out, [&](int l) -> const graph::AttnWeights& {
        return (*p.blocks)[static_cast<size_t>(l)].cross_attn;
    });
    out.graph = g.gf;
    return out;
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const DecoderParts& p, MoonshineKvCache& cache,
                                    int32_t n_tokens, int32_t n_past, int32_t t_enc, bool argmax_on_device,
                                    bool flash) {
    DecoderGraph out;
    if (!ctx || n_tokens <= 0 || t_enc <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", p.tag,
                static_cast<void*>(ctx), n_tokens, t_enc);
        return out;
    }
    // The new tokens take positions n_past to n_kv - 1. With 3 cached positions and 2 new tokens
    // n_kv is 5 and the mask is [5, 2]; filling the cache exactly to n_ctx is allowed.
    const int32_t n_kv = n_past + n_tokens;
    if (n_past < 0 || n_kv > cache.n_ctx) {
        log_msg(RAVLIN_LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", p.tag, n_kv, cache.n_ctx);
        return out;
    }
    // Only the pass at position 0 keeps its stages for the dumps.
    const std::string stage = stage_name(p.tag, "decoder_kv");
    GraphContext g(ctx, k_nodes, stage.c_str(), n_past == 0);
    if (!g.ok()) return out;
    ggml_context* c = g.ctx;
    out.token_ids = g.input(GGML_TYPE_I32, {n_tokens}, "dec.token_ids");
    out.pos_ids = g.input(GGML_TYPE_I32, {n_tokens}, "dec.pos_ids");
    ggml_tensor* mask = nullptr;
    // A single token is the newest position and may attend to everything cached before it, so it
    // needs no mask. With several tokens, the earlier ones must not see the later ones.
    if (n_tokens >= 2) {
        out.causal_mask = g.input(GGML_TYPE_F32, {n_kv, n_tokens}, "dec.causal_mask");
        // The host fills the mask in F32, and the graph converts it because ggml's flash attention
        // takes F16 masks.
        mask = ggml_cast(c, out.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor* x = g.cb(ggml_get_rows(c, p.token_embd, out.token_ids), "dec.token_emb");
    // Scaling by 1 changes no value. It creates a second tensor, which lets the embedding carry
    // both stage names; naming the same tensor twice would overwrite the first name.
    x = g.cb(ggml_scale(c, x, 1.0f), "dec.embed_sum");
    const AttnInput self = AttnInput::self_from(cache, n_past, n_kv, mask);
    const AttnInput cross = AttnInput::cross(cache, t_enc);
    const AttnShape shape = rotary(p, out.pos_ids);
    const int32_t n_blocks = static_cast<int32_t>(p.blocks->size());
    for (int32_t l = 0; l < n_blocks; ++l) {
        x = decoder_layer(g, p, (*p.blocks)[static_cast<size_t>(l)], x, self, cross, shape, l, flash);
        // Later passes skip the rest of the loop body, so block_outputs is filled only by the pass
        // at position 0.
        if (n_past != 0) continue;
        // dump_block filters only the naming for the dumps; the block still goes into
        // block_outputs when it is refused.
        if (!p.dump_block || p.dump_block(l, n_blocks)) x = g.cb(x, "dec.block.%d.out", l);
        out.block_outputs.push_back(x);
    }
    ggml_tensor* raw = head_logits(g, p, x, true);
    if (argmax_on_device) {
        // The raw logits are enough here, as softmax and logarithm keep the order and so the
        // position of the maximum.
        out.logits = g.output(raw);
        // Only the last token predicts the next one. With 3 tokens the view starts 2 rows of V
        // logits in, so the argmax yields one id instead of three.
        ggml_tensor* last = n_tokens > 1 ? ggml_view_1d(c, raw, raw->ne[0], raw->nb[1] * (n_tokens - 1)) : raw;
        out.argmax = g.output(graph::named(graph::argmax(c, last), "dec.argmax"));
    } else {
        // Softmax runs over the first dimension, the vocabulary, so each token's row is normalised
        // on its own before the logarithm.
        out.logits = g.output(g.cb(ggml_log(c, ggml_soft_max(c, raw)), "dec.logits"));
    }
    out.graph = g.gf;
    out.dumped = g.dumped();
    return out;
}

StepGraph build_step_graph(ggml_context* ctx, const DecoderParts& p, MoonshineKvCache& cache, int32_t max_n_kv,
                           int32_t t_enc, bool flash) {
    StepGraph out;
    // Set before the checks, so it is filled even in a failed result; a null `graph` is what
    // signals failure.
    out.max_n_kv = max_n_kv;
    if (!ctx || max_n_kv <= 0 || t_enc <= 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", p.tag, max_n_kv, t_enc);
        return out;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(RAVLIN_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", p.tag, max_n_kv, cache.n_ctx);
        return out;
    }
    const std::string stage = stage_name(p.tag, "step");
    GraphContext g(ctx, k_nodes, stage.c_str(), false);
    if (!g.ok()) return out;
    out.token_ids = g.input(GGML_TYPE_I32, {1}, "step.token_id");
    out.pos_ids = g.input(GGML_TYPE_I32, {1}, "step.pos_id");
    out.kv_idx = g.input(GGML_TYPE_I64, {1}, "step.kv_idx");
    // The shapes do not depend on the position, which is what makes the graph reusable: position,
    // cache slot and mask are inputs to be set before each computation. For the token at position
    // 5 with a span of 64, slot 5 is written and the mask opens entries 0 to 5, hiding the 58
    // after them, which may hold stale or unset values.
    out.self_mask = g.input(GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
    ggml_tensor* x = ggml_get_rows(g.ctx, p.token_embd, out.token_ids);
    const AttnInput self = AttnInput::self_at(cache, max_n_kv, out.kv_idx, out.self_mask);
    const AttnInput cross = AttnInput::cross(cache, t_enc);
    const AttnShape shape = rotary(p, out.pos_ids);
    for (size_t l = 0; l < p.blocks->size(); ++l)
        x = decoder_layer(g, p, (*p.blocks)[l], x, self, cross, shape, static_cast<int>(l), flash);
    // Only the token id leaves the graph, so a step reads back one integer instead of V logits.
    out.argmax = g.output(graph::named(graph::argmax(g.ctx, head_logits(g, p, x, false)), "step.argmax"));
    out.graph = g.gf;
    return out;
}

StepGraph build_step_graph_batched(ggml_context* ctx, const DecoderParts& p, MoonshineKvCache& cache,
                                   int32_t max_n_kv, int32_t t_enc_max, int32_t n_batch, bool flash) {
    StepGraph out;
    out.max_n_kv = max_n_kv;
    out.n_rows = n_batch;
    if (!ctx || max_n_kv < 1 || t_enc_max < 1 || n_batch <= 0) return out;
    // There is no fallback here: after this refusal the layers below are built with flash fixed to
    // true.
    if (!flash) {
        log_msg(RAVLIN_LOG_ERROR, "%s step(batched): requires flash path", p.tag);
        return out;
    }
    GraphContext g(ctx, 2 * k_nodes, "", false);
    if (!g.ok()) return out;
    out.token_ids = g.input(GGML_TYPE_I32, {n_batch}, "step.token_ids");
    out.pos_ids = g.input(GGML_TYPE_I32, {n_batch}, "step.pos_ids");
    out.kv_idx = g.input(GGML_TYPE_I64, {1, n_batch}, "step.kv_idx");
    // The fourth dimension is the row, and the third is 1 so that one mask serves all heads of a
    // row. A batch of 3 over 64 positions gives [64, 1, 1, 3], and each row can have its own
    // visible prefix.
    out.self_mask = g.input(GGML_TYPE_F16, {max_n_kv, 1, 1, n_batch}, "step.self_mask");
    out.cross_mask = g.input(GGML_TYPE_F16, {t_enc_max, 1, 1, n_batch}, "step.cross_mask");
    // Uploaded once per graph: an output, so that no step's intermediates reuse its memory.
    ggml_set_output(out.cross_mask);
    ggml_tensor* x = ggml_get_rows(g.ctx, p.token_embd, out.token_ids);  // [D, B]
    const AttnInput self = AttnInput::self_at(cache, max_n_kv, out.kv_idx, out.self_mask);
    // Unlike the one-row graph, this one passes a cross mask, since rows with fewer than t_enc_max
    // frames must not attend to their padding.
    const AttnInput cross = AttnInput::cross(cache, t_enc_max, out.cross_mask);
    const AttnShape shape = rotary(p, out.pos_ids);
    for (size_t l = 0; l < p.blocks->size(); ++l)
        x = decoder_layer(g, p, (*p.blocks)[l], x, self, cross, shape, static_cast<int>(l), true);
    // The logits hold one column of V values per row, so the argmax gives B ids, in the order of
    // the rows in token_ids.
    out.argmax = g.output(graph::named(graph::argmax(g.ctx, head_logits(g, p, x, false)), "step.argmax"));
    out.graph = g.gf;
    return out;
}

// ---- the Moonshine forms ------------------------------------------------------

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                  MoonshineKvCache& cache, int32_t t_enc) {
    // The temporary parts live until the builder returns, which suffices: the result refers to
    // tensors, not to the record. The other wrappers below rely on the same.
    return build_cross_kv_graph(ctx, decoder_parts(w, hp), cache, t_enc, "dec.encoder_out");
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          MoonshineKvCache& cache, int32_t t_enc_max, int32_t n_batch) {
    return build_cross_kv_graph_batched(ctx, decoder_parts(w, hp), cache, t_enc_max, n_batch);
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                    MoonshineKvCache& cache, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                                    bool argmax_on_device, bool flash) {
    return build_decoder_graph_kv(ctx, decoder_parts(w, hp), cache, n_tokens, n_past, t_enc, argmax_on_device, flash);
}

StepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                           MoonshineKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash) {
    return build_step_graph(ctx, decoder_parts(w, hp), cache, max_n_kv, t_enc, flash);
}

StepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                   MoonshineKvCache& cache, int32_t max_n_kv, int32_t t_enc_max, int32_t n_batch,
                                   bool flash) {
    return build_step_graph_batched(ctx, decoder_parts(w, hp), cache, max_n_kv, t_enc_max, n_batch, flash);
}

// ---- dumps ------------------------------------------------------------------------

const char* dump_stage_of(const char* name) {
    static const struct {
        const char* name;
        const char* stage;
    } k_table[] = {
        {"enc.audio.in", "encoder.audio.in"},
        {"enc.conv1.out", "encoder.conv1"},
        {"enc.groupnorm.out", "encoder.groupnorm"},
        {"enc.conv2.out", "encoder.conv2"},
        {"enc.conv3.out", "encoder.conv3"},
        {"enc.embedder.cmvn.out", "encoder.embedder.cmvn"},
        {"enc.embedder.comp.out", "encoder.embedder.comp"},
        {"enc.embedder.linear.out", "encoder.embedder.linear"},
        {"enc.embedder.conv1.out", "encoder.embedder.conv1"},
        {"enc.embedder.conv2.out", "encoder.embedder.conv2"},
        {"enc.final", "encoder.final"},
        {"adapter.pos_emb", "adapter.pos_emb"},
        {"adapter.out", "adapter.out"},
        {"dec.token_emb", "decoder.embedding"},
        {"dec.embed_sum", "decoder.embed_sum"},
        {"dec.out_before_head", "decoder.output_before_head"},
        {"dec.logits_raw", "decoder.logits_raw"},
        {"dec.logits", "decoder.logits"},
    };
    // Tested first because strcmp must not receive a null pointer.
    if (!name) return nullptr;
    for (const auto& e : k_table)
        if (std::strcmp(e.name, name) == 0) return e.stage;
    // Block outputs: "enc.block.<i>.out" -> "encoder.block<i>.out", likewise "dec.".
    static thread_local char buf[64];
    unsigned block = 0;
    char tail[8] = {};
    for (const auto& [prefix, stage] : {std::pair{"enc", "encoder"}, std::pair{"dec", "decoder"}}) {
        // %7s leaves room for the terminator in the 8 bytes of `tail`. Both conversions must
        // succeed and the tail must be exactly "out": "dec.block.2.out" becomes
        // "decoder.block2.out", while a tail such as "attn" is not matched.
        const std::string pattern = std::string(prefix) + ".block.%u.%7s";
        if (std::sscanf(name, pattern.c_str(), &block, tail) == 2 && std::strcmp(tail, "out") == 0) {
            // The buffer belongs to the calling thread and is overwritten by the next block name
            // looked up there, so a caller must use or copy the stage before asking again. Names
            // found in the table return constant strings instead.
            std::snprintf(buf, sizeof buf, "%s.block%u.out", stage, block);
            return buf;
        }
    }
    return nullptr;
}

void dump_stages(const std::vector<ggml_tensor*>& tensors) {
    for (ggml_tensor* t : tensors) {
        const char* name = ggml_get_name(t);
        // The label is passed on before the next lookup can overwrite it. The tensors need their
        // computed values at this point, so the dump belongs after the graph has run.
        if (const char* stage = dump_stage_of(name)) debug::dump_tensor(name, t, stage);
    }
}

}  // namespace ravlin::moonshine
