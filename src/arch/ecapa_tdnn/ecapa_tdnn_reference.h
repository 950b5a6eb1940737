// Test support: the ECAPA-TDNN network in double precision on host arrays,
// written from the layer descriptions, for checking the graph. Activations are
// time-major (T rows of channels); weights come by tensor name as floats.
#pragma once

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "graph/block_test_support.h"

namespace ravlin::ecapa_tdnn::reference {

using block_test::Vec;
using Tensors = std::map<std::string, std::vector<float>>;

// Every named point of the network, time-major where it has a time axis.
struct Forward {
    Vec blk0;                       // T x C
    Vec tdnn1, res2, se;            // block 1 only, T x C
    // Taken after the residual addition, so each entry is also the input of the next block.
    std::array<Vec, k_blocks> out;  // T x C each
    Vec mfa;                        // T x C_mfa
    Vec attn_logits;                // T x C_mfa, with the attention bias
    Vec pooled;                     // mean then deviation, 2 C_mfa
    Vec emb;                        // E
    Vec hidden;                     // Hc
    Vec logits;                     // L
};

class Network {
public:
    Network(const HParams& hp, const Tensors& w) : hp_(hp), w_(w) {}

    // `mel` holds T rows of M values.
    Forward run(const std::vector<float>& mel, int T) const {
        const int M = hp_.num_mels, C = hp_.block_channels(), Cm = hp_.mfa_channels();
        Forward f;
        // The rectifier comes before the normalisation, here and in every other layer that has
        // both. Swapping them would change the result.
        f.blk0 = norm(relu(conv(Vec(mel.begin(), mel.end()), T, M, "blk.0.conv", C, 0)), "blk.0.bn");
        Vec x = f.blk0;
        // `b` counts from 1 because it serves as both the tensor name's number and the stage index
        // for kernel and dilation; stage 0 is the first layer. Only the output array needs `b -
        // 1`.
        for (int b = 1; b <= k_blocks; ++b) {
            const std::string p = "blk." + std::to_string(b);
            const Vec h = tdnn(x, C, p + ".tdnn1", C);
            const Vec r2 = res2(h, T, b);
            Vec r = tdnn(r2, C, p + ".tdnn2", C);
            // The gate is applied to `r` in place, so `f.se` below records the gated values before
            // the block's input is added back.
            squeeze_excite(r, T, p);
            if (b == 1) {
                f.tdnn1 = h;
                f.res2 = r2;
                f.se = r;
            }
            x = block_test::add(r, x);
            f.out[static_cast<size_t>(b - 1)] = x;
        }
        // Three products summed equal one layer over the three block outputs laid side by side.
        // The products carry no bias of their own; it is added once to the sum, as passing it to
        // each would count it three times.
        Vec m = block_test::add(block_test::add(lin(f.out[2], C, "mfa.w3.weight", Cm, nullptr),
                                                lin(f.out[0], C, "mfa.w1.weight", Cm, nullptr)),
                                lin(f.out[1], C, "mfa.w2.weight", Cm, nullptr));
        add_bias(m, "mfa.bias");
        f.mfa = norm(relu(m), "mfa.bn");
        // `pool` reads `f.mfa` and fills `f.attn_logits` and `f.pooled`, so it has to run after
        // the first is set and before the embedding is computed.
        pool(f, T);
        f.emb = lin(f.pooled, 2 * Cm, "fc.weight", hp_.embedding_dim, "fc.bias");
        // The leaky rectifier acts twice, on the embedding and after the hidden layer. `f.emb`
        // keeps the values from before the first of these.
        f.hidden = leaky(lin(leaky(f.emb), hp_.embedding_dim, "cls.l1.weight", hp_.classifier_hidden, "cls.l1.bias"));
        f.logits = lin(f.hidden, hp_.classifier_hidden, "cls.out.weight", hp_.n_labels, "cls.out.bias");
        return f;
    }

private:
    // A missing name throws from `std::map::at`, so a misspelt or absent tensor ends the run
    // instead of counting as zeros.
    const std::vector<float>& at(const std::string& name) const { return w_.at(name); }

    Vec lin(const Vec& x, int in, const std::string& weight, int out, const char* bias) const {
        const std::string b = bias ? bias : "";
        return block_test::linear(x, in, at(weight), out, bias ? &at(b) : nullptr);
    }
    // Takes a copy, so recorded activations passed in stay as they were.
    static Vec relu(Vec x) {
        for (double& v : x) v = std::max(v, 0.0);
        return x;
    }
    Vec leaky(Vec x) const {
        for (double& v : x) v = block_test::leaky_relu(v, hp_.classifier_leaky_slope);
        return x;
    }
    // Per-channel bias, scale and shift over rows of the tensor's width.
    void add_bias(Vec& x, const std::string& name) const {
        const std::vector<float>& b = at(name);
        // The bias length is the row width, so the remainder is the channel: with 8 channels,
        // element 19 is row 2, channel 3.
        for (size_t i = 0; i < x.size(); ++i) x[i] += b[i % b.size()];
    }
    Vec norm(Vec x, const std::string& prefix) const {
        const std::vector<float>& s = at(prefix + ".scale");
        const std::vector<float>& t = at(prefix + ".shift");
        // The normalisation is a plain scale and shift per channel; no statistics are computed
        // from the input.
        for (size_t i = 0; i < x.size(); ++i) x[i] = x[i] * s[i % s.size()] + t[i % t.size()];
        return x;
    }
    Vec tdnn(const Vec& x, int in, const std::string& prefix, int out) const {
        return norm(relu(lin(x, in, prefix + ".weight", out, (prefix + ".bias").c_str())), prefix + ".bn");
    }
    // Dilated convolution over reflect-padded time: weight {in, out, k} under
    // `prefix` + ".weight", plus its bias; kernel and dilation of `stage`.
    Vec conv(const Vec& x, int T, int in, const std::string& prefix, int out, int stage) const {
        const int k = hp_.kernel_sizes[static_cast<size_t>(stage)], d = hp_.dilations[static_cast<size_t>(stage)];
        // This padding keeps T frames: k=3 with d=4 gives 4 on each side. An odd kernel makes (k -
        // 1) * d even, so the halving is exact.
        const int pad = (k - 1) * d / 2;
        const std::vector<float>& W = at(prefix + ".weight");
        const std::vector<float>& b = at(prefix + ".bias");
        Vec y(static_cast<size_t>(T) * out);
        for (int t = 0; t < T; ++t)
            for (int o = 0; o < out; ++o) {
                double s = b[static_cast<size_t>(o)];
                for (int i = 0; i < k; ++i) {
                    int u = t - pad + i * d;
                    // Mirrors without repeating the edge frame: for T=5, position -1 reads frame 1
                    // and position 5 reads frame 3. It reflects only once, so `pad` must be at
                    // most T - 1; beyond that the index would leave the array.
                    u = u < 0 ? -u : u < T ? u : 2 * T - 2 - u;
                    // The input channel varies fastest in the weight, then the output channel,
                    // then the tap. Tap 0 meets the earliest frame; the kernel is not flipped.
                    for (int j = 0; j < in; ++j)
                        s += double(W[static_cast<size_t>((i * out + o) * in + j)]) * x[static_cast<size_t>(u) * in + j];
                }
                y[static_cast<size_t>(t) * out + o] = s;
            }
        return y;
    }
    // Group 0 passes; group g takes its channels plus the previous group's
    // output (from group 2 on) through convolution g - 1.
    Vec res2(const Vec& h, int T, int block) const {
        const int C = hp_.block_channels(), w = hp_.group_width();
        // Starting from a copy of `h` is what lets group 0 through unchanged; the loop overwrites
        // the other groups' channels.
        Vec out = h, prev;
        for (int g = 1; g < k_res2net_scale; ++g) {
            // `prev` is still empty at group 1, so the sum below reads it only from group 2 on.
            Vec u(static_cast<size_t>(T) * w);
            for (int t = 0; t < T; ++t)
                for (int j = 0; j < w; ++j)
                    u[static_cast<size_t>(t) * w + j] =
                        h[static_cast<size_t>(t) * C + g * w + j] + (g >= 2 ? prev[static_cast<size_t>(t) * w + j] : 0.0);
            const std::string p = "blk." + std::to_string(block) + ".res2." + std::to_string(g - 1);
            prev = norm(relu(conv(u, T, w, p + ".conv", w, block)), p + ".bn");
            for (int t = 0; t < T; ++t)
                for (int j = 0; j < w; ++j)
                    out[static_cast<size_t>(t) * C + g * w + j] = prev[static_cast<size_t>(t) * w + j];
        }
        return out;
    }
    void squeeze_excite(Vec& r, int T, const std::string& p) const {
        const int C = hp_.block_channels(), S = hp_.se_channels;
        // The mean of each channel over all T frames. The gate made from it is one factor per
        // channel, applied alike to every frame.
        Vec s(static_cast<size_t>(C), 0.0);
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < C; ++c) s[static_cast<size_t>(c)] += r[static_cast<size_t>(t) * C + c] / T;
        const Vec z = relu(lin(s, C, p + ".se.c1.weight", S, (p + ".se.c1.bias").c_str()));
        Vec g = lin(z, S, p + ".se.c2.weight", C, (p + ".se.c2.bias").c_str());
        for (double& v : g) v = block_test::sigmoid(v);
        for (size_t i = 0; i < r.size(); ++i) r[i] *= g[i % static_cast<size_t>(C)];
    }
    // The lower bound matters for a constant channel, whose variance is 0, and for rounding that
    // leaves a tiny negative difference, where the root would be NaN. Either gives sqrt(asp_eps).
    double floor_sqrt(double v) const { return std::sqrt(std::clamp(v, double(hp_.asp_eps), double(FLT_MAX))); }
    // Attentive statistics pooling; the attention bias enters the softmax here.
    void pool(Forward& f, int T) const {
        const int Cm = hp_.mfa_channels(), A = hp_.attention_channels;
        const Vec& m = f.mfa;
        // Unweighted mean and deviation per channel, dividing by T and not T - 1: the values 1 and
        // 3 give mean 2 and deviation 1.
        Vec mu0(static_cast<size_t>(Cm), 0.0), sd0(static_cast<size_t>(Cm), 0.0);
        for (int c = 0; c < Cm; ++c) {
            double s = 0, q = 0;
            for (int t = 0; t < T; ++t) s += m[static_cast<size_t>(t) * Cm + c];
            mu0[static_cast<size_t>(c)] = s / T;
            for (int t = 0; t < T; ++t) q += std::pow(m[static_cast<size_t>(t) * Cm + c] - s / T, 2);
            sd0[static_cast<size_t>(c)] = floor_sqrt(q / T);
        }
        // Mean and deviation are the same for every frame, so their share of the attention layer
        // is computed once and added to each row. The result equals one layer over frame, mean and
        // deviation side by side.
        Vec ctx = block_test::add(lin(mu0, Cm, "asp.tdnn.mean.weight", A, nullptr),
                                  lin(sd0, Cm, "asp.tdnn.std.weight", A, nullptr));
        add_bias(ctx, "asp.tdnn.bias");
        Vec a = lin(m, Cm, "asp.tdnn.x.weight", A, nullptr);
        for (size_t i = 0; i < a.size(); ++i) a[i] += ctx[i % static_cast<size_t>(A)];
        a = norm(relu(a), "asp.tdnn.bn");
        for (double& v : a) v = std::tanh(v);
        f.attn_logits = lin(a, A, "asp.attn.weight", Cm, "asp.attn.bias");
        f.pooled.assign(static_cast<size_t>(2 * Cm), 0.0);
        for (int c = 0; c < Cm; ++c) {
            // The softmax runs over time, separately for each channel, so each channel's weights
            // sum to 1 across the T frames.
            std::vector<double> alpha(static_cast<size_t>(T));
            for (int t = 0; t < T; ++t) alpha[static_cast<size_t>(t)] = f.attn_logits[static_cast<size_t>(t) * Cm + c];
            block_test::softmax(alpha);
            // Moments are taken around the plain mean. As the weights sum to 1, mu0 + z1 is the
            // weighted mean and z2 - z1 * z1 the weighted variance. Values 1 and 3 with weights
            // 0.25 and 0.75 give z1 = 0.5 and z2 = 1, so mean 2.5 and variance 0.75.
            double z1 = 0, z2 = 0;
            for (int t = 0; t < T; ++t) {
                const double dc = m[static_cast<size_t>(t) * Cm + c] - mu0[static_cast<size_t>(c)];
                z1 += alpha[static_cast<size_t>(t)] * dc;
                z2 += alpha[static_cast<size_t>(t)] * dc * dc;
            }
            f.pooled[static_cast<size_t>(c)] = mu0[static_cast<size_t>(c)] + z1;
            f.pooled[static_cast<size_t>(Cm + c)] = floor_sqrt(z2 - z1 * z1);
        }
    }

    // References, not copies: the parameters and the tensor map must outlive this object.
    const HParams& hp_;
    const Tensors& w_;
};

}  // namespace ravlin::ecapa_tdnn::reference
