// The Canary-Qwen family: a FastConformer audio encoder (128 mels, 8x
// subsampling) and a linear projection whose frames are spliced into a fixed
// chat prompt of a decoder-only language model, decoded greedily. Records and
// host functions of the family: keys and checks, header facts, the static
// prompt, the folded batch norm and the relative-position table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "audio_llm/audio_llm.h"
#include "audio_llm/decoder.h"
#include "audio_llm/session.h"
#include "core/arch.h"
#include "gguf.h"
#include "graph/conformer_block.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"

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

// ---- Weights, model and session --------------------------------------------------------

// The FastConformer encoder (subsampling front and blocks, the Parakeet
// table's encoder groups), the projection and the decoder.
struct CanaryQwenWeights {
    parakeet::ParakeetWeights enc;
    ggml_tensor* proj_w = nullptr;  // [d_model, hidden]
    ggml_tensor* proj_b = nullptr;
    audio_llm::DecoderWeights dec;  // tied head
};

// The encoder's hyper-parameters as the FastConformer table and blocks read
// them: biases, no input scaling, full attention, folded batch norm.
parakeet::ParakeetHParams encoder_hparams(const CanaryQwenHParams& hp);

// The rows after the encoder: projection, token embedding, output norm, decoder blocks.
const weights::TensorTable<CanaryQwenWeights, CanaryQwenHParams>& canary_qwen_tensor_table();

// The FastConformer table's encoder groups (front and blocks) under this family's tag.
const parakeet::ParakeetTensorTable& canary_qwen_encoder_table();

// Binds the encoder groups, then the family table, from `ctx`: 1 without a
// context, 4 at the first tensor that does not fit.
ravlin_status build_canary_qwen_weights(ggml_context* ctx, const CanaryQwenHParams& hp, CanaryQwenWeights& w);

extern const Arch arch;

class CanaryQwenModel : public audio_llm::Model {
public:
    ~CanaryQwenModel() override;
    // Prefix, one locator per encoder frame of the clip's mel frames (the
    // padding frame dropped), suffix, and the output reserve.
    int64_t context_need(int64_t n_samples) const override;

    CanaryQwenHParams hparams;
    CanaryQwenWeights weights;
    ChatTokens chat;
    std::vector<int32_t> prefix_ids;
    std::vector<int32_t> suffix_ids;
    ggml_context* bn_ctx = nullptr;  // folded batch norm, on the CPU backend
    ggml_backend_buffer_t bn_buf = nullptr;
    ggml_context* conv_f32_ctx = nullptr;  // F32 copies of F16 convolution weights
    ggml_backend_buffer_t conv_f32_buf = nullptr;
    ggml_context* linear_f32_ctx = nullptr;  // F32 copies of BF16 linears (CPU primary only)
    ggml_backend_buffer_t linear_f32_buf = nullptr;
    size_t n_conv_promoted = 0;
    size_t n_linear_promoted = 0;
    graph::StackedHeads enc_qkv;  // the encoder blocks' stacked projections
};

class CanaryQwenSession : public audio_llm::Session {
public:
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
};

// Load-time preparation, in this order before gate+up packing: 0 or 7.
ravlin_status fuse_batch_norm(CanaryQwenModel& m);
// Every F16 pointwise and depthwise weight of the blocks, whatever the backend.
ravlin_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel& m);
// Every BF16 linear (front projection, blocks, projection, embedding, decoder)
// when the primary backend is the CPU.
ravlin_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel& m);

const audio_llm::DecoderTable& decoder_table();
const audio_llm::RunTable& run_table();
audio_llm::Decoder decoder_of(const CanaryQwenModel& m);

// ---- Encoder graph ----------------------------------------------------------------------

struct EncoderGraph {
    ggml_tensor* mel = nullptr;        // "mel.in" F32 [frames, 128]
    ggml_tensor* pos_emb = nullptr;    // "pos_emb.in" F32 [d, 2T - 1]; null without blocks
    ggml_tensor* output = nullptr;     // "perception.proj.out" [hidden, T]
    ggml_tensor* pre_encode = nullptr;
    ggml_tensor* block_first = nullptr;
    ggml_tensor* block_middle = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* enc_final = nullptr;  // [T, d]
    ggml_cgraph* graph = nullptr;
};

// The convolution choices: direct pointwise from the backend name, direct
// depthwise unless switched off in the environment, nothing else.
conformer::ConvPolicy encoder_conv_policy(const char* backend_name);

// The encoder and projection over n_mel_frames frames; `kv_type` is the
// blocks' flash key/value type (k_ggml_type_auto in runs).
EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, bool use_flash, const char* backend_name);

// ---- Run --------------------------------------------------------------------------------

// The prompt of T_audio frames: prefix, T_audio locators, suffix.
std::vector<int32_t> build_prompt(const CanaryQwenModel& m, int32_t T_audio);

// One utterance's features into the session's audio frames: compute context,
// graph, scheduler, allocation (call site), positions, compute. T_audio
// receives the frame count. 4, 7 or 8 (logged when `quiet` is false).
ravlin_status encode_utterance(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<float>& mel,
                               int32_t n_frames, int site, bool quiet, int32_t& T_audio);

ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params);
ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                        const ravlin_run_params& params);
// The batch slot; `stats` (tests and benchmarks) tells how the utterances ran.
ravlin_status run_batch_with(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                             const ravlin_run_params& params, audio_llm::BatchStats* stats);

}  // namespace ravlin::canary_qwen
