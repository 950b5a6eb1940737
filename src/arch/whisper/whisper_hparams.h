// Whisper hyper-parameters and weight handles.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frontend/mel.h"
#include "frontend/mel_config.h"
#include "graph/build.h"
#include "ggml.h"
#include "gguf.h"
#include "ravlin.h"

namespace ravlin::whisper {

struct WhisperHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_target_positions = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    FrontendKeys fe;  // "stt.frontend.*"
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;

    WhisperHParams() = default;
    WhisperHParams(const WhisperHParams&) = default;
    WhisperHParams& operator=(const WhisperHParams&) = default;
    WhisperHParams(WhisperHParams&&) noexcept = default;
    WhisperHParams& operator=(WhisperHParams&&) noexcept = default;
};

// One attention's projections (keys have no bias).
using WhisperAttn = graph::AttnWeights;

struct WhisperEncBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    WhisperAttn attn;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct WhisperDecBlock {
    ggml_tensor* norm_self_w = nullptr;
    ggml_tensor* norm_self_b = nullptr;
    WhisperAttn self_attn;
    ggml_tensor* norm_cross_w = nullptr;
    ggml_tensor* norm_cross_b = nullptr;
    WhisperAttn cross_attn;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct WhisperWeights {
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* window = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* enc_pos_emb = nullptr;
    ggml_tensor* enc_final_norm_w = nullptr;
    ggml_tensor* enc_final_norm_b = nullptr;
    std::vector<WhisperEncBlock> enc_blocks;
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_pos_emb = nullptr;
    ggml_tensor* dec_final_norm_w = nullptr;
    ggml_tensor* dec_final_norm_b = nullptr;
    std::vector<WhisperDecBlock> dec_blocks;
    ggml_context* ctx = nullptr;  // owns the tensor records; the model frees it
};

// The geometry of a legacy header (or anything with its field names: n_vocab,
// n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
// n_text_state, n_text_head, n_text_layer, n_mels), feed-forward width 4x.
template <class Geometry>
void set_whisper_geometry(WhisperHParams& hp, const Geometry& g) {
    hp.enc_n_layers = g.n_audio_layer;
    hp.enc_d_model = g.n_audio_state;
    hp.enc_n_heads = g.n_audio_head;
    hp.enc_ffn_dim = 4 * g.n_audio_state;
    hp.num_mel_bins = g.n_mels;
    hp.max_source_positions = g.n_audio_ctx;
    hp.dec_n_layers = g.n_text_layer;
    hp.dec_d_model = g.n_text_state;
    hp.dec_n_heads = g.n_text_head;
    hp.dec_ffn_dim = 4 * g.n_text_state;
    hp.max_target_positions = g.n_text_ctx;
    hp.vocab_size = g.n_vocab;
}

// Hyper-parameters and front-end settings from GGUF keys, with the family's checks
// (status 4 and a message on failure; 1 for a null context).
ravlin_status read_whisper_hparams(const gguf_context* ctx, WhisperHParams& hp);
ravlin_status read_whisper_frontend_hparams(const gguf_context* ctx, WhisperHParams& hp);

// Builds the log-mel front-end from the settings and the given filterbank and
// window (an empty vector means none is given); both vectors are taken over.
ravlin_status install_mel_from_buffers(const WhisperHParams& hp, std::vector<float> filterbank,
                                       std::vector<float> window, std::optional<MelFrontend>& out);

// The 100 language codes in token order.
const std::array<const char*, 100>& whisper_lang_codes();

// Suppressed ids of a legacy vocabulary without its own list.
std::vector<int32_t> synthesize_bin_suppress_tokens(bool multilingual, int32_t n_vocab);

}  // namespace ravlin::whisper
