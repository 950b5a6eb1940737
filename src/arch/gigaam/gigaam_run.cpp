// GigaAM run work on the host: the language slot, the window plan of long
// audio, stitching window outputs and the transcript.
#include <algorithm>
#include <cstring>

#include "arch/gigaam/gigaam.h"
#include "decode/ctc_result.h"

namespace ravlin::gigaam {

ravlin_status language_slot(const GigaamHParams& hp, const ravlin_run_params* params, int32_t& slot) {
    slot = 0;
    if (hp.language_codes.empty() || !params || !params->language || !*params->language ||
        std::strcmp(params->language, "auto") == 0)
        return RAVLIN_OK;
    const auto it = std::find(hp.language_codes.begin(), hp.language_codes.end(), params->language);
    if (it == hp.language_codes.end()) return RAVLIN_ERR_UNSUPPORTED_LANGUAGE;
    slot = static_cast<int32_t>(it - hp.language_codes.begin()) + 1;
    return RAVLIN_OK;
}

int32_t encoder_frames(int32_t n_mel_frames) {
    return n_mel_frames < 1 ? 0 : (n_mel_frames - 1) / k_mel_per_frame + 1;
}

std::vector<int32_t> plan_windows(int32_t n, int32_t L) {
    if (n <= k_single_pass_frames) return {};
    const uint64_t l = static_cast<uint64_t>(std::clamp(L, 1, k_max_stage_factor));
    const uint64_t frames = static_cast<uint64_t>(n);
    const uint64_t c = (frames - l + k_max_stage_factor) / (k_max_stage_factor + 1 - l);
    std::vector<int32_t> bounds(c + 1);
    for (uint64_t k = 0; k <= c; ++k) bounds[k] = static_cast<int32_t>(k * frames / c);
    return bounds;
}

std::vector<EncoderWindow> encoder_windows(int32_t n_mel_frames, int32_t L) {
    const int32_t n = encoder_frames(n_mel_frames);
    const int32_t l = std::clamp(L, 1, k_max_stage_factor);
    const std::vector<int32_t> bounds = plan_windows(n, l);
    std::vector<EncoderWindow> windows;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        EncoderWindow w;
        w.core_begin = bounds[k];
        w.core_end = bounds[k + 1];
        w.begin = std::max(w.core_begin - k_window_context, 0) / l * l;
        w.end = std::min(w.core_end + k_window_context, n);
        w.mel_begin = k_mel_per_frame * w.begin;
        w.mel_frames = w.core_end + k_window_context > n - 1 ? n_mel_frames - w.mel_begin : k_mel_per_frame * w.frames();
        windows.push_back(w);
    }
    return windows;
}

void stitch_window(std::vector<float>& merged, int32_t d, const EncoderWindow& window, const float* window_out) {
    const size_t row = static_cast<size_t>(d);
    std::memcpy(merged.data() + static_cast<size_t>(window.core_begin) * row,
                window_out + static_cast<size_t>(window.core_begin - window.begin) * row,
                static_cast<size_t>(window.core_end - window.core_begin) * row * sizeof(float));
}

void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     const std::vector<int32_t>& frames) {
    fill_frame_tokens(result, tokenizer, ids, frames, k_ms_per_frame);
}

}  // namespace ravlin::gigaam
