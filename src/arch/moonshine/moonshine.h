// The Moonshine family: an encoder-decoder transformer on raw 16 kHz samples
// (three-layer convolution stem, rotary self-attention, cached cross
// attention, greedy decoding). The hyper-parameters with their checks, the
// key readers the Moonshine Streaming family shares, and the host-side
// arithmetic of the graphs and runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/gguf_keys.h"
#include "core/model.h"
#include "core/session.h"
#include "decode/step_loop.h"
#include "ggml.h"
#include "gguf.h"
#include "graph/build.h"
#include "graph/kv_cache.h"
#include "graph/stacked_attn.h"
#include "ravlin.h"
#include "base/log.h"
#include "runtime/tensor_table.h"
#include "runtime/weights.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::moonshine {

// The family's word in messages, its GGUF architecture and its default variant.
inline constexpr const char* k_tag = "moonshine";
inline constexpr const char* k_default_variant = "moonshine";
// Ceiling of decoder.max_position_embeddings (released models use a few hundred).
inline constexpr int32_t k_max_decoder_positions = 8192;

struct MoonshineHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // stored only: key and value projections are D x D
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;  // stored only
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;  // P: the decoder's position cap
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int32_t> conv_channels;
    std::vector<int32_t> conv_kernel_sizes;
    std::vector<int32_t> conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool lang_detect = false;  // the three flags are stored only
    bool translate = false;
    bool timestamps = false;
};

// Declared reads of both Moonshine families, in their words. Optional u32
// and f32: absent gives `def`; another GGUF type is "<tag>: KV <key> has wrong
// type". An array of u32 or i32 elements, each within `entry`: missing is
// "<tag>: missing required KV <key>", a key that is no array "<tag>: KV <key>
// is not an array", another element type "<tag>: KV <key> array element type
// is not u32/i32 (got N)".
KeyReader& opt_count(KeyReader& r, const char* key, int32_t def, Bounds b, int32_t& out);
KeyReader& opt_factor(KeyReader& r, const char* key, float def, FloatRange range, float& out);
KeyReader& int_list(KeyReader& r, const char* key, Bounds entry, std::vector<int32_t>& out);
// "<tag>: a head of <head> dimensions (<keys>) rotates <n> of them with
// partial_rotary_factor <f> (at least 2)" unless rotary_dims(head, factor) >= 2;
// `keys` names where the head width comes from.
KeyReader& require_rotation(KeyReader& r, int32_t head_dim, const char* keys, float factor);
// Token ids: the vocabulary bounds them once it is known.
inline constexpr Bounds k_token_id_bounds{0, (1 << 20) - 1, "the vocabulary ceiling"};
// Head widths are padded up to a multiple of at most this.
inline constexpr Bounds k_head_padding{0, 256, "the padding ceiling"};

// Reads the 33 keys in order, then runs the 16 checks; the first failure logs
// its message and returns 4. A null context returns 1 before any key is read.
ravlin_status read_moonshine_hparams(const gguf_context* ctx, MoonshineHParams& hp);

// Sample rate 16000, no translation, no timestamps, feature bit 3; nothing
// else. The Cohere family's load calls it too.
void apply_family_invariants(ravlin_model& model);

// P x 250 ms when P >= 1, else 0.
int64_t moonshine_max_audio_ms(const MoonshineHParams& hp);

// A header load once the model object exists: variant, backend name cleared,
// invariants, empty language lists, capability keys, languages, vocabulary,
// hyper-parameters and the maximum audio. 0 or the failing step's status.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                MoonshineHParams& hp);
// Encoder frames of n_samples samples through the unpadded stem; 0 when there
// is no frame (too short, fewer than three stem entries, or a kernel or stride
// below 1).
int32_t encoder_t_enc(const MoonshineHParams& hp, int64_t n_samples);

// Rotated components of a head: head_dim x factor truncated, lowest bit cleared.
int32_t rotary_dims(int32_t head_dim, float factor);
// head_dim rounded up to a multiple of `multiple` when both are positive.
int32_t padded_head_dim(int32_t head_dim, int32_t multiple);
// The encoders' head width: the model's padding, then up to a multiple of 8,
// which ggml's fast attention kernels need (the zeros change no score).
int32_t encoder_head_width(int32_t head_dim, int32_t multiple);

// Cache positions a reusable step graph spans before any cap: the smallest
// power of two that is at least 64 and at least P.
int64_t step_kv_span(int32_t max_positions);

// rows x width F16 mask: 0 for the first `visible` positions of every row,
// minus infinity after.
std::vector<ggml_fp16_t> prefix_mask(int32_t rows, int32_t width, int32_t visible);
// Cross-attention mask of a batch, T_max entries per row: 0 for a row's own
// encoder frames (min(T_max, frames[b])), minus infinity for padding; a row
// without frames keeps its first entry open.
std::vector<ggml_fp16_t> cross_padding_mask(int32_t t_max, const std::vector<int32_t>& frames);


// The result of a greedy decode (ids without the start and end tokens), into a
// cleared result: nothing for no ids; else the decoded text as raw text, the
// text without one leading space, one segment of it with zero times, no
// timestamps, valid. With `token_entries` also one entry per id (its own
// decoding, no word) and the segment's token range over all of them.
void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     bool token_entries);

// ---- weights ----------------------------------------------------------------


struct MoonshineEncBlock {
    ggml_tensor* norm_attn_w = nullptr;
    graph::AttnWeights attn;  // no biases
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// One decoder layer of both Moonshine families: fc1 stacks the SwiGLU value
// (first half) and gate (second half).
struct MoonshineDecBlock {
    ggml_tensor* norm_self_w = nullptr;
    graph::AttnWeights self_attn;
    ggml_tensor* norm_cross_w = nullptr;
    graph::AttnWeights cross_attn;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// The stem's kernels laid out once at load for products over strided views of
// their inputs: the first [K', C0] with its taps zero-padded to a multiple of
// 8 (K' = stem_taps(K)), the others channels innermost [C·K, C'].
struct MoonshineStem {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    void free();
};

// Taps of the first stem kernel as laid out at load: a multiple of 8, which
// ggml's fast product kernels need.
int64_t stem_taps(int64_t taps);

struct MoonshineWeights {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv_norm_w = nullptr;
    ggml_tensor* conv_norm_b = nullptr;
    ggml_tensor* enc_final_norm_w = nullptr;
    std::vector<MoonshineEncBlock> enc_blocks;
    graph::StackedHeads enc_heads;      // the blocks' attention stacked at load (empty: through enc_blocks)
    MoonshineStem stem;                 // conv0_w, conv1_w and conv2_w laid out at load
    ggml_tensor* token_embd = nullptr;  // also the output head
    ggml_tensor* dec_final_norm_w = nullptr;
    std::vector<MoonshineDecBlock> dec_blocks;
    ggml_context* ctx = nullptr;  // owns the tensor records; the model frees it
};

// The table entries of one decoder layer of both families ("dec.blocks.%d."),
// for a weights record W with a `dec_blocks` vector; `d` and `ffn` are the
// table's dimension symbols of the width and of the feed-forward width.
template <class W>
std::vector<weights::TensorSpec<W>> decoder_block_specs(int d, int ffn) {
    using weights::dim;
    using weights::Fill;
    using weights::Kinds;
    using Spec = weights::TensorSpec<W>;
#define MS_DEC(member) [](W& w, int block) -> ggml_tensor*& { return w.dec_blocks[static_cast<size_t>(block)].member; }
#define MS_NORM(member, name) Spec{name, {dim(d)}, 1, Kinds::f32, Fill::ones, MS_DEC(member)}
#define MS_MAT(member, name, in, out) Spec{name, {in, out}, 2, Kinds::matrix, Fill::matrix, MS_DEC(member)}
#define MS_BIAS(member, name, n) Spec{name, {n}, 1, Kinds::f32, Fill::bias, MS_DEC(member)}
    const auto D = dim(d);
    std::vector<Spec> specs = {
        MS_NORM(norm_self_w, "dec.blocks.%d.norm_self.weight"),
        MS_MAT(self_attn.q_w, "dec.blocks.%d.self_attn.q.weight", D, D),
        MS_MAT(self_attn.k_w, "dec.blocks.%d.self_attn.k.weight", D, D),
        MS_MAT(self_attn.v_w, "dec.blocks.%d.self_attn.v.weight", D, D),
        MS_MAT(self_attn.out_w, "dec.blocks.%d.self_attn.out.weight", D, D),
        MS_NORM(norm_cross_w, "dec.blocks.%d.norm_cross.weight"),
        MS_MAT(cross_attn.q_w, "dec.blocks.%d.cross_attn.q.weight", D, D),
        MS_MAT(cross_attn.k_w, "dec.blocks.%d.cross_attn.k.weight", D, D),
        MS_MAT(cross_attn.v_w, "dec.blocks.%d.cross_attn.v.weight", D, D),
        MS_MAT(cross_attn.out_w, "dec.blocks.%d.cross_attn.out.weight", D, D),
        MS_NORM(norm_ffn_w, "dec.blocks.%d.norm_ffn.weight"),
        MS_MAT(fc1_w, "dec.blocks.%d.ffn.fc1.weight", D, dim(ffn, 2)),
        MS_BIAS(fc1_b, "dec.blocks.%d.ffn.fc1.bias", dim(ffn, 2)),
        MS_MAT(fc2_w, "dec.blocks.%d.ffn.fc2.weight", dim(ffn), D),
        MS_BIAS(fc2_b, "dec.blocks.%d.ffn.fc2.bias", D),
    };
#undef MS_DEC
#undef MS_NORM
#undef MS_MAT
#undef MS_BIAS
    return specs;
}

// The family's tensor table: every weight once, in binding order.
const weights::TensorTable<MoonshineWeights, MoonshineHParams>& moonshine_tensor_table();
// Binds every tensor of the table from `ctx`: 0, 1 for a null context, or 4 at
// the first tensor that is missing or of another type or shape.
ravlin_status build_moonshine_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w);

// ---- caches -----------------------------------------------------------------

// Self and cross halves of the decoder, every layer and row in one tensor each
// (graph/kv_cache.h); the cross half holds exactly n_cross frames per row.
using MoonshineKvCache = graph::KvCache;
// Messages start with `tag` ("moonshine kv_cache"; "(batched)" is appended for
// several rows). False after a message.
bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, ggml_type type, const char* tag = "moonshine kv_cache");
bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type,
                           const char* tag = "moonshine kv_cache");
// F16 for the session's kv_type 2, F32 otherwise.
ggml_type kv_element_type(int32_t kv_type);

// ---- graphs: builders only describe computations -----------------------------

struct EncoderGraph {
    ggml_tensor* samples = nullptr;  // "enc.audio.in"
    ggml_tensor* pos_ids = nullptr;  // "enc.pos_ids"
    ggml_tensor* output = nullptr;   // "enc.final" [D, T_enc]
    std::vector<ggml_tensor*> block_outputs;
    std::vector<ggml_tensor*> dumped;  // what the graph named for the debug dumps
    ggml_cgraph* graph = nullptr;
    int32_t t_enc = 0;
};

struct CrossKvGraph {
    ggml_tensor* encoder_out = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* pos_ids = nullptr;
    ggml_tensor* causal_mask = nullptr;  // F32 [n_kv, n_tokens], two tokens or more
    ggml_tensor* logits = nullptr;       // raw logits with the device argmax, else log-probabilities
    ggml_tensor* argmax = nullptr;       // "dec.argmax"
    std::vector<ggml_tensor*> block_outputs;
    std::vector<ggml_tensor*> dumped;
    ggml_cgraph* graph = nullptr;
};

// The reusable one-token step of one utterance (cross_mask null, one row) or
// of a batch in lockstep.
struct StepGraph {
    ggml_tensor* token_ids = nullptr;  // "step.token_id" [1] or "step.token_ids" [B]
    ggml_tensor* pos_ids = nullptr;
    ggml_tensor* kv_idx = nullptr;     // I64 [1] or [1, B]
    ggml_tensor* self_mask = nullptr;  // F16 [max_n_kv, 1] or [max_n_kv, 1, 1, B]
    ggml_tensor* cross_mask = nullptr; // F16 [T_enc_max, 1, 1, B]
    ggml_tensor* argmax = nullptr;     // "step.argmax", I32 per row
    int32_t max_n_kv = 0;
    int32_t n_rows = 1;
    ggml_cgraph* graph = nullptr;
};

// The decoder as both families build it: the one body of their decoder, step
// and cross-key/value graphs, with what differs between them.
struct DecoderParts {
    const char* tag = k_tag;  // starts every message
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* final_norm = nullptr;
    ggml_tensor* head = nullptr;  // output projection [D, V]
    const std::vector<MoonshineDecBlock>* blocks = nullptr;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t n_rot = 0;
    int32_t head_pad = 0;  // padded head size (the head size when not padded)
    float rope_base = 10000.0f;
    bool (*dump_block)(int32_t block, int32_t n_blocks) = nullptr;  // null: every block
};
DecoderParts decoder_parts(const MoonshineWeights& w, const MoonshineHParams& hp);

EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                 int32_t n_samples, bool flash);
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                  MoonshineKvCache& cache, int32_t t_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          MoonshineKvCache& cache, int32_t t_enc_max, int32_t n_batch);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                    MoonshineKvCache& cache, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                                    bool argmax_on_device, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                           MoonshineKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash);
StepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                   MoonshineKvCache& cache, int32_t max_n_kv, int32_t t_enc_max, int32_t n_batch,
                                   bool flash);

// The same builders over the parts of either family. `input` names the
// encoder-output input of the cross-key/value graph.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderParts& parts, MoonshineKvCache& cache,
                                  int32_t t_enc, const char* input);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderParts& parts, MoonshineKvCache& cache,
                                          int32_t t_enc_max, int32_t n_batch);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const DecoderParts& parts, MoonshineKvCache& cache,
                                    int32_t n_tokens, int32_t n_past, int32_t t_enc, bool argmax_on_device,
                                    bool flash);
StepGraph build_step_graph(ggml_context* ctx, const DecoderParts& parts, MoonshineKvCache& cache, int32_t max_n_kv,
                           int32_t t_enc, bool flash);
StepGraph build_step_graph_batched(ggml_context* ctx, const DecoderParts& parts, MoonshineKvCache& cache,
                                   int32_t max_n_kv, int32_t t_enc_max, int32_t n_batch, bool flash);

// The encoder's feed-forward of both families added to x: x + w2·gelu_erf(w1·h
// + b1) + b2, two products and two fused passes.
ggml_tensor* encoder_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* h, ggml_tensor* w1, ggml_tensor* b1,
                         ggml_tensor* w2, ggml_tensor* b2);
// SwiGLU feed-forward of both families: w2 · (silu(gate) * value) + b2 with
// u = w1 · x + b1, value its first F components and gate its last F.
ggml_tensor* ffn_decoder_swiglu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w1, ggml_tensor* b1,
                                ggml_tensor* w2, ggml_tensor* b2, int32_t ffn_dim);

// ---- model, session and slots -------------------------------------------------

extern const Arch arch;

class MoonshineModel : public ravlin_model {
public:
    ~MoonshineModel() override;
    Tokenizer* tokenizer() override { return &tok; }

    Tokenizer tok;
    MoonshineHParams hparams;
    MoonshineWeights tensors;
};

class MoonshineSession : public ravlin_session {
public:
    ~MoonshineSession() override;

    std::vector<float> enc_out;  // T_enc x D, frame-major
    int32_t t_enc = 0;
    MoonshineKvCache kv;
    bool flash_enc = true;
    bool flash_dec = true;
};

// The slots both families fill alike, for a model type M with `tok`,
// `hparams` and `tensors` (whose `ctx` owns the tensor records).
template <class M, class ReadHeader>
ravlin_status load_family_header(Loader& loader, const Arch& record, ReadHeader read_header, ravlin_model** out) {
    auto model = std::make_unique<M>();
    model->arch = &record;
    RAVLIN_TRY(read_header(loader, *model, model->tok, model->hparams));
    *out = model.release();
    return RAVLIN_OK;
}
// Binds the loader's tensor records with bind(ctx, hparams, tensors), then the
// backends and the tensor data.
template <class M, class Bind>
ravlin_status load_family_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base,
                                  const char* tag, Bind bind) {
    auto* model = static_cast<M*>(base);
    model->tensors.ctx = loader.take_tensors();
    if (!model->tensors.ctx) return RAVLIN_ERR_GGUF_LOAD;
    RAVLIN_TRY(bind(model->tensors.ctx, model->hparams, model->tensors));
    RAVLIN_TRY(load_common::init_backends(params.backend, params.device, tag, model->plan));
    model->adopt_primary_backend_name();
    return load_common::load_weights(loader.path.c_str(), loader.gguf, model->tensors.ctx, model->plan, &params, tag,
                                     model->weights);
}
// A new session's model, thread count and cache type, and its scheduler when
// the model has backends.
ravlin_status open_session(ravlin_session& s, ravlin_model* model, const ravlin_session_params& params,
                           const char* tag);

// The opening of a run of either family: the abort poll (13), the debug
// dumps, a cleared result and times, the scheduler. And its close: no text of
// the utterance survives an error (18 and 19 keep theirs).
ravlin_status begin_run(ravlin_session& s, const char* tag);
ravlin_status end_run(ravlin_session& s, ravlin_status status);

// Replaces the session's compute context by a fresh one of `bytes` (descriptions
// only); false when it cannot be made. One body for both families.
bool ensure_compute_ctx(SessionCore& session, size_t bytes);

ravlin_status moonshine_run(ravlin_session* session, const float* samples, int n_samples,
                            const ravlin_run_params& params);
ravlin_status moonshine_run_batch(ravlin_session* session, const float* const* samples, const int* n_samples,
                                  int n_utterances, const ravlin_run_params& params);

// ---- greedy decoding, shared with Moonshine Streaming ---------------------------

struct GreedyOptions {
    const char* tag = "moonshine run";  // the repetition guard's name
    int32_t start_token = 0;
    int32_t end_token = 0;
    int32_t limit = 0;           // positions, and so tokens, at most
    int32_t t_enc = 0;           // encoder frames of the cross half
    bool step_graph = false;     // one reusable step graph instead of a graph per token
    bool first_on_host = true;   // the first token from the log-probabilities on the host
    bool dumps = false;          // first-step stages and the step-20 logits
    bool flash = true;           // flash attention in the decoder graphs
    ravlin_log_level level = RAVLIN_LOG_WARN;
};
struct GreedyResult {
    ravlin_status status = RAVLIN_OK;
    std::vector<int32_t> tokens;  // without the start and end tokens
    decode::StopReason reason = decode::StopReason::end;
    int32_t generated = 0;  // tokens before a trim at the limit
};
// Decodes one row from the start token against `cache` (cross half ready):
// until the end token, the limit, or (repetition) the guard. A row that
// reached the limit is not trimmed here.
GreedyResult greedy_decode(ravlin_session& session, const DecoderParts& parts, MoonshineKvCache& cache,
                           const GreedyOptions& options);

// Batched decoding of both families.
struct BatchedDecode {
    const char* tag = "batched decode";  // the loop's messages and the repetition guard's name
    int32_t start_token = 0;
    int32_t end_token = 0;
    int32_t budget = 0;  // tokens per row at most
    int32_t cap = 0;     // positions per row the cache holds
    int32_t window = 0;  // > 0: one step graph over this many positions; 0: grown by doubling from 64 to cap
    std::vector<int32_t> budgets;  // per row, when a row's own budget is below `budget` (empty: none)
};
// Fills the cross half of the several-row `cache` from each row's frames
// (D x T_enc values; null for a row that takes no part), then decodes every
// other row greedily in lockstep, one batched step graph computation per
// position. tokens[b] receives row b's tokens.
decode::StepLoopResult batched_decode(ravlin_session& s, const DecoderParts& p, MoonshineKvCache& cache,
                                      const std::vector<const std::vector<float>*>& frames,
                                      const std::vector<int32_t>& t_enc, const BatchedDecode& o,
                                      std::vector<std::vector<int32_t>>& tokens);
// 19 for a row the repetition guard stopped, 18 for one the budget or the cap
// stopped, else 0.
ravlin_status stop_status(decode::StopReason reason);

// Writes the tensors a graph named for the debug dumps that the families' dump
// table lists, each with its stage label (inputs such as positions are not
// written). The stage of one name, or null when the table lacks it.
void dump_stages(const std::vector<ggml_tensor*>& tensors);
const char* dump_stage_of(const char* name);

}  // namespace ravlin::moonshine
