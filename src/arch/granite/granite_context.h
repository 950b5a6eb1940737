// Decoder-context arithmetic of the Granite families whose projector turns
// windows of encoder frames into a fixed number of audio positions (Granite
// Speech and Granite Speech NAR): queries per window, the longest audio that
// fits the decoder, the session limits and the context of one run.
#pragma once

#include <cstdint>

struct ravlin_model;

namespace ravlin::granite_context {

// Audio positions per projector window of `window` encoder frames with one
// query per `downsample` frames: window / downsample when both are at least 1
// (0, no value, when downsample > window); 3 when downsample < 1 and window is
// at least 1; 0 when window < 1.
int32_t queries_per_window(int32_t window, int32_t downsample);

struct Geometry {
    int32_t window = 0;      // encoder frames per projector window
    int32_t downsample = 0;  // encoder frames per query
    int32_t hop_length = 0;  // front-end hop; each encoder frame is two hops
    int32_t sample_rate = 0;
    int32_t max_positions = 0;  // decoder context
    int32_t reserve = 0;        // positions kept from audio
};

// The audio whose whole windows fill max_positions - reserve positions:
// window x hop x ((max_positions - reserve) / q) x 2000 / sample_rate ms with
// truncating divisions, exact and at most the largest 64-bit value; 0 without
// q, with a hop or rate below 1, or when max_positions <= reserve.
int64_t max_audio_ms(const Geometry& g);

// The model's session limits when q exists and hop, rate and max_positions are
// positive (else untouched): context max_positions, the two reserves, audio ms
// per position hop x 2 x (window / q) x 1000 / rate, and 2 x kv_heads x
// head_dim x layers cache values per position. The audio limit follows the
// session's context cap.
void set_context_limits(ravlin_model& model, const Geometry& g, int32_t prompt_reserve, int32_t output_reserve,
                        int32_t kv_heads, int32_t head_dim, int32_t layers);

// The context of one run: the session cap when 0 < cap < max_positions, else max_positions.
int32_t context_limit(int32_t max_positions, int32_t session_cap);

}  // namespace ravlin::granite_context
