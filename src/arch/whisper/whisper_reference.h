// Test support: the Whisper audio encoder in double precision on host arrays,
// for checking the graphs that run it. Weights come by tensor name as floats;
// activations are time-major (frames rows of channels).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "arch/whisper/whisper.h"
#include "graph/block_test_support.h"

namespace ravlin::whisper::reference {

using block_test::Vec;
using Tensors = std::map<std::string, std::vector<float>>;

// The encoder of `hp` on `frames` frames of `mel` (frame-major: frames rows of
// num_mel_bins values): two GELU convolutions (the second of stride 2), the
// positions, the pre-norm blocks and the final norm. Returns frames / 2 rows
// of enc_d_model values.
inline Vec encoder(const Tensors& w, const WhisperHParams& hp, const std::vector<float>& mel, int frames) {
    const int E = hp.enc_d_model, H = hp.enc_n_heads, F = hp.enc_ffn_dim;
    const auto at = [&](const std::string& name) -> const std::vector<float>& { return w.at(name); };
    // Kernel {3, in, out}: tap fastest; padding 1.
    const auto conv = [&](const Vec& x, int t_in, int in, const std::string& p, int stride) {
        const std::vector<float>& K = at(p + ".weight");
        const std::vector<float>& b = at(p + ".bias");
        const int t_out = (t_in - 1) / stride + 1;
        Vec y(static_cast<size_t>(t_out) * E);
        for (int t = 0; t < t_out; ++t)
            for (int o = 0; o < E; ++o) {
                double s = b[size_t(o)];
                for (int c = 0; c < in; ++c)
                    for (int k = 0; k < 3; ++k) {
                        const int src = t * stride - 1 + k;
                        if (src >= 0 && src < t_in) s += double(K[(size_t(o) * in + c) * 3 + k]) * x[size_t(src) * in + c];
                    }
                y[size_t(t) * E + o] = block_test::gelu_erf(s);
            }
        return y;
    };
    const auto norm = [&](const Vec& x, const std::string& p) {
        return block_test::layer_norm(x, E, at(p + ".weight"), &at(p + ".bias"), 1e-5);
    };
    const auto lin = [&](const Vec& x, int in, const std::string& p, int out, bool bias) {
        return block_test::linear(x, in, at(p + ".weight"), out, bias ? &at(p + ".bias") : nullptr);
    };
    Vec x = conv(Vec(mel.begin(), mel.end()), frames, hp.num_mel_bins, "enc.conv.0", 1);
    x = conv(x, frames, E, "enc.conv.1", 2);
    const int T = frames / 2;
    const std::vector<float>& pos = at("enc.pos_emb.weight");
    for (size_t i = 0; i < static_cast<size_t>(T) * E; ++i) x[i] += pos[i];
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l);
        const Vec h = norm(x, p + ".norm_attn");
        const Vec q = lin(h, E, p + ".attn.q", E, true), k = lin(h, E, p + ".attn.k", E, false),
                  v = lin(h, E, p + ".attn.v", E, true);
        x = block_test::add(x, lin(block_test::attention(q, k, v, H, E / H), E, p + ".attn.out", E, true));
        Vec f = lin(norm(x, p + ".norm_ffn"), E, p + ".ffn.fc1", F, true);
        for (double& e : f) e = block_test::gelu_erf(e);
        x = block_test::add(x, lin(f, F, p + ".ffn.fc2", E, true));
    }
    return norm(x, "enc.final_norm");
}

}  // namespace ravlin::whisper::reference
