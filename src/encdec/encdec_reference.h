// Test builds only: the double-precision host implementation of the
// encoder-decoder families' graphs, written from the model description: the
// FastConformer encoder with its bridge, and the pre-norm decoder over all
// positions (causal self attention, cross attention, feed-forward, head).
#pragma once

#include <cstdint>
#include <vector>

#include "encdec/encdec_model.h"
#include "graph/block_test_support.h"
#include "graph/conformer_test_support.h"

namespace ravlin::encdec::reference {

using block_test::Tensors;
using block_test::Vec;

// Random weights over the family's table (norm scales near 1, small biases),
// with random folded batch-norm vectors in place of the load-time fusion.
inline Weights make_weights(Tensors& t, const TensorTable& table, const Geometry& geo,
                            ggml_type matrix = GGML_TYPE_F32) {
    Weights w;
    weights::make_tensors(table_for(table, geo), geo, w,
                          [&](const weights::TensorSpec<Weights>& s, const std::string&, const std::vector<int64_t>& ne,
                              int) -> ggml_tensor* {
                              // This type matters in the default branch alone. Norm gains, biases
                              // and table fills are made F32 whatever matrix type the caller asks
                              // for.
                              const ggml_type type = s.kinds == weights::Kinds::f32 ? GGML_TYPE_F32 : matrix;
                              switch (s.fill) {
                                  case weights::Fill::ones: {
                                      // Random values are read back, moved up by 1 and stored as a
                                      // second tensor, which is the one returned. The first serves
                                      // as a source of numbers.
                                      ggml_tensor* r = t.rand(ne, GGML_TYPE_F32, 0.2f);
                                      std::vector<float> v = t.host(r);
                                      for (float& x : v) x += 1.0f;
                                      return t.input(ne, v);
                                  }
                                  case weights::Fill::zeros:
                                  case weights::Fill::bias: return t.rand(ne, GGML_TYPE_F32, 0.1f);
                                  case weights::Fill::table: return t.rand(ne, GGML_TYPE_F32, 1.0f);
                                  default: return t.rand(ne, type, 0.3f);
                              }
                          });
    // Both vectors hold one value per encoder channel. They are set after make_tensors has sized
    // w.enc, since the loop needs the blocks to exist.
    for (EncoderBlock& b : w.enc) {
        b.bn_scale = t.rand({geo.encoder.d_model}, GGML_TYPE_F32, 1.0f);
        b.bn_shift = t.rand({geo.encoder.d_model}, GGML_TYPE_F32, 0.5f);
    }
    return w;
}

// Copies pointers, not data, so the tensors must outlive the view. An optional tensor the block
// lacks stays null in the view. A field added to BlockView has to be added here too, or it keeps
// its default.
inline conformer::BlockView view_of(const EncoderBlock& b) {
    conformer::BlockView v;
    v.ff1_norm_w = b.norm_ff1_w, v.ff1_norm_b = b.norm_ff1_b, v.ff1_w1 = b.ff1_w1, v.ff1_b1 = b.ff1_b1;
    v.ff1_w2 = b.ff1_w2, v.ff1_b2 = b.ff1_b2, v.attn_norm_w = b.norm_attn_w, v.attn_norm_b = b.norm_attn_b;
    v.q_w = b.q_w, v.q_b = b.q_b, v.k_w = b.k_w, v.k_b = b.k_b, v.v_w = b.v_w, v.v_b = b.v_b;
    v.out_w = b.out_w, v.out_b = b.out_b, v.pos_w = b.pos_w, v.pos_bias_u = b.pos_bias_u, v.pos_bias_v = b.pos_bias_v;
    v.conv_norm_w = b.norm_conv_w, v.conv_norm_b = b.norm_conv_b, v.pw1_w = b.pw1_w, v.pw1_b = b.pw1_b;
    v.dw_w = b.dw_w, v.dw_b = b.dw_b, v.pw2_w = b.pw2_w, v.pw2_b = b.pw2_b, v.bn_scale = b.bn_scale;
    v.bn_shift = b.bn_shift, v.ff2_norm_w = b.norm_ff2_w, v.ff2_norm_b = b.norm_ff2_b, v.ff2_w1 = b.ff2_w1;
    v.ff2_b1 = b.ff2_b1, v.ff2_w2 = b.ff2_w2, v.ff2_b2 = b.ff2_b2, v.out_norm_w = b.norm_out_w;
    v.out_norm_b = b.norm_out_b;
    return v;
}

// The [D, 2T - 1] relative sinusoidal table: row r holds position T - 1 - r.
inline Vec position_rows(int D, int T) {
    // For T = 3 there are five rows, for positions 2, 1, 0, -1, -2. T must be at least 1, as 2T -
    // 1 is negative at 0.
    Vec p(size_t(2 * T - 1) * D, 0.0);
    for (int r = 0; r < 2 * T - 1; ++r)
        for (int i = 0; i < D / 2; ++i) {
            // The frequency is 10000^(-2i/D), so the pair i = 0 turns by one radian per position.
            // Sines go to the even columns and cosines to the odd ones, which assumes an even D.
            const double w = std::exp(-2.0 * i * std::log(10000.0) / D), pos = T - 1 - r;
            p[size_t(r) * D + 2 * i] = std::sin(pos * w);
            p[size_t(r) * D + 2 * i + 1] = std::cos(pos * w);
        }
    return p;
}

// Without a bridge the two vectors are equal; with one, they differ in row width.
struct EncoderOut {
    Vec native;  // [T x D] before the bridge
    Vec out;     // [T x width] what the decoder consumes
    int T = 0;
};

// The encoder over mel [128 bins x n frames] (bin-major).
inline EncoderOut encoder(const Tensors& t, const Weights& w, const Geometry& geo, const std::vector<float>& mel,
                          int n) {
    EncoderOut r;
    const int D = geo.encoder.d_model, H = geo.encoder.n_heads, K = geo.encoder.conv_kernel;
    Vec x = block_test::pre_encode(t, w.pre, Vec(mel.begin(), mel.end()), geo.num_mels, n);
    // The length is taken from the subsampling output itself, not from a formula, so a wrong
    // formula elsewhere shows up as a difference.
    r.T = static_cast<int>(x.size() / D);
    const Vec pos = position_rows(D, r.T);
    for (const EncoderBlock& b : w.enc) {
        const conformer::BlockView v = view_of(b);
        const block_test::ConformerReference ref{t, v, D, H};
        // Every block has its own projection of the shared sinusoids, so this table is made anew
        // inside the loop. The projection has no bias.
        const Vec table = block_test::linear(pos, D, t.host(b.pos_w), D, nullptr);
        x = ref.block(x, table, K, [](int, int, int) { return 0.0; });
    }
    r.native = x;
    // With no bridge the encoder width must equal the decoder width, because decoder_logits reads
    // these rows at the decoder's width.
    r.out = w.bridge_w ? block_test::linear(x, D, t.host(w.bridge_w), geo.decoder.d_model, t.host_opt(w.bridge_b)) : x;
    return r;
}

// Raw logits [n x V] of the decoder over tokens at positions 0 .. n-1, every
// position seeing itself and those before, cross attention over enc [T x Hd].
inline Vec decoder_logits(const Tensors& t, const Weights& w, const Geometry& geo, const Vec& enc, int T,
                          const std::vector<int32_t>& tokens) {
    const int Hd = geo.decoder.d_model, H = geo.decoder.n_heads, I = geo.decoder.d_ff, V = geo.vocab;
    const int n = static_cast<int>(tokens.size());
    // Both are row tables of width Hd: E is indexed by token id and P by position. Ids must be
    // below the number of rows in E, and n must not exceed the rows in P.
    const auto& E = t.host(w.token_embd);
    const auto& P = t.host(w.pos_enc);
    Vec x(size_t(n) * Hd);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < Hd; ++c) x[size_t(i) * Hd + c] = E[size_t(tokens[i]) * Hd + c] + P[size_t(i) * Hd + c];
    const auto ln = [&](const Vec& v, ggml_tensor* g, ggml_tensor* b) {
        return block_test::layer_norm(v, Hd, t.host(g), t.host_opt(b), 1e-5);
    };
    const auto lin = [&](const Vec& v, int in, ggml_tensor* W, int out, ggml_tensor* b) {
        return block_test::linear(v, in, t.host(W), out, t.host_opt(b));
    };
    x = ln(x, w.embed_norm_w, w.embed_norm_b);
    // Any activation name other than "relu" is computed as SiLU.
    const bool relu = geo.decoder.activation == "relu";
    for (const DecoderBlock& b : w.dec) {
        // Pre-norm order: h is the normalised copy that feeds the sublayer, while x carries the
        // unnormalised residual sum through the block.
        Vec h = ln(x, b.norm_self_w, b.norm_self_b);
        const graph::AttnWeights& s = b.self_attn;
        // Row i attends to columns 0 to i, so row 2 of four tokens sees 0, 1 and 2 and not 3.
        Vec a = block_test::attention_rows(lin(h, Hd, s.q_w, Hd, s.q_b), lin(h, Hd, s.k_w, Hd, s.k_b),
                                           lin(h, Hd, s.v_w, Hd, s.v_b), n, n, Hd, H,
                                           [](int i, int j) { return j <= i; });
        x = block_test::add(x, lin(a, Hd, s.out_w, Hd, s.out_b));
        h = ln(x, b.norm_cross_w, b.norm_cross_b);
        const graph::AttnWeights& c = b.cross_attn;
        // Queries come from the n decoder rows, keys and values from the T encoder frames. The
        // encoder rows are used as given, without a norm, and all frames are visible.
        a = block_test::attention_rows(lin(h, Hd, c.q_w, Hd, c.q_b), lin(enc, Hd, c.k_w, Hd, c.k_b),
                                       lin(enc, Hd, c.v_w, Hd, c.v_b), n, T, Hd, H, [](int, int) { return true; });
        x = block_test::add(x, lin(a, Hd, c.out_w, Hd, c.out_b));
        h = lin(ln(x, b.norm_ff_w, b.norm_ff_b), Hd, b.ff_in_w, I, b.ff_in_b);
        for (double& e : h) e = relu ? std::max(e, 0.0) : block_test::silu(e);
        x = block_test::add(x, lin(h, I, b.ff_out_w, Hd, b.ff_out_b));
    }
    x = ln(x, w.final_norm_w, w.final_norm_b);
    // With no head matrix the token embedding serves as the output projection, which works because
    // it already holds one row of width Hd for each vocabulary entry. The head bias stays optional
    // in both cases.
    return lin(x, Hd, w.head_w ? w.head_w : w.token_embd, V, w.head_b);
}

}  // namespace ravlin::encdec::reference
