// The Granite Speech NAR family: the shared Granite conformer encoder with a
// mid-stack character CTC head whose blank probabilities pool the last layer
// into windows for a BPE CTC head; the collapsed BPE hypothesis, slotted for
// insertions, is refined by one bidirectional pass of a Granite text decoder
// over the projected audio. The hyper-parameters with their checks, the
// capabilities and limits of a header load, and the host functions that form
// and clean up the token sequences.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/granite/granite_conformer.h"
#include "arch/granite_nar/granite_nar_invariants.h"
#include "audio_llm/decoder.h"
#include "causal_lm/causal_lm.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel.h"
#include "gguf.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin {
class Loader;
}  // namespace ravlin

namespace ravlin::granite_nar {

inline constexpr const char* k_tag = "granite_nar";
inline constexpr const char* k_default_variant = "granite-speech-nar";

struct GraniteNarEncoderHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t input_dim = 0;       // two stacked mel frames
    int32_t output_dim = 0;      // character CTC classes
    int32_t bpe_output_dim = 0;  // BPE CTC classes; 0: no BPE head
    int32_t bpe_pool_window = 0; // encoder frames per BPE window
    int32_t bpe_blank_id = 0;
    int32_t self_cond_layer = 0;  // stored only: self-conditioning follows block n_layers / 2 - 1
    int32_t feedforward_mult = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t max_pos_emb = 0;
    int32_t context_size = 0;
    std::vector<int32_t> layer_indices;  // blocks tapped for the projector (from 1; negative from the end)
};

struct GraniteNarProjectorHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t mlp_ratio = 0;
    int32_t n_heads = 0;
    int32_t encoder_dim = 0;         // width of one tapped layer
    int32_t num_encoder_layers = 0;  // tapped layers
    int32_t block_size = 0;          // encoder frames per window
    int32_t downsample_rate = 0;     // encoder frames per query
    int32_t llm_dim = 0;
    float layernorm_eps = 0.0f;
    bool attn_bias = true;  // stored only
    bool mlp_bias = true;   // stored only
};

struct GraniteNarTextHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t intermediate = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    std::string hidden_act;  // stored only
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;  // stored only: the token embedding is the head
    int32_t vocab_size = 0;
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
    int32_t bos_id = 0;  // the tokenizer's after a header load
    int32_t eos_id = 0;  // the tokenizer's after a header load
    int32_t pad_id = 0;  // stored only
};

struct GraniteNarFrontendHParams {
    std::string type;  // stored only
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;  // stored only
};

struct GraniteNarHParams {
    GraniteNarEncoderHParams encoder;
    GraniteNarProjectorHParams projector;
    bool scale_projected_embeddings = true;  // stored only
    GraniteNarTextHParams text;
    GraniteNarFrontendHParams frontend;
    std::vector<std::string> ctc_chars;  // stored only
};

// Reads every key in order (a missing or mistyped BPE blank id is logged and
// read as 0), then the two cross-checks; the first failure logs its message
// and returns 4. A null context returns 1.
ravlin_status read_granite_nar_hparams(const gguf_context* ctx, GraniteNarHParams& hp);

// A header load into a new model: variant (else k_default_variant),
// invariants, capability keys, languages, vocabulary, hyper-parameters, the
// tokenizer's bos and eos ids, longest audio and session limits. 0 or the
// failing step's status.
ravlin_status read_granite_nar_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                      GraniteNarHParams& hp);

// The longest audio whose projector windows leave 256 decoder positions; 0
// when it cannot be computed.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams& hp);

// What a weight load needs before the tensors are bound and the graphs divide
// by these counts: a positive context size, block size, downsample rate,
// projector heads and text key/value heads; whole queries per window; tapped
// layers as wide as the encoder; at least one tap and two encoder blocks;
// query heads in whole groups per key/value head; the position table reach.
// 0, or 4 with its message.
ravlin_status check_weight_geometry(const GraniteNarHParams& hp);

// The encoder input of one utterance: log-mel frames paired into rows of
// 2 x num_mels (granite_conformer::compute_mel_encoder_input, tag "granite_nar").
ravlin_status compute_mel_encoder_input(const MelFrontend& frontend, const float* pcm, int64_t n, int32_t threads,
                                        std::vector<float>& rows, int32_t& n_rows);

using granite_conformer::precompute_last_block_mask;
using granite_conformer::precompute_pos_rows;

// The encoder block a tap entry selects: L - 1 for L >= 1, n_layers + L for
// L < 0, 0 for L = 0; -1 when that is not a block of the stack.
int32_t tap_block(int32_t entry, int32_t n_layers);

// ---- Token sequences ----

// The window ids collapsed into a hypothesis: a window of mass <= 1e-9 counts
// as blank; blanks and repeats of the previous window's id are dropped; ids
// shift down by one when the blank is 0. False, with `out` empty, when the
// lists differ in length.
bool collapse_bpe_window_ids(const std::vector<int32_t>& ids, const std::vector<float>& masses, int32_t blank_id,
                             std::vector<int32_t>& out);

// max(2n + 1, 8) entries of `slot_id`, input id i at entry 2i + 1.
void add_insertion_slots(const std::vector<int32_t>& ids, int32_t slot_id, std::vector<int32_t>& out);

// Drops eos ids and repeats of the previous id (an eos in between separates
// repeats).
void collapse_drop_eos(const std::vector<int32_t>& ids, int32_t eos_id, std::vector<int32_t>& out);

// The first largest of each row's V values (0 for V < 2), then collapse_drop_eos.
void argmax_collapse_drop_eos(const float* logits, int32_t V, int32_t rows, int32_t eos_id,
                              std::vector<int32_t>& out);

// The hypothesis from per-frame BPE scores (T rows of V), pooled over windows
// of w frames weighted by the frames' importances: a window whose importances
// sum to at most 1e-9 counts as blank; then as collapse_bpe_window_ids. Fewer
// than T importances log their count and give nothing.
void compute_bpe_ctc_initial_hypothesis(const std::vector<float>& importance, const float* scores, int32_t V,
                                        int32_t T, int32_t w, int32_t blank_id, std::vector<int32_t>& out);

// ---- Run arithmetic and result ----

// Audio embeddings a run keeps: the projector's count, at most one per
// downsample_rate real encoder frames.
int32_t audio_embedding_count(int32_t projector_count, int32_t T, int32_t downsample_rate);

// The decoder context of a run: the session cap when 0 < cap < max positions.
int32_t decoder_context_limit(const GraniteNarHParams& hp, int32_t session_cap);

// 0 when n_audio + n_text fit `limit` positions; else 17 after the run's message.
ravlin_status check_decoder_room(int32_t n_audio, int32_t n_text, int32_t limit);

// Audio embeddings divided by the text embedding multiplier (when positive),
// so that the decoder's input scaling leaves them as projected.
void unscale_audio_embeddings(std::vector<float>& embeddings, float embedding_multiplier);

// The run's result: text and raw text, no timestamps, valid, and one segment
// over the whole input (n_samples x 1000 / sample_rate ms). An empty text is
// the result of an empty hypothesis.
void set_transcript(RecognitionResult& result, const std::string& text, int64_t n_samples, int32_t sample_rate);

// ---- Weights, model and session ----

// The encoder block is the shared Granite conformer block.
using GraniteNarEncBlock = granite_conformer::EncoderBlock;

struct GraniteNarProjBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* o_w = nullptr;
    ggml_tensor* o_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// The decoder block is the shared causal-LM block (no biases, no q/k norms).
using GraniteNarDecBlock = audio_llm::DecoderBlock;

struct GraniteNarWeights : granite_conformer::EncoderIoWeights {
    ggml_tensor* ctc_bpe_w = nullptr;  // null without a BPE head
    ggml_tensor* ctc_bpe_b = nullptr;
    std::vector<GraniteNarEncBlock> enc;
    std::vector<ggml_tensor*> tap_norm_w;  // one per tapped layer
    std::vector<ggml_tensor*> tap_norm_b;
    ggml_tensor* layer_proj_w = nullptr;
    ggml_tensor* layer_proj_b = nullptr;
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* out_norm_b = nullptr;
    ggml_tensor* out_linear_w = nullptr;
    ggml_tensor* out_linear_b = nullptr;
    ggml_tensor* query = nullptr;             // [P, q, 1]
    ggml_tensor* window_positions = nullptr;  // [P, block_size, 1]
    std::vector<GraniteNarProjBlock> proj;
    audio_llm::DecoderWeights dec;  // the token embedding is the head
};

// Every weight once, in binding order (fixture writers walk it).
const weights::TensorTable<GraniteNarWeights, GraniteNarHParams>& granite_nar_tensor_table();

// Binds the table from `ctx`: 1 without a context, 4 at the first tensor that
// is missing or has a wrong type or shape.
ravlin_status build_granite_nar_weights(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights& w);

class GraniteNarModel : public ravlin_model {
public:
    ~GraniteNarModel() override;
    // The longest clip whose audio embeddings leave the 256 positions kept for
    // the slotted hypothesis within n_ctx.
    int64_t max_audio_ms_within(int32_t n_ctx) const override;
    // The decoder as the shared causal-LM blocks read it: its keys, weights
    // and the Granite multipliers.
    audio_llm::Decoder decoder() const;
    Tokenizer* tokenizer() override { return &tok; }
    Tokenizer tok;
    GraniteNarHParams hp;
    GraniteNarWeights w;
    ggml_context* ctx = nullptr;  // tensor headers of the file
    granite_conformer::FoldedBatchNorms bn;
    std::unique_ptr<MelFrontend> mel;
    audio_llm::DecoderKeys dec_keys;           // the text keys as the decoder reads them
    causal_lm::PackedGateUpHandles packed;  // gate and up of every decoder block, packed at load
};

// Folds every encoder block's batch norm into a scale and a shift on the
// model's last backend: 0, or 7 with its message.
ravlin_status fuse_batch_norm(GraniteNarModel& m);

class GraniteNarSession : public ravlin_session {
public:
    std::vector<float> features;    // encoder input rows of the last run
    std::vector<float> enc_out;     // tap concatenation of the last run
    std::vector<float> audio_embd;  // audio embeddings of the last run
    int32_t n_frames = 0;
    int32_t n_audio = 0;
    bool dec_use_flash = true;
};

extern const Arch arch;

ravlin_status run(ravlin_session* session, const float* samples, int n, const ravlin_run_params& params);

// ---- Graphs ----

inline constexpr int32_t k_argmax_chunk = 256;  // columns reduced per argmax tensor

struct EncoderBuild : granite_conformer::EncoderInputs {
    ggml_tensor* cat_out = nullptr;     // "enc.cat_out" [H x taps, T]
    ggml_tensor* ctc_logits = nullptr;  // "enc.ctc_logits" [output_dim, T]
    ggml_tensor* blank_probs = nullptr; // "enc.mid_blank_probs" [T]
    std::vector<ggml_tensor*> bpe_argmax;  // I32, one per chunk of windows
    ggml_tensor* bpe_mass = nullptr;       // "enc.bpe_window_mass" [1, W]
    int32_t n_windows = 0;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* dump_input = nullptr;
    ggml_tensor* dump_first = nullptr;
    ggml_tensor* dump_before_mid = nullptr;  // block n_layers / 2 - 1, before self-conditioning
    ggml_tensor* dump_mid = nullptr;         // block n_layers / 2
    ggml_tensor* dump_last = nullptr;
    ggml_tensor* dump_ctc = nullptr;
    granite_conformer::BlockStages dump_stages;  // block 0
    granite_conformer::EncoderPass pass;  // what every block reads
    bool ok() const { return graph && cat_out; }
};

// The encoder over T stacked rows: the shared blocks, self-conditioning after
// block n_layers / 2 - 1 with its logits and blank probabilities, one slot per
// tap entry, and the BPE head over windows of bpe_pool_window frames pooled by
// importance. Without a graph after a message when a tap selects no block.
EncoderBuild build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                 int32_t T);
// Uploads the encoder inputs: rows, position rows, block mask and zero pad.
void set_encoder_inputs(const EncoderBuild& b, const GraniteNarHParams& hp, const float* rows);

struct ProjectorBuild {
    ggml_tensor* enc_in = nullptr;   // "proj.enc_in" [E x L, T]
    ggml_tensor* pad_in = nullptr;   // "proj.t_pad_zero" [P, pad], null without padding
    ggml_tensor* out = nullptr;      // "proj.out" [llm_dim, q x W]
    ggml_tensor* qformer_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_out = 0;
    int32_t pad = 0;
    bool ok() const { return graph && out; }
};

// The windowed query projector over the tap concatenation of T frames.
ProjectorBuild build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                     int32_t T);

struct ForwardBuild {
    ggml_tensor* audio_in = nullptr;   // "dec.audio_in" [D, n_audio]
    ggml_tensor* text_ids = nullptr;   // "dec.text_ids" I32 [n_text]
    ggml_tensor* positions = nullptr;  // "dec.positions" I32 [n_audio + n_text]
    ggml_tensor* logits = nullptr;     // "dec.text_logits" [vocab, n_text], only when asked for
    std::vector<ggml_tensor*> argmax;  // I32, one per chunk of text positions, without logits
    ggml_tensor* flat_embeds = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_audio = 0;
    int32_t n_text = 0;
    int32_t n_total = 0;
    bool ok() const { return graph && (logits || !argmax.empty()); }
};

// One bidirectional pass of the text decoder over n_audio audio embeddings and
// n_text slotted ids: the text positions' argmax ids (or their full logits).
ForwardBuild build_forward_graph(ggml_context* ctx, const GraniteNarModel& m, int32_t n_audio, int32_t n_text,
                                 bool flash, bool want_logits);

}  // namespace ravlin::granite_nar
