// Smart Turn run: the clip preparation before the front end.
#include <algorithm>
#include <cmath>

#include "arch/smart_turn/smart_turn.h"
#include "base/log.h"

namespace ravlin::smart_turn {

ravlin_status prepare_clip(const HParams& hp, const float* samples, int64_t n, std::vector<float>& waveform) {
    const int32_t L = hp.max_audio_samples;
    if (!samples || n < 1 || n > L)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "%s: clip of %lld samples outside 1..%d", k_tag,
                                static_cast<long long>(n), L);
    waveform.assign(static_cast<size_t>(L), 0.0f);
    std::copy_n(samples, static_cast<size_t>(n), waveform.end() - n);
    if (!hp.waveform_normalize) return RAVLIN_OK;
    double sum = 0.0;
    for (float x : waveform) sum += x;
    const double mean = sum / L;
    double sq = 0.0;
    for (float x : waveform) sq += (x - mean) * (x - mean);
    const double denom = std::sqrt(static_cast<double>(hp.waveform_normalize_eps) + sq / L);
    for (float& x : waveform) x = static_cast<float>((x - mean) / denom);
    return RAVLIN_OK;
}

}  // namespace ravlin::smart_turn
