// The Parakeet family: FastConformer encoders with TDT, RNN-T or CTC heads.
// Weights and their table, the encoder graph (also run by the Sortformer
// diarizer and the streaming step), the model and session objects and the
// family's slots.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_decode.h"
#include "arch/parakeet/parakeet_graph.h"
#include "arch/parakeet/parakeet_hparams.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/parakeet_stream.h"
#include "arch/sortformer/sortformer_stream.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph/conformer_block.h"
#include "graph/conformer_pre_encode.h"
#include "runtime/tensor_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::sortformer {
struct SortformerEmbedded;
struct EmbeddedWeights;
}  // namespace ravlin::sortformer

namespace ravlin::parakeet {

struct MultitalkerPass;

// ---- weights ---------------------------------------------------------------------

// One encoder block. Biases are null without `use_bias`; the running
// statistics without batch norm; bn_scale / bn_shift are the folded batch norm
// made at load.
struct ParakeetBlock {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_linear1_w = nullptr;
    ggml_tensor* ff1_linear1_b = nullptr;
    ggml_tensor* ff1_linear2_w = nullptr;
    ggml_tensor* ff1_linear2_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* linear_q_w = nullptr;
    ggml_tensor* linear_q_b = nullptr;
    ggml_tensor* linear_k_w = nullptr;
    ggml_tensor* linear_k_b = nullptr;
    ggml_tensor* linear_v_w = nullptr;
    ggml_tensor* linear_v_b = nullptr;
    ggml_tensor* linear_out_w = nullptr;
    ggml_tensor* linear_out_b = nullptr;
    ggml_tensor* linear_pos_w = nullptr;
    ggml_tensor* pos_bias_u = nullptr;
    ggml_tensor* pos_bias_v = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pointwise1_w = nullptr;
    ggml_tensor* pointwise1_b = nullptr;
    ggml_tensor* depthwise_w = nullptr;
    ggml_tensor* depthwise_b = nullptr;
    ggml_tensor* pointwise2_w = nullptr;
    ggml_tensor* pointwise2_b = nullptr;
    ggml_tensor* conv_bn_w = nullptr;
    ggml_tensor* conv_bn_b = nullptr;
    ggml_tensor* conv_bn_mean = nullptr;
    ggml_tensor* conv_bn_var = nullptr;
    ggml_tensor* bn_scale = nullptr;
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_linear1_w = nullptr;
    ggml_tensor* ff2_linear1_b = nullptr;
    ggml_tensor* ff2_linear2_w = nullptr;
    ggml_tensor* ff2_linear2_b = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;
    ggml_tensor* qkv_w = nullptr;  // q, k and v stacked at load by families that stack them
    ggml_tensor* qkv_b = nullptr;

    // The shared block's view: the folded batch norm in its batch-norm slots,
    // conv.bn weight and bias in its layer-norm slots.
    conformer::BlockView view() const;
};

struct ParakeetPredictor {
    struct LstmLayer {
        ggml_tensor* wx = nullptr;
        ggml_tensor* wh = nullptr;
        ggml_tensor* bias = nullptr;
    };
    ggml_tensor* embed = nullptr;
    std::vector<LstmLayer> layers;
};

// A speaker kernel: Linear, ReLU, Linear (".0" and ".3"), with an optional
// background twin.
struct ParakeetSpkKernel {
    int32_t layer = 0;
    ggml_tensor* w0 = nullptr;
    ggml_tensor* b0 = nullptr;
    ggml_tensor* w3 = nullptr;
    ggml_tensor* b3 = nullptr;
    bool has_bg = false;
    ggml_tensor* bg_w0 = nullptr;
    ggml_tensor* bg_b0 = nullptr;
    ggml_tensor* bg_w3 = nullptr;
    ggml_tensor* bg_b3 = nullptr;
};

struct ParakeetWeights {
    conformer::PreEncodeView pre_encode;  // the twelve subsampling-front handles
    std::vector<ParakeetBlock> blocks;
    ParakeetPredictor predictor;
    ggml_tensor* joint_enc_w = nullptr;
    ggml_tensor* joint_enc_b = nullptr;
    ggml_tensor* joint_pred_w = nullptr;
    ggml_tensor* joint_pred_b = nullptr;
    ggml_tensor* joint_out_w = nullptr;
    ggml_tensor* joint_out_b = nullptr;
    ggml_tensor* ctc_w = nullptr;
    ggml_tensor* ctc_b = nullptr;
    ggml_tensor* prompt_w0 = nullptr;
    ggml_tensor* prompt_b0 = nullptr;
    ggml_tensor* prompt_w2 = nullptr;
    ggml_tensor* prompt_b2 = nullptr;
    std::vector<ParakeetSpkKernel> spk_kernels;
    ggml_tensor* vad_proj_w = nullptr;
    ggml_tensor* vad_proj_b = nullptr;
    ggml_tensor* vad_ctx_w = nullptr;
    ggml_tensor* vad_ctx_b = nullptr;
    ggml_tensor* vad_out_w = nullptr;
    ggml_tensor* vad_out_b = nullptr;
};

using ParakeetTensorTable = weights::TensorTable<ParakeetWeights, ParakeetHParams>;

// Every tensor of a model file in lookup order. Groups [0, k_encoder_groups)
// are the FastConformer encoder (subsampling front and blocks), the part the
// Sortformer diarizer binds under its own prefix.
const ParakeetTensorTable& parakeet_tensor_table();
inline constexpr size_t k_encoder_groups = 2;

// Binds the table from `ctx` (names behind `prefix` when given), the CTC head
// after the "head.ctc.weight" checks; sets hp.ctc_n_classes for CTC heads.
// 0, 1 for a null context, 4 after a message.
ravlin_status build_parakeet_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w,
                                     const char* prefix = nullptr);
// The encoder groups alone (subsampling front and blocks).
ravlin_status bind_encoder_weights(ggml_context* ctx, const ParakeetHParams& hp, ParakeetWeights& w,
                                   const char* prefix = nullptr);

// ---- encoder graph ---------------------------------------------------------------

// How one encoder pass is built.
struct EncoderOptions {
    int32_t kv_type = k_ggml_type_auto;  // element type keys and values are cast to under flash attention
    const char* backend_name = nullptr;  // the model's primary backend (convolution choices)
    const BufferedStreamMaskOverride* override_mask = nullptr;  // buffered-stream window
    int32_t batch = 1;
    bool with_masks = false;  // length masks for a padded batch or length-masked models
    bool multitalker = false;  // speaker-kernel inputs of a multi-speaker pass
    int32_t n_keep = 0;        // frames a multi-speaker pass keeps after subsampling
    bool flash = true;         // flash attention (RAVLIN_NO_FLASH / RAVLIN_FORCE_FLASH still apply)
};

// The inputs, outputs and observed tensors of one pass (all in the caller's context).
struct EncoderBuild {
    ggml_tensor* mel_in = nullptr;  // "mel.in" F32 [frames, num_mels, 1, B]
    ggml_tensor* pos_emb = nullptr;  // "pos_emb.in" F32 [d_model, P]
    ggml_tensor* chunked_mask = nullptr;  // "attn.chunked_mask.in"
    AttentionGeometry geometry;
    int32_t window_block = 0;
    int32_t window_left = 0;
    int32_t window_span = 0;
    bool full_attention = false;
    ggml_tensor* conv_pad_mask = nullptr;
    ggml_tensor* attn_pad_mask = nullptr;
    ggml_tensor* prompt_one_hot = nullptr;
    conformer::PreEncodeValidMasks pre_encode_masks;
    ggml_tensor* spk_mask = nullptr;
    ggml_tensor* bg_mask = nullptr;
    ggml_tensor* mt_keep = nullptr;
    ggml_tensor* output = nullptr;  // F32 [d_model, T, B]
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_after_ff1 = nullptr;
    ggml_tensor* block0_after_attn = nullptr;
    ggml_tensor* block0_after_conv = nullptr;
    ggml_tensor* block0_after_ff2 = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    int32_t mid_block = -1;
    int32_t last_block = -1;
    ggml_tensor* enc_final = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* prompted = nullptr;
    ggml_cgraph* graph = nullptr;
};

// The convolution choices of a pass on `backend_name`: direct pointwise unless
// Vulkan, direct depthwise (front: not on Metal) unless switched off in the
// environment, the causal, kestrel and length-masking flags of `hp`.
conformer::ConvPolicy encoder_conv_policy(const ParakeetHParams& hp, const char* backend_name);

// The parameters every block of a pass shares (widths, key/value type, flash
// attention after the environment's switches, convolution choices, contexts,
// convolution norm); the caller adds the geometry and the masks.
conformer::BlockParams encoder_block_params(const ParakeetHParams& hp, const EncoderOptions& opt);

// x [d_model, T, B] through every block; `per_layer` may change the
// parameters of layer i (the streaming caches). Block 0 is observed into
// `build` (and every output kept in build.block_outs). Null on failure.
ggml_tensor* build_encoder_blocks(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                  ggml_tensor* x, ggml_tensor* pos, const conformer::BlockParams& base,
                                  const std::function<void(int, conformer::BlockParams&)>& per_layer,
                                  EncoderBuild& build);

// Adds the layer-0 speaker kernels to x [d, T] (masks [1, T] or null).
ggml_tensor* apply_spk_kernel_injection(ggml_context* ctx, ggml_tensor* x, const std::vector<ParakeetSpkKernel>& k,
                                        bool has_spk_kernel, ggml_tensor* spk_mask, ggml_tensor* bg_mask);

// The offline encoder graph over n_mel_frames frames. Always returns a record;
// one without `output` or `graph` means failure (logged).
EncoderBuild build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int32_t n_mel_frames, const EncoderOptions& opt);
// With dumps on, after the compute: the pre-encode output, block 0 after each
// stage and its output, the middle and the last block output, each the build kept.
void dump_encoder_stages(const EncoderBuild& b);

// The voice-activity head over the subsampling front.
struct VadGraph {
    ggml_tensor* mel_in = nullptr;  // "vad.mel.in" F32 [frames, num_mels]
    conformer::PreEncodeValidMasks masks;
    ggml_tensor* pre_encode = nullptr;
    ggml_tensor* proj = nullptr;
    ggml_tensor* ctx_out = nullptr;
    ggml_tensor* prob = nullptr;  // "vad.prob", one per encoder frame
    ggml_cgraph* graph = nullptr;
};
VadGraph build_vad_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp, int32_t n_frames,
                         const char* backend_name);

// ---- model, session and slots -------------------------------------------------------

extern const Arch arch;

// Plan and weight storage are the base model's `plan` and `weights`.
class ParakeetModel : public ravlin_model {
public:
    ~ParakeetModel() override;
    Tokenizer* tokenizer() override { return &tok; }

    Tokenizer tok;
    ParakeetHParams hparams;
    std::optional<ParakeetHParams> offline_variant;
    ParakeetWeights tensors;
    ggml_context* weight_ctx = nullptr;  // the file's tensor records
    ggml_context* bn_ctx = nullptr;      // folded batch norm
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* pw_f32_ctx = nullptr;  // F32 copies of F16 pointwise weights on the CPU
    ggml_backend_buffer_t pw_f32_buffer = nullptr;
    std::optional<MelFrontend> frontend;
    HostDecoderWeights host_decoder;
    // The embedded diarizer of a multi-speaker file (null without one).
    std::unique_ptr<sortformer::SortformerEmbedded> diarizer;
    std::unique_ptr<sortformer::EmbeddedWeights> diarizer_weights;
    ggml_context* diar_bn_ctx = nullptr;
    ggml_backend_buffer_t diar_bn_buffer = nullptr;
    std::optional<MelFrontend> diar_frontend;
};

// Per-layer state of a cache-aware stream: the attention, convolution, key
// and value caches (one buffer on the primary backend), the memoised
// positional projections and the chunk geometry. Plain data: whoever holds a
// value frees it once with free_streaming_caches.
struct ParakeetStreamingCaches {
    ggml_context* cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buffer = nullptr;
    std::vector<ggml_tensor*> last_channel;  // [d_model, T_cache] layer inputs
    std::vector<ggml_tensor*> last_time;     // [k1, d_model] convolution inputs
    std::vector<ggml_tensor*> last_k;        // [d_model, T_cache] projected keys
    std::vector<ggml_tensor*> last_v;
    ggml_context* pos_proj_ctx = nullptr;
    ggml_backend_buffer_t pos_proj_buffer = nullptr;
    std::vector<ggml_tensor*> pos_proj;  // [d_model, pos_len] per layer
    int32_t pos_proj_len = -1;
    int32_t channel_len = 0;
    int32_t att_right = 0;
    int32_t att_left = 0;
    int32_t chunk_index = 0;
    bool initialized = false;
};
void free_streaming_caches(ParakeetStreamingCaches& c);

struct ParakeetStreamingDecoderState {
    LstmState lstm;
    int32_t last_token = -1;
    int64_t frame_offset = 0;  // encoder frames decoded since the stream began
};

// The per-layer tensor lists one streaming graph reads and writes.
struct StreamingEncoderCacheIO {
    std::vector<ggml_tensor*> in_channel, in_time, out_channel, out_time, in_k, in_v, out_k, out_v, pos_proj;
    int32_t pos_proj_len = -1;
};

// A built streaming graph kept for the next chunk of the same key.
struct StreamGraphCache {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* mel = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* prompt = nullptr;
    ggml_tensor* spk = nullptr;
    ggml_tensor* bg = nullptr;
    ggml_tensor* output = nullptr;
    std::vector<ggml_tensor*> out_channel, out_time, out_k, out_v;
    const void* caches = nullptr;  // the cache buffer the graph reads
    const void* memo = nullptr;    // the memo buffer it reads
};

class ParakeetSession : public ravlin_session {
public:
    ~ParakeetSession() override;
    void on_scratch_released() override;

    ggml_tensor* enc_out_tensor = nullptr;  // the last pass's output, in the released scratch
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> mask;
    std::vector<float> enc_out;
    std::vector<TdtToken> raw_tokens;
    VocabularyBoostCache vocab;

    // Streaming.
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    CacheAwareFeed cache_feed;
    BufferedFeed buffered_feed;
    bool buffered_mode = false;
    ravlin_run_params stream_run_params{};
    StreamGraphBook graph_book;
    StreamGraphCache graph_cache;
    ggml_context* stream_ctx = nullptr;  // metadata of graph_cache's graph
    ggml_backend_sched_t stream_sched = nullptr;  // the streaming step's own scheduler
    bool sched_holds_graph = false;  // stream_sched is still allocated for graph_cache
    void drop_stream_graph();  // forgets the cached graph and frees its context
    int64_t stream_graph_builds = 0;  // streaming graphs built (graph reuse is observable)
    sortformer::DiarStreamScratch diar_scratch;  // the embedded diarizer's last run
};

// Creates the cache tensors once per session: 0, 1 for degenerate sizes, 7.
ravlin_status init_streaming_caches(ParakeetSession& s, const ParakeetModel& m);
// Clears the cache buffer and the valid-frame count.
void zero_streaming_caches(ParakeetSession& s);
void reset_streaming_decoder_state(ParakeetSession& s, const ParakeetModel& m);

// The streaming encoder graph over one chunk of n_mel_frames frames behind
// the caches of `io` (its output lists are filled). A record without output
// means failure (logged).
EncoderBuild build_encoder_graph_streaming(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                           int32_t n_mel_frames, int32_t drop_extra, StreamingEncoderCacheIO& io,
                                           int32_t kv_type, const char* backend_name, bool with_masks);

// One cache-aware chunk: mel holds num_mels rows of n_frames frames (the
// pre-encode cache, then n_new new ones); encodes it behind the session's
// caches, carries them and decodes the chunk's frames into raw_tokens.
// spk_mask / bg_mask (both or neither) weigh n_mask encoder frames.
ravlin_status emit_streaming_chunk(ParakeetSession& s, ParakeetModel& m, const float* mel, int32_t n_frames,
                                   int32_t drop_extra, int32_t n_new, const float* spk_mask = nullptr,
                                   const float* bg_mask = nullptr, int32_t n_mask = 0);

// One buffered window through the offline graph under the window mask;
// decodes the chunk's frames.
ravlin_status emit_buffered_chunk(ParakeetSession& s, ParakeetModel& m, const BufferedWindow& w,
                                  const std::vector<float>& samples);

// Stream slots.
ravlin_status stream_validate(ravlin_session* session, const ravlin_run_params& params,
                              const ravlin_stream_params& stream);
ravlin_status stream_begin(ravlin_session* session, const ravlin_run_params& params,
                           const ravlin_stream_params& stream);
ravlin_status stream_feed(ravlin_session* session, const float* samples, int n_samples, ravlin_stream_update* update);
ravlin_status stream_finalize(ravlin_session* session, ravlin_stream_update* update);
void stream_reset(ravlin_session* session);
bool accepts_ext_kind_slot(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind);

// One offline encoder pass over the session's `mel` buffer (B utterances of
// `frames` frames, each mel-major): builds the graph, fills its inputs,
// computes it and leaves the output in the session's `enc_out` (B x T x
// d_model floats, frame-major per utterance).
struct EncoderPass {
    const ParakeetHParams* hp = nullptr;
    int32_t frames = 0;
    int32_t batch = 1;
    bool with_masks = false;
    std::vector<std::array<int32_t, 4>> stages;  // per utterance: valid lengths of the front's stages
    std::vector<int32_t> mel_lengths;            // per utterance
    bool per_utterance_window = false;           // blocked masks follow each utterance's encoder length
    int32_t prompt_id = -1;
    const MultitalkerPass* multitalker = nullptr;  // speaker-kernel inputs of a multi-speaker pass
    std::vector<int32_t> keep;                     // its kept frames (already filtered)
    const char* who = "parakeet run";              // starts the pass's messages

    EncoderBuild build;
    std::vector<int32_t> enc_lengths;  // valid encoder frames per utterance
    int32_t d_model = 0;
    int32_t frames_out = 0;  // T
};
ravlin_status run_encoder_pass(ParakeetSession& s, ParakeetModel& m, EncoderPass& pass);

// Folds each block's batch norm into F32 scale and shift on the CPU backend: 0 or 7.
ravlin_status fuse_batch_norm(ParakeetModel& m);
// The same for any block list of d_model channels (bound F32 [d_model] batch-norm
// tensors) on `backend`, into a new context and buffer the caller owns. 0 or 7.
ravlin_status fold_block_batch_norm(std::vector<ParakeetBlock>& blocks, int64_t d_model, ggml_backend_t backend,
                                    ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer);

// The one-shot run over n samples (a multi-speaker pass or null); the caller
// has cleared the session result.
ravlin_status run_one_shot_inner(ParakeetSession& s, ParakeetModel& m, const float* samples, int n,
                                 const ravlin_run_params* params, const MultitalkerPass* pass);
// Decodes T frames of d floats (frame-major) with the model's head and builds
// the session result. `batch_index` >= 0 suffixes the dump name.
ravlin_status decode_and_populate(ParakeetSession& s, ParakeetModel& m, const ravlin_run_params* params,
                                  const float* enc, int T, int d, int batch_index, const char* dump_name);
// The long-form run of a model with a voice-activity head.
ravlin_status run_longform(ParakeetSession& s, ParakeetModel& m, const float* samples, int n,
                           const ravlin_run_params* params);

// A run with diarization on a model with an embedded diarizer: one decoding
// pass per active speaker, merged into one speaker-attributed result.
ravlin_status run_multitalker(ParakeetSession& s, ParakeetModel& m, const float* samples, int n,
                              const ravlin_run_params* params);

// Family slots.
ravlin_status run(ravlin_session* session, const float* samples, int n_samples, const ravlin_run_params& params);
ravlin_status run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n,
                        const ravlin_run_params& params);

}  // namespace ravlin::parakeet
