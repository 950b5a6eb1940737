// Double-precision reference of the Conformer pieces (subsampling front,
// attention with relative positions, convolution module, whole block) for the
// graph tests of the blocks and of the families built from them.
#pragma once

#include <cmath>
#include <functional>
#include <vector>

#include "graph/block_test_support.h"
#include "graph/conformer_block.h"
#include "graph/conformer_pre_encode.h"

namespace ravlin::block_test {

// Rows [from, from + n) of a sequence of rows of width d.
inline Vec rows(const Vec& x, int d, int from, int n) {
    return Vec(x.begin() + size_t(from) * d, x.begin() + size_t(from + n) * d);
}
inline Vec concat_rows(Vec a, const Vec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Value of a mask of extents ne broadcast at (j, i, h, b).
inline double mask_at(const ggml_tensor* m, const std::vector<float>& mv, int j, int i, int h, int b) {
    const int64_t* ne = m->ne;
    return mv[size_t((j % ne[0]) + ne[0] * ((i % ne[1]) + ne[1] * ((h % ne[2]) + ne[2] * (b % ne[3]))))];
}

// One Conformer block's weights read through `w`.
struct ConformerReference {
    const HostValues& w;
    const conformer::BlockView& v;
    int d, H;

    const std::vector<float>& h(const ggml_tensor* t) const { return w.host(t); }
    const std::vector<float>* o(const ggml_tensor* t) const { return w.host_opt(t); }

    Vec ff_residual(const Vec& x, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1, ggml_tensor* b1,
                    ggml_tensor* w2, ggml_tensor* b2) const {
        const int dff = static_cast<int>(w1->ne[1]);
        Vec hdn = linear(layer_norm(x, d, h(nw), o(nb), 1e-5), d, h(w1), dff, o(b1));
        for (double& e : hdn) e = silu(e);
        return add(x, linear(hdn, dff, h(w2), d, o(b2)), 0.5);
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
                softmax(sc);
                for (int j = 0; j < Tkv; ++j)
                    for (int e = 0; e < dh; ++e) out[i * d + hh * dh + e] += sc[j] * vv[j * d + hh * dh + e];
            }
        return out;
    }

    // Full attention of queries xq over keys and values from xkv, with the output projection.
    Vec attention(const Vec& xq, const Vec& xkv, const Vec& p, const std::function<int(int, int)>& row_of,
                  const std::function<double(int, int, int)>& extra) const {
        const int Tq = int(xq.size() / d), Tkv = int(xkv.size() / d);
        Vec q = linear(xq, d, h(v.q_w), d, o(v.q_b));
        Vec k = linear(xkv, d, h(v.k_w), d, o(v.k_b));
        Vec vv = linear(xkv, d, h(v.v_w), d, o(v.v_b));
        return linear(core(q, k, vv, p, Tq, Tkv, row_of, extra), d, h(v.out_w), d, o(v.out_b));
    }

    // Convolution module of one sequence, padded pl / pr (pl = pr: symmetric),
    // with `cache` (pl rows) in front when given.
    Vec conv(const Vec& x, int K, int pl, int pr, int norm_kind, const Vec* cache, const std::vector<float>* mask) const {
        const int T = int(x.size() / d);
        Vec hh = linear(x, d, h(v.pw1_w), 2 * d, o(v.pw1_b));
        Vec y(size_t(T) * d);
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < d; ++c)
                y[t * d + c] = hh[t * 2 * d + c] * sigmoid(hh[t * 2 * d + d + c]) * (mask ? (*mask)[t] : 1.0);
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
            z = layer_norm(z, d, h(v.conv_ln_w), o(v.conv_ln_b), 1e-5);
        } else {
            for (int t = 0; t < T; ++t)
                for (int c = 0; c < d; ++c) z[t * d + c] = z[t * d + c] * h(v.bn_scale)[c] + h(v.bn_shift)[c];
        }
        for (double& e : z) e = silu(e);
        return linear(z, d, h(v.pw2_w), d, o(v.pw2_b));
    }

    // The whole block on one sequence: attention over the keys row_of allows,
    // convolution padded (K - 1) / 2 on both sides.
    Vec block_with(const Vec& x, const Vec& p, int K, const std::function<int(int, int)>& row_of,
                   const std::function<double(int, int, int)>& extra, int norm_kind = 0) const {
        Vec x1 = ff_residual(x, v.ff1_norm_w, v.ff1_norm_b, v.ff1_w1, v.ff1_b1, v.ff1_w2, v.ff1_b2);
        Vec xn = layer_norm(x1, d, h(v.attn_norm_w), o(v.attn_norm_b), 1e-5);
        Vec x2 = add(x1, attention(xn, xn, p, row_of, extra));
        Vec cn = layer_norm(x2, d, h(v.conv_norm_w), o(v.conv_norm_b), 1e-5);
        Vec x3 = add(x2, conv(cn, K, (K - 1) / 2, (K - 1) / 2, norm_kind, nullptr, nullptr));
        Vec x4 = ff_residual(x3, v.ff2_norm_w, v.ff2_norm_b, v.ff2_w1, v.ff2_b1, v.ff2_w2, v.ff2_b2);
        return layer_norm(x4, d, h(v.out_norm_w), o(v.out_norm_b), 1e-5);
    }

    // The whole block with full attention over a table of 2T - 1 rows.
    Vec block(const Vec& x, const Vec& p, int K, const std::function<double(int, int, int)>& extra) const {
        const int T = int(x.size() / d);
        return block_with(x, p, K, [T](int i, int j) { return T - 1 - i + j; }, extra);
    }
};

// The relative sinusoidal table of distances T - 1 … -(T - 1) (row r: distance T - 1 - r).
inline Vec relative_table(int T, int d) {
    Vec t(size_t(2 * T - 1) * d, 0.0);
    for (int r = 0; r < 2 * T - 1; ++r)
        for (int k = 0; k < d / 2; ++k) {
            const double a = double(T - 1 - r) * std::exp(-std::log(10000.0) * 2.0 * k / d);
            t[size_t(r) * d + 2 * k] = std::sin(a);
            t[size_t(r) * d + 2 * k + 1] = std::cos(a);
        }
    return t;
}

// ---- subsampling front -----------------------------------------------------------

// An image stack [W, H, C, N] in ggml order.
struct Image {
    int W, H, C, N;
    Vec v;
    double& at(int x, int y, int c, int n) { return v[((size_t(n) * C + c) * H + y) * W + x]; }
};

// Stride-s convolution with padding p; depthwise when the kernel has one input channel per output.
inline Image conv2d(Image in, const std::vector<float>& k, int KW, int OC, int s, int p, bool depthwise,
                    const std::vector<float>& bias) {
    Image out{0, 0, OC, in.N, {}};
    const size_t in_size = size_t(in.C) * in.H * in.W;
    for (int n = 0; n < in.N; ++n) {
        const Vec x(in.v.begin() + n * in_size, in.v.begin() + (n + 1) * in_size);
        const Vec y = conv2d(x, in.C, in.H, in.W, k, OC, KW, KW, depthwise ? in.C : 1, s, p, &bias, out.H, out.W);
        out.v.insert(out.v.end(), y.begin(), y.end());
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

// The front without masks on one utterance `mel` (M mel bins of T frames,
// frame fastest), causal or not: frames [T_out x d].
inline Vec pre_encode(const HostValues& w, const conformer::PreEncodeView& v, const Vec& mel, int M, int T,
                      bool causal = false) {
    const int C = static_cast<int>(v.conv0_w->ne[3]);
    const int p = causal ? 2 : 1;
    auto next = [&](int x) { return causal ? x / 2 + 1 : (x - 1) / 2 + 1; };
    Image im{M, T, 1, 1, Vec(size_t(M) * T)};
    for (int m = 0; m < M; ++m)
        for (int t = 0; t < T; ++t) im.at(m, t, 0, 0) = mel[size_t(m) * T + t];
    im = conv2d(im, w.host(v.conv0_w), 3, C, 2, p, false, w.host(v.conv0_b));
    relu(im);
    int F = next(M), TT = next(T);
    if (causal) zero_beyond(im, F, TT);
    ggml_tensor* dws[2] = {v.conv2_w, v.conv5_w};
    ggml_tensor* dwb[2] = {v.conv2_b, v.conv5_b};
    ggml_tensor* pws[2] = {v.conv3_w, v.conv6_w};
    ggml_tensor* pwb[2] = {v.conv3_b, v.conv6_b};
    for (int s = 0; s < 2; ++s) {
        im = conv2d(im, w.host(dws[s]), 3, C, 2, p, true, w.host(dwb[s]));
        im = conv2d(im, w.host(pws[s]), 1, C, 1, 0, false, w.host(pwb[s]));
        relu(im);
        F = next(F), TT = next(TT);
        if (causal && s == 0) zero_beyond(im, F, TT);
    }
    Vec flat(size_t(TT) * C * F);
    for (int t = 0; t < TT; ++t)
        for (int ch = 0; ch < C; ++ch)
            for (int f = 0; f < F; ++f) flat[(size_t(t) * C + ch) * F + f] = im.at(f, t, ch, 0);
    const int d = static_cast<int>(v.out_w->ne[1]);
    return linear(flat, F * C, w.host(v.out_w), d, w.host_opt(v.out_b));
}

}  // namespace ravlin::block_test
