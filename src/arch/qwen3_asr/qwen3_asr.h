// The Qwen3-ASR family: a convolution-plus-transformer audio encoder whose
// frames replace the audio placeholders of a chat prompt, decoded greedily by
// a Qwen3-style causal language model on the audio-language-model skeleton.
// Keys and checks, header facts, the weight table, model and session, the
// encoder chunk geometry, packing and graphs, the language table, the chat
// prompt, the answer's post-processing, and the family's slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_llm/audio_llm.h"
#include "audio_llm/decoder.h"
#include "audio_llm/session.h"
#include "core/arch.h"
#include "gguf.h"
#include "graph/build.h"
#include "graph/stacked_attn.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"

namespace ravlin {
class Loader;
class Tokenizer;
struct RecognitionResult;
}  // namespace ravlin

namespace ravlin::qwen3_asr {

inline constexpr const char* k_tag = "qwen3_asr";
inline constexpr const char* k_default_variant = "qwen3-asr";

extern const audio_llm::FamilyMessages k_messages;

// A run needs its audio tokens, the 15 fixed prompt tokens and the 256-token
// minimum output within the context; the session limits hold back the same.
// The capability's maximum audio holds back 48 prompt tokens instead.
inline constexpr int32_t k_fixed_prompt_tokens = 15;
inline constexpr int32_t k_min_output_tokens = 256;
inline constexpr int32_t k_reserved_tokens = k_fixed_prompt_tokens + k_min_output_tokens;  // 271
inline constexpr int32_t k_caps_prompt_tokens = 48;
// Mel frames per audio token: three stride-2 convolutions.
inline constexpr int32_t k_frames_per_token = 8;
// Chunks of one convolution graph, and chunks of one conv2d call inside it.
inline constexpr int32_t k_subsample_group = 512;
inline constexpr int32_t k_conv_sub_batch = 16;

struct QwenAsrEncoder {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t downsample_hidden = 0;  // convolution channels C
    int32_t output_dim = 0;         // projector output, the decoder's width
    int32_t max_source_positions = 0;  // kept
    int32_t n_window = 0;              // half a chunk, in mel frames
    int32_t n_window_infer = 0;        // kept
    int32_t conv_chunksize = 0;        // kept: the group size is fixed at 512 chunks
    std::string activation;
};

struct QwenAsrDecoder : audio_llm::DecoderKeys {
    int32_t rope_mrope_section_t = 0;
    int32_t rope_mrope_section_h = 0;
    int32_t rope_mrope_section_w = 0;
    bool rope_mrope_interleaved = true;
};

struct QwenAsrHParams {
    QwenAsrEncoder encoder;
    QwenAsrDecoder decoder;
    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;
    audio_llm::FrontendKeys frontend;
    int32_t eos_id = -1;          // the tokenizer's
    int32_t tokenizer_vocab = 0;  // the tokenizer's piece count
};

// Chat-template ids, -1 until resolved.
struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;  // the byte-level newline piece "Ċ"
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// ---- Keys and header -------------------------------------------------------------

// Reads the 49 keys in order, then checks them; the first failure logs its
// message and returns 4. A null context returns 1.
ravlin_status read_qwen3_asr_hparams(const gguf_context* ctx, QwenAsrHParams& hp);

// Sample rate 16000, no timestamps, no translation, feature bits 3, 7
// (vocabulary) and 8 (context prompt).
void apply_family_invariants(ravlin_model& model);

// "<|im_start|>", "<|im_end|>", "Ċ", "system", "user", "assistant".
ravlin_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat);

// (P - 304) x hop x 8000 / rate for P = decoder.max_position_embeddings, 0
// below 305 positions or without hop or rate.
int64_t qwen3_asr_max_audio_ms(const QwenAsrHParams& hp);

// max_audio_ms, and the session-limit fields when hop and rate are positive.
void set_session_limits(ravlin_model& model, const QwenAsrHParams& hp);

// The header load once the model object exists: variant, invariants,
// capability and language keys, tokenizer, chat tokens, hyper-parameters,
// limits, vocabulary and end-of-sequence checks. 0 or the failing status.
ravlin_status read_qwen3_asr_header(const Loader& loader, ravlin_model& model, Tokenizer& tok, QwenAsrHParams& hp,
                                    ChatTokens& chat);

// First check of `load_weights` (metadata-only loads skip it): the three
// audio ids inside the vocabulary, which the prefill embeds. 0 or 4. The
// front-end then comes from `audio_llm::build_frontend` with `k_messages`.
ravlin_status check_file_token_ids(const QwenAsrHParams& hp);

// ---- Encoder chunk geometry ---------------------------------------------------------

// Three successive halvings, rounding up.
int32_t aftercnn_len(int32_t n);

struct EncoderTiming {
    int32_t n_mel_frames = 0;
    int32_t chunk_frames = 0;  // 2 x n_window
    int32_t n_chunks = 0;
    int32_t last_chunk_frames = 0;
    int32_t per_chunk_aftercnn = 0;
    int32_t last_chunk_aftercnn = 0;
    int32_t padded_tokens = 0;
    int32_t total_tokens = 0;  // T_enc
};

// Only the first two fields for no frames or no window (n_chunks 0: degenerate).
EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& hp);

// A mel-major matrix (n_mels rows of n_mel_frames) as n_chunks chunks of
// n_mels rows of chunk_frames floats each; the tail of the last chunk is 0.
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_mel_frames, const EncoderTiming& timing,
                     std::vector<float>& out);

// One utterance of a batch: its mel matrix and timing; `mel` null for an
// utterance that is not encoded (its slots stay 0).
struct BatchMel {
    const float* mel = nullptr;
    int32_t n_mel_frames = 0;
    EncoderTiming timing;
};
// Utterance i packed into chunk slots [i x max_chunks, (i + 1) x max_chunks);
// unused slots 0.
void pack_mel_chunks_batched(const std::vector<BatchMel>& rows, int32_t n_mels, int32_t max_chunks,
                             std::vector<float>& out);

struct ChunkRange {
    int32_t first = 0;
    int32_t count = 0;
};
// The convolution front's graphs: groups of exactly 512 chunks, then one
// group with the remainder.
std::vector<ChunkRange> subsample_groups(int32_t n_chunks);
// Inside one graph: conv2d calls over at most 16 chunks, concatenated in order.
std::vector<ChunkRange> conv_sub_batches(int32_t n_chunks);
// Node budget of a convolution graph over n chunks.
int32_t subsample_graph_nodes(int32_t n_chunks);

// count positions x width floats: sines of p x exp(-j ln(max_period) /
// (half - 1)) in the first half of each row, cosines in the second; all 0
// for an odd or non-positive width.
std::vector<float> build_sinusoid_pe(int32_t width, int32_t count, double max_period);

// ---- Prompt and answer ------------------------------------------------------------------

struct Language {
    const char* code;
    const char* name;
};
// The 30 languages in lookup order.
const std::vector<Language>& language_names();

// The tokens of "language " + the language's name, then "<asr_text>": 1 for
// no code, 10 for a code not in the table, 4 when the tokenizer cannot encode
// or has no "<asr_text>", else the encoder's status.
ravlin_status encode_language_prefix(const Tokenizer& tok, const char* code, std::vector<int32_t>& out);

// The system content: the vocabulary terms joined by spaces, one space, then
// the context prompt, fitted into `budget` tokens by the core rule.
ravlin_status encode_system_context(const Tokenizer& tok, const ravlin_run_params* params, int32_t budget,
                                    std::vector<int32_t>& out);

// The chat prompt around T_enc audio placeholders; `audio_positions`
// receives the prompt index of every placeholder.
void build_prompt_tokens(const QwenAsrHParams& hp, const ChatTokens& chat, int32_t T_enc,
                         const std::vector<int32_t>& system_tokens, const std::vector<int32_t>* language_tokens,
                         std::vector<int32_t>& prompt, std::vector<int64_t>& audio_positions);

// The transcript of a decoded answer: the text after the first "<asr_text>"
// (the whole text without one). Unless a language was forced, a table name
// between "language " and the marker sets `detected_language` to its code;
// any other name leaves it unchanged.
std::string postprocess_answer(const std::string& answer, bool language_forced, std::string& detected_language);

// The result of a decode: a final end token dropped, the rest decoded as the
// raw text, the post-processed transcript as text and the one segment
// [0, n_samples x 1000 / rate], valid, no timestamps.
void finalize_utterance(RecognitionResult& out, const Tokenizer& tok, const QwenAsrHParams& hp,
                        std::vector<int32_t> tokens, bool language_forced, int64_t n_samples);

// ---- Weights, model and session --------------------------------------------------------

// Norms, attention (q, k, v and out, each with its bias) and feed-forward.
using QwenAsrEncBlock = graph::PreNormBlock;

struct QwenAsrWeights {
    ggml_tensor* conv0_w = nullptr;  // [3, 3, 1, C]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;  // [3, 3, C, C]
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv_out_w = nullptr;  // [C x M3, D]
    std::vector<QwenAsrEncBlock> enc;
    graph::StackedHeads enc_heads;  // the blocks' q, k, v stacked at load (empty: through enc)
    ggml_tensor* ln_post_w = nullptr;
    ggml_tensor* ln_post_b = nullptr;
    ggml_tensor* proj1_w = nullptr;
    ggml_tensor* proj1_b = nullptr;
    ggml_tensor* proj2_w = nullptr;
    ggml_tensor* proj2_b = nullptr;
    audio_llm::DecoderWeights dec;  // tied head: no output tensor
};

// The mel bins left after three ceiling halvings (128 gives 16).
int32_t mel_bins_after_convs(int32_t num_mel_bins);

// Every weight once: the encoder's in the order of the file's table, the
// token embedding (any type, its own checks), the decoder blocks, the output norm.
const weights::TensorTable<QwenAsrWeights, QwenAsrHParams>& qwen3_asr_tensor_table();
// Binds the table from `ctx`: 1 without a context, 4 at the first tensor that
// does not fit (or a block whose gate and up differ in type).
ravlin_status build_qwen3_asr_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w);

extern const Arch arch;

class QwenAsrModel : public audio_llm::Model {
public:
    ~QwenAsrModel() override;
    // The audio tokens of the chunked encoder for n samples, plus the 271
    // reserved tokens (what `check_room` asks of a run without a language).
    int64_t context_need(int64_t n_samples) const override;

    QwenAsrHParams hparams;
    QwenAsrWeights weights;
    ChatTokens chat;
};

class QwenAsrSession : public audio_llm::Session {};

// The family's decoder tables and its decoder as the skeleton reads it.
const audio_llm::DecoderTable& decoder_table();
const audio_llm::RunTable& run_table();
audio_llm::Decoder decoder_of(const QwenAsrModel& m);

// ---- Encoder graphs ----------------------------------------------------------------------

struct SubsampleGraph {
    ggml_tensor* input = nullptr;   // "enc.mel_in" [2 x n_window, mels, 1, chunks]
    ggml_tensor* output = nullptr;  // "enc.subsample.pass" [D, per_chunk_aftercnn, chunks]
    ggml_cgraph* graph = nullptr;
};
SubsampleGraph build_subsample_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                     int32_t n_chunks);

// One pre-LayerNorm transformer block on x [D, T] or [D, T, B], attending
// across all frames of a row unless the mask ([T, T, 1, B]) forbids.
ggml_tensor* build_enc_block(graph::GraphContext& g, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncBlock& b,
                             int layer, int32_t n_heads, bool use_flash, const graph::StackedAttn* stacked = nullptr);

struct EncoderGraph {
    ggml_tensor* input = nullptr;      // "enc.subsample.out" [D, per_chunk_aftercnn, chunks]
    ggml_tensor* positions = nullptr;  // "enc.pos_emb.in" [D, per_chunk_aftercnn]
    ggml_tensor* output = nullptr;     // "enc.proj.out" [output_dim, T_enc]
    ggml_tensor* pos_add = nullptr;
    ggml_tensor* block_first = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* ln_post = nullptr;
    ggml_cgraph* graph = nullptr;
    EncoderTiming timing;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const EncoderTiming& timing, bool use_flash);

struct BatchedEncoderGraph {
    ggml_tensor* input = nullptr;      // [D, p, chunks_max x rows]
    ggml_tensor* positions = nullptr;  // [D, p]
    ggml_tensor* mask = nullptr;       // [L, L, 1, rows], F16 with flash, else F32
    ggml_tensor* output = nullptr;     // [output_dim, L, rows]
    ggml_cgraph* graph = nullptr;
    int32_t n_batch = 0;
    int32_t n_chunks_max = 0;
    int32_t per_chunk = 0;  // tokens per chunk
    int32_t per_row = 0;    // L
};
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                int32_t n_chunks_max, int32_t n_batch, bool use_flash);

// ---- Encoder pipeline ----------------------------------------------------------------------

// The convolution front over packed chunks in groups of 512: `out` receives
// n_chunks x per_chunk_aftercnn x d_model floats. 4, 7 or 8 after a message.
ravlin_status run_subsample(QwenAsrSession& s, const QwenAsrModel& m, const float* packed, int32_t n_chunks,
                            std::vector<float>& out);

// One utterance's mel matrix (n_mels rows of n_frames) into the session's
// encoder output ([output_dim, T_enc], frame-major); the scheduler and a
// compute context must exist. Status of the first failing step.
ravlin_status encode_utterance(QwenAsrSession& s, const QwenAsrModel& m, const float* mel, int32_t n_mels,
                               int32_t n_frames, int32_t& T_enc);

// Several utterances at once, each padded to the largest chunk count; rows
// with a null `mel` stay zero. frames[i] receives row i's first T_enc frames.
ravlin_status encode_batched(QwenAsrSession& s, const QwenAsrModel& m, const std::vector<BatchMel>& rows,
                             std::vector<std::vector<float>>& frames);

// ---- Run --------------------------------------------------------------------------------

// The prompt of one run, settled once the encoder's frame count is known.
struct PromptPlan {
    std::vector<int32_t> system;  // terms and context, fitted
    std::vector<int32_t> prompt;
    std::vector<int64_t> audio_positions;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
    int32_t T_prompt = 0;
    int32_t budget = 0;  // G: tokens generated at most
    int32_t n_cache = 0;  // N: cache positions
};

// "input too long" unless T audio tokens, p forced-language tokens and the
// 271 reserved ones fit the context v: 0 or 17.
ravlin_status check_room(int32_t T, int32_t p, int32_t v);
// System content (budget v - p - T_enc - 271), prompt, room for the output,
// budget and cache size. The prompting status, 17, or 0.
ravlin_status plan_prompt(const QwenAsrModel& m, const ravlin_run_params* params, int32_t v, int32_t T_enc,
                          const std::vector<int32_t>* language, PromptPlan& out);

// The family's run slot.
ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params);

// The family's batch slot; `stats` (tests and benchmarks) tells how the
// utterances ran.
ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                        const ravlin_run_params& params);
ravlin_status run_batch_with(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                             const ravlin_run_params& params, audio_llm::BatchStats* stats);

}  // namespace ravlin::qwen3_asr
