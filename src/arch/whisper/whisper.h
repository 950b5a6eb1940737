// The Whisper family: hyper-parameters, weights and their table, graphs, KV
// caches, model, session and the family's slots.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel.h"
#include "frontend/mel_config.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "graph/build.h"
#include "graph/kv_cache.h"
#include "graph/stacked_attn.h"
#include "legacy/bin_loader.h"
#include "ravlin.h"
#include "runtime/stage_clock.h"
#include "runtime/tensor_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::whisper {

// ---- hyper-parameters and weights ------------------------------------------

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

using WhisperEncBlock = graph::PreNormBlock;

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

// ---- graphs and caches: builders only describe computations; callers allocate and compute

struct WhisperEncOut {
    ggml_tensor* tensor = nullptr;  // F32 [d_model, t_enc], "enc_out"
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t d_model = 0;
    int32_t t_enc = 0;

    void free();
    ~WhisperEncOut() { free(); }
};

// Self and cross attention caches of the decoder (the shared cache).
using WhisperKvCache = graph::KvCache;

// Graph handles. `dumped` lists the intermediates the graph names for the debug
// dumps (empty unless dumps are on); write them with dump_graph() after the compute.
struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* output = nullptr;
    std::vector<ggml_tensor*> block_outputs;
    std::vector<ggml_tensor*> dumped;
    ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* pos_ids = nullptr;
    ggml_tensor* encoder_out = nullptr;
    ggml_tensor* causal_mask = nullptr;
    ggml_tensor* cross_mask = nullptr;
    ggml_tensor* output = nullptr;
    std::vector<ggml_tensor*> block_outputs;
    ggml_tensor* logits_raw = nullptr;
    ggml_tensor* logprobs = nullptr;
    std::vector<ggml_tensor*> dumped;
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* token_ids = nullptr;  // "step.token_id" [1] or "step.token_ids" [B]
    ggml_tensor* pos_ids = nullptr;
    ggml_tensor* kv_idx = nullptr;     // I64 [1] or [1, B]
    ggml_tensor* self_mask = nullptr;  // F16 [w, 1] or [w, 1, 1, B]
    ggml_tensor* cross_mask = nullptr;
    ggml_tensor* logits = nullptr;     // raw logits [V, 1] or [V, B]
    int32_t n_kv = 0;
    int32_t n_rows = 1;
    ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                 int32_t n_mel_frames, bool flash);
DecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         int32_t seq_len, int32_t t_enc, bool flash);
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  WhisperKvCache& kv, ggml_tensor* encoder_out, int32_t t_enc);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                    WhisperKvCache& kv, int32_t n_tokens, int32_t start_pos, int32_t t_enc,
                                    int32_t kv_pad, bool raw_logits, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp, WhisperKvCache& kv,
                           int32_t n_kv, int32_t t_enc, bool flash);
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                          WhisperKvCache& kv, int32_t t_enc, int32_t n_rows);
StepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                   WhisperKvCache& kv, int32_t n_kv, int32_t t_enc, int32_t n_rows, bool flash);

// One row: the cross half reserves n_enc rounded up to 256 positions per layer.
// Several rows: exactly n_enc per row and layer.
bool kv_cache_init(WhisperKvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc, int32_t d_model,
                   int32_t n_layers, int32_t kv_type);
bool kv_cache_init_batched(WhisperKvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc, int32_t d_model,
                           int32_t n_layers, int32_t n_rows, int32_t kv_type);
bool enc_out_init(WhisperEncOut& out, ggml_backend_t backend, int32_t d_model, int32_t t_enc);

// Padding of the attended self length: 32 on metal with flash attention, else 1.
int32_t kv_pad_self_attn(int backend_kind, bool flash);

// ---- model, session and family slots ---------------------------------------

extern const Arch arch;
constexpr const char* k_default_variant = "whisper";

// Plan and weight storage are the base model's `plan` and `weights`.
// The encoder's and the decoder's self attentions' stacked projections.
struct WhisperStacked {
    graph::StackedHeads enc, dec;
    void free() {
        enc.free();
        dec.free();
    }
};

class WhisperModel : public ravlin_model {
public:
    ~WhisperModel() override;
    Tokenizer* tokenizer() override { return &tok; }

    Tokenizer tok;
    WhisperHParams hparams;
    WhisperWeights tensors;
    std::string bin_path;
    std::vector<bin_loader::BinStreamSlot> bin_slots;
    std::vector<float> bin_mel_filters;
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_token_ids;
    std::optional<MelFrontend> mel;
    WhisperStacked stacked;  // see stack_attention_projections
};

class WhisperSession : public ravlin_session {
public:
    ~WhisperSession() override;

    WhisperEncOut enc_out;
    std::vector<float> enc_out_host;
    std::vector<float> mel_features;
    WhisperKvCache kv;
    bool flash_enc = true;
    bool flash_dec = true;
    std::vector<ravlin_whisper_chunk_trace> chunk_traces;
    std::vector<double> sample_scratch;
    int32_t n_enc = 0;
};

// The family's capability and feature defaults.
void apply_family_invariants(ravlin_model& model);
// The family's tensor table: every weight, its shape, types and legacy name.
const weights::TensorTable<WhisperWeights, WhisperHParams>& whisper_tensor_table();
// Binds the whole catalogue from `ctx` (status 4 at the first tensor that does not fit).
ravlin_status build_whisper_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w);
// The front-end tables and the encoder alone (the first groups of the table),
// for models that carry only Whisper's encoder; binding as above.
const weights::TensorTable<WhisperWeights, WhisperHParams>& whisper_encoder_tensor_table();
ravlin_status build_whisper_encoder_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w);

// Widens the encoder blocks' matrices for their many-row products (before the weights are placed).
void widen_encoder_matrices(WhisperModel& model);
// After the weights are loaded: the queries', keys' and values' projections of
// every encoder attention and decoder self attention stacked into one weight
// and one bias (AttnWeights::qkv_w, qkv_b) on the primary backend, so that one
// product computes all three. Attentions whose three weights differ in type or
// extents keep their separate products. Status 7 when the copies cannot be made.
ravlin_status stack_attention_projections(WhisperModel& model);
// The same for any weights: the stacked tensors go into `out` on `backend`
// (the caller frees it, after the weights' last use).
ravlin_status stack_attention_projections(WhisperWeights& w, ggml_backend_t backend, WhisperStacked& out);

// Legacy whisper.cpp files: header and weight phases.
ravlin_status load_from_bin_header(const char* path, ravlin_model** out);
ravlin_status load_from_bin_weights(const ravlin_model_load_params* params, ravlin_model* model);

// Family slots.
ravlin_status whisper_run(ravlin_session* session, const float* samples, int n_samples,
                          const ravlin_run_params& params);
bool whisper_accepts_ext_kind(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind);
ravlin_status whisper_run_validate(ravlin_session* session, const ravlin_run_params& params);

// ---- batched decoding: utterances of one window decoded together -----------

// What a batch did, for tests and benchmarks.
struct WhisperBatchStats {
    int batched = 0;     // rows decoded in the tiers
    int serial = 0;      // rows run by whisper_run
    int tiers = 0;       // tiers decoded
    int steps = 0;       // batched step graph calls
    int tokens = 0;      // tokens sampled by the batched rows
    int kv_window = 0;   // last KV window of the step graph
    int64_t decode_us = 0;
};

// Only GPU-kind backends (is_gpu_kind) with flash attention in the decoder
// decode batched; elsewhere the utterances go through the single run.
struct WhisperBatchOptions {
    WhisperBatchStats* stats = nullptr;  // filled when given
};

// The family's batch slot: appends one result per utterance, in order, to the
// session's batch results.
ravlin_status whisper_run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                                const ravlin_run_params& params);
ravlin_status whisper_run_batch_with(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                                     const ravlin_run_params& params, const WhisperBatchOptions& options);

// Every utterance through whisper_run, one result each.
ravlin_status whisper_run_batch_serial(WhisperSession& session, const float* const* samples, const int* n_samples,
                                       int n, const ravlin_run_params& params);

}  // namespace ravlin::whisper
