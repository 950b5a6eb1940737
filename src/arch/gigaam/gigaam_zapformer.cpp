// GigaAM's Zapformer encoder graph: a causal convolutional front end with a
// ConvNeXt block, then stages at their own frame rates (frames regrouped by the
// stage factor) joined back by residual projections, with FiLM language
// conditioning and a language fusion after the output norm.
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "arch/gigaam/gigaam.h"
#include "base/log.h"
#include "ggml-backend.h"
#include "graph/conformer_helpers.h"
#include "graph/graph_ops.h"
#include "graph/graph_runner.h"

namespace ravlin::gigaam {
namespace {

using graph::add_linear;
using graph::linear;
using graph::named;

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d, const char* name) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
    ggml_set_input(t);
    return named(t, name);
}

// The stages' activation and the ConvNeXt block's inner one, after the bias
// (when there is one), in one node: silu, or with `swish` the fitted form
// silu(s·x + o) + c·x + k.
graph::Affine activation(ggml_tensor* bias, bool swish, bool inner) {
    graph::Affine a;
    a.bias = bias;
    a.act = swish ? graph::Act::fitted : graph::Act::silu;
    const float outer_fit[4] = {0.683202863f, -0.316020012f, -0.0128980065f, 0.133248582f};
    const float inner_fit[4] = {0.639521599f, -2.08704066f, -0.0210072529f, 0.230331644f};
    std::copy(inner ? inner_fit : outer_fit, (inner ? inner_fit : outer_fit) + 4, a.fitted);
    return a;
}
ggml_tensor* act(ggml_context* ctx, ggml_tensor* x, bool swish, ggml_tensor* bias = nullptr) {
    return graph::affine(ctx, x, activation(bias, swish, false));
}
ggml_tensor* act_inner(ggml_context* ctx, ggml_tensor* x, bool swish, ggml_tensor* bias) {
    return graph::affine(ctx, x, activation(bias, swish, true));
}

// Two zero frames before the first along time (the second axis).
ggml_tensor* causal_pad(ggml_context* ctx, ggml_tensor* x) { return ggml_pad_ext(ctx, x, 0, 0, 2, 0, 0, 0, 0, 0); }

// x + out·a(in·x + b) + b.
ggml_tensor* ff_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                         ggml_tensor* b2, bool swish) {
    return add_linear(ctx, x, w2, act(ctx, linear(ctx, w1, x, nullptr), swish, b1), b2);
}

// The rows [first, first + n) of a [rows, T] tensor, as a view.
ggml_tensor* rows(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
    return ggml_view_2d(ctx, t, n, t->ne[1], t->nb[1], static_cast<size_t>(first) * ggml_element_size(t));
}

// Thread ith's share of the rows (vector, frame) of dst [Q, n, T]: the
// vectors of src[0] plus the bias src[2] (when given) turned by R_tᵀ, R =
// src[1] [Q, Q, T] the rotation tables. The matrices turn adjacent pairs only,
// so pair i takes their four entries: (a, b) -> (a·R(2i,2i) + b·R(2i+1,2i),
// a·R(2i,2i+1) + b·R(2i+1,2i+1)), the sums of the full product without its
// zero terms.
void rotate_share(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* v = dst->src[0];
    const ggml_tensor* R = dst->src[1];
    const ggml_tensor* bias = dst->src[2];
    const int64_t Q = dst->ne[0], n = dst->ne[1], rows = n * dst->ne[2], share = (rows + nth - 1) / nth;
    const int64_t r0 = std::min(rows, share * ith), r1 = std::min(rows, r0 + share);
    const float* b = bias ? static_cast<const float*>(bias->data) : nullptr;
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t j = r % n, t = r / n;
        const auto* x = reinterpret_cast<const float*>(static_cast<const char*>(v->data) + j * v->nb[1] + t * v->nb[2]);
        auto* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + j * dst->nb[1] + t * dst->nb[2]);
        const char* m = static_cast<const char*>(R->data) + t * R->nb[2];
        const auto at = [&](int64_t row, int64_t col) {
            return *reinterpret_cast<const float*>(m + row * R->nb[0] + col * R->nb[1]);
        };
        const float* bj = b ? b + j * Q : nullptr;
        for (int64_t i = 0; i + 1 < Q; i += 2) {
            const float p = bj ? x[i] + bj[i] : x[i], q = bj ? x[i + 1] + bj[i + 1] : x[i + 1];
            const float first = p * at(i, i) + q * at(i + 1, i);
            const float second = p * at(i, i + 1) + q * at(i + 1, i + 1);
            y[i] = first;
            y[i + 1] = second;
        }
    }
}

// R_tᵀ·(v + bias) for the vectors v [Q, n, T] at frame t (rows contiguous),
// bias [Q·n] or null, R [Q, Q, T] the rotation tables: one threaded node.
ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* R, ggml_tensor* v, ggml_tensor* bias) {
    ggml_tensor* args[3] = {v, R, bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], v->ne[1], v->ne[2], 1, args, bias ? 3 : 2, rotate_share,
                          GGML_N_TASKS_MAX, nullptr);
}

struct StageInputs {
    ggml_tensor* valid = nullptr;  // [1, Tp]
    ggml_tensor* attn = nullptr;   // [Tp, 1]
    ggml_tensor* rope = nullptr;   // [Q, Q, Ts]
    ggml_tensor* language = nullptr;  // [E, 1]
    int64_t n_frames = 0;          // T_enc before padding
    bool cpu = true;
};

// Gated attention of one layer; y the layer input, y1 after the first feed-forward.
ggml_tensor* gated_attention(ggml_context* ctx, const ZapformerLayerWeights& lw, const ZapformerStageHParams& st,
                             ggml_tensor* y, ggml_tensor* y1, const StageInputs& in) {
    const int64_t Q = st.qdim, V = st.vdim, H = st.heads, Ts = y->ne[1];
    ggml_tensor* n = graph::fused_rms_norm(ctx, y, lw.attn_in_norm, 1e-6f);
    ggml_tensor* qk = ggml_reshape_3d(ctx, linear(ctx, lw.qk_w, n, nullptr), Q, 2 * H, Ts);
    qk = rotate(ctx, in.rope, qk, lw.qk_b);  // R_tᵀ·(v + b) per frame: [Q, 2H, Ts]
    const auto heads = [&](int64_t first) {
        ggml_tensor* v = ggml_view_3d(ctx, qk, Q, H, Ts, qk->nb[1], qk->nb[2], static_cast<size_t>(first) * qk->nb[1]);
        return ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));  // [Q, Ts, H]
    };
    ggml_tensor* vg = linear(ctx, lw.vg_w, y1, lw.vg_b);  // [3VH, Ts]
    ggml_tensor* values = graph::mul_sigmoid(ctx, rows(ctx, vg, 0, V * H), rows(ctx, vg, V * H, V * H));
    values = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, values, V, H, Ts), 0, 2, 1, 3));  // [V, Ts, H]
    const bool masked = st.downsampling == 1 && in.attn;
    graph::AttnMask mask;
    if (masked) mask.bias = in.attn;
    const bool flash = !in.cpu && Q == V && !masked;
    ggml_tensor* a = graph::attention(ctx, heads(0), heads(H), values, mask, flash,
                                      1.0f / std::sqrt(static_cast<float>(Q)));  // [V, H, Ts]
    ggml_tensor* o = graph::mul_sigmoid(ctx, ggml_reshape_2d(ctx, a, V * H, Ts), rows(ctx, vg, 2 * V * H, V * H));
    return add_linear(ctx, y1, lw.attn_out_w, o, lw.attn_out_b);
}

// The convolution module with its second feed-forward (conv_kernel > 0).
ggml_tensor* conv_block(ggml_context* ctx, const ZapformerLayerWeights& lw, const ZapformerStageHParams& st,
                        ggml_tensor* y2, const StageInputs& in, bool swish) {
    const int64_t D = st.dim, Ts = y2->ne[1];
    ggml_tensor* g = linear(ctx, lw.conv_in_w, y2, lw.conv_in_b);  // [2D, Ts]
    ggml_tensor* a = rows(ctx, g, 0, D);
    a = st.downsampling == 1 && in.valid ? ggml_mul(ctx, a, in.valid) : ggml_cont(ctx, a);
    const int64_t n = std::max<int64_t>(1, st.downsampling == 1 ? in.n_frames : Ts);
    ggml_tensor* mean = graph::sum_over_time(ctx, a, 1.0f / static_cast<float>(n));  // [D, 1]
    mean = ggml_mul(ctx, mean, ggml_reshape_2d(ctx, lw.weighted_mean, D, 1));
    // Depthwise along time, channels first.
    ggml_tensor* c = conformer::conv_1d_dw_channels(ctx, ggml_reshape_2d(ctx, lw.dw_w, st.conv_kernel, D), a, 1,
                                                    (st.conv_kernel - 1) / 2, 1);  // [D, Ts, 1]
    c = ggml_reshape_2d(ctx, c, D, Ts);
    graph::Affine shift;
    shift.bias = lw.dw_b;
    shift.shift = ggml_reshape_1d(ctx, mean, D);
    c = graph::mul_sigmoid(ctx, graph::affine(ctx, c, shift), rows(ctx, g, D, D));
    ggml_tensor* y3 = add_linear(ctx, y2, lw.conv_out_w, act(ctx, c, swish), lw.conv_out_b);
    return ff_residual(ctx, y3, lw.ff2_in_w, lw.ff2_in_b, lw.ff2_out_w, lw.ff2_out_b, swish);
}

// One layer: y [D, Ts] in, the normed (and FiLM-modulated) output out.
ggml_tensor* zap_layer(ggml_context* ctx, const ZapformerLayerWeights& lw, const ZapformerFilmWeights* film,
                       const ZapformerStageHParams& st, ggml_tensor* y, const StageInputs& in, bool swish) {
    ggml_tensor* y1 = ff_residual(ctx, y, lw.ff1_in_w, lw.ff1_in_b, lw.ff1_out_w, lw.ff1_out_b, swish);
    ggml_tensor* y2 = gated_attention(ctx, lw, st, y, y1, in);
    ggml_tensor* y4 = st.conv_kernel > 0 ? conv_block(ctx, lw, st, y2, in, swish) : y2;
    ggml_tensor* z = ggml_add(ctx, y, ggml_scale(ctx, ggml_sub(ctx, y4, y), 0.25f));
    z = graph::fused_rms_norm(ctx, z, lw.out_norm, 1e-6f);
    if (film && film->w && in.language) {
        const int64_t D = st.dim;
        ggml_tensor* f = linear(ctx, film->w, in.language, film->b);  // [2D, 1]
        graph::Affine m;
        m.scale = ggml_scale_bias(ctx, ggml_view_2d(ctx, f, D, 1, f->nb[1], 0), 1.0f, 1.0f);
        m.shift = ggml_view_2d(ctx, f, D, 1, f->nb[1], static_cast<size_t>(D) * ggml_element_size(f));
        z = graph::affine(ctx, z, m);
    }
    return z;
}

}  // namespace

EncoderBuild build_zapformer_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp, int T,
                                   const char* backend_name, int n_batch) {
    EncoderBuild b;
    if (!ctx || T < 1) {
        log_msg(RAVLIN_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), T);
        return b;
    }
    if (n_batch > 1) {
        log_msg(RAVLIN_LOG_ERROR,
                "gigaam encoder: the Zapformer graph encodes one utterance (n_batch=%d); batches go through "
                "run_batch_per_utterance",
                n_batch);
        return b;
    }
    if (hp.stages.empty() || w.stages.size() != hp.stages.size()) {
        log_msg(RAVLIN_LOG_ERROR, "gigaam encoder: the Zapformer stages are not bound");
        return b;
    }
    const bool swish = hp.swish;
    const int64_t M = hp.num_mels, d = hp.d_model;
    StageInputs in;
    in.cpu = is_cpu_backend(backend_name);

    // Front end over the mel image: frequency along the first axis, time along the second.
    b.mel_in = input(ctx, GGML_TYPE_F32, T, M, 1, 1, "mel.in");
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, b.mel_in, T, M)));  // [M, T]
    x = ggml_reshape_4d(ctx, x, M, T, 1, 1);
    x = conformer::conv_2d_f32(ctx, w.fe_conv_w[0], causal_pad(ctx, x), 1, 1, 1, 0, 1, 1);
    // A convolution's bias per channel (the third axis).
    const auto channel_bias = [&](ggml_tensor* bias) {
        return bias ? ggml_reshape_4d(ctx, bias, 1, 1, ggml_nelements(bias), 1) : nullptr;
    };
    x = act(ctx, x, swish, channel_bias(w.fe_conv_b[0]));
    for (int i = 1; i < 3; ++i) {
        x = conformer::conv_2d_f32(ctx, w.fe_conv_w[i], x, 2, 2, 0, 1, 1, 1);
        x = act(ctx, x, swish, channel_bias(w.fe_conv_b[i]));
    }
    const int64_t Fp = x->ne[0], n = x->ne[1], C2 = x->ne[2];  // [F', T_enc, C2]
    // ConvNeXt: causal depthwise 3x3, pointwise up, inner activation, pointwise down, residual.
    ggml_tensor* c = conformer::conv_2d_dw_direct_f32(ctx, w.cnx_dw_w, causal_pad(ctx, x), 1, 1, 1, 0, 1, 1);
    c = conformer::add_conv_bias(ctx, c, w.cnx_dw_b);
    c = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, c, 1, 2, 0, 3)), C2, Fp * n);  // [C2, F'·T]
    c = linear(ctx, ggml_reshape_2d(ctx, w.cnx_pw1_w, C2, 3 * C2), c, nullptr);
    c = linear(ctx, ggml_reshape_2d(ctx, w.cnx_pw2_w, 3 * C2, C2), act_inner(ctx, c, swish, w.cnx_pw1_b), w.cnx_pw2_b);
    ggml_tensor* res = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3)), C2, Fp * n);
    c = ggml_reshape_3d(ctx, ggml_add(ctx, res, c), C2, Fp, n);
    // Each frame flattened frequency-fastest, then projected to the model width.
    c = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, c, 1, 0, 2, 3)), Fp * C2, n);
    x = named(linear(ctx, w.fe_out_w, c, w.fe_out_b), "enc.subsample.out");  // [d, T_enc]
    b.subsample_out = x;
    b.n_frames = static_cast<int32_t>(n);
    in.n_frames = n;

    // Padding to the largest stage factor.
    const int64_t L = std::max(1, hp.max_stage_downsampling), p = (L - n % L) % L, Tp = n + p;
    if (p > 0) {
        x = ggml_pad(ctx, x, 0, static_cast<int>(p), 0, 0);
        b.valid_mask = input(ctx, GGML_TYPE_F32, 1, Tp, 1, 1, "zap.valid_mask");
        b.attn_mask = input(ctx, GGML_TYPE_F32, Tp, 1, 1, 1, "zap.attn_mask");
        in.valid = ggml_reshape_2d(ctx, b.valid_mask, 1, Tp);
        in.attn = ggml_reshape_2d(ctx, b.attn_mask, Tp, 1);
    }
    const int64_t Q = hp.stages[0].qdim;
    b.rope = input(ctx, GGML_TYPE_F32, Q, Q, Tp, 1, "zap.rope");
    if (w.lang_embed) {
        b.language_slot = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "zap.language_slot");
        in.language = ggml_get_rows(ctx, w.lang_embed, ggml_reshape_1d(ctx, b.language_slot, 1));  // [E, 1]
    }

    int layer = 0;
    for (size_t s = 0; s < hp.stages.size(); ++s) {
        const ZapformerStageHParams& st = hp.stages[s];
        const ZapformerStageWeights& sw = w.stages[s];
        const int64_t S = st.downsampling, Ts = Tp / S;
        ggml_tensor* xin = x;
        if (S >= 2) {
            if (in.valid) xin = ggml_mul(ctx, xin, in.valid);
            xin = ggml_reshape_2d(ctx, ggml_cont(ctx, xin), S * d, Ts);
        }
        StageInputs sin = in;
        sin.rope = ggml_view_3d(ctx, b.rope, Q, Q, Ts, b.rope->nb[1], b.rope->nb[2], 0);
        ggml_tensor* h = linear(ctx, sw.proj, xin, nullptr);  // [D, Ts]
        ggml_tensor* acc = ggml_scale(ctx, h, st.residual_scales[0]);
        ggml_tensor* y = ggml_scale(ctx, h, st.input_scale);
        for (int l = 0; l < st.layers; ++l, ++layer) {
            const ZapformerFilmWeights* film =
                static_cast<size_t>(layer) < w.film.size() ? &w.film[static_cast<size_t>(layer)] : nullptr;
            y = zap_layer(ctx, sw.layers[static_cast<size_t>(l)], film, st, y, sin, swish);
            acc = ggml_add(ctx, acc, ggml_scale(ctx, y, st.residual_scales[static_cast<size_t>(l) + 1]));
        }
        ggml_tensor* out = ggml_add(ctx, xin, linear(ctx, sw.proj_out, acc, nullptr));
        char name[48];
        std::snprintf(name, sizeof name, "enc.stage.%zu.out", s);
        b.stage_outs.push_back(named(out, name));
        x = S >= 2 ? ggml_reshape_2d(ctx, out, d, Tp) : out;
    }
    if (p > 0) x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, n, x->nb[1], 0));
    const float eps = hp.out_norm_eps;
    x = ggml_scale(ctx, ggml_rms_norm(ctx, x, eps * eps), hp.out_norm_scale);
    if (in.language && w.fusion0_w) {
        ggml_tensor* u = linear(ctx, w.fusion0_emb, in.language, w.fusion0_b);  // [h, 1]
        ggml_tensor* hid = ggml_relu(ctx, ggml_add(ctx, linear(ctx, w.fusion0_w, x, nullptr), u));
        x = ggml_add(ctx, x, linear(ctx, w.fusion1_w, hid, w.fusion1_b));
    }
    b.encoded = named(x, "rnnt.encoded");
    ggml_set_output(b.encoded);
    b.graph = ggml_new_graph_custom(ctx, 8192, false);
    ggml_build_forward_expand(b.graph, b.encoded);
    add_encoder_dumps(ctx, b);
    return b;
}

namespace {
// Writes an input tensor, placed in a backend buffer or in host memory.
void set_input(ggml_tensor* t, const void* data, size_t bytes) {
    if (t->buffer)
        graph::upload(t, data, 0, bytes);
    else
        std::memcpy(t->data, data, bytes);
}
}  // namespace

std::vector<float> zapformer_rope_values(int Q, int n, float base) {
    std::vector<float> v(static_cast<size_t>(Q) * Q * static_cast<size_t>(std::max(n, 0)), 0.0f);
    const int half = Q / 2;
    const auto f16 = [](double x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(x))); };
    for (int j = 0; j < n; ++j) {
        float* m = v.data() + static_cast<size_t>(j) * Q * Q;
        for (int i = 0; i < half; ++i) {
            const double f = std::pow(static_cast<double>(base), -2.0 * i / (2.0 * half));
            const double theta = j * f;
            const float cs = f16(std::cos(theta)), sn = f16(std::sin(theta));
            const auto at = [&](int r, int col) -> float& { return m[static_cast<size_t>(col) * Q + r]; };
            at(2 * i, 2 * i) = cs;
            at(2 * i + 1, 2 * i) = -sn;
            at(2 * i, 2 * i + 1) = sn;
            at(2 * i + 1, 2 * i + 1) = cs;
        }
    }
    return v;
}

void fill_zapformer_rope_tables(const EncoderBuild& b, const GigaamHParams& hp) {
    if (!b.rope) return;
    const std::vector<float> v =
        zapformer_rope_values(static_cast<int>(b.rope->ne[0]), static_cast<int>(b.rope->ne[2]), hp.rope_base);
    set_input(b.rope, v.data(), v.size() * sizeof(float));
}

void fill_zapformer_inputs(const EncoderBuild& b, const GigaamHParams& hp, int32_t slot) {
    if (b.language_slot) set_input(b.language_slot, &slot, sizeof slot);
    if (b.valid_mask) {
        const int64_t Tp = b.valid_mask->ne[1];
        std::vector<float> valid(static_cast<size_t>(Tp)), attn(static_cast<size_t>(Tp));
        for (int64_t t = 0; t < Tp; ++t) {
            valid[size_t(t)] = t < b.n_frames ? 1.0f : 0.0f;
            attn[size_t(t)] = t < b.n_frames ? 0.0f : -INFINITY;
        }
        set_input(b.valid_mask, valid.data(), valid.size() * sizeof(float));
        set_input(b.attn_mask, attn.data(), attn.size() * sizeof(float));
    }
    fill_zapformer_rope_tables(b, hp);
}

}  // namespace ravlin::gigaam
