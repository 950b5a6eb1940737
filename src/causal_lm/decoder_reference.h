// Test builds only: the causal language-model decoder in double precision on
// host copies of its weights (pre-norm RMS blocks, rotate-half RoPE, grouped
// query attention with optional per-head q/k norms, gated SiLU feed-forward,
// final norm and head), for checking the graphs built over `causal_lm` blocks.
#pragma once

#include <cstddef>
#include <vector>

#include "causal_lm/causal_lm_test_support.h"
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
    const auto half = static_cast<std::ptrdiff_t>(size_t(s.hidden) * size_t(s.inter));
    const std::vector<float> gate(b.gate_up->begin(), b.gate_up->begin() + half);
    const std::vector<float> up(b.gate_up->begin() + half, b.gate_up->end());
    const test::RefBlockShape shape{s.hidden, s.heads, s.kv_heads, s.head_dim, s.inter, s.theta, s.eps};
    const test::RefBlockWeights w{b.attn_norm, b.ffn_norm, b.wq, b.wk, b.wv, b.wo, b.q_norm, b.k_norm,
                                  &gate, &up, b.down};
    return test::reference_block(shape, w, x, pos).out;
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
