// The weights, graphs, model and session the attention encoder-decoder
// families (Cohere ASR, Canary) share: a FastConformer encoder, an optional
// linear bridge and a pre-norm Transformer decoder over one KV cache. A family
// hands the shared code a `Family` description (names, messages, head, dumps).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/session.h"
#include "encdec/encdec_hparams.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/build.h"
#include "graph/conformer_pre_encode.h"
#include "graph/kv_cache.h"
#include "graph/stacked_attn.h"
#include "runtime/tensor_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::encdec {

// ---- weights -------------------------------------------------------------------

// One FastConformer block; bn_scale and bn_shift are filled at load from the
// four batch-norm statistics.
struct EncoderBlock {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_w1 = nullptr;
    ggml_tensor* ff1_b1 = nullptr;
    ggml_tensor* ff1_w2 = nullptr;
    ggml_tensor* ff1_b2 = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;  // null after the Q-bias fusion
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* pos_w = nullptr;
    ggml_tensor* pos_bias_u = nullptr;
    ggml_tensor* pos_bias_v = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pw1_w = nullptr;
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;
    ggml_tensor* dw_b = nullptr;
    ggml_tensor* pw2_w = nullptr;
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* bn_scale = nullptr;
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_w1 = nullptr;
    ggml_tensor* ff2_b1 = nullptr;
    ggml_tensor* ff2_w2 = nullptr;
    ggml_tensor* ff2_b2 = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;
    ggml_tensor* qkv_w = nullptr;  // q, k and v stacked at load (null when not stacked)
    ggml_tensor* qkv_b = nullptr;
};

struct DecoderBlock {
    ggml_tensor* norm_self_w = nullptr;
    ggml_tensor* norm_self_b = nullptr;
    graph::AttnWeights self_attn;
    ggml_tensor* norm_cross_w = nullptr;
    ggml_tensor* norm_cross_b = nullptr;
    graph::AttnWeights cross_attn;
    ggml_tensor* norm_ff_w = nullptr;
    ggml_tensor* norm_ff_b = nullptr;
    ggml_tensor* ff_in_w = nullptr;
    ggml_tensor* ff_in_b = nullptr;
    ggml_tensor* ff_out_w = nullptr;
    ggml_tensor* ff_out_b = nullptr;
};

struct Weights {
    conformer::PreEncodeView pre;  // the twelve subsampling handles
    std::vector<EncoderBlock> enc;
    ggml_tensor* bridge_w = nullptr;  // null: no bridge (Canary without encoder_decoder_proj)
    ggml_tensor* bridge_b = nullptr;
    ggml_tensor* token_embd = nullptr;  // [Hd, V]
    ggml_tensor* pos_enc = nullptr;     // [Hd, positions]
    ggml_tensor* embed_norm_w = nullptr;
    ggml_tensor* embed_norm_b = nullptr;
    std::vector<DecoderBlock> dec;
    ggml_tensor* final_norm_w = nullptr;
    ggml_tensor* final_norm_b = nullptr;
    ggml_tensor* head_w = nullptr;  // null: the head is the token embedding
    ggml_tensor* head_b = nullptr;  // [V]
};

// The sizes the table and the graphs read.
struct Geometry {
    EncoderHParams encoder;
    DecoderHParams decoder;
    int32_t num_mels = 0;
    int32_t vocab = 0;        // rows of the token embedding and the head
    bool bridge = true;       // the encoder output goes through a [D, Hd] projection
    bool log_softmax = true;  // logits mode of the prompt graph
};

// ---- what differs between the families ------------------------------------------

enum class Style : uint8_t {
    cohere,  // mid block L/2 - 1, "enc.final" + "enc_dec_proj.out", per-layer decoder outputs
    canary,  // mid block L/2, "enc.native" + "enc.final", sub-layer decoder outputs at 0, L/2, L - 1
};

// Decoder tensor names under "dec.<blocks>.%d.".
struct DecoderNames {
    const char* block;  // "dec.blocks.%d" or "dec.layer.%d"
    const char* norm_self;
    const char* norm_cross;
    const char* norm_ff;
    const char* attn_out;  // "out" or "o"
    const char* ff_in;     // "ff.dense_in" or "ffn.up"
    const char* ff_out;
    const char* final_norm;  // "dec.final_norm" or "dec.norm"
    const char* head_w;      // null: tied
    const char* head_b;
    const char* bridge;  // "enc_dec_proj" or "enc.proj"
};

struct Family {
    const char* tag;  // "cohere" / "canary": starts every message
    Style style;
    DecoderNames names;
    bool direct_dw_default;      // depthwise default on CPU-like backends without "Vulkan"/"CUDA"
    bool direct_dw_subsampling;  // the subsampling's depthwise convolutions follow the block choice
};

// ---- tensor table -----------------------------------------------------------------

// The family's table: the shared encoder names, the bridge when `g.bridge`,
// and the decoder under `names`.
using TensorTable = weights::TensorTable<Weights, Geometry>;
TensorTable make_tensor_table(const Family& fam);
// The group of the table that holds the bridge.
inline constexpr size_t k_bridge_group = 2;
// The table as a model of `geo` stores it: without the bridge when it has none
// (a stored bridge is then not looked up).
TensorTable table_for(const TensorTable& table, const Geometry& geo);

// ---- model and session ---------------------------------------------------------

class Model : public ravlin_model {
public:
    ~Model() override;
    Tokenizer* tokenizer() override { return &tok; }

    const Family* family = nullptr;
    Tokenizer tok;
    Geometry geo;
    FrontendHParams frontend;
    int32_t eos_id = -1;
    Weights w;
    ggml_context* weight_ctx = nullptr;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* qbias_ctx = nullptr;
    ggml_backend_buffer_t qbias_buffer = nullptr;
    ggml_context* pw_ctx = nullptr;
    ggml_backend_buffer_t pw_buffer = nullptr;
    graph::StackedHeads enc_qkv;  // the encoder blocks' stacked projections
    std::optional<MelFrontend> mel;
};

class Session : public ravlin_session {
public:
    ~Session() override;
    void on_scratch_released() override { enc_out = nullptr; }

    ggml_tensor* enc_out = nullptr;  // the last encoder graph's output (cached handle only)
    graph::KvCache kv;
    std::vector<float> mel;
    std::vector<float> pos_emb;
    std::vector<float> inv_freq;
    std::vector<float> enc_out_host;
    bool flash_attn_enc = true;
    bool flash_attn_dec = true;
};

// The load steps after the header, as both families run them: front end (with
// the optional stored tables), tensor records, the table's binder, backends,
// weight data, batch-norm fusion, the Q-bias fusion when `fuse_q_bias`, and the
// F16 pointwise promotion on a CPU primary.
ravlin_status load_model_weights(Loader& loader, const ravlin_model_load_params& params, const TensorTable& table,
                                 Model& m, bool fuse_q_bias);

// A session of `m` (caller-owned): thread count, KV type, n_ctx, the flash flags.
Session* new_session(const Model& m, const ravlin_session_params& params);

// Encoder frames of n mel frames.
inline int32_t t_enc_of(const Geometry& g, int32_t n_mel_frames) {
    return predict_t_enc(n_mel_frames, g.encoder.subsampling_factor);
}

}  // namespace ravlin::encdec
