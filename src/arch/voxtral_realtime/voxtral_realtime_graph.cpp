// Voxtral Realtime delay conditioning on the host: the time embedding fed to
// the ada projections, and the fold of their outputs into the FFN-norm weights.
#include <algorithm>
#include <cmath>

#include "arch/voxtral_realtime/voxtral_realtime.h"

namespace ravlin::voxtral_realtime {

std::vector<float> time_embedding(int32_t n_delay, const std::vector<float>& inv_freq, int32_t hidden) {
    std::vector<float> t(static_cast<size_t>(hidden > 0 ? hidden : 0), 0.0f);
    const size_t half = std::min(inv_freq.size(), t.size() / 2);
    for (size_t i = 0; i < half; ++i) {
        const double angle = static_cast<double>(n_delay) * static_cast<double>(inv_freq[i]);
        t[i] = static_cast<float>(std::cos(angle));
        t[half + i] = static_cast<float>(std::sin(angle));
    }
    return t;
}

void fold_ada_scales(std::vector<float>& scales, const std::vector<std::vector<float>>& norm_ffn, int32_t hidden) {
    const size_t h = static_cast<size_t>(hidden > 0 ? hidden : 0);
    for (size_t l = 0; l < norm_ffn.size() && (l + 1) * h <= scales.size(); ++l)
        for (size_t i = 0; i < h && i < norm_ffn[l].size(); ++i) {
            float& s = scales[l * h + i];
            s = (1.0f + s) * norm_ffn[l][i];
        }
}

}  // namespace ravlin::voxtral_realtime
