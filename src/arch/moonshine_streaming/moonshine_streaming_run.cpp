// Moonshine Streaming offline-run arithmetic on the host: padding, the decode
// budget, windowed encoding and the batched decode's self-attention window.
#include <cerrno>
#include <cstdlib>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "base/env.h"

namespace ravlin::moonshine_streaming {
namespace {

constexpr int32_t k_default_enc_window = 1024;
constexpr long k_max_enc_window = 1048576;
constexpr int32_t k_batch_self_cap = 2048;
constexpr int32_t k_first_self_window = 64;

int32_t window_sum(const MoonshineStreamingHParams& hp, size_t side) {
    int64_t sum = 0;
    for (size_t i = side; i < hp.sliding_windows.size(); i += 2)
        sum += hp.sliding_windows[i] < 1 ? 0 : hp.sliding_windows[i] - 1;
    return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

}  // namespace

int32_t left_context(const MoonshineStreamingHParams& hp) { return window_sum(hp, 0); }
int32_t lookahead(const MoonshineStreamingHParams& hp) { return window_sum(hp, 1); }
int32_t samples_per_frame(const MoonshineStreamingHParams& hp) { return 4 * hp.frame_len; }

std::vector<float> right_pad_pcm(const float* samples, int64_t n, int32_t frame_len) {
    if (!samples || n <= 0) return {};
    std::vector<float> out(samples, samples + n);
    if (frame_len >= 1 && n % frame_len != 0) out.resize(static_cast<size_t>((n / frame_len + 1) * frame_len), 0.0f);
    return out;
}

int32_t decode_budget(const MoonshineStreamingHParams& hp, int32_t t) {
    const int32_t p = hp.max_position_embeddings;
    if (hp.frame_len < 1) return p;
    int64_t budget = int64_t{4} * hp.frame_len * t * 13 / 32000 + 24;
    if (budget <= 0) budget = p;
    if (p > 0 && budget >= p) budget = p;
    return static_cast<int32_t>(budget);
}

const char* budget_limit_name(int32_t max_positions, int32_t budget) {
    return max_positions < 1 || budget < max_positions ? "generation budget" : "position cap";
}

int32_t encoder_window_frames(const char* text) {
    if (!text) return k_default_enc_window;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || v < 1 || v > k_max_enc_window) return k_default_enc_window;
    return static_cast<int32_t>(v);
}

int32_t encoder_window_frames_from_env() {
    return encoder_window_frames(env::str("RAVLIN_MOONSHINE_STREAMING_ENC_WINDOW"));
}

std::vector<EncoderWindow> plan_encoder_windows(const MoonshineStreamingHParams& hp, int64_t n_samples,
                                                int32_t window) {
    const int32_t t = encoder_t_enc(hp, n_samples);
    const int64_t left = int64_t{left_context(hp)} + k_conv_context;
    const int32_t ahead = lookahead(hp);
    if (t <= 0 || hp.frame_len <= 0 || window < 1 || left + window + ahead >= t) return {};
    const int64_t s_frame = samples_per_frame(hp);
    std::vector<EncoderWindow> plan;
    for (int64_t s = 0; s < t; s += window) {
        EncoderWindow w;
        w.first_frame = static_cast<int32_t>(s > left ? s - left : 0);
        const int64_t b = ahead + (s + window < t ? s + window : t);
        w.end_frame = static_cast<int32_t>(b < t ? b : t);
        w.sample_begin = w.first_frame * s_frame;
        w.sample_end = b < t ? b * s_frame : n_samples;
        w.src_row = static_cast<int32_t>(s < left ? s : left);
        w.dst_row = static_cast<int32_t>(s);
        w.n_rows = static_cast<int32_t>(window < t - s ? window : t - s);
        plan.push_back(w);
    }
    return plan;
}

int32_t batch_self_capacity(int32_t max_positions) {
    return max_positions < k_batch_self_cap ? max_positions : k_batch_self_cap;
}

int32_t initial_self_window(int32_t capacity) {
    int32_t w = k_first_self_window;
    while (w > 1 && w > capacity) w /= 2;
    return w;
}

int32_t grown_self_window(int32_t window, int32_t position, int32_t capacity) {
    int64_t w = window < 1 ? 1 : window;
    while (w <= position) w *= 2;
    return static_cast<int32_t>(w < capacity ? w : capacity);
}

}  // namespace ravlin::moonshine_streaming
