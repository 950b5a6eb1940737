// Test support: the family's computations in double precision on host
// arrays (the decoder's delay conditioning, the causal embedder, the
// sliding-window encoder and the projector), for checking the graphs.
#pragma once

#include <cmath>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "graph/block_test_support.h"

namespace ravlin::voxtral_realtime::reference {

using block_test::HostValues;
using block_test::Vec;

// One decoder layer's conditioning weights as floats in ggml order:
// linear_1 [hidden, ada_hidden], linear_2 [ada_hidden, hidden], norm_ffn [hidden].
struct AdaLayer {
    std::vector<float> linear_1;
    std::vector<float> linear_2;
    std::vector<float> norm_ffn;
};

// Per layer, over the time embedding t of the delay,
// (1 + linear_2 · GELU(linear_1 · t)) x norm_ffn: [hidden x layers].
inline Vec ada_scales(int n_delay, const std::vector<float>& inv_freq, const std::vector<AdaLayer>& layers, int hidden,
                      int ada_hidden) {
    const Vec t = block_test::to_vec(voxtral_realtime::time_embedding(n_delay, inv_freq, hidden));
    Vec out;
    for (const AdaLayer& l : layers) {
        Vec h = block_test::linear(t, hidden, l.linear_1, ada_hidden, nullptr);
        for (double& v : h) v = block_test::gelu_erf(v);
        const Vec a = block_test::linear(h, ada_hidden, l.linear_2, hidden, nullptr);
        for (int i = 0; i < hidden; ++i) out.push_back((1.0 + a[size_t(i)]) * l.norm_ffn[size_t(i)]);
    }
    return out;
}

// The causal embedder on frames x [n][num_mel_bins]: two zero frames before
// the first, conv 0, GELU, one zero frame, conv 1 at stride 2, GELU.
// [T_enc][d_model].
inline Vec embedder(const HostValues& v, const Weights& w, const HParams& hp, const Vec& mel) {
    const int M = hp.encoder.num_mel_bins, D = hp.encoder.d_model;
    Vec x = block_test::conv1d(mel, M, v.host(w.conv0_w), 3, D, 1, 2, v.host_opt(w.conv0_b));
    for (double& z : x) z = block_test::gelu_erf(z);
    x = block_test::conv1d(x, D, v.host(w.conv1_w), 3, D, 2, 1, v.host_opt(w.conv1_b));
    for (double& z : x) z = block_test::gelu_erf(z);
    return x;
}

// The encoder blocks and final norm on frames x [T][d_model] at positions
// first ... first + T - 1, each seeing the frames of the last `window`
// positions up to its own.
inline Vec encoder(const HostValues& v, const Weights& w, const HParams& hp, Vec x, int first = 0) {
    const EncoderHParams& e = hp.encoder;
    const int D = e.d_model, H = e.n_heads, d = e.head_dim, Q = H * d, F = e.ffn_dim;
    const int T = static_cast<int>(x.size()) / D;
    const auto pos = [&](size_t row) { return static_cast<double>(first + static_cast<int>(row / size_t(H))); };
    const auto visible = [&](int i, int j) { return encoder_key_visible(i, j, e.sliding_window); };
    for (const EncBlock& b : w.enc) {
        Vec h = block_test::rms_norm(x, D, v.host(b.norm_attn), e.rms_norm_eps);
        Vec q = block_test::linear(h, D, v.host(b.q_w), Q, v.host_opt(b.q_b));
        Vec k = block_test::linear(h, D, v.host(b.k_w), Q, nullptr);
        const Vec val = block_test::linear(h, D, v.host(b.v_w), Q, v.host_opt(b.v_b));
        block_test::rope_half(q, d, e.rope_theta, pos);
        block_test::rope_half(k, d, e.rope_theta, pos);
        const Vec o = block_test::attention(q, T, k, val, T, H, H, d, 1.0 / std::sqrt(double(d)), visible);
        x = block_test::add(x, block_test::linear(o, Q, v.host(b.out_w), D, v.host_opt(b.out_b)));
        h = block_test::rms_norm(x, D, v.host(b.norm_ffn), e.rms_norm_eps);
        const Vec g = block_test::swiglu(block_test::linear(h, D, v.host(b.gate), F, nullptr),
                                         block_test::linear(h, D, v.host(b.up), F, nullptr));
        x = block_test::add(x, block_test::linear(g, F, v.host(b.down_w), D, v.host_opt(b.down_b)));
    }
    return block_test::rms_norm(x, D, v.host(w.final_norm), e.rms_norm_eps);
}

// The projector on encoder frames [T][d_model]: groups of ds consecutive
// frames (a trailing partial group dropped), linear_1, GELU, linear_2.
// [T / ds][hidden].
inline Vec projector(const HostValues& v, const Weights& w, const HParams& hp, const Vec& enc) {
    const int D = hp.encoder.d_model, ds = hp.projector.downsample_factor, I = D * ds;
    const int Hd = hp.decoder.hidden_size, n = static_cast<int>(enc.size()) / D / ds;
    const Vec x(enc.begin(), enc.begin() + static_cast<ptrdiff_t>(n) * I);
    Vec h = block_test::linear(x, I, v.host(w.proj1), Hd, nullptr);
    for (double& z : h) z = block_test::gelu_erf(z);
    return block_test::linear(h, Hd, v.host(w.proj2), Hd, nullptr);
}

// Frames of a bin-major matrix (n_frames values per bin) as rows [n][bins].
inline Vec frame_rows(const std::vector<float>& bin_major, int bins, int n_frames) {
    Vec x(static_cast<size_t>(bins) * n_frames);
    for (int f = 0; f < n_frames; ++f)
        for (int b = 0; b < bins; ++b) x[size_t(f) * bins + b] = bin_major[size_t(b) * n_frames + f];
    return x;
}

}  // namespace ravlin::voxtral_realtime::reference
