// Test support: the delay conditioning of the decoder in double precision on
// host arrays, for checking the graph that computes the ada scales.
#pragma once

#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "graph/block_test_support.h"

namespace ravlin::voxtral_realtime::reference {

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
inline Vec ada_scales(int n_delay, const std::vector<float>& inv_freq, const std::vector<AdaLayer>& layers,
                      int hidden, int ada_hidden) {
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

}  // namespace ravlin::voxtral_realtime::reference
