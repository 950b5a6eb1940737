/*
 * Holds the arithmetic around a run, with no state of its own: context size, generation budget,
 * clip limits and the single-segment result. The limits are clamped or saturated rather than
 * reported as errors, so a caller may get less than it asked for. The search for the longest clip
 * calls back into the model's own context estimate.
 */
#include <algorithm>
#include <cstdint>

#include "audio_llm/audio_llm.h"
#include "core/session.h"
#include "encdec/encdec_hparams.h"

namespace ravlin::audio_llm {

int32_t context_limit(int32_t session_n_ctx, int32_t max_positions) {
    return encdec::decoder_context(max_positions, session_n_ctx);
}

// 500 audio tokens at 80 ms are 40 s, times 12 gives 480. The room is applied after the floor, so
// a room of 100 wins over a floor of 256, and a negative room gives 0.
int32_t audio_generation_budget(double ms_per_token, int32_t n_audio, int32_t floor, int32_t room) {
    int32_t from_audio = 0;
    if (n_audio >= 1) {
        if (ms_per_token > 0.0) {
            const double r = ms_per_token * n_audio / 1000.0 * 12.0;
            // Compared as a double first, because casting a value beyond int32 is undefined.
            from_audio = r >= 2147483647.0 ? INT32_MAX : r > 0.0 ? static_cast<int32_t>(r) : 0;
        } else {
            from_audio = n_audio;
        }
    }
    return std::max(std::min(std::max(from_audio, floor), room), 0);
}

// The cap need not be a power of two and may leave the result below needed: 3000 with cap 3500
// gives 3500, with cap 2000 gives 2000.
int32_t pow2_positions(int64_t needed, int32_t cap) {
    int64_t n = 1024;
    while (n < needed && n < cap) n *= 2;
    return static_cast<int32_t>(std::min<int64_t>(n, cap));
}

// Relies on need never falling as clips grow, since it doubles and then bisects. A negative need
// counts as not fitting.
int64_t longest_clip_ms(const ContextNeed& need, int64_t n_ctx, int32_t sample_rate) {
    if (!need || sample_rate < 1 || n_ctx < 1) return 0;
    const auto fits = [&](int64_t ms) {
        const int64_t n = ms * sample_rate / 1000;
        if (n < 1) return true;  // no samples: nothing to refuse
        const int64_t k = need(n);
        return k >= 0 && k <= n_ctx;
    };
    // 2^40 ms (35 years) bounds the search far below any overflow of ms x rate.
    constexpr int64_t k_ceiling = int64_t{1} << 40;
    int64_t lo = 0, hi = 1;  // fits(lo); hi is grown until it does not fit
    while (hi < k_ceiling && fits(hi)) {
        lo = hi;
        hi *= 2;
    }
    if (hi >= k_ceiling && fits(hi)) return hi;
    // Keeps lo fitting and hi not. With a limit of 5 ms, doubling ends at lo 4, hi 8; then 6
    // fails, 5 fits and lo is 5.
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (fits(mid) ? lo : hi) = mid;
    }
    // Clips that need nothing are too short to run: no runnable clip fits.
    const int64_t n = lo * sample_rate / 1000;
    return n >= 1 && need(n) > 0 ? lo : 0;
}

int64_t duration_ms(int64_t n_samples, int32_t sample_rate) {
    return sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
}

void write_one_segment(RecognitionResult& out, std::string text, std::string raw_text, int64_t end_ms) {
    out.tokens.clear();
    out.words.clear();
    out.segments.clear();
    out.speaker_segments.clear();
    RecognitionResult::SegmentEntry seg;
    // Copied here because text is moved into out.text further down.
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = end_ms;
    out.segments.push_back(std::move(seg));
    out.text = std::move(text);
    out.raw_text = std::move(raw_text);
    out.returned_timestamps = RAVLIN_TIMESTAMPS_NONE;
    out.has_result = true;
}

// Repetition takes precedence when both flags are set.
ravlin_status one_segment_status(bool repetition, bool truncated) {
    if (repetition) return RAVLIN_ERR_OUTPUT_REPETITION;
    if (truncated) return RAVLIN_ERR_OUTPUT_TRUNCATED;
    return RAVLIN_OK;
}

}  // namespace ravlin::audio_llm
