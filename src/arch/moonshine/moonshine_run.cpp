// Moonshine run work on the host: the step graph's cache span, the attention
// masks of the step and batch decodes, and the transcript of a decode.
#include <algorithm>
#include <cmath>

#include "arch/moonshine/moonshine.h"
#include "core/session.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::moonshine {

int64_t step_kv_span(int32_t max_positions) {
    int64_t span = 64;
    while (span < max_positions) span *= 2;
    return span;
}

std::vector<ggml_fp16_t> prefix_mask(int32_t rows, int32_t width, int32_t visible) {
    if (rows < 1 || width < 1) return {};
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY);
    const int32_t n_open = visible < 0 ? 0 : (visible < width ? visible : width);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(rows) * static_cast<size_t>(width), hidden);
    for (int32_t r = 0; r < rows; ++r)
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r) * width, n_open, open);
    return mask;
}

std::vector<ggml_fp16_t> cross_padding_mask(int32_t t_max, const std::vector<int32_t>& frames) {
    if (t_max < 1) return {};
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(frames.size() * static_cast<size_t>(t_max), ggml_fp32_to_fp16(-INFINITY));
    for (size_t b = 0; b < frames.size(); ++b) {
        const int32_t n = frames[b] < 1 ? 1 : (frames[b] < t_max ? frames[b] : t_max);
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b) * t_max, n, open);
    }
    return mask;
}

void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     bool token_entries) {
    if (ids.empty()) return;
    const int n = static_cast<int>(ids.size());
    result.raw_text = tokenizer.decode(ids.data(), n);
    result.text = !result.raw_text.empty() && result.raw_text.front() == ' ' ? result.raw_text.substr(1)
                                                                               : result.raw_text;
    RecognitionResult::SegmentEntry segment;
    segment.text = result.text;
    if (token_entries) {
        for (const int32_t id : ids) {
            RecognitionResult::TokenEntry t;
            t.id = id;
            t.text = tokenizer.decode(&id, 1);
            result.tokens.push_back(std::move(t));
        }
        segment.n_tokens = n;
    }
    result.segments.push_back(std::move(segment));
    result.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
    result.has_result = true;
}

}  // namespace ravlin::moonshine
