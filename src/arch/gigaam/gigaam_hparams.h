// GigaAM hyper-parameters as read from the model file ("stt.gigaam.*" and
// "stt.frontend.*"). Values before reading are the defaults below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravlin::gigaam {

enum GigaamHeadKind : int32_t { k_head_rnnt = 0, k_head_ctc = 1 };
enum GigaamEncoderType : int32_t { k_encoder_conformer = 0, k_encoder_zapformer = 1 };

// One Zapformer stage, in stage order.
struct ZapformerStageHParams {
    int32_t layers = 0;
    int32_t dim = 0;
    int32_t heads = 0;
    int32_t qdim = 0;
    int32_t vdim = 0;
    int32_t ff_mult = 0;
    int32_t conv_kernel = 0;
    int32_t downsampling = 1;
    float input_scale = 1.0f;
    std::vector<float> residual_scales;  // layers + 1 values
};

struct GigaamHParams {
    int32_t head_kind = k_head_rnnt;
    int32_t encoder_type = k_encoder_conformer;

    // Encoder.
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subs_kernel_size = 0;
    int32_t pos_emb_max_len = 0;
    int32_t feat_in = 0;
    std::string self_attention_model;  // conformer
    std::string conv_norm_type;        // conformer
    bool causal_frontend = true;       // Zapformer
    bool swish = false;                // Zapformer activation
    int32_t frontend_channels[3] = {16, 32, 64};
    std::vector<ZapformerStageHParams> stages;
    float out_norm_scale = 0.2f;
    float out_norm_eps = 0.1f;
    float rope_base = 10000.0f;
    int32_t max_stage_downsampling = 1;

    // Language conditioning (Zapformer with an RNN-T head only).
    std::vector<std::string> language_codes;
    int32_t language_embedding_dim = 0;
    std::vector<int32_t> film_layers;
    // Sizes the file's own language tensors give (weight load): embedding
    // rows R and fusion width h.
    int32_t language_rows = 0;
    int32_t fusion_hidden = 0;

    // RNN-T head.
    int32_t predictor_hidden = 0;
    int32_t predictor_n_layers = 0;
    int32_t predictor_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_num_classes = 0;
    std::string joint_activation;
    int32_t max_symbols = 10;

    // CTC head.
    int32_t ctc_feat_in = 0;
    int32_t ctc_num_classes = 0;

    // Front end: only num_mels, n_fft, win_length and hop_length shape the
    // features; the window and the filterbank come as tensors.
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 1e-9f;
    float log_clamp_max = 1e9f;
};

}  // namespace ravlin::gigaam
