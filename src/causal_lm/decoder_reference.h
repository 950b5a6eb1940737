// Test builds only: the causal language-model decoder in double precision on
// host copies of its weights (pre-norm RMS blocks, rotate-half RoPE, grouped
// query attention with optional per-head q/k norms, gated SiLU feed-forward,
// final norm and head), for checking the graphs built over `causal_lm` blocks.
#pragma once

#include <cmath>
#include <vector>

#include "graph/block_test_support.h"

namespace ravlin::causal_lm::reference {

using block_test::Vec;

struct Shape {
    int hidden = 0, heads = 0, kv_heads = 0, head_dim = 0, inter = 0, vocab = 0;
    double eps = 1e-6, theta = 10000.0;
};

// Host values of one block; q_norm and k_norm may be null. gate_up holds the
// gate rows then the up rows ([hidden, 2 x inter] in ggml order).
struct Block {
    const std::vector<float>* attn_norm = nullptr;
    const std::vector<float>* ffn_norm = nullptr;
    const std::vector<float>* wq = nullptr;
    const std::vector<float>* wk = nullptr;
    const std::vector<float>* wv = nullptr;
    const std::vector<float>* wo = nullptr;
    const std::vector<float>* q_norm = nullptr;
    const std::vector<float>* k_norm = nullptr;
    const std::vector<float>* gate_up = nullptr;
    const std::vector<float>* down = nullptr;
};

// One block over rows x [T][hidden] at positions pos; row i sees rows j <= i.
inline Vec block(const Shape& s, const Block& b, const Vec& x, const std::vector<int>& pos) {
    namespace ref = block_test;
    const int E = s.hidden, H = s.heads, G = s.kv_heads, D = s.head_dim, T = static_cast<int>(pos.size());
    const Vec hn = ref::rms_norm(x, E, *b.attn_norm, s.eps);
    Vec q = ref::linear(hn, E, *b.wq, H * D, nullptr);
    Vec k = ref::linear(hn, E, *b.wk, G * D, nullptr);
    const Vec v = ref::linear(hn, E, *b.wv, G * D, nullptr);
    if (b.q_norm) q = ref::rms_norm(q, D, *b.q_norm, s.eps);
    if (b.k_norm) k = ref::rms_norm(k, D, *b.k_norm, s.eps);
    ref::rope_half(q, D, s.theta, [&](size_t r) { return double(pos[r / size_t(H)]); });
    ref::rope_half(k, D, s.theta, [&](size_t r) { return double(pos[r / size_t(G)]); });
    const Vec o = ref::attention(q, T, k, v, T, H, G, D, 1.0 / std::sqrt(double(D)),
                                 [](int i, int j) { return j <= i; });
    const Vec x1 = ref::add(x, ref::linear(o, H * D, *b.wo, E, nullptr));
    const Vec g = ref::linear(ref::rms_norm(x1, E, *b.ffn_norm, s.eps), E, *b.gate_up, 2 * s.inter, nullptr);
    Vec a(size_t(T) * s.inter);
    for (int t = 0; t < T; ++t)
        for (int i = 0; i < s.inter; ++i)
            a[size_t(t) * s.inter + i] =
                ref::silu(g[size_t(t) * 2 * s.inter + i]) * g[size_t(t) * 2 * s.inter + s.inter + i];
    return ref::add(x1, ref::linear(a, s.inter, *b.down, E, nullptr));
}

// Logits rows [T][vocab] of the input rows x (embeddings, audio already
// added) at positions 0 ... T - 1 through every block, the final norm and the
// head [hidden, vocab].
inline Vec logits(const Shape& s, const std::vector<Block>& blocks, const std::vector<float>& output_norm,
                  const std::vector<float>& head, Vec x) {
    std::vector<int> pos(x.size() / size_t(s.hidden));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int>(i);
    for (const Block& b : blocks) x = block(s, b, x, pos);
    return block_test::linear(block_test::rms_norm(x, s.hidden, output_norm, s.eps), s.hidden, head, s.vocab,
                              nullptr);
}

}  // namespace ravlin::causal_lm::reference
