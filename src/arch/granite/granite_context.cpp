/*
 * Works out how many queries a window yields and builds on that count both the longest audio in
 * milliseconds and the session limits written into a model. A count of zero stops either
 * calculation: the first returns 0, the second leaves the model as it was.
 */
#include "arch/granite/granite_context.h"

#include <limits>

#include "core/model.h"

namespace ravlin::granite_context {

int32_t queries_per_window(int32_t window, int32_t downsample) {
    if (window < 1) return 0;
    return downsample < 1 ? 3 : window / downsample;
}

int64_t max_audio_ms(const Geometry& g) {
    const int32_t q = queries_per_window(g.window, g.downsample);
    if (q < 1 || g.hop_length <= 0 || g.sample_rate <= 0 || g.max_positions <= g.reserve) return 0;
    using wide = unsigned __int128;  // the product of three 32-bit values and 2000 never wraps
    // Only whole windows count: with 3 queries per window, 1000 free positions hold 333 windows
    // and one position is left over.
    const wide windows = static_cast<wide>(g.max_positions - g.reserve) / static_cast<wide>(q);
    // Dividing last keeps the precision: window 15, hop 160, 333 windows and rate 16000 give 99900
    // ms.
    const wide ms = static_cast<wide>(g.window) * static_cast<wide>(g.hop_length) * windows * 2000u /
                    static_cast<wide>(g.sample_rate);
    return ms > static_cast<wide>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                       : static_cast<int64_t>(ms);
}

void set_context_limits(ravlin_model& model, const Geometry& g, int32_t prompt_reserve, int32_t output_reserve,
                        int32_t kv_heads, int32_t head_dim, int32_t layers) {
    const int32_t q = queries_per_window(g.window, g.downsample);
    if (q < 1 || g.hop_length <= 0 || g.sample_rate <= 0 || g.max_positions <= 0) return;
    model.context_limited = true;
    model.fixed_max_audio = false;
    model.max_context = g.max_positions;
    model.prompt_tokens = prompt_reserve;
    model.reserve_tokens = output_reserve;
    // Uses the real ratio, not downsample: window 16 with downsample 5 has 3 queries, so 5.33
    // frames each.
    const double frames_per_query = static_cast<double>(g.window) / q;
    model.ms_per_context_token = g.hop_length * 2.0 * frames_per_query * 1000.0 / g.sample_rate;
    model.kv_values_per_token = int64_t{kv_heads} * head_dim * layers * 2;
}

int32_t context_limit(int32_t max_positions, int32_t session_cap) {
    return session_cap > 0 && session_cap < max_positions ? session_cap : max_positions;
}

}  // namespace ravlin::granite_context
