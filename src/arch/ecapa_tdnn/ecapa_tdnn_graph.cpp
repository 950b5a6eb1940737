// ECAPA-TDNN graph: the first layer as one product over host-gathered windows,
// three SE-Res2 blocks (reflect padding as row gathers, the Res2Net groups
// written back in place by row sets), feature aggregation, attentive
// statistics pooling, the embedding and the classifier.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "graph/build.h"
#include "graph/float_exp.h"
#include "graph/graph_ops.h"

namespace ravlin::ecapa_tdnn {
namespace {

constexpr int k_nodes = 2048;

// relu(y + bias) through a batch norm, in one node.
ggml_tensor* relu_norm(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, ggml_tensor* scale, ggml_tensor* shift) {
    graph::Affine a;
    a.bias = bias;
    a.act = graph::Act::relu;
    a.scale = scale;
    a.shift = shift;
    return graph::affine(ctx, y, a);
}

// relu(y + bias) through the layer's batch norm; y is the layer's product.
ggml_tensor* finish_layer(ggml_context* ctx, ggml_tensor* y, const TdnnLayer& l) {
    return relu_norm(ctx, y, l.bias, l.bn_scale, l.bn_shift);
}

ggml_tensor* tdnn_1x1(ggml_context* ctx, const TdnnLayer& l, ggml_tensor* x) {
    return finish_layer(ctx, graph::linear(ctx, l.weight, x, nullptr), l);
}

// The mean over time of x {C, T}, as {C, 1}.
ggml_tensor* time_mean(ggml_context* ctx, ggml_tensor* x) {
    return graph::sum_over_time(ctx, x, 1.0f / static_cast<float>(x->ne[1]));
}

// sqrt of v clamped to [eps, largest float].
float floor_sqrt(double v, float eps) { return std::sqrt(std::clamp(static_cast<float>(v), eps, FLT_MAX)); }

const float* frame(const ggml_tensor* t, int64_t i) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i * t->nb[1]);
}

// dst {C, 2}: the mean over time of each channel of m {C, T} and its
// deviation, floor_sqrt of the mean squared distance (eps in *ud).
void moments_share(ggml_tensor* dst, int ith, int nth, void* ud) {
    const ggml_tensor* m = dst->src[0];
    const float eps = graph::carried(ud);
    const int64_t C = m->ne[0], T = m->ne[1];
    const auto [c0, c1] = graph::thread_share(C, ith, nth);
    if (c0 >= c1) return;
    float* mu = static_cast<float*>(dst->data);
    float* sd = mu + C;
    std::vector<double> acc(static_cast<size_t>(c1 - c0), 0.0);
    for (int64_t t = 0; t < T; ++t) {
        const float* x = frame(m, t);
        for (int64_t c = c0; c < c1; ++c) acc[size_t(c - c0)] += static_cast<double>(x[c]);
    }
    for (int64_t c = c0; c < c1; ++c) mu[c] = static_cast<float>(acc[size_t(c - c0)] / static_cast<double>(T));
    std::fill(acc.begin(), acc.end(), 0.0);
    for (int64_t t = 0; t < T; ++t) {
        const float* x = frame(m, t);
        for (int64_t c = c0; c < c1; ++c) {
            const float d = x[c] - mu[c];
            acc[size_t(c - c0)] += static_cast<double>(d * d);
        }
    }
    for (int64_t c = c0; c < c1; ++c) sd[c] = floor_sqrt(acc[size_t(c - c0)] / static_cast<double>(T), eps);
}

// w[i] = exp(l[i] - top[i]) through the vector exp.
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
void weights_of(const float* l, const float* top, float* w, int64_t n) {
#pragma omp simd
    for (int64_t i = 0; i < n; ++i) w[i] = graph::exp_of(l[i] - top[i]);
}
#pragma GCC pop_options

// dst {2 C}: with alpha the softmax over time of each channel of e {C, T},
// the alpha-weighted mean of m {C, T} and its deviation, from the plain
// moments {C, 2} (the sums taken about the plain mean).
void attentive_share(ggml_tensor* dst, int ith, int nth, void* ud) {
    const ggml_tensor* m = dst->src[0];
    const ggml_tensor* e = dst->src[1];
    const float* mu0 = static_cast<const float*>(dst->src[2]->data);
    const float eps = graph::carried(ud);
    const int64_t C = m->ne[0], T = m->ne[1];
    const auto [c0, c1] = graph::thread_share(C, ith, nth);
    if (c0 >= c1) return;
    const size_t n = static_cast<size_t>(c1 - c0);
    std::vector<float> top(n, -INFINITY);
    for (int64_t t = 0; t < T; ++t) {
        const float* x = frame(e, t);
        for (int64_t c = c0; c < c1; ++c) top[size_t(c - c0)] = std::max(top[size_t(c - c0)], x[c]);
    }
    std::vector<double> sum(n, 0.0), s1(n, 0.0), s2(n, 0.0);
    std::vector<float> w(n);
    for (int64_t t = 0; t < T; ++t) {
        const float* x = frame(m, t) + c0;
        const float* l = frame(e, t) + c0;
        const float* mu = mu0 + c0;
        weights_of(l, top.data(), w.data(), static_cast<int64_t>(n));
        for (size_t i = 0; i < n; ++i) {
            const float d = x[i] - mu[i];
            sum[i] += w[i];
            s1[i] += static_cast<double>(w[i] * d);
            s2[i] += static_cast<double>(w[i] * d * d);
        }
    }
    float* out = static_cast<float*>(dst->data);
    for (int64_t c = c0; c < c1; ++c) {
        const size_t i = size_t(c - c0);
        const double z1 = s1[i] / sum[i], z2 = s2[i] / sum[i];
        out[c] = mu0[c] + static_cast<float>(z1);
        out[C + c] = floor_sqrt(z2 - z1 * z1, eps);
    }
}

// dst {k w, T}: column t holds, for tap i at rows i w .. i w + w - 1, frame
// reflect[t + i d] of u = src[0] (+ src[2]); u's frames {w, T} are rows of
// any stride, src[1] the reflected frame indices (I32, T + (k - 1) d), d in ud.
void taps_share(ggml_tensor* dst, int ith, int nth, void* ud) {
    const ggml_tensor* u = dst->src[0];
    const auto* reflect = static_cast<const int32_t*>(dst->src[1]->data);
    const ggml_tensor* prev = dst->src[2];
    const auto d = static_cast<int64_t>(reinterpret_cast<uintptr_t>(ud));
    const int64_t w = u->ne[0], k = dst->ne[0] / w;
    const graph::ThreadShare share = graph::thread_share(dst->ne[1], ith, nth);
    for (int64_t t = share.first; t < share.last; ++t) {
        float* y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1]);
        for (int64_t i = 0; i < k; ++i, y += w) {
            const int64_t f = reflect[t + i * d];
            const float* a = frame(u, f);
            if (prev) {
                const float* b = frame(prev, f);
                for (int64_t c = 0; c < w; ++c) y[c] = a[c] + b[c];
            } else {
                std::memcpy(y, a, static_cast<size_t>(w) * sizeof(float));
            }
        }
    }
}

class Builder {
public:
    Builder(graph::GraphContext& g, const HParams& hp, const Weights& w, int32_t frames)
        : g_(g), ctx_(g.ctx), hp_(hp), w_(w), T_(frames) {}

    // Names t; when dumping, keeps it (and the tensor it views) for the dumps.
    ggml_tensor* mark(ggml_tensor* t, const char* name, int index = -1) { return g_.cb(t, name, index); }

    Graph build() {
        Graph out;
        out.im2col = input(GGML_TYPE_F32, im2col_width(hp_.num_mels, hp_.kernel_sizes[0]), "fe.mel.im2col", T_);
        for (int b = 1; b <= k_blocks; ++b) {
            char name[32];
            std::snprintf(name, sizeof name, "reflect.idx.%d", b - 1);
            out.reflect_idx[static_cast<size_t>(b - 1)] = input(GGML_TYPE_I32, T_ + 2 * stage_padding(hp_, b), name);
        }
        out.chunk_ids = chunk_ids_ = input(GGML_TYPE_I32, k_res2net_scale, "res2.chunk_ids");

        ggml_tensor* x = mark(finish_layer(ctx_, graph::linear(ctx_, w_.blk0_im2col, out.im2col, nullptr), w_.blk0),
                              "enc.blk.0.out");
        std::array<ggml_tensor*, k_blocks> outs{};
        for (int b = 1; b <= k_blocks; ++b) {
            x = se_res2_block(x, b, out.reflect_idx[static_cast<size_t>(b - 1)]);
            outs[static_cast<size_t>(b - 1)] = x;
        }
        ggml_tensor* m = ggml_add(ctx_, ggml_add(ctx_, graph::linear(ctx_, w_.mfa_w[2], outs[2], nullptr),
                                                 graph::linear(ctx_, w_.mfa_w[0], outs[0], nullptr)),
                                  graph::linear(ctx_, w_.mfa_w[1], outs[1], nullptr));
        m = mark(relu_norm(ctx_, m, w_.mfa_bias, w_.mfa_bn_scale, w_.mfa_bn_shift), "enc.mfa.out");
        ggml_tensor* pooled = mark(pool(m), "enc.asp.out");
        ggml_tensor* emb = mark(graph::linear(ctx_, w_.fc_weight, pooled, w_.fc_bias), "enc.emb");
        const float slope = hp_.classifier_leaky_slope;
        ggml_tensor* h = ggml_leaky_relu(ctx_, emb, slope, false);
        h = mark(ggml_leaky_relu(ctx_, graph::linear(ctx_, w_.cls_l1_weight, h, w_.cls_l1_bias), slope, false),
                 "cls.hidden");
        out.logits = mark(graph::linear(ctx_, w_.cls_out_weight, h, w_.cls_out_bias), "cls.logits_raw");
        g_.output(out.logits);
        out.graph = g_.gf;
        out.dumped = g_.dumped();
        return out;
    }

private:
    ggml_tensor* input(ggml_type type, int64_t ne0, const char* name, int64_t ne1 = 1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx_, type, ne0, ne1);
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    }

    // tdnn1, Res2Net, tdnn2, squeeze-and-excitation and the residual sum.
    ggml_tensor* se_res2_block(ggml_tensor* x, int b, ggml_tensor* reflect) {
        const SeRes2Block& blk = w_.blocks[static_cast<size_t>(b - 1)];
        const bool first = b == 1;
        ggml_tensor* h = tdnn_1x1(ctx_, blk.tdnn1, x);
        if (first) {
            mark(h, "enc.blk.1.tdnn1.out");
            // The row sets of the Res2Net stage write into their input: keep the named output intact.
            if (g_.dumping()) h = ggml_cont(ctx_, h);
        }
        ggml_tensor* groups = res2(h, blk, b, reflect);
        if (first) mark(groups, "enc.blk.1.res2.out");
        ggml_tensor* r = tdnn_1x1(ctx_, blk.tdnn2, groups);
        ggml_tensor* z = ggml_relu(ctx_, graph::linear(ctx_, blk.se_c1_weight, time_mean(ctx_, r), blk.se_c1_bias));
        ggml_tensor* gate = ggml_sigmoid(ctx_, graph::linear(ctx_, blk.se_c2_weight, z, blk.se_c2_bias));
        graph::Affine a;
        a.scale = gate;
        if (!(first && g_.dumping())) a.residual = x;  // r · gate + x in one node
        r = graph::affine(ctx_, r, a);
        if (a.residual) return mark(r, "enc.blk.%d.out", b);
        mark(r, "enc.blk.1.se.out");
        return mark(ggml_add(ctx_, r, x), "enc.blk.%d.out", b);
    }

    // Group 0 passes; group g (1 .. 7) plus the previous group's result goes
    // through the dilated convolution g - 1 over its reflect-padded time rows,
    // and the result replaces group g of `h` in place.
    ggml_tensor* res2(ggml_tensor* h, const SeRes2Block& blk, int b, ggml_tensor* reflect) {
        const int64_t wd = hp_.group_width(), C = hp_.block_channels();
        const int64_t k = hp_.kernel_sizes[static_cast<size_t>(b)], d = hp_.dilations[static_cast<size_t>(b)];
        ggml_tensor* work = ggml_reshape_3d(ctx_, h, wd, k_res2net_scale, T_);  // {w, group, T}
        ggml_tensor* prev = nullptr;
        for (int g = 1; g < k_res2net_scale; ++g) {
            ggml_tensor* u = ggml_view_2d(ctx_, h, wd, T_, h->nb[1], static_cast<size_t>(g * wd) * sizeof(float));
            const TdnnLayer& l = blk.res2[static_cast<size_t>(g - 1)];
            ggml_tensor* kw = blk.res2_taps[static_cast<size_t>(g - 1)];
            ggml_tensor* y = kw ? finish_layer(ctx_, graph::linear(ctx_, kw, taps(u, prev, reflect, k * wd, d), nullptr), l)
                                : tap_products(prev ? ggml_add(ctx_, u, prev) : u, l, reflect, k, d);
            ggml_tensor* row = ggml_view_1d(ctx_, chunk_ids_, 1, static_cast<size_t>(g) * sizeof(int32_t));
            work = ggml_set_rows(ctx_, work, ggml_reshape_3d(ctx_, y, wd, 1, T_), row);
            prev = y;
        }
        return ggml_reshape_2d(ctx_, work, C, T_);
    }

    // The taps of u (+ prev, when not null) gathered side by side, {width, T}:
    // one product with the kernel's derived {k w, w} form gives the convolution.
    ggml_tensor* taps(ggml_tensor* u, ggml_tensor* prev, ggml_tensor* reflect, int64_t width, int64_t d) {
        ggml_tensor* args[3] = {u, reflect, prev};
        return ggml_custom_4d(ctx_, GGML_TYPE_F32, width, T_, 1, 1, args, prev ? 3 : 2, taps_share, GGML_N_TASKS_MAX,
                              reinterpret_cast<void*>(static_cast<uintptr_t>(d)));
    }

    // The convolution of u with a block-quantised kernel: every tap in one
    // product over the padded rows, {k w, T + 2 pad}; tap i's outputs for frame
    // t sit in rows i w .. at column t + i d.
    ggml_tensor* tap_products(ggml_tensor* u, const TdnnLayer& l, ggml_tensor* reflect, int64_t k, int64_t d) {
        const int64_t wd = u->ne[0];
        ggml_tensor* padded = ggml_get_rows(ctx_, u, reflect);  // {w, T + 2 pad}
        ggml_tensor* taps = graph::linear(ctx_, ggml_reshape_2d(ctx_, l.weight, wd, wd * k), padded, nullptr);
        // The last two taps join the first in the layer's fused pass.
        ggml_tensor* y = nullptr;
        graph::Affine a;
        a.bias = l.bias;
        a.act = graph::Act::relu;
        a.scale = l.bn_scale;
        a.shift = l.bn_shift;
        for (int64_t i = 0; i < k; ++i) {
            ggml_tensor* p = ggml_view_2d(ctx_, taps, wd, T_, taps->nb[1],
                                          static_cast<size_t>(i * wd) * taps->nb[0] + static_cast<size_t>(i * d) * taps->nb[1]);
            const int64_t first = std::max<int64_t>(1, k - 2);
            if (i >= first)
                a.plus[i - first] = p;
            else
                y = y ? ggml_add(ctx_, y, p) : p;
        }
        return graph::affine(ctx_, y, a);
    }

    // Attentive statistics pooling of m {C_mfa, T}: the attention-weighted mean
    // and deviation of every channel over time, {2 C_mfa}. Both statistics
    // are threaded passes over the channels of m as it lies (no transposition).
    ggml_tensor* pool(ggml_tensor* m) {
        const int64_t Cm = hp_.mfa_channels();
        void* eps = graph::carry(hp_.asp_eps);
        ggml_tensor* args[3] = {m, nullptr, nullptr};
        ggml_tensor* moments = ggml_custom_4d(ctx_, GGML_TYPE_F32, Cm, 2, 1, 1, args, 1, moments_share,
                                              GGML_N_TASKS_MAX, eps);  // {C_mfa, 2}: mean, deviation
        ggml_tensor* mu0 = ggml_view_2d(ctx_, moments, Cm, 1, moments->nb[1], 0);
        ggml_tensor* sd0 = ggml_view_2d(ctx_, moments, Cm, 1, moments->nb[1], moments->nb[1]);
        ggml_tensor* stats = ggml_add(ctx_, graph::linear(ctx_, w_.asp_tdnn_mean, mu0, nullptr),
                                      graph::linear(ctx_, w_.asp_tdnn_std, sd0, nullptr));
        stats = ggml_add(ctx_, stats, w_.asp_tdnn_bias);  // {A, 1}, the same at every time step
        ggml_tensor* a = relu_norm(ctx_, graph::linear(ctx_, w_.asp_tdnn_x, m, nullptr), stats, w_.asp_tdnn_bn_scale,
                                   w_.asp_tdnn_bn_shift);
        a = graph::pointwise(ctx_, a, graph::Pointwise::tanh);
        // The attention bias is constant over time per channel: it does not change the softmax.
        ggml_tensor* e = graph::linear(ctx_, w_.asp_attn_weight, a, nullptr);  // {C_mfa, T}
        if (g_.dumping()) g_.expand(mark(ggml_add(ctx_, e, w_.asp_attn_bias), "enc.asp.attn_logits"));
        args[1] = e;
        args[2] = moments;
        return ggml_custom_4d(ctx_, GGML_TYPE_F32, 2 * Cm, 1, 1, 1, args, 3, attentive_share, GGML_N_TASKS_MAX, eps);
    }

    graph::GraphContext& g_;
    ggml_context* ctx_;
    const HParams& hp_;
    const Weights& w_;
    const int64_t T_;
    ggml_tensor* chunk_ids_ = nullptr;
};

}  // namespace

Graph build_graph(ggml_context* ctx, const HParams& hp, const Weights& w, int32_t frames) {
    graph::GraphContext g(ctx, k_nodes, "encoder", true);
    if (!g.ok() || frames < 1) return {};
    return Builder(g, hp, w, frames).build();
}

}  // namespace ravlin::ecapa_tdnn
