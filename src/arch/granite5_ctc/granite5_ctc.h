// The Granite Speech 5 CTC family: the shared Granite conformer encoder with
// blocks that halve the time axis, per-utterance masks for padded batches and a
// CTC head decoded greedily on the host. The hyper-parameters with their
// checks, the host front end (log-mel, deltas, stacking), the encoder's stage
// plan and masks, and the result a greedy decode fills.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arch/granite/granite_conformer.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/session.h"
#include "decode/ctc_greedy.h"
#include "frontend/mel.h"
#include "gguf.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin {
class Loader;
}  // namespace ravlin

namespace ravlin::granite5_ctc {

inline constexpr const char* k_tag = "granite5_ctc";
inline constexpr const char* k_default_variant = "granite-speech-5.0-470m-turboctc";

struct Granite5CtcHParams {
    std::string variant;  // the file's "stt.variant", stored only
    int32_t n_layers = 0;
    int32_t hidden = 0;  // d
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;  // feed-forward width
    int32_t input_dim = 0;     // one stacked frame
    int32_t output_dim = 0;    // CTC classes, blank included
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t context_size = 0;  // attention block length c
    int32_t max_pos_emb = 0;
    int32_t self_cond_layer = 0;  // blocks before self-conditioning; 0 = never
    std::vector<int32_t> subsample_layers;  // blocks that halve the time axis, ascending
    int32_t blank_id = 0;
    std::string frontend_type;  // stored only
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    int32_t delta_win_length = 0;
    int32_t stack_factor = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    float dither = 0.0f;           // stored only
    float logmel_floor_db = 0.0f;  // stored only
    bool deltas = true;
};

// Sample rate 16000, no translation, feature bit 3; nothing else (no
// timestamps, no length limit).
void apply_family_invariants(ravlin_model& model);

// Reads every key (the subsampling list sorted and range-checked as it is
// read), then runs the checks in order; the first failure logs its message
// and returns 4. A null context returns 1.
ravlin_status read_granite5_ctc_hparams(const gguf_context* ctx, Granite5CtcHParams& hp);

// A header load into a new model: variant (else k_default_variant), invariants,
// capability keys, languages, vocabulary, hyper-parameters. 0 or the failing
// step's status.
ravlin_status read_granite5_ctc_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                       Granite5CtcHParams& hp);

// ---- Front end ----

// Encoder input rows of one utterance: the samples zero-padded so that the
// frame count is a multiple of the stack factor, log-mel frames normalised
// over exactly those frames, window-3 deltas, and stack_factor frames per row
// ([mel | delta] of each). 0; 1 for null samples or fewer than one hop; the
// front end's status; 4 after its message for a shape that does not fit.
ravlin_status compute_encoder_input(const MelFrontend& frontend, const Granite5CtcHParams& hp, const float* samples,
                                    int64_t n, int32_t threads, std::vector<float>& rows, int32_t& n_rows);

// Stacked frames of n samples: (n / hop + F - 1) / F; 0 unless n, hop and F are positive.
int64_t encoder_frames_for(const Granite5CtcHParams& hp, int64_t n);

// Audio per encoder output frame, hop x F x 2^S x 1000 / sample_rate ms for S
// distinct subsampling blocks; 0 for a rate below 1.
double ms_per_encoder_frame(const Granite5CtcHParams& hp);

// ---- Encoder stages and masks ----

// One distinct sequence length inside the encoder.
struct StageDims {
    int32_t T_s = 0;
    int32_t n_blocks = 0;              // ceil(T_s / c)
    std::vector<int32_t> lengths;      // each utterance's valid frames at this length
};

struct StagePlan {
    int32_t B = 1;
    bool frame_masks = false;  // some utterance is shorter than the padded length
    std::vector<StageDims> stages;
    std::vector<int32_t> block_stage;  // the stage of each block
    int32_t T_out = 0;
    std::vector<int32_t> out_lengths;  // each utterance's valid output frames
};

// Stages of an encoder pass over T padded frames with the utterances' valid
// lengths (empty for one utterance): a subsampling block halves every length
// after it; fewer than 2 frames reaching one is status 4 after its message.
// T below 1 is status 1.
ravlin_status plan_stages(const Granite5CtcHParams& hp, int32_t T, const std::vector<int32_t>& lengths,
                          StagePlan& plan);

using granite_conformer::precompute_pos_rows;

// Key masks, one c x c slice per block of each utterance (utterance-major,
// then block, query row, key column): 0, and -1e30 in the key columns past the
// utterance's valid frames (min(T_s, length); T_s for an empty list). Query
// rows are never masked.
std::vector<float> precompute_pad_mask(int32_t c, int32_t T_s, const std::vector<int32_t>& lengths);

// One row of T_s per utterance: 1 for its valid frames, 0 after; an empty list
// gives one row of ones.
std::vector<float> precompute_frame_mask(int32_t T_s, const std::vector<int32_t>& lengths);

// ---- Result ----

// One emitted CTC token: id, softmax probability, encoder output frame.
using ravlin::CtcToken;

// Every run of tab, line feed, carriage return and space as one space, none
// at the start and no trailing space; other characters kept.
std::string squeeze_blanks(const std::string& raw);

// The greedy decode into the result: one token entry per token (its own
// decoding, probability, no times), the raw text and its squeezed text, one
// segment from 0 to the duration over every token; valid, no timestamps. No
// token gives an empty valid result without a segment.
void build_result(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<CtcToken>& tokens,
                  int64_t duration_ms);

// ---- Weights, model and session ----

struct Granite5CtcEncBlock {
    ggml_tensor* norm_ff1_w = nullptr;
    ggml_tensor* norm_ff1_b = nullptr;
    ggml_tensor* ff1_linear1_w = nullptr;
    ggml_tensor* ff1_linear1_b = nullptr;
    ggml_tensor* ff1_linear2_w = nullptr;
    ggml_tensor* ff1_linear2_b = nullptr;
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_kv_w = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* attn_out_b = nullptr;
    ggml_tensor* rel_pos_emb = nullptr;
    ggml_tensor* norm_conv_w = nullptr;
    ggml_tensor* norm_conv_b = nullptr;
    ggml_tensor* pw1_w = nullptr;  // [d, 2C]
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;  // [K, 1, C]
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* pw2_w = nullptr;  // [C, d]
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_scale = nullptr;  // folded at load
    ggml_tensor* bn_shift = nullptr;  // folded at load
    ggml_tensor* norm_ff2_w = nullptr;
    ggml_tensor* norm_ff2_b = nullptr;
    ggml_tensor* ff2_linear1_w = nullptr;
    ggml_tensor* ff2_linear1_b = nullptr;
    ggml_tensor* ff2_linear2_w = nullptr;
    ggml_tensor* ff2_linear2_b = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;
};

struct Granite5CtcWeights : granite_conformer::EncoderIoWeights {
    std::vector<Granite5CtcEncBlock> blocks;
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* window = nullptr;
};

// The family's tensor table (fixture writers walk it) and its binder.
const weights::TensorTable<Granite5CtcWeights, Granite5CtcHParams>& granite5_ctc_tensor_table();
ravlin_status build_granite5_ctc_weights(ggml_context* ctx, const Granite5CtcHParams& hp, Granite5CtcWeights& w);

class Granite5CtcModel : public ravlin_model {
public:
    ~Granite5CtcModel() override;
    Tokenizer* tokenizer() override { return &tok; }

    Tokenizer tok;
    Granite5CtcHParams hp;
    Granite5CtcWeights w;
    ggml_context* ctx = nullptr;  // tensor headers of the file
    granite_conformer::FoldedBatchNorms bn;
    std::unique_ptr<MelFrontend> mel;
};

class Granite5CtcSession : public ravlin_session {
public:
    std::vector<float> features;  // encoder input rows, utterances padded to one length
    std::vector<float> logits;    // T_out rows of output_dim per utterance
};

// ---- Encoder graph ----

struct AttnStage {
    int32_t T_s = 0;
    int32_t n_blocks = 0;
    ggml_tensor* pad_mask = nullptr;
    ggml_tensor* zero_pad = nullptr;    // null when T_s fills its blocks
    ggml_tensor* frame_mask = nullptr;  // null unless frame masks are in use
    std::vector<int32_t> lengths;       // each utterance's valid frames at T_s
};

struct EncoderBuild {
    ggml_tensor* input = nullptr;     // "mel.in" [input_dim, T, B]
    ggml_tensor* pos_rows = nullptr;  // "enc.pos_rows" [2c - 1]
    std::vector<AttnStage> stages;
    std::vector<int32_t> block_stage;
    ggml_tensor* out = nullptr;     // "enc.out" [d, T_out, B]
    ggml_tensor* logits = nullptr;  // "enc.ctc_logits" [output_dim, T_out, B]
    ggml_cgraph* graph = nullptr;
    int32_t T_out = 0;
    int32_t B = 1;
    std::vector<int32_t> out_lengths;
    std::vector<ggml_tensor*> named;  // dump list, graph order
    bool ok() const { return graph && out && logits; }
};

// The encoder over B utterances padded to T input rows (lengths: each one's
// valid rows; empty for one utterance) with its CTC head. Without a graph
// after a message when the plan or the attention refuses.
EncoderBuild build_encoder_graph(ggml_context* ctx, const Granite5CtcWeights& w, const Granite5CtcHParams& hp,
                                 int32_t T, const std::vector<int32_t>& lengths);

// Uploads the host inputs of a built graph: the rows (B x T x input_dim), the
// position rows, and every stage's masks and zero padding.
void set_encoder_inputs(const EncoderBuild& b, const Granite5CtcHParams& hp, const float* rows);

extern const Arch arch;

ravlin_status run(ravlin_session* session, const float* samples, int n, const ravlin_run_params& params);

// Front ends in parallel, one padded encoder pass with per-utterance masks,
// each utterance decoded from its own output frames; a front end that
// refuses an utterance, or a failing batched encoder, sends every utterance
// through `run`.
ravlin_status run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n_utt,
                        const ravlin_run_params& params);

}  // namespace ravlin::granite5_ctc
