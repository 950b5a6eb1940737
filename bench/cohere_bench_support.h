// The Cohere ASR benchmark setup (the attention encoder-decoder of Cohere and
// Canary): the real sizes, a model file whose end token never wins and the
// encoder's matrix-product work.
#pragma once

#include <string>
#include <vector>

#include "fixtures/cohere_fixture.h"

namespace ravlin::bench::cohere_setup {

namespace fx = ravlin::fixtures;

namespace sizes {
constexpr int kD = 1024, kHeads = 8, kFF = 4096, kKernel = 9, kChannels = 256, kEncLayers = 24;
constexpr int kDecLayers = 8, kDecHeads = 8, kInner = 4096, kPositions = 1024, kVocab = 16384;
}  // namespace sizes

// FastConformer encoder of width 1024 with 24 blocks, decoder 8 x 1024, a
// vocabulary of 16384; the end token's head bias is -100, so it never wins.
inline void write_model(fx::GgufWriter& w) {
    using namespace sizes;
    fx::CohereGeometry g;
    g.encoder = {kEncLayers, kD, kHeads, kFF, kKernel, 8, kChannels, 5000, true};
    g.dec_layers = kDecLayers;
    g.dec_hidden = kD;
    g.dec_heads = kDecHeads;
    g.dec_inner = kInner;
    g.max_seq_len = kPositions;
    for (int i = 0; static_cast<int>(fx::cohere_vocab(g).size()) < kVocab - 5; ++i)
        g.words.push_back(std::string(1, 'w').append(std::to_string(i * 7919 % 100000)));
    const int32_t eos = fx::cohere_vocab(g).id("<|endoftext|>");
    fx::cohere_gguf_model(w, g, GGML_TYPE_F16, 1,
                          [&](const std::string& name, const std::vector<int64_t>&, std::vector<float>& v) {
                              if (name != "head.bias") return false;
                              v[static_cast<size_t>(eos)] = -100.0f;
                              return true;
                          });
}

// Encoder frames of n_frames feature frames: three stride-2 stages.
inline int encoder_frames(int n_frames) {
    int T = n_frames;
    for (int k = 0; k < 3; ++k) T = (T - 1) / 2 + 1;
    return T;
}

// Matrix-product work of the encoder over T frames (the subsampling included).
inline double encoder_flops(int n_frames, int T) {
    using namespace sizes;
    const double D = kD, FF = kFF, C = kChannels;
    const double f1 = 64, t1 = (n_frames - 1) / 2 + 1, f2 = 32, t2 = (t1 - 1) / 2 + 1, f3 = 16;
    double pre = 2 * 9 * C * f1 * t1 + 2 * 9 * C * f2 * t2 + 2 * C * C * f2 * t2 + 2 * 9 * C * f3 * T +
                 2 * C * C * f3 * T + 2 * C * f3 * D * T;
    const double block = 8 * T * D * FF + 18 * T * D * D + 8.0 * T * T * D + 2 * kKernel * T * D;
    return pre + kEncLayers * block + 2.0 * T * D * kD;
}

}  // namespace ravlin::bench::cohere_setup
