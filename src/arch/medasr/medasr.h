// The MedASR family: a conformer encoder over log-mel features (two stride-2
// subsampling convolutions between two dense layers, rotary attention,
// weighted residuals, batch norm folded at load) and a greedily decoded CTC
// projection. The hyper-parameters with their checks, the front end, the
// folding arithmetic and the host side of a run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel.h"
#include "ggml.h"
#include "gguf.h"
#include "graph/conformer_block.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin {
class Loader;
class Tokenizer;
struct RecognitionResult;
}  // namespace ravlin

namespace ravlin::medasr {

inline constexpr const char* k_tag = "medasr";
inline constexpr const char* k_default_variant = "medasr";
// Token times: 40 ms per encoder frame whatever the hop.
inline constexpr int64_t k_ms_per_frame = 40;
// The batch-norm epsilon of the folding.
inline constexpr float k_bn_eps = 1e-5f;

struct MedAsrHParams {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;  // stored only
    int32_t head_dim = 0;    // stored only
    int32_t intermediate = 0;
    std::string hidden_act;  // stored only: the feed-forward activation is SiLU
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 0.0f;
    float conv_residual_w1 = 0.0f;
    float ff_residual_w0 = 0.0f;
    float ff_residual_w1 = 0.0f;
    float layer_norm_eps = 0.0f;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0.0f;  // stored only
    float rope_theta = 0.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;
    int32_t sub_channels = 0;
    int32_t sub_n_layers = 0;
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    // Front end.
    std::string frontend_type;  // stored only
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;     // stored only
    std::string normalize;  // stored only
    std::string pad_mode;   // stored only
    std::string mel_norm;   // stored only
    float log_clamp_min = 0.0f;
    float mel_lower_hz = 0.0f;
    float mel_upper_hz = 0.0f;
};

// Reads the 22 encoder keys, checks the heads, the subsampling shape and the
// rotary type, then reads the CTC and the thirteen front-end keys, and
// refuses num_mel_bins other than num_mels (the first dense layer reads one
// row per mel band). The first failure logs its message and returns 4; a null
// context returns 1.
ravlin_status read_medasr_hparams(const gguf_context* ctx, MedAsrHParams& hp);

// Sample rate 16000; language detection, translation and streaming off;
// token timestamps; feature bit 3.
void apply_family_invariants(ravlin_model& model);

// hop x (sub_stride ^ sub_n_layers, or 4 when either is below 1) x 1000 /
// sample rate in integers; 0 for a hop or rate that is not positive.
int32_t medasr_ms_per_encoder_frame(const MedAsrHParams& hp);
// max_pos_emb x the frame duration, 0 when either is below 1.
int64_t medasr_max_audio_ms(const MedAsrHParams& hp);

// A header load once the model object exists: variant, backend name cleared,
// invariants, capability keys, languages, vocabulary, hyper-parameters and the
// maximum audio. 0 or the failing step's status.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, MedAsrHParams& hp);

// The front end: the keys' sizes and band edges, no pre-emphasis, no padding,
// no normalization, the log floor, the stored window and the stored
// filterbank, which the file keeps bin by bin (n_fft/2 + 1 rows of num_mels)
// and the front end takes mel by mel. 4 with a message when it is refused.
ravlin_status make_frontend(const MedAsrHParams& hp, std::vector<float> window, const std::vector<float>& filterbank,
                            std::unique_ptr<MelFrontend>& out);

// The four raw batch-norm vectors of one block, read from its own model's
// tensors (an empty vector stands for a missing tensor).
struct RawBatchNorm {
    std::vector<float> weight, bias, running_mean, running_var;
};
// Per block, `hidden` scales and shifts: scale = weight / sqrt(var + 1e-5),
// shift = bias - mean x scale.
struct FoldedBatchNorm {
    std::vector<float> scale, shift;  // n_layers x hidden, block after block
};
// Folds the blocks' raw vectors. 1 for n_layers or hidden below 1; 4 with a
// message when the list does not hold n_layers blocks or a block lacks a
// vector of hidden values.
ravlin_status fold_batch_norm(const std::vector<RawBatchNorm>& raw, int32_t n_layers, int32_t hidden,
                              FoldedBatchNorm& out);

// Encoder frames of T mel frames through the two subsampling convolutions.
int32_t encoder_frames(const MedAsrHParams& hp, int32_t n_mel_frames);

// Greedy CTC over n_frames rows of vocab_size logits: the blank and the ids
// 1, 2 and 3 are never emitted; the emitted ids and their frames replace both
// lists.
void decode_ctc_greedy(const float* logits, int32_t vocab_size, int32_t n_frames, int32_t blank_id,
                       std::vector<int32_t>& ids, std::vector<int32_t>& frames);

// The transcript into a cleared result: raw text the decode, text less one
// leading space, one token entry per id over its 40 ms frame, token
// timestamps, valid.
void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     const std::vector<int32_t>& frames);

// ---- Weights, model, session and the encoder graph ----------------------------

struct MedAsrBlock {
    ggml_tensor* norm_ff1 = nullptr;
    ggml_tensor* ff1_up = nullptr;
    ggml_tensor* ff1_down = nullptr;
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* attn_q = nullptr;
    ggml_tensor* attn_k = nullptr;
    ggml_tensor* attn_v = nullptr;
    ggml_tensor* attn_o = nullptr;
    ggml_tensor* norm_conv = nullptr;
    ggml_tensor* pw1 = nullptr;  // [1, hidden, 2 hidden]
    ggml_tensor* dw = nullptr;   // [K, 1, hidden]
    ggml_tensor* pw2 = nullptr;  // [1, hidden, hidden]
    // Raw batch norm, folded at load into host scale and shift.
    ggml_tensor* bn_weight = nullptr;
    ggml_tensor* bn_bias = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* norm_ff2 = nullptr;
    ggml_tensor* ff2_up = nullptr;
    ggml_tensor* ff2_down = nullptr;
    ggml_tensor* norm_post = nullptr;
};

struct MedAsrWeights {
    ggml_tensor* mel_filterbank = nullptr;  // [num_mels, n_fft/2 + 1]
    ggml_tensor* window = nullptr;
    ggml_tensor* dense0_w = nullptr;
    ggml_tensor* dense0_b = nullptr;
    ggml_tensor* conv0_w = nullptr;  // [K, hidden, hidden]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;  // [K, hidden, sub_channels]
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* dense1_w = nullptr;
    ggml_tensor* dense1_b = nullptr;
    std::vector<MedAsrBlock> blocks;
    ggml_tensor* out_norm = nullptr;
    ggml_tensor* ctc_w = nullptr;  // [1, hidden, vocab]
    ggml_tensor* ctc_b = nullptr;
};

// Every tensor of the model file, in file order.
const weights::TensorTable<MedAsrWeights, MedAsrHParams>& medasr_tensor_table();

// The raw batch-norm vectors of every block of this model's weights, read
// from the loaded tensors.
std::vector<RawBatchNorm> read_raw_batch_norm(const MedAsrWeights& w);

class MedAsrModel : public ravlin_model {
public:
    ~MedAsrModel() override;
    Tokenizer* tokenizer() override { return &tok; }

    Tokenizer tok;
    MedAsrHParams hp;
    MedAsrWeights w;
    ggml_context* ctx = nullptr;
    FoldedBatchNorm bn;
    std::unique_ptr<MelFrontend> mel;
    bool flash = true;
};

class MedAsrSession : public ravlin_session {
public:
    ~MedAsrSession() override = default;
    std::vector<float> mel;      // frame-major features
    std::vector<float> enc_out;  // the output norm, read back for the dumps only
    std::vector<float> logits;   // T_enc rows of vocab_size
};

struct EncoderBuild {
    ggml_tensor* mel_in = nullptr;     // "mel.in" [num_mels, T, 1, B]
    ggml_tensor* positions = nullptr;  // "enc.positions" I32 [T_enc]
    std::vector<ggml_tensor*> bn_scale, bn_shift;  // per block [hidden]
    ggml_tensor* attn_pad_mask = nullptr;  // [T_enc, 1, 1, B] (ragged batches)
    ggml_tensor* conv_pad_mask = nullptr;  // [T_enc, 1, B]
    ggml_tensor* subsampling_out = nullptr;
    ggml_tensor* out_norm = nullptr;  // "enc.out_norm.out" [hidden, T_enc, B]
    ggml_tensor* logits = nullptr;    // "enc.ctc_logits.raw" [vocab, T_enc, B]
    ggml_cgraph* graph = nullptr;
    // With dumps on: the tensors a single run writes, with their stages.
    std::vector<std::pair<ggml_tensor*, const char*>> dumps;
    bool ok() const { return mel_in && logits && graph; }
};

// The whole network over T mel frames of B utterances: subsampling, blocks,
// output norm, CTC logits. With dumps on, every named tensor is marked and the
// logits are also transposed ("enc.ctc_logits", a row per class). Empty after an
// error line for T < 1 or no context.
EncoderBuild build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, int T,
                                 const char* backend_name, int B, bool ragged, bool flash);

extern const Arch arch;

ravlin_status run(ravlin_session* session, const float* samples, int n_samples, const ravlin_run_params& params);

// The batch slot: front ends in parallel, one padded pass (masks when the
// lengths differ), each utterance decoded over its own encoder frames; a
// front end that refuses any utterance sends the batch through `run`.
ravlin_status run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n_utt,
                        const ravlin_run_params& params);

}  // namespace ravlin::medasr
