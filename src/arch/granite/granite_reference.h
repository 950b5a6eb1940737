// Test builds only: double-precision pieces of the Granite conformer block
// the Granite families' graph tests share, over a model file's tensors by
// name ("<prefix>norm_attn.weight", ...), rows frame-major.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "graph/block_test_support.h"

namespace ravlin::granite_conformer::test {

using block_test::Vec;
using TensorOf = std::function<const std::vector<float>&(const std::string&)>;

struct BlockShape {
    int d, H, h, c, M;
};

// Block-local attention with Shaw relative positions over x [T][d] (layer
// norm, projections, blocks of c frames, keys at or past `valid` masked),
// without the residual.
inline Vec shaw_attention(const TensorOf& t, const std::string& b, const Vec& x, int T, int valid,
                          const BlockShape& s) {
    namespace ref = block_test;
    const int d = s.d, H = s.H, h = s.h, c = s.c, M = s.M;
    const int nb = (T + c - 1) / c;
    Vec xn = ref::layer_norm(x, d, t(b + "norm_attn.weight"), &t(b + "norm_attn.bias"), 1e-5);
    xn.resize(static_cast<size_t>(nb) * c * d, 0.0);
    const Vec q = ref::linear(xn, d, t(b + "attn.q.weight"), H * h, nullptr);
    const Vec kv = ref::linear(xn, d, t(b + "attn.kv.weight"), 2 * H * h, nullptr);
    const std::vector<float>& R = t(b + "attn.rel_pos_emb.weight");
    Vec o(static_cast<size_t>(nb) * c * H * h, 0.0);
    for (int blk = 0; blk < nb; ++blk)
        for (int hh = 0; hh < H; ++hh)
            for (int i = 0; i < c; ++i) {
                const size_t qi = size_t(blk * c + i);
                std::vector<double> sc(static_cast<size_t>(c));
                bool any = false;
                for (int k = 0; k < c; ++k) {
                    if (blk * c + k >= valid) {
                        sc[size_t(k)] = -1e30;
                        continue;
                    }
                    any = true;
                    const size_t ki = size_t(blk * c + k);
                    double dot = 0;
                    for (int j = 0; j < h; ++j) {
                        const double qv = q[qi * H * h + hh * h + j];
                        dot += qv * kv[ki * 2 * H * h + hh * h + j];
                        dot += qv * R[size_t(M + i - k) * h + j];
                    }
                    sc[size_t(k)] = dot / std::sqrt(double(h));
                }
                if (!any) continue;
                ref::softmax(sc);
                for (int k = 0; k < c; ++k)
                    for (int j = 0; j < h; ++j)
                        o[qi * H * h + hh * h + j] +=
                            sc[size_t(k)] * kv[size_t(blk * c + k) * 2 * H * h + H * h + hh * h + j];
            }
    o.resize(static_cast<size_t>(T) * H * h);
    return ref::linear(o, H * h, t(b + "attn.out.weight"), d, &t(b + "attn.out.bias"));
}

// x + 0.5 * down(silu(up(LN(x)))), the half-step feed-forward; `up` and
// `down` name the two linears under `b`.
inline Vec half_ff(const TensorOf& t, const std::string& norm, const std::string& up, const std::string& down,
                   const Vec& x, int d, int F) {
    namespace ref = block_test;
    Vec y = ref::layer_norm(x, d, t(norm + ".weight"), &t(norm + ".bias"), 1e-5);
    y = ref::linear(y, d, t(up + ".weight"), F, &t(up + ".bias"));
    for (double& v : y) v = ref::silu(v);
    return ref::add(x, ref::linear(y, F, t(down + ".weight"), d, &t(down + ".bias")), 0.5);
}

// The convolution module over x [T][d] with inner width C, kernel K and
// stride `stride`: LN, pointwise to 2C, GLU, depthwise, batch norm, silu,
// pointwise back; [(T - 1) / stride + 1][d].
inline Vec conv_module(const TensorOf& t, const std::string& b, const Vec& x, int T, int d, int C, int K,
                       int stride) {
    namespace ref = block_test;
    const Vec n = ref::layer_norm(x, d, t(b + "norm_conv.weight"), &t(b + "norm_conv.bias"), 1e-5);
    const Vec y = ref::linear(n, d, t(b + "conv.pointwise1.weight"), 2 * C, &t(b + "conv.pointwise1.bias"));
    Vec g(static_cast<size_t>(T) * C);
    for (int r = 0; r < T; ++r)
        for (int c = 0; c < C; ++c)
            g[size_t(r) * C + c] = y[size_t(r) * 2 * C + c] * ref::sigmoid(y[size_t(r) * 2 * C + C + c]);
    const Vec full = ref::depthwise_conv1d(g, T, C, t(b + "conv.depthwise.weight"), K, (K - 1) / 2, nullptr);
    // A stride keeps every stride-th output of the stride-1 convolution.
    const int T_out = (T - 1) / stride + 1;
    Vec dw(static_cast<size_t>(T_out) * C);
    for (int r = 0; r < T_out; ++r)
        std::copy_n(full.begin() + size_t(r) * stride * C, C, dw.begin() + size_t(r) * C);
    const auto &gm = t(b + "conv.bn.weight"), &bt = t(b + "conv.bn.bias"), &mu = t(b + "conv.bn.running_mean"),
               &var = t(b + "conv.bn.running_var");
    for (size_t k = 0; k < dw.size(); ++k) {
        const size_t c = k % static_cast<size_t>(C);
        dw[k] = ref::silu((dw[k] - mu[c]) / std::sqrt(double(var[c]) + 1e-5) * gm[c] + bt[c]);
    }
    return ref::linear(dw, C, t(b + "conv.pointwise2.weight"), d, &t(b + "conv.pointwise2.bias"));
}

// Per row of V logits: softmax, then the bypass linear back to d.
inline Vec self_condition(const TensorOf& t, const Vec& x, int T, int d, int V) {
    namespace ref = block_test;
    Vec p = ref::linear(x, d, t("enc.ctc_proj.weight"), V, &t("enc.ctc_proj.bias"));
    for (int r = 0; r < T; ++r) {
        std::vector<double> row(p.begin() + r * V, p.begin() + (r + 1) * V);
        ref::softmax(row);
        std::copy(row.begin(), row.end(), p.begin() + r * V);
    }
    return ref::add(x, ref::linear(p, V, t("enc.ctc_bypass.weight"), d, &t("enc.ctc_bypass.bias")));
}

}  // namespace ravlin::granite_conformer::test
