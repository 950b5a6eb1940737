// The Granite Speech family: the shared Granite conformer encoder, a windowed
// Q-Former projector and a Granite causal language model behind a chat prompt.
// The hyper-parameters with their checks, the chat pieces, the capabilities and
// limits a header load sets, and the encoder's host inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite/granite_conformer.h"
#include "audio_llm/decoder.h"
#include "audio_llm/session.h"
#include "core/arch.h"
#include "core/model.h"
#include "encdec/encdec_hparams.h"
#include "gguf.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin {
class Loader;
class MelFrontend;
}  // namespace ravlin

namespace ravlin::granite {

inline constexpr const char* k_tag = "granite";
inline constexpr const char* k_default_variant = "granite-speech";

struct GraniteEncoderHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;  // d = n_heads x head_dim
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t input_dim = 0;   // one stacked frame: 2 x num_mels
    int32_t output_dim = 0;  // CTC classes of the self-conditioning step
    int32_t feedforward_mult = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t max_pos_emb = 0;   // the position table has 2 x max_pos_emb + 1 rows
    int32_t context_size = 0;  // attention block length c
    std::vector<int32_t> cat_hidden_layers;  // blocks (from 1) whose outputs precede the final one
};

struct GraniteProjectorHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t intermediate = 0;
    int32_t n_heads = 0;
    int32_t encoder_hidden_size = 0;   // the encoder output width
    int32_t cross_attn_frequency = 0;  // stored only: every layer cross-attends
    std::string hidden_act;
    float layer_norm_eps = 0.0f;
    int32_t max_pos_emb = 0;  // stored only
    std::string position_embedding_type;
};

// The causal language model's keys as the shared decoder reads them (the
// head is untied unless the file says so), and its four scaling factors.
struct GraniteDecoderHParams : audio_llm::DecoderKeys {
    GraniteDecoderHParams() { tie_word_embeddings = false; }
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
};

// The log-mel keys every such family reads, then the two of this family.
struct GraniteFrontendHParams : encdec::FrontendHParams {
    std::string mel_norm;
    bool center = true;  // stored only
};

struct GraniteHParams {
    std::string variant;  // the file's "stt.variant": selects the prompt texts
    GraniteEncoderHParams encoder;
    GraniteProjectorHParams projector;
    GraniteDecoderHParams decoder;
    int32_t audio_token_id = 0;  // stored only: audio positions follow from the prompt layout
    int32_t downsample_rate = 0;
    int32_t window_size = 0;
    GraniteFrontendHParams frontend;
    // Copied from the tokenizer by the header load; eos stops decoding.
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t pad_id = -1;
    int32_t tokenizer_vocab_size = 0;
};

// Ids of the chat pieces, -1 until resolved.
struct ChatTokens {
    int32_t audio = -1;
    int32_t end_of_text = -1;
    int32_t pad = -1;
    int32_t start_of_role = -1;
    int32_t end_of_role = -1;
};

// ---- Weights ------------------------------------------------------------------------

using GraniteEncBlock = granite_conformer::EncoderBlock;

struct GraniteProjBlock {
    ggml_tensor* sa_q_w = nullptr;
    ggml_tensor* sa_q_b = nullptr;
    ggml_tensor* sa_k_w = nullptr;
    ggml_tensor* sa_k_b = nullptr;
    ggml_tensor* sa_v_w = nullptr;
    ggml_tensor* sa_v_b = nullptr;
    ggml_tensor* sa_out_w = nullptr;
    ggml_tensor* sa_out_b = nullptr;
    ggml_tensor* sa_norm_w = nullptr;
    ggml_tensor* sa_norm_b = nullptr;
    ggml_tensor* ca_q_w = nullptr;
    ggml_tensor* ca_q_b = nullptr;
    ggml_tensor* ca_k_w = nullptr;
    ggml_tensor* ca_k_b = nullptr;
    ggml_tensor* ca_v_w = nullptr;
    ggml_tensor* ca_v_b = nullptr;
    ggml_tensor* ca_out_w = nullptr;
    ggml_tensor* ca_out_b = nullptr;
    ggml_tensor* ca_norm_w = nullptr;
    ggml_tensor* ca_norm_b = nullptr;
    ggml_tensor* ffn_up_w = nullptr;
    ggml_tensor* ffn_up_b = nullptr;
    ggml_tensor* ffn_down_w = nullptr;
    ggml_tensor* ffn_down_b = nullptr;
    ggml_tensor* ffn_norm_w = nullptr;
    ggml_tensor* ffn_norm_b = nullptr;
};

struct GraniteWeights : granite_conformer::EncoderIoWeights {
    std::vector<GraniteEncBlock> enc;
    ggml_tensor* query = nullptr;  // [P, 3, 1]
    ggml_tensor* proj_linear_w = nullptr;
    ggml_tensor* proj_linear_b = nullptr;
    ggml_tensor* qformer_norm_w = nullptr;
    ggml_tensor* qformer_norm_b = nullptr;
    std::vector<GraniteProjBlock> proj;
    audio_llm::DecoderWeights dec;  // output null when the head is tied
};

// Every weight once, in binding order: encoder, query, projector linear and
// final norm, Q-Former layers, token embedding, decoder layers, output norm,
// output head (only when untied).
const weights::TensorTable<GraniteWeights, GraniteHParams>& granite_tensor_table();

// Binds the table from `ctx`: 1 without a context, 4 at the first tensor that
// does not fit, or at a layer whose gate and up differ in type.
ravlin_status build_granite_weights(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights& w);

// ---- Model and session -------------------------------------------------------------

// What a header load fills; the weights, backends and front end join it at
// weight load.
struct GraniteModel : audio_llm::Model {
    // The affixes of a run without terms or prefix around one audio token per
    // query of every started window of paired mel frames, plus the output
    // minimum.
    int64_t context_need(int64_t n_samples) const override;

    std::string chat_template;  // "tokenizer.chat_template", empty when absent
    ChatTokens chat;
    GraniteHParams hparams;
    audio_llm::DecoderKeys dec_keys;  // the decoder hyper-parameters as the skeleton reads them
    GraniteWeights weights;
    // The folded batch-norm tensors.
    granite_conformer::FoldedBatchNorms bn;
};

struct GraniteSession : audio_llm::Session {
    std::vector<float> features;  // the last run's stacked log-mel rows
    int32_t n_audio = 0;          // audio positions of the last run
};

extern const Arch arch;

// The skeleton's view of the decoder keys.
audio_llm::DecoderKeys decoder_keys_of(const GraniteHParams& hp);
// The family's decoder tables and its decoder with the four multipliers.
const audio_llm::DecoderTable& decoder_table();
const audio_llm::RunTable& run_table();
audio_llm::Decoder decoder_of(const GraniteModel& m);

// Folds every block's batch-norm statistics into a scale and a shift on the
// model's last backend: 0, or 7 with its message.
ravlin_status fuse_batch_norm(GraniteModel& m);

// ---- Graphs --------------------------------------------------------------------------

struct EncoderBuild : granite_conformer::EncoderInputs {
    ggml_tensor* out = nullptr;        // "enc.out" [d (1 + taps), T]
    ggml_cgraph* graph = nullptr;
    ggml_tensor* dump_input = nullptr;
    ggml_tensor* dump_first = nullptr;
    ggml_tensor* dump_middle = nullptr;
    ggml_tensor* dump_last = nullptr;
    ggml_tensor* dump_out = nullptr;
};

// The conformer encoder over T stacked frames.
EncoderBuild build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T);
// Uploads the encoder inputs: the rows, the position rows, the block mask and the zero pad.
void set_encoder_inputs(const EncoderBuild& g, const GraniteHParams& hp, const float* rows);

struct ProjectorBuild {
    ggml_tensor* enc_in = nullptr;   // "proj.enc_in" [E, T_enc]
    ggml_tensor* enc_pad = nullptr;  // "proj.enc_pad" [E, pad], null without padding
    ggml_tensor* out = nullptr;      // "proj.out" [D, n_audio]
    ggml_tensor* qformer_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_audio = 0;
    int32_t pad = 0;
};

// The windowed Q-Former over T_enc encoder frames.
ProjectorBuild build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                     int32_t T_enc);
// Multi-head attention of q [P, Tq, n] over k, v [P, Tk, n] per window n, no mask.
ggml_tensor* qformer_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                          int32_t head_dim);

// ---- Run -----------------------------------------------------------------------------

// One utterance's audio positions: features, encoder and projector into
// s.enc_out ([D, n_audio]); `threads` for the front end. Status of the first failing step.
ravlin_status encode_audio(GraniteSession& s, const GraniteModel& m, const float* pcm, int n_samples,
                           int32_t threads, int32_t& n_audio);
// The encoder and projector over stacked rows already in s.features.
ravlin_status encode_features(GraniteSession& s, const GraniteModel& m, int32_t T_enc, int32_t& n_audio,
                              const char* run_tag);

ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params);
ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                        const ravlin_run_params& params);
ravlin_status run_batch_with(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                             const ravlin_run_params& params, audio_llm::BatchStats* stats);

// Sample rate 16000, word timestamps, translation, feature bit 3.
void apply_family_invariants(ravlin_model& model);

// Reads every key, then runs the checks in order; the first failure logs its
// message and returns 4. A null context returns 1.
ravlin_status read_granite_hparams(const gguf_context* ctx, GraniteHParams& hp);

// "<|audio|>", "<|end_of_text|>" and "<|pad|>" must exist (else 4 with the
// missing piece named); the two role pieces stay -1 when absent.
ravlin_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& out);

// The longest audio whose projector windows leave 320 decoder positions; 0
// when it cannot be computed.
int64_t granite_max_audio_ms(const GraniteHParams& hp);

// A header load into a new model: variant, invariants and capability keys,
// languages, vocabulary, chat template and pieces, hyper-parameters, longest
// audio, session limits and the tokenizer's ids. 0 or the failing step's status.
ravlin_status read_granite_header(const Loader& loader, GraniteModel& model);

// The projector geometry a weight load needs: window_size and downsample_rate
// at least 1 and window_size / downsample_rate equal to the 3 rows of the
// learned queries. 0, or 4 with its message.
ravlin_status check_projector_windows(const GraniteHParams& hp);

// The encoder input of one utterance: log-mel frames paired into rows of
// 2 x num_mels (granite_conformer::compute_mel_encoder_input, tag "granite").
ravlin_status compute_mel_encoder_input(const MelFrontend& frontend, const float* pcm, int64_t n, int32_t threads,
                                        std::vector<float>& rows, int32_t& n_rows);

using granite_conformer::precompute_last_block_mask;
using granite_conformer::precompute_pos_rows;

}  // namespace ravlin::granite
