// Double-precision references of the SANM blocks and of the encoder stack the
// SANM families share, over the host copies of their weights.
#pragma once

#include <cmath>
#include <vector>

#include "graph/block_test_support.h"
#include "graph/sanm.h"
#include "graph/sanm_encoder.h"

namespace ravlin::block_test {

// One sequence [T x d_in] through the block; the residual around the attention when `residual`.
inline Vec sanm_block(const HostValues& w, const sanm::SanmBlockView& v, const Vec& x, int d_in, int d, int H, int K,
                      const std::vector<float>* key_mask, const std::vector<float>* fsmn_mask, bool residual) {
    const int T = int(x.size() / d_in), dh = d / H;
    const Vec xn = layer_norm(x, d_in, w.host(v.norm1_w), w.host_opt(v.norm1_b), 1e-12);
    const Vec qkv = linear(xn, d_in, w.host(v.qkv_w), 3 * d, &w.host(v.qkv_b));
    auto at = [&](int part, int t, int c) { return qkv[size_t(t) * 3 * d + part * d + c]; };
    // Memory branch: depthwise convolution of the masked values plus the values.
    Vec memory(size_t(T) * d);
    const int p = (K - 1) / 2;
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < d; ++c) {
            double s = at(2, t, c);
            for (int k = 0; k < K; ++k) {
                const int f = t - p + k;
                if (f < 0 || f >= T) continue;
                s += w.host(v.fsmn_w)[size_t(c) * K + k] * at(2, f, c) * (fsmn_mask ? (*fsmn_mask)[f] : 1.0);
            }
            memory[size_t(t) * d + c] = s;
        }
    Vec o(size_t(T) * d, 0.0);
    const double scale = 1.0 / std::sqrt(double(dh));
    for (int h = 0; h < H; ++h)
        for (int i = 0; i < T; ++i) {
            std::vector<double> sc(static_cast<size_t>(T));
            for (int j = 0; j < T; ++j) {
                double s = 0;
                for (int e = 0; e < dh; ++e) s += at(0, i, h * dh + e) * at(1, j, h * dh + e);
                sc[j] = scale * (s + (key_mask ? (*key_mask)[j] : 0.0));
            }
            softmax(sc);
            for (int j = 0; j < T; ++j)
                for (int e = 0; e < dh; ++e) o[size_t(i) * d + h * dh + e] += sc[j] * at(2, j, h * dh + e);
        }
    Vec y = add(linear(o, d, w.host(v.out_w), d, &w.host(v.out_b)), memory);
    if (residual) y = add(y, x);
    Vec hid = linear(layer_norm(y, d, w.host(v.norm2_w), w.host_opt(v.norm2_b), 1e-12), d,
                          w.host(v.ffn_w1), int(v.ffn_w1->ne[1]), &w.host(v.ffn_b1));
    for (double& e : hid) e = e > 0 ? e : 0;
    return add(y, linear(hid, int(v.ffn_w1->ne[1]), w.host(v.ffn_w2), d, &w.host(v.ffn_b2)));
}

// The encoder stack over one sequence [T x d_input] (scaled and position-encoded
// already): first block, blocks, after norm, tp blocks, tp norm. [T x d_model].
inline Vec sanm_encoder(const HostValues& w, const sanm::SanmEncoderWeights& e, const Vec& x, int d_in, int d, int H,
                        int K) {
    Vec y = sanm_block(w, e.first, x, d_in, d, H, K, nullptr, nullptr, false);
    for (const sanm::SanmBlockView& b : e.blocks) y = sanm_block(w, b, y, d, d, H, K, nullptr, nullptr, true);
    y = layer_norm(y, d, w.host(e.after_norm_w), w.host_opt(e.after_norm_b), 1e-12);
    for (const sanm::SanmBlockView& b : e.tp_blocks) y = sanm_block(w, b, y, d, d, H, K, nullptr, nullptr, true);
    return layer_norm(y, d, w.host(e.tp_norm_w), w.host_opt(e.tp_norm_b), 1e-12);
}

}  // namespace ravlin::block_test
