// Nemotron-3 diarizer hyper-parameters as the model file gives them.
#pragma once

#include <cstdint>
#include <string>

namespace ravlin::nemotron3_diar {

// Sizes of the network, the streaming windows and the mel front end start at zero and the strings
// start empty, so a default-constructed value describes no usable model. Fields with a non-zero
// default, such as rope_base, the score thresholds and the boost rates, keep that value until
// something assigns them. Nothing here checks a range or that related sizes agree, so that is up
// to the code that fills it in.
struct Nemotron3DiarHParams {
    int32_t max_speakers = 8;
    int32_t frame_hop = 0;   // samples per encoder frame
    int32_t output_hop = 0;  // samples per output frame
    int32_t upsample_factor = 0;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t feat_in = 0;
    int32_t subsampling_factor = 0;
    float rope_base = 10000.0f;
    float rotary_fraction = 1.0f;
    float layer_norm_eps = 1e-5f;
    std::string subsampling;
    std::string activation;
    int32_t head_d_model = 0;
    int32_t spkcache_sil_frames_per_spk = 1;
    float pred_score_threshold = 0.25f;
    float scores_boost_latest = 0.05f;
    float sil_threshold = 0.2f;
    float strong_boost_rate = 0.75f;
    float weak_boost_rate = 1.5f;
    float min_pos_scores_rate = 0.5f;
    int32_t max_index = 99999;
    int32_t spkcache_len = 0;
    int32_t fifo_len = 0;
    int32_t chunk_len = 0;
    int32_t chunk_right_context = 0;
    int32_t spkcache_update_period = 0;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
};

}  // namespace ravlin::nemotron3_diar
