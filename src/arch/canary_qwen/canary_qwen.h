// The Canary-Qwen family: a FastConformer audio encoder (128 mels, 8x
// subsampling) and a linear projection whose frames are spliced into a fixed
// chat prompt of a decoder-only language model, decoded greedily. Records and
// host functions of the family: keys and checks, header facts, the static
// prompt, the folded batch norm and the relative-position table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_llm/audio_llm.h"
#include "gguf.h"
#include "ravlin.h"

namespace ravlin {
class Loader;
class Tokenizer;
}  // namespace ravlin

namespace ravlin::canary_qwen {

inline constexpr const char* k_tag = "canary_qwen";
inline constexpr const char* k_default_variant = "canary-qwen-2.5b";

extern const audio_llm::FamilyMessages k_messages;

// Context the session limits hold back: 32 prompt tokens and 256 of output.
inline constexpr int32_t k_prompt_reserve = 32;
inline constexpr int32_t k_output_reserve = 256;
// Epsilon of the folded batch norm.
inline constexpr float k_bn_eps = 1e-5f;

struct CanaryQwenEncoder {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;  // stored; the graphs do not use it
};

struct CanaryQwenPerception {
    int32_t output_dim = 0;  // 0 in the file (or absent): decoder.hidden_size
    int32_t audio_locator_id = -1;
};

struct CanaryQwenHParams {
    CanaryQwenEncoder encoder;
    CanaryQwenPerception perception;
    audio_llm::DecoderKeys decoder;  // no hidden_act key
    int32_t tokenizer_vocab = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    audio_llm::FrontendKeys frontend;  // window: symmetric Hann
};

struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// ---- Keys and header -------------------------------------------------------------

// Reads the 31 keys in order, then checks them; the first failure logs its
// message and returns 4. A null context returns 1. An absent
// "stt.canary_qwen.perception.output_dim" still loads (its reader's error
// line is logged) with the decoder's width.
ravlin_status read_canary_qwen_hparams(const gguf_context* ctx, CanaryQwenHParams& hp);

// factor x hop x (P - 288) x 1000 / rate, 0 at 288 positions or fewer or
// without factor, hop or rate.
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams& hp);

// max_audio_ms, and the context-limit fields (32 + 256 reserved tokens) when
// positions, factor, hop and rate are positive.
void set_session_limits(ravlin_model& model, const CanaryQwenHParams& hp);

// "<|im_start|>", "<|im_end|>", "user", "assistant".
ravlin_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat);

// The chat prompt around the audio, tokenized once: prefix [im_start] +
// "user\nTranscribe the following: ", suffix [im_end] + "\n" + [im_start] +
// "assistant\n".
ravlin_status build_static_prompt_segments(const Tokenizer& tok, const ChatTokens& chat, std::vector<int32_t>& prefix,
                                           std::vector<int32_t>& suffix);

// The header load once the model object exists and the family's fixed
// capabilities are set: variant, capability and language keys, tokenizer,
// hyper-parameters, limits, vocabulary and end-of-sequence checks, chat
// tokens and the static prompt. 0 or the failing status.
ravlin_status read_canary_qwen_header(const Loader& loader, ravlin_model& model, Tokenizer& tok,
                                      CanaryQwenHParams& hp, ChatTokens& chat, std::vector<int32_t>& prefix_ids,
                                      std::vector<int32_t>& suffix_ids);

// First check of `load_weights`: the audio locator inside the vocabulary
// (every placeholder of the prompt is embedded). 0 or 4. The front-end then
// comes from `audio_llm::build_frontend` with `k_messages`.
ravlin_status check_file_token_ids(const CanaryQwenHParams& hp);

// ---- Load-time preparation and encoder inputs -------------------------------------

// Per channel, in single precision: scale = gamma / sqrt(var + 1e-5),
// shift = beta - mean x scale.
void fuse_batch_norm(const float* gamma, const float* beta, const float* mean, const float* var, int64_t n,
                     float* scale, float* shift);

// The (2n - 1) x width relative sinusoidal table of n encoder frames (row 0
// position n - 1, the last -(n - 1)) and its width / 2 inverse frequencies.
void build_relpos_emb_host(std::vector<float>& table, std::vector<float>& inv_freq, int32_t width, int32_t n);

}  // namespace ravlin::canary_qwen
