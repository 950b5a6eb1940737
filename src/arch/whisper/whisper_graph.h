// Whisper encoder and decoder graphs, the session's encoder-output buffer and KV caches.
// Builders only describe computations in a metadata context; callers allocate and compute.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_hparams.h"
#include "graph/kv_cache.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace ravlin::whisper {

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

}  // namespace ravlin::whisper
