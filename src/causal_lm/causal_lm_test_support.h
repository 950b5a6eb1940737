// Test builds only: the causal language-model block in double precision, for
// tests of the block builders and of the families' decoders built on them.
#pragma once

#include <cmath>
#include <vector>

#include "graph/block_test_support.h"

namespace ravlin::causal_lm::test {

using block_test::Vec;

struct RefBlockShape {
    int E = 0;      // width
    int H = 0;      // query heads
    int HKV = 0;    // key/value heads
    int HD = 0;     // head width
    int INTER = 0;  // feed-forward width
    double rope_theta = 10000.0;
    double eps = 1e-6;
};

// Host weights of one block, ggml layouts ([in, out], in fastest); the norms
// of q and k may be null.
struct RefBlockWeights {
    const std::vector<float>* attn_norm = nullptr;
    const std::vector<float>* ffn_norm = nullptr;
    const std::vector<float>* wq = nullptr;
    const std::vector<float>* wk = nullptr;
    const std::vector<float>* wv = nullptr;
    const std::vector<float>* wo = nullptr;
    const std::vector<float>* q_norm = nullptr;
    const std::vector<float>* k_norm = nullptr;
    const std::vector<float>* gate = nullptr;  // [E, INTER]
    const std::vector<float>* up = nullptr;    // [E, INTER]
    const std::vector<float>* down = nullptr;  // [INTER, E]
};

// The block's output on one sequence of rows `x` at `pos`; row t sees rows
// j <= t. Also the rotated keys and the values (rows of HKV x HD).
struct RefOut {
    Vec out, keys, values;
};
inline RefOut reference_block(const RefBlockShape& s, const RefBlockWeights& w, const Vec& x,
                              const std::vector<int>& pos) {
    namespace ref = block_test;
    const int E = s.E, H = s.H, HKV = s.HKV, HD = s.HD, INTER = s.INTER;
    const int N = int(x.size() / E);
    const Vec hn = ref::rms_norm(x, E, *w.attn_norm, s.eps);
    Vec q = ref::linear(hn, E, *w.wq, H * HD, nullptr);
    Vec k = ref::linear(hn, E, *w.wk, HKV * HD, nullptr);
    const Vec vv = ref::linear(hn, E, *w.wv, HKV * HD, nullptr);
    if (w.q_norm) q = ref::rms_norm(q, HD, *w.q_norm, s.eps);
    if (w.k_norm) k = ref::rms_norm(k, HD, *w.k_norm, s.eps);
    auto rope = [&](Vec& t, int heads) {
        for (int n = 0; n < N; ++n)
            for (int h = 0; h < heads; ++h)
                for (int i = 0; i < HD / 2; ++i) {
                    const double th = pos[n] * std::pow(s.rope_theta, -2.0 * i / HD);
                    double& a = t[(size_t(n) * heads + h) * HD + i];
                    double& b = t[(size_t(n) * heads + h) * HD + i + HD / 2];
                    const double a0 = a, b0 = b;
                    a = a0 * std::cos(th) - b0 * std::sin(th);
                    b = a0 * std::sin(th) + b0 * std::cos(th);
                }
    };
    rope(q, H);
    rope(k, HKV);
    Vec o(size_t(N) * H * HD, 0.0);
    for (int h = 0; h < H; ++h) {
        const int g = h / (H / HKV);
        for (int t = 0; t < N; ++t) {
            std::vector<double> sc(static_cast<size_t>(t + 1));
            for (int j = 0; j <= t; ++j) {
                double d = 0;
                for (int e = 0; e < HD; ++e) d += q[(size_t(t) * H + h) * HD + e] * k[(size_t(j) * HKV + g) * HD + e];
                sc[j] = d / std::sqrt(double(HD));
            }
            ref::softmax(sc);
            for (int j = 0; j <= t; ++j)
                for (int e = 0; e < HD; ++e)
                    o[(size_t(t) * H + h) * HD + e] += sc[j] * vv[(size_t(j) * HKV + g) * HD + e];
        }
    }
    const Vec x1 = ref::add(x, ref::linear(o, H * HD, *w.wo, E, nullptr));
    const Vec n2 = ref::rms_norm(x1, E, *w.ffn_norm, s.eps);
    const Vec gate = ref::linear(n2, E, *w.gate, INTER, nullptr), up = ref::linear(n2, E, *w.up, INTER, nullptr);
    Vec act(size_t(N) * INTER);
    for (size_t i = 0; i < act.size(); ++i) act[i] = ref::silu(gate[i]) * up[i];
    return {ref::add(x1, ref::linear(act, INTER, *w.down, E, nullptr)), k, vv};
}

}  // namespace ravlin::causal_lm::test
