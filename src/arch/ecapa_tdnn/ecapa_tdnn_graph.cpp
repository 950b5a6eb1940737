// ECAPA-TDNN graph: the first layer as one product over host-gathered windows,
// three SE-Res2 blocks (reflect padding as row gathers, the Res2Net groups
// written back in place by row sets), feature aggregation, attentive
// statistics pooling, the embedding and the classifier.
#include <cfloat>
#include <cstdio>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "graph/build.h"
#include "graph/graph_ops.h"

namespace ravlin::ecapa_tdnn {
namespace {

constexpr int k_nodes = 2048;

// Per output channel: x * scale + shift (the stored batch norm).
ggml_tensor* batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
    return ggml_add(ctx, ggml_mul(ctx, x, scale), shift);
}

// relu(y + bias) through the layer's batch norm; y is the layer's product.
ggml_tensor* finish_layer(ggml_context* ctx, ggml_tensor* y, const TdnnLayer& l) {
    return batch_norm(ctx, ggml_relu(ctx, ggml_add(ctx, y, l.bias)), l.bn_scale, l.bn_shift);
}

ggml_tensor* tdnn_1x1(ggml_context* ctx, const TdnnLayer& l, ggml_tensor* x) {
    return finish_layer(ctx, graph::linear(ctx, l.weight, x, nullptr), l);
}

// The mean over time of x {C, T}, as {C, 1}.
ggml_tensor* time_mean(ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* m = ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)));  // {1, C}
    return ggml_reshape_2d(ctx, m, x->ne[0], 1);
}

// sqrt of v clamped to [eps, largest float].
ggml_tensor* floor_sqrt(ggml_context* ctx, ggml_tensor* v, float eps) {
    return ggml_sqrt(ctx, ggml_clamp(ctx, v, eps, FLT_MAX));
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
        m = mark(batch_norm(ctx_, ggml_relu(ctx_, ggml_add(ctx_, m, w_.mfa_bias)), w_.mfa_bn_scale, w_.mfa_bn_shift),
                 "enc.mfa.out");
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
        r = ggml_mul(ctx_, r, gate);
        if (first) mark(r, "enc.blk.1.se.out");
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
            if (prev) u = ggml_add(ctx_, u, prev);
            ggml_tensor* padded = ggml_get_rows(ctx_, u, reflect);  // {w, T + 2 pad}
            const TdnnLayer& l = blk.res2[static_cast<size_t>(g - 1)];
            // Every tap in one product over the padded rows, {k w, T + 2 pad};
            // tap i's outputs for frame t sit in rows i w .. at column t + i d.
            ggml_tensor* taps = graph::linear(ctx_, ggml_reshape_2d(ctx_, l.weight, wd, wd * k), padded, nullptr);
            ggml_tensor* y = nullptr;
            for (int64_t i = 0; i < k; ++i) {
                ggml_tensor* p = ggml_view_2d(ctx_, taps, wd, T_, taps->nb[1],
                                              static_cast<size_t>(i * wd) * taps->nb[0] + static_cast<size_t>(i * d) * taps->nb[1]);
                y = y ? ggml_add(ctx_, y, p) : p;
            }
            y = finish_layer(ctx_, y, l);
            ggml_tensor* row = ggml_view_1d(ctx_, chunk_ids_, 1, static_cast<size_t>(g) * sizeof(int32_t));
            work = ggml_set_rows(ctx_, work, ggml_reshape_3d(ctx_, y, wd, 1, T_), row);
            prev = y;
        }
        return ggml_reshape_2d(ctx_, work, C, T_);
    }

    // Per row of a and b {T, C}: the dot product over time, {1, C}.
    ggml_tensor* row_dots(ggml_tensor* a, ggml_tensor* b) {
        const int64_t n = a->ne[0], rows = a->ne[1];
        return ggml_reshape_2d(ctx_,
                               ggml_mul_mat(ctx_, ggml_reshape_3d(ctx_, a, n, 1, rows), ggml_reshape_3d(ctx_, b, n, 1, rows)),
                               1, rows);
    }

    // Attentive statistics pooling of m {C_mfa, T}: the attention-weighted mean
    // and deviation of every channel over time, {2 C_mfa}.
    ggml_tensor* pool(ggml_tensor* m) {
        const int64_t Cm = hp_.mfa_channels();
        const float eps = hp_.asp_eps;
        ggml_tensor* mt = ggml_cont(ctx_, ggml_transpose(ctx_, m));  // {T, C_mfa}
        ggml_tensor* mu0 = ggml_mean(ctx_, mt);                      // {1, C_mfa}
        ggml_tensor* ct = ggml_sub(ctx_, mt, mu0);
        ggml_tensor* sd0 = floor_sqrt(ctx_, ggml_scale(ctx_, row_dots(ct, ct), 1.0f / static_cast<float>(T_)), eps);
        ggml_tensor* stats = ggml_add(ctx_, graph::linear(ctx_, w_.asp_tdnn_mean, ggml_reshape_2d(ctx_, mu0, Cm, 1), nullptr),
                                      graph::linear(ctx_, w_.asp_tdnn_std, ggml_reshape_2d(ctx_, sd0, Cm, 1), nullptr));
        stats = ggml_add(ctx_, stats, w_.asp_tdnn_bias);  // {A, 1}, the same at every time step
        ggml_tensor* a = ggml_add(ctx_, graph::linear(ctx_, w_.asp_tdnn_x, m, nullptr), stats);
        a = ggml_tanh(ctx_, batch_norm(ctx_, ggml_relu(ctx_, a), w_.asp_tdnn_bn_scale, w_.asp_tdnn_bn_shift));
        // The attention bias is constant over time per channel: it does not change the softmax.
        ggml_tensor* e = graph::linear(ctx_, w_.asp_attn_weight, a, nullptr);  // {C_mfa, T}
        if (g_.dumping()) g_.expand(mark(ggml_add(ctx_, e, w_.asp_attn_bias), "enc.asp.attn_logits"));
        ggml_tensor* alpha = ggml_soft_max(ctx_, ggml_cont(ctx_, ggml_transpose(ctx_, e)));  // over T
        ggml_tensor* weighted = ggml_mul(ctx_, alpha, ct);
        ggml_tensor* z1 = ggml_sum_rows(ctx_, weighted);
        ggml_tensor* z2 = row_dots(weighted, ct);  // the weighted squares
        ggml_tensor* mu = ggml_add(ctx_, mu0, z1);
        ggml_tensor* sd = floor_sqrt(ctx_, ggml_sub(ctx_, z2, ggml_sqr(ctx_, z1)), eps);
        return ggml_reshape_2d(ctx_, ggml_concat(ctx_, mu, sd, 1), 2 * Cm, 1);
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
