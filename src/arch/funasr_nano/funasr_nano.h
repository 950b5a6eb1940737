// The Fun-ASR-Nano family: a SANM encoder over Kaldi filterbank frames stacked
// at a low frame rate, an adaptor to the decoder width, and a small causal
// language model that reads the adapted frames in place of placeholder tokens
// of a chat prompt. The hyper-parameters with their checks, the chat pieces,
// the context limits, the prompt, and the host arithmetic of the runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_llm/decoder.h"
#include "audio_llm/session.h"
#include "core/arch.h"
#include "frontend/kaldi_fbank_keys.h"
#include "graph/sanm_encoder.h"
#include "graph/sanm_hparams.h"
#include "gguf.h"
#include "prompting/prompting.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"

namespace ravlin {
class Loader;
class Tokenizer;
}  // namespace ravlin

namespace ravlin::funasr_nano {

inline constexpr const char* k_tag = "funasr_nano";
inline constexpr const char* k_default_variant = "fun-asr-nano-2512";
// Differs from the default in its ITN default only.
inline constexpr const char* k_mlt_variant = "fun-asr-mlt-nano-2512";

// Context positions kept for the prompt and for the output.
inline constexpr int32_t k_prompt_reserve = 48;
inline constexpr int32_t k_output_reserve = 256;

struct FunAsrNanoHParams {
    sanm::SanmEncoderHParams enc;  // "stt.funasr_nano.encoder.*"
    // Adaptor.
    int32_t adaptor_n_blocks = 0;
    int32_t encoder_dim = 0;
    int32_t llm_dim = 0;
    int32_t pre_ffn_dim = 0;
    int32_t block_ffn_dim = 0;
    int32_t adaptor_n_heads = 0;
    int32_t d_head = 0;
    float layer_norm_eps = 1e-12f;
    std::string adaptor_activation;
    int32_t downsample_rate = 0;  // stored only
    bool use_low_frame_rate = true;
    // Decoder.
    int32_t n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t vocab_size = 0;
    int32_t max_position_embeddings = 0;
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    bool tie_word_embeddings = true;
    std::string dec_activation;
    // Front end.
    KaldiFrontendKeys fe;
    bool apply_cmvn = false;
    // From the tokenizer, set by the header load.
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t n_vocab = 0;
};

// The chat pieces; only the two markers are used when prompts are encoded.
struct ChatTokens {
    int32_t im_start_id = -1;   // "<|im_start|>"
    int32_t im_end_id = -1;     // "<|im_end|>"
    int32_t newline_id = -1;    // "Ċ", the byte-level piece of a line feed
    int32_t system_id = -1;     // "system"
    int32_t user_id = -1;       // "user"
    int32_t assistant_id = -1;  // "assistant"
};

// Reads the keys in order (encoder, adaptor, decoder, front end), then runs
// the checks; the first failure logs its message and returns 4. Besides the
// fifteen checks of the encoder, adaptor, decoder and front-end names, the
// adaptor's encoder_dim must equal the encoder's d_model, the front-end sizes
// must be positive, and apply_cmvn may not be set (the file carries no CMVN
// tables). A null context returns 1.
ravlin_status read_funasr_nano_hparams(const gguf_context* ctx, FunAsrNanoHParams& hp);

// Looks up the six chat pieces in order; the first that is absent logs
// "funasr_nano: chat-template piece \"%s\" not in tokenizer" and gives 4.
ravlin_status lookup_chat_tokens(const Tokenizer& tokenizer, ChatTokens& out);

// Sample rate 16000, no timestamps, no translation; feature bits 3, 5 (ITN)
// and 7 (VOCABULARY).
void apply_family_invariants(ravlin_model& model);

// Milliseconds of audio the context leaves room for: (max_position_embeddings
// - 304) placeholders of 8 (1 without low frame rate) LFR frames of lfr_n x
// hop_length samples, in unsigned 64-bit arithmetic; 0 when a size is not
// positive or the context is below 305 positions.
uint64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams& hp);

// The model's context limits (48 + 256 reserved positions, milliseconds per
// placeholder, KV values per position) when max_position_embeddings,
// hop_length, sample_rate and lfr_n are positive; left disabled otherwise.
void set_context_limits(ravlin_model& model, const FunAsrNanoHParams& hp);

// A header load once the model object exists: variant, backend name cleared,
// invariants, empty language lists, capability keys, languages, vocabulary,
// the chat template text, the chat pieces, hyper-parameters, maximum audio and
// context limits, the tokenizer's ids; then vocab_size must equal the
// tokenizer's piece count and an eos id must exist. 0 or the failing status.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                FunAsrNanoHParams& hp, ChatTokens& chat, std::string& chat_template);

// The front end: the keys' sizes, d_input-wide rows, no CMVN. 4 with a
// message when it is refused.
ravlin_status make_frontend(const FunAsrNanoHParams& hp, std::unique_ptr<KaldiFbankFrontend>& out);

// ---- Prompt ----------------------------------------------------------------

// System turn and the opening of the user turn (75 bytes).
extern const char* const k_prompt_head;
// End of the user turn and opening of the assistant turn (33 bytes).
extern const char* const k_prompt_tail;
// What comes ahead of the hotword list (158 bytes).
extern const char* const k_hotword_preamble;
// The id every audio placeholder carries.
inline constexpr int32_t k_placeholder_id = 0;

// Whether the transcript is normalized: the run's itn 1 (off) or 2 (on), else
// the variant's default (on only for the multilingual variant).
bool resolve_use_itn(const ravlin_model& model, const ravlin_run_params* params);

// The run's vocabulary terms rendered as the hotword list, the longest leading
// run that fits `budget` tokens (the context prompt is never used). 1 for
// terms holding control-token text.
ravlin_status fit_hotwords(const Tokenizer& tokenizer, const ravlin_run_params* params, int32_t budget,
                           const char* label, prompting::FittedPrompt& out);

// encode(head + hotwords + task) + n_audio placeholders + encode(tail); the
// audio offset is the index of the first placeholder. The task is "语音转写"
// or "语音转写成" + the language, then "，不进行文本规整" unless use_itn, then
// "：". The tokenizer's failure status is returned.
ravlin_status build_funasr_nano_prompt(const Tokenizer& tokenizer, const ChatTokens& chat,
                                       const std::string& hotword_text, const char* language, bool use_itn,
                                       int32_t n_audio, std::vector<int32_t>& ids, int32_t& audio_offset);

// Appends the encoding of `text` with every "<|im_start|>" and "<|im_end|>"
// as its chat id and the text between through the tokenizer.
ravlin_status encode_with_chat_specials(const Tokenizer& tokenizer, const ChatTokens& chat, const std::string& text,
                                        std::vector<int32_t>& ids);

// ---- Run arithmetic ----------------------------------------------------------

// Audio placeholders of a prompt for n LFR frames: (n - 1) / 8 + 1 with low
// frame rate, else n.
int32_t compute_fake_token_len(int32_t n_lfr_frames, bool use_low_frame_rate);

// The decoder's audio input: the first n_audio of the T adaptor frames
// (llm_dim floats each), the rest unused. 1 when n_audio is negative or
// beyond T, or `adaptor` holds fewer than T frames.
ravlin_status splice_audio_frames(const std::vector<float>& adaptor, int32_t T, int32_t llm_dim, int32_t n_audio,
                                  std::vector<float>& out);

// The usable context: the session's cap when 0 < cap < max_position_embeddings.
int32_t usable_context(int32_t n_ctx_cap, int32_t max_position_embeddings);

// Tokens a decode may generate after a prompt of P positions with A audio
// placeholders: twelve per second of placeholder audio (A when the model
// gives no duration), at least 256, at most C - P, at least 0.
int32_t generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t prompt_len, int32_t context);

// Positions of a KV cache or step span: 1024 doubled while below P + B, then
// at most `cap`.
int32_t kv_length(int32_t prompt_len, int32_t budget, int32_t cap);

// 17 with its message when a prompt of P positions (n_audio of them audio)
// leaves fewer than 256 positions of the context C for output; the batch's
// message names the utterance when `utterance` is not negative. 0 otherwise.
ravlin_status check_output_room(int32_t n_audio, int32_t prompt_len, int32_t context, int32_t utterance = -1);

// One utterance of a batched prefill: whether it takes part, its prompt ids
// (placeholders included), the index of its first placeholder and its audio
// frames (splice_audio_frames: n_audio frames of the decoder width).
struct PrefillRow {
    bool ok = false;
    std::vector<int32_t> prompt;
    int32_t audio_offset = 0;
    int32_t n_audio = 0;
    std::vector<float> audio;
};
// The host inputs of a batched prefill of B rows over P_max positions, row
// after row: ids (the prompt, then 0; all 0 for a row that does not take part),
// embedding overrides (H floats per position: the audio frames at their
// placeholders, 0 elsewhere), token weights (0 at the audio positions, 1
// elsewhere), positions 0 ... P_max - 1 shared by the rows, KV indices (t for
// position t) and the last prompt position of each row (0 for a row that does
// not take part).
struct BatchedPrefillInputs {
    std::vector<int32_t> ids;
    std::vector<float> overrides;
    std::vector<float> token_weights;
    std::vector<int32_t> positions;
    std::vector<int64_t> kv_idx;
    std::vector<int32_t> last;
};
// 1 when P_max or H is not positive, or a taking-part row's prompt is empty or
// longer than P_max or its audio does not fit its placeholders.
ravlin_status batched_prefill_inputs(const std::vector<PrefillRow>& rows, int32_t P_max, int32_t H,
                                     BatchedPrefillInputs& out);

// ---- Weights, model and graphs ------------------------------------------------

// One adaptor block: pre-norm attention and a ReLU feed-forward, both residual.
struct AdaptorBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct FunAsrNanoWeights {
    sanm::SanmEncoderWeights enc;
    ggml_tensor* linear1_w = nullptr;  // [encoder_dim, pre_ffn_dim]
    ggml_tensor* linear1_b = nullptr;
    ggml_tensor* linear2_w = nullptr;  // [pre_ffn_dim, llm_dim]
    ggml_tensor* linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor;
    audio_llm::DecoderWeights dec;  // "dec.layers.%d.*", tied head
};

// Encoder stacks, adaptor linears and blocks, token embedding, decoder
// layers, output norm, in binding order.
const weights::TensorTable<FunAsrNanoWeights, FunAsrNanoHParams>& funasr_nano_tensor_table();

// The decoder keys the shared decoder reads, from the family's.
audio_llm::DecoderKeys decoder_keys(const FunAsrNanoHParams& hp);

extern const Arch arch;

class FunAsrNanoModel : public audio_llm::Model {
public:
    // The prompt of a run without hotwords or language over one placeholder
    // per 8 LFR rows (or per row), plus the output reserve.
    int64_t context_need(int64_t n_samples) const override;

    FunAsrNanoHParams hparams;
    audio_llm::DecoderKeys dec_keys;
    ChatTokens chat;
    std::string chat_template;
    FunAsrNanoWeights weights;
    std::unique_ptr<KaldiFbankFrontend> frontend;
};

// The last run's LFR features and adaptor frames beside the skeleton's
// caches (the encoder frames go to `enc_out`).
class FunAsrNanoSession : public audio_llm::Session {
public:
    std::vector<float> feats;
    std::vector<float> adaptor_out;
};

// The decoder the graphs and loops read: the family's messages, names and
// dump labels over the model's keys and weights.
audio_llm::Decoder decoder_of(const FunAsrNanoModel& m);
// The run's messages, context sizes and call sites.
const audio_llm::RunTable& run_table();

// The session slot (a single-row cache of 2048 positions) and the run slots.
ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out);
ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params);
// Every utterance encoded in turn, then one batched prefill and the shared
// batched step loop; with flash attention off, one utterance, dumps on or
// hotwords that one utterance's room cannot hold, each utterance goes through
// `run`. `stats` (may be null) counts the utterances of each path.
ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                        const ravlin_run_params& params);
ravlin_status run_batch_with(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                             const ravlin_run_params& params, audio_llm::BatchStats* stats);

// The result of n_samples of audio decoded to `tokens`: a trailing eos
// dropped, the text (raw text the same) in one segment over the audio.
void write_result(RecognitionResult& out, const FunAsrNanoModel& m, std::vector<int32_t> tokens, int n_samples);

// The encoder and adaptor of one utterance over the session's `feats` (T LFR
// frames) into `enc_out` and `adaptor_out`, timed on the session clock. The
// messages are the single run's; `dumps` writes the kept tensors.
ravlin_status encode_utterance(FunAsrNanoSession& s, const FunAsrNanoModel& m, int32_t T, bool dumps);

struct EncoderGraph {
    ggml_tensor* features = nullptr;  // "frontend.fbank.lfr.cmvn.out" F32 [d_input, T]
    ggml_tensor* pe = nullptr;        // "pe.in" F32 [d_input, T]
    ggml_tensor* output = nullptr;    // "enc.tp_norm.out" [d_model, T, 1]
    ggml_cgraph* graph = nullptr;
    std::vector<ggml_tensor*> named;
    bool ok() const { return graph && output; }
};

// The encoder over T LFR frames: features x sqrt(d_model) + positions, then
// the SANM stacks. An empty record after its message on bad arguments.
EncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 int32_t T);

struct AdaptorGraph {
    ggml_tensor* input = nullptr;   // "adaptor.enc_in" F32 [encoder_dim, T]
    ggml_tensor* output = nullptr;  // "adaptor.out" [llm_dim, T]
    ggml_cgraph* graph = nullptr;
    std::vector<ggml_tensor*> named;
    bool ok() const { return graph && output; }
};

// linear2(ReLU(linear1(x))), then the adaptor blocks; T is unchanged.
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 int32_t T);

}  // namespace ravlin::funasr_nano
