// Parakeet hyper-parameters: the record read from a model file's keys with the
// family's checks, the model description a header load fills in, and the
// language-prompt lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gguf.h"
#include "ravlin.h"

namespace ravlin {
class Loader;
class Tokenizer;
}  // namespace ravlin

namespace ravlin::parakeet {

// The family's name in messages and the GGUF architecture.
inline constexpr const char* k_tag = "parakeet";
inline constexpr const char* k_default_variant = "tdt-0.6b-v2";

// Output heads (`ParakeetHParams::head_kind`).
inline constexpr int32_t k_head_tdt = 0;
inline constexpr int32_t k_head_rnnt = 1;
inline constexpr int32_t k_head_ctc = 2;

// Attention styles (`ParakeetHParams::att_context_style`), also the streaming kind.
inline constexpr int32_t k_style_regular = 0;
inline constexpr int32_t k_style_chunked_limited = 1;          // streams cache-aware
inline constexpr int32_t k_style_chunked_limited_with_rc = 2;  // streams buffered

// Normalisation inside the convolution module (`ParakeetHParams::conv_norm_type`).
inline constexpr int32_t k_conv_norm_batch = 0;
inline constexpr int32_t k_conv_norm_layer = 1;

// Local attention window that full-attention checkpoints and the offline
// variant of buffered-streaming models run with.
inline constexpr int32_t k_local_attention_context = 256;

struct ParakeetHParams {
    int32_t head_kind = k_head_tdt;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;  // encoder frames; negative = unlimited
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;  // (left, right); entry 0 is the default
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = k_style_regular;
    int32_t conv_context_left = -1;  // both negative: (conv_kernel - 1) / 2 each side
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = k_conv_norm_batch;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    int32_t predictor_hidden = 0;
    int32_t predictor_n_layers = 0;
    int32_t predictor_vocab = 0;  // blank included, as the last id
    int32_t joint_hidden = 0;
    int32_t num_extra_outputs = 0;  // TDT duration logits
    std::string joint_activation;
    std::vector<int32_t> durations;
    int32_t max_symbols = 10;
    bool global_symbol_budget = false;
    bool length_masking = false;
    bool length_masking_transformers = false;
    bool has_vad = false;
    int32_t vad_hidden = 0;
    int32_t vad_context_kernel = 0;
    float speech_threshold = 0.5f;
    float min_speech_seconds = 0.1f;
    float min_gap_seconds = 0.1f;
    float max_segment_seconds = 30.0f;
    float min_segment_seconds = 1.0f;
    float min_pause_seconds = 0.2f;
    float scan_block_seconds = 120.0f;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;  // checked, never applied
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    int32_t ctc_n_classes = 0;  // set from the CTC weight's shape when the weights are bound
    bool has_prompt = false;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    int32_t prompt_auto_id = -1;
    bool has_spk_kernel = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;
};

// The diarizer keys of multi-speaker files (not part of the record).
struct DiarizerKeys {
    bool embedded = false;
    std::string tensor_prefix = "sortformer.";
};

// Reads every "stt.parakeet." and "stt.frontend." key into `hp` and checks the
// whole set: 0, 1 for a null context, 4 after an error line. Fields no key
// names keep their value.
ravlin_status read_parakeet_hparams(const gguf_context* ctx, ParakeetHParams& hp);

// "stt.parakeet.diarizer.embedded" and "stt.parakeet.diarizer.tensor_prefix":
// 0, or 4 with the optional-key message when either has another type.
ravlin_status read_diarizer_keys(const gguf_context* ctx, DiarizerKeys& out);

// Sample rate 16000, token timestamps, no translation, feature bit 3.
void apply_family_invariants(ravlin_model& model);

// The local-attention copy of a buffered-streaming model that offline runs of
// long audio use.
ParakeetHParams make_offline_variant(const ParakeetHParams& hp);

// Everything a header load does once the family's model object exists:
// variant, capabilities, languages, vocabulary, hyper-parameters, language
// aliases, feature bits, the streaming capability and, for buffered-streaming
// models, the offline variant. 0 or the status of the step that failed.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                ParakeetHParams& hp, std::optional<ParakeetHParams>& offline_variant);

// The prompt id for a language (null or empty: the automatic one), or -1.
int32_t resolve_prompt_id(const ParakeetHParams& hp, const char* language);

// Dictionary names the model accepts besides its declared languages: those
// that share a prompt id with a declared language or with the automatic prompt.
std::vector<std::string> prompt_language_aliases(const ParakeetHParams& hp, const ravlin_capabilities& caps);

}  // namespace ravlin::parakeet
