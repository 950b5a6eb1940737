// Moonshine Streaming live-stream arithmetic on the host: the extension
// record, the partial-decode interval, the stable token prefix and the frame
// ranges of feeds and the finalize.
#include <algorithm>

#include "arch/moonshine_streaming/moonshine_streaming.h"

namespace ravlin::moonshine_streaming {
namespace {

constexpr uint32_t k_ext_kind = RAVLIN_EXT_TAG('M', 'S', 'S', 'T');
constexpr int32_t k_default_interval_ms = 240;
constexpr int32_t k_default_history = 3;

}  // namespace

ravlin_status read_stream_ext(const void* ext, int32_t& interval_ms) {
    interval_ms = k_default_interval_ms;
    if (ravlin_status st = ravlin_ext_check(ext, k_ext_kind, sizeof(ravlin_moonshine_streaming_stream_ext));
        st != RAVLIN_OK)
        return st;
    if (!ext) return RAVLIN_OK;
    const int32_t v = static_cast<const ravlin_moonshine_streaming_stream_ext*>(ext)->partial_interval_ms;
    if (v < -1) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (v >= 0) interval_ms = v;
    return RAVLIN_OK;
}

int32_t partial_every(int32_t interval_ms, int32_t frame_len) {
    const int64_t q = frame_len < 1 ? 1000 : int64_t{4} * frame_len * 1000;
    const int64_t frames = (int64_t{interval_ms} * 16000 + q - 1) / q;
    return frames < 1 ? 1 : static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX));
}

bool accepts_ext_kind(const ravlin_model*, ravlin_ext_slot slot, uint32_t kind) {
    return slot == RAVLIN_EXT_SLOT_STREAM && kind == k_ext_kind;
}

int32_t stable_token_prefix(std::deque<std::vector<int32_t>>& history, int32_t param,
                            const std::vector<int32_t>& ids) {
    const size_t n = param == 0 ? k_default_history : static_cast<size_t>(std::max(param, 1));
    if (n == 1) return static_cast<int32_t>(ids.size());
    history.push_back(ids);
    while (history.size() > n) history.pop_front();
    if (history.size() < n) return 0;
    const std::vector<int32_t>& oldest = history.front();
    size_t common = oldest.size();
    for (const std::vector<int32_t>& other : history) {
        size_t k = 0;
        while (k < common && k < other.size() && other[k] == oldest[k]) ++k;
        common = k;
    }
    return static_cast<int32_t>(common);
}

int64_t samples_to_us(int64_t n) { return n * 1000000 / 16000; }

void write_stream_update(ravlin_stream_update* update, bool changed, int32_t revision, int64_t fed_us,
                         int64_t committed_us) {
    if (!update) return;
    update->text_changed = changed ? 1 : 0;
    update->revision = revision;
    update->input_ms = fed_us / 1000;
    update->committed_ms = committed_us / 1000;
    update->buffered_ms = update->input_ms - update->committed_ms;
}

int64_t StreamFrames::frames_in(int64_t sample_end) const {
    return samples_per_frame > 0 && sample_end > 0 ? sample_end / samples_per_frame : 0;
}

FlushRange StreamFrames::feed_range(int32_t stable, int64_t sample_end) const {
    const int64_t g = std::min<int64_t>(max_frames, frames_in(sample_end) - lookahead);
    if (g <= stable) return {};
    return {std::max(0, stable - left_context), static_cast<int32_t>(g + lookahead), stable,
            static_cast<int32_t>(g)};
}

FlushRange StreamFrames::finalize_range(int32_t stable, int64_t sample_end) const {
    const int64_t f = frames_in(sample_end);
    const int64_t m = std::min<int64_t>(max_frames, f);
    if (m <= stable) return {};
    const int32_t end = static_cast<int32_t>(m);
    return {std::max(0, stable - left_context), static_cast<int32_t>(std::min<int64_t>(m + lookahead, f)), stable,
            end};
}

int64_t StreamFrames::finalize_padding(int64_t sample_end) const {
    if (samples_per_frame < 1 || sample_end <= 0) return 0;
    const int64_t rest = sample_end % samples_per_frame;
    return rest == 0 ? 0 : samples_per_frame - rest;
}

int64_t StreamFrames::input_start(int32_t window_start) const {
    return int64_t{window_start - std::min(window_start, k_conv_context)} * samples_per_frame;
}

int64_t StreamFrames::keep_from(int32_t stable) const {
    return int64_t{std::max(0, stable - left_context - k_conv_context)} * samples_per_frame;
}

int64_t StreamFrames::committed_us(int32_t stable) const {
    return samples_to_us(int64_t{stable} * samples_per_frame);
}

StreamFrames stream_frames(const MoonshineStreamingHParams& hp) {
    return {left_context(hp), lookahead(hp), samples_per_frame(hp), hp.max_position_embeddings};
}

}  // namespace ravlin::moonshine_streaming
