// Graphs of the attention encoder-decoder families: the FastConformer encoder,
// the cross-KV fill, the prompt pass, the fixed one-token step (one stream and
// many) and an uncached decoder, over the shared KV cache. Builders only
// describe computations; a failed build returns a result without its graph.
#pragma once

#include <array>
#include <cstdint>

#include "encdec/encdec_model.h"

namespace ravlin::encdec {

inline constexpr int k_max_recorded_layers = 64;

struct EncoderBuild {
    ggml_tensor* mel_in = nullptr;  // "mel.in" F32 [n_mel_frames, 128]
    ggml_tensor* pos_in = nullptr;  // "pos_emb.in" F32 [D, 2T - 1]; null without blocks
    ggml_tensor* output = nullptr;  // what the decoder consumes [Hd, T] (Canary without bridge [D, T])
    ggml_tensor* dump_mel = nullptr;
    ggml_tensor* dump_pre_encode = nullptr;
    ggml_tensor* dump_pos = nullptr;
    ggml_tensor* dump_block0 = nullptr;
    ggml_tensor* dump_block_mid = nullptr;
    ggml_tensor* dump_block_last = nullptr;
    ggml_tensor* dump_native = nullptr;  // the encoder output before the bridge
    ggml_tensor* dump_bridge = nullptr;
    int mid_block = -1;
    ggml_cgraph* graph = nullptr;

    bool usable() const { return mel_in && output && graph; }
};

struct DecoderBuild {
    ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
    ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
    ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" F32 [Hd, T (, B)]
    ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_kv, n] (n >= 2)
    ggml_tensor* logits = nullptr;       // "dec.logits"
    ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1]
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_norm = nullptr;
    // Cohere: layer outputs "dec.block.%d.out". Canary: sub-layer outputs of layers 0, L/2, L-1.
    std::array<ggml_tensor*, k_max_recorded_layers> block_out{};
    std::array<ggml_tensor*, k_max_recorded_layers> self_out{};
    std::array<ggml_tensor*, k_max_recorded_layers> cross_out{};
    std::array<ggml_tensor*, k_max_recorded_layers> ffn_out{};
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct StepBuild {
    ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
    ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
    ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
    ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
    int32_t max_n_kv = 0;
    ggml_cgraph* graph = nullptr;
};

struct StepBuildBatched {
    ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [B]
    ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [B]
    ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, B]
    ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [max_n_kv, 1, 1, B]
    ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [T, 1, 1, B]
    ggml_tensor* argmax = nullptr;      // "step.argmax" I32 [B]
    int32_t max_n_kv = 0;
    int32_t B = 0;
    ggml_cgraph* graph = nullptr;
};

// The type keys and values are cast to for the encoder's flash attention:
// 0 (F32) for session KV type 1, 1 (F16) for 2, automatic otherwise.
int32_t encoder_attn_type(int32_t session_kv_type);

// The middle block the encoder names: L/2 - 1 (Cohere, L >= 4) or L/2 (Canary, L >= 2); -1 for none.
int mid_block_of(Style style, int n_blocks);

// The convolution paths for the primary backend's name (and the environment).
conformer::ConvPolicy conv_policy(const Family& fam, const char* backend_name);

// Weight checks before any node: 0, or 4 after a message.
ravlin_status check_encoder_weights(const Family& fam, const Weights& w, const Geometry& geo);

EncoderBuild build_encoder_graph(ggml_context* ctx, const Family& fam, const Weights& w, const Geometry& geo,
                                 int32_t n_mel_frames, int32_t attn_type, bool flash, const char* backend_name);

// Self and cross halves for one stream (type F32 or F16); false after a message.
bool kv_cache_init(graph::KvCache& kv, const Family& fam, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                   int32_t width, int32_t n_layers, ggml_type type);
// B streams; B <= 1 is the one-stream cache.
bool kv_cache_init_batched(graph::KvCache& kv, const Family& fam, ggml_backend_t backend, int32_t n_ctx,
                           int32_t t_enc, int32_t width, int32_t n_layers, int32_t B, ggml_type type);

DecoderBuild build_cross_kv_graph(ggml_context* ctx, const Family& fam, const Weights& w, const Geometry& geo,
                                  const graph::KvCache& kv, int32_t t);
DecoderBuild build_cross_kv_graph_batched(ggml_context* ctx, const Family& fam, const Weights& w,
                                          const Geometry& geo, const graph::KvCache& kv, int32_t t, int32_t B);
// n tokens after n_past cached positions; argmax mode reads only the last token's choice.
DecoderBuild build_decoder_graph_kv(ggml_context* ctx, const Family& fam, const Weights& w, const Geometry& geo,
                                    const graph::KvCache& kv, int32_t n_tokens, int32_t n_past, int32_t t,
                                    bool argmax, bool flash);
StepBuild build_step_graph(ggml_context* ctx, const Family& fam, const Weights& w, const Geometry& geo,
                           const graph::KvCache& kv, int32_t max_n_kv, int32_t t, bool flash);
// Flash attention only.
StepBuildBatched build_step_graph_batched(ggml_context* ctx, const Family& fam, const Weights& w,
                                          const Geometry& geo, const graph::KvCache& kv, int32_t max_n_kv,
                                          int32_t t, int32_t B, bool flash);
// The whole decoder over seq_len tokens without a cache.
DecoderBuild build_decoder_graph(ggml_context* ctx, const Family& fam, const Weights& w, const Geometry& geo,
                                 int32_t seq_len, int32_t t, bool flash);

}  // namespace ravlin::encdec
