// Test builds only: double-precision host references of the Conformer pieces
// (the subsampling front and the block), shared by the block tests and the
// encoder tests of the families built from them.
#pragma once

#include <functional>
#include <vector>

#include "graph/block_test_support.h"
#include "graph/conformer_block.h"
#include "graph/conformer_pre_encode.h"

namespace ravlin::block_test {

// ---- subsampling front -----------------------------------------------------

// An image stack [W, H, C, N] in ggml order.
struct Image {
    int W, H, C, N;
    Vec v;
    double& at(int x, int y, int c, int n) { return v[((size_t(n) * C + c) * H + y) * W + x]; }
};

// Stride-2 (or 1) convolution with padding p; depthwise when the kernel has one input channel per output.
inline Image conv(Image in, const std::vector<float>& k, int KW, int OC, int s, int p, bool depthwise,
           const std::vector<float>& bias) {
    const int KH = KW;
    Image out{(in.W + 2 * p - KW) / s + 1, (in.H + 2 * p - KH) / s + 1, OC, in.N, {}};
    out.v.assign(size_t(out.W) * out.H * OC * in.N, 0.0);
    const int kic = depthwise ? 1 : in.C;
    for (int n = 0; n < in.N; ++n)
        for (int oc = 0; oc < OC; ++oc)
            for (int y = 0; y < out.H; ++y)
                for (int x = 0; x < out.W; ++x) {
                    double acc = bias[oc];
                    for (int c = 0; c < kic; ++c)
                        for (int ky = 0; ky < KH; ++ky)
                            for (int kx = 0; kx < KW; ++kx) {
                                const int ix = x * s - p + kx, iy = y * s - p + ky;
                                if (ix < 0 || iy < 0 || ix >= in.W || iy >= in.H) continue;
                                acc += k[((size_t(oc) * kic + c) * KH + ky) * KW + kx] *
                                       in.at(ix, iy, depthwise ? oc : c, n);
                            }
                    out.at(x, y, oc, n) = acc;
                }
    return out;
}

inline void relu(Image& im) {
    for (double& e : im.v) e = e > 0 ? e : 0;
}
inline void frame_mask(Image& im, const std::vector<float>& m) {  // m [1, H, 1, N]
    for (int n = 0; n < im.N; ++n)
        for (int c = 0; c < im.C; ++c)
            for (int y = 0; y < im.H; ++y)
                for (int x = 0; x < im.W; ++x) im.at(x, y, c, n) *= m[size_t(n) * im.H + y];
}
inline void zero_beyond(Image& im, int F, int T) {
    for (int n = 0; n < im.N; ++n)
        for (int c = 0; c < im.C; ++c)
            for (int y = 0; y < im.H; ++y)
                for (int x = 0; x < im.W; ++x)
                    if (x >= F || y >= T) im.at(x, y, c, n) = 0;
}

// The front of `v` over one mel matrix [T frames per bin, M bins] (bin-major,
// as "mel.in" holds it): [T' x d] rows, without masks, symmetric padding.
inline Vec pre_encode_reference(const Tensors& w, const conformer::PreEncodeView& v, const std::vector<float>& mel,
                                int M, int T) {
    const int C = static_cast<int>(v.conv0_w->ne[3]), d = static_cast<int>(v.out_w->ne[1]);
    Image im{M, T, 1, 1, Vec(size_t(M) * T)};
    for (int m = 0; m < M; ++m)
        for (int t = 0; t < T; ++t) im.at(m, t, 0, 0) = mel[size_t(m) * T + t];
    im = conv(im, w.host(v.conv0_w), 3, C, 2, 1, false, w.host(v.conv0_b));
    relu(im);
    ggml_tensor* dws[2] = {v.conv2_w, v.conv5_w};
    ggml_tensor* dwb[2] = {v.conv2_b, v.conv5_b};
    ggml_tensor* pws[2] = {v.conv3_w, v.conv6_w};
    ggml_tensor* pwb[2] = {v.conv3_b, v.conv6_b};
    for (int s = 0; s < 2; ++s) {
        im = conv(im, w.host(dws[s]), 3, C, 2, 1, true, w.host(dwb[s]));
        im = conv(im, w.host(pws[s]), 1, C, 1, 0, false, w.host(pwb[s]));
        relu(im);
    }
    const int F = im.W, To = im.H;
    Vec flat(size_t(To) * C * F);
    for (int t = 0; t < To; ++t)
        for (int ch = 0; ch < C; ++ch)
            for (int f = 0; f < F; ++f) flat[(size_t(t) * C + ch) * F + f] = im.at(f, t, ch, 0);
    return linear(flat, F * C, w.host(v.out_w), d, w.host_opt(v.out_b));
}

// ---- block -----------------------------------------------------------------

// Rows [from, from + n) of a sequence of rows of width d.
inline Vec rows(const Vec& x, int d, int from, int n) {
    return Vec(x.begin() + size_t(from) * d, x.begin() + size_t(from + n) * d);
}
inline Vec concat_rows(Vec a, const Vec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ConformerReference {
    const Tensors& w;
    const conformer::BlockView& v;
    int d, H;

    const std::vector<float>& h(const ggml_tensor* t) const { return w.host(t); }
    const std::vector<float>* o(const ggml_tensor* t) const { return w.host_opt(t); }

    Vec ff_residual(const Vec& x, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1, ggml_tensor* b1,
                    ggml_tensor* w2, ggml_tensor* b2) const {
        const int dff = static_cast<int>(w1->ne[1]);
        Vec hdn = block_test::linear(block_test::layer_norm(x, d, h(nw), o(nb), 1e-5), d, h(w1), dff, o(b1));
        for (double& e : hdn) e = block_test::silu(e);
        return block_test::add(x, block_test::linear(hdn, dff, h(w2), d, o(b2)), 0.5);
    }

    // Attention core on projected q [Tq x d], k, v [Tkv x d] and table p [L x d]:
    // row_of(i, j) picks the table row (-1: masked), extra(h, i, j) is added.
    Vec core(const Vec& q, const Vec& k, const Vec& vv, const Vec& p, int Tq, int Tkv,
             const std::function<int(int, int)>& row_of, const std::function<double(int, int, int)>& extra) const {
        const int dh = d / H;
        const double s = 1.0 / std::sqrt(double(dh));
        const auto& u = h(v.pos_bias_u);
        const auto& vb = h(v.pos_bias_v);
        Vec out(size_t(Tq) * d, 0.0);
        for (int hh = 0; hh < H; ++hh)
            for (int i = 0; i < Tq; ++i) {
                std::vector<double> sc(static_cast<size_t>(Tkv));
                for (int j = 0; j < Tkv; ++j) {
                    const int r = row_of(i, j);
                    if (r < 0) {
                        sc[j] = -INFINITY;
                        continue;
                    }
                    double ac = 0, bd = 0;
                    for (int e = 0; e < dh; ++e) {
                        const int c = hh * dh + e;
                        ac += (q[i * d + c] + u[c]) * k[j * d + c];
                        bd += (q[i * d + c] + vb[c]) * p[size_t(r) * d + c];
                    }
                    sc[j] = s * (ac + bd + extra(hh, i, j));
                }
                block_test::softmax(sc);
                for (int j = 0; j < Tkv; ++j)
                    for (int e = 0; e < dh; ++e) out[i * d + hh * dh + e] += sc[j] * vv[j * d + hh * dh + e];
            }
        return out;
    }

    // Full attention of queries xq over keys and values from xkv, with the output projection.
    Vec attention(const Vec& xq, const Vec& xkv, const Vec& p, const std::function<int(int, int)>& row_of,
                  const std::function<double(int, int, int)>& extra) const {
        const int Tq = int(xq.size() / d), Tkv = int(xkv.size() / d);
        Vec q = block_test::linear(xq, d, h(v.q_w), d, o(v.q_b));
        Vec k = block_test::linear(xkv, d, h(v.k_w), d, o(v.k_b));
        Vec vv = block_test::linear(xkv, d, h(v.v_w), d, o(v.v_b));
        return block_test::linear(core(q, k, vv, p, Tq, Tkv, row_of, extra), d, h(v.out_w), d, o(v.out_b));
    }

    // Convolution module of one sequence, padded pl / pr (pl = pr: symmetric),
    // with `cache` (pl rows) in front when given.
    Vec conv(const Vec& x, int K, int pl, int pr, int norm_kind, const Vec* cache, const std::vector<float>* mask) const {
        const int T = int(x.size() / d);
        Vec hh = block_test::linear(x, d, h(v.pw1_w), 2 * d, o(v.pw1_b));
        Vec y(size_t(T) * d);
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < d; ++c)
                y[t * d + c] = hh[t * 2 * d + c] * block_test::sigmoid(hh[t * 2 * d + d + c]) * (mask ? (*mask)[t] : 1.0);
        Vec padded = cache ? *cache : Vec(size_t(pl) * d, 0.0);
        padded = concat_rows(padded, y);
        padded.resize(padded.size() + size_t(pr) * d, 0.0);
        const auto& k = h(v.dw_w);
        Vec z(size_t(T) * d);
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < d; ++c) {
                double s = o(v.dw_b) ? (*o(v.dw_b))[c] : 0.0;
                for (int j = 0; j < K; ++j) s += k[c * K + j] * padded[(t + j) * d + c];
                z[t * d + c] = s;
            }
        if (norm_kind == 1) {
            z = block_test::layer_norm(z, d, h(v.conv_ln_w), o(v.conv_ln_b), 1e-5);
        } else {
            for (int t = 0; t < T; ++t)
                for (int c = 0; c < d; ++c) z[t * d + c] = z[t * d + c] * h(v.bn_scale)[c] + h(v.bn_shift)[c];
        }
        for (double& e : z) e = block_test::silu(e);
        return block_test::linear(z, d, h(v.pw2_w), d, o(v.pw2_b));
    }

    // The whole block on one sequence with full attention and symmetric convolution.
    Vec block(const Vec& x, const Vec& p, int K, const std::function<double(int, int, int)>& extra) const {
        const int T = int(x.size() / d);
        Vec x1 = ff_residual(x, v.ff1_norm_w, v.ff1_norm_b, v.ff1_w1, v.ff1_b1, v.ff1_w2, v.ff1_b2);
        Vec xn = block_test::layer_norm(x1, d, h(v.attn_norm_w), o(v.attn_norm_b), 1e-5);
        auto full = [T](int i, int j) { return T - 1 - i + j; };
        Vec x2 = block_test::add(x1, attention(xn, xn, p, full, extra));
        Vec cn = block_test::layer_norm(x2, d, h(v.conv_norm_w), o(v.conv_norm_b), 1e-5);
        Vec x3 = block_test::add(x2, conv(cn, K, (K - 1) / 2, (K - 1) / 2, 0, nullptr, nullptr));
        Vec x4 = ff_residual(x3, v.ff2_norm_w, v.ff2_norm_b, v.ff2_w1, v.ff2_b1, v.ff2_w2, v.ff2_b2);
        return block_test::layer_norm(x4, d, h(v.out_norm_w), o(v.out_norm_b), 1e-5);
    }
};

}  // namespace ravlin::block_test
