// Sortformer hyper-parameters: the FastConformer encoder, the transformer head,
// the log-mel front end and the stream settings of the model file.
#pragma once

#include <cstdint>
#include <string>

namespace ravlin::sortformer {

struct SortformerHParams {
    int32_t max_speakers = 4;
    int32_t frame_hop = 0;  // audio samples per output frame
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t feat_in = 0;
    int32_t pos_emb_max_len = 0;
    std::string conv_norm_type;
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string activation;
    bool pre_ln = false;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    int32_t chunk_len = 0;
    int32_t spkcache_len = 0;
    int32_t fifo_len = 0;
    int32_t spkcache_update_period = 0;
};

}  // namespace ravlin::sortformer
