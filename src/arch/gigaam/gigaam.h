// The GigaAM family: its own log-mel front end, a conformer or Zapformer
// encoder and an RNN-T or CTC head decoded on the host, long audio in
// windows. The hyper-parameters with their checks, capabilities, and the host
// work of a run: language slot, window plan and transcript.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arch/gigaam/gigaam_decode.h"
#include "arch/gigaam/gigaam_frontend.h"
#include "arch/gigaam/gigaam_hparams.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/session.h"
#include "ggml.h"
#include "gguf.h"
#include "graph/conformer_block.h"
#include "ravlin.h"
#include "runtime/backend.h"
#include "runtime/tensor_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin {
class Loader;
class Tokenizer;
struct RecognitionResult;
}  // namespace ravlin

namespace ravlin::gigaam {

inline constexpr const char* k_tag = "gigaam";
inline constexpr const char* k_default_variant = "gigaam-v3-e2e-rnnt";
// Encoder frames one graph covers, the context on each side of a window's
// core, and mel frames per encoder frame.
inline constexpr int32_t k_single_pass_frames = 625;
inline constexpr int32_t k_window_context = 50;
inline constexpr int32_t k_mel_per_frame = 4;
// The largest stage factor the window plan can divide by (526 - L).
inline constexpr int32_t k_max_stage_factor = 525;
inline constexpr int64_t k_ms_per_frame = 40;

// Reads every key in order, checking each as it comes: head and encoder
// kinds, the encoder sizes, the Zapformer front end and stages or the
// conformer settings, language conditioning, the head, the front end. The
// first failure logs its message and returns 4 (a key reader's own status
// where it gives one); a null context returns 1. Besides the checks of the
// file format it refuses a stage factor above 525, feat_in other than
// num_mels, even or non-positive conformer kernels and a front end whose
// window exceeds its FFT or whose FFT or hop is not positive.
ravlin_status read_gigaam_hparams(const gguf_context* ctx, GigaamHParams& hp);

// "stt.gigaam.language.*": codes, embedding width and FiLM layers, all or
// none, only for a Zapformer with an RNN-T head. 0 or 4 with its message.
ravlin_status read_language_conditioning(const gguf_context* ctx, GigaamHParams& hp);

// Sample rate 16000, no translation, token timestamps, feature bits 2 (long
// audio chunked internally) and 3.
void apply_family_invariants(ravlin_model& model);

// A header load once the model object exists: variant, backend name cleared,
// invariants, capability keys, languages, vocabulary, hyper-parameters; the
// language codes, when the model has them, become its languages with the
// alias "auto" and language detection off; no maximum audio. 0 or the failing
// step's status.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, GigaamHParams& hp);

// The conditioning slot of a run: 0 without codes, parameters or a language,
// or for "auto"; else the requested code's index + 1, and 10 when the model
// has no such code.
ravlin_status language_slot(const GigaamHParams& hp, const ravlin_run_params* params, int32_t& slot);

// Encoder frames of T_mel mel frames: (T_mel - 1) / 4 + 1, 0 for none.
int32_t encoder_frames(int32_t n_mel_frames);

// Window boundaries 0 = b_0 < ... < b_c = n over n encoder frames: none when
// one pass covers them (n <= 625), else c = (n - L + 525) / (526 - L) cores of
// about 525 frames. L, the largest stage factor, is taken within 1 ... 525.
std::vector<int32_t> plan_windows(int32_t n, int32_t L);

// One window of a windowed run: its core [core_begin, core_end), the encoder
// frames it computes [begin, end) with up to 50 frames of context on each side
// (begin a multiple of L), and the mel frames that give them.
struct EncoderWindow {
    int32_t core_begin = 0, core_end = 0;
    int32_t begin = 0, end = 0;
    int32_t mel_begin = 0, mel_frames = 0;
    int32_t frames() const { return end - begin; }
};
// The windows of T_mel mel frames; none for a single pass.
std::vector<EncoderWindow> encoder_windows(int32_t n_mel_frames, int32_t L);

// Copies the core frames of one window's output (window.frames() frames of
// d floats) into their place in `merged` (n frames of d floats).
void stitch_window(std::vector<float>& merged, int32_t d, const EncoderWindow& window, const float* window_out);

// The transcript of decoded tokens and their encoder frames into a cleared
// result: raw text the decode of all ids, text less one leading space, one
// token entry per id over its 40 ms frame, token timestamps, valid.
void fill_transcript(RecognitionResult& result, const Tokenizer& tokenizer, const std::vector<int32_t>& ids,
                     const std::vector<int32_t>& frames);

// ---- Weights, model, session and the encoder graph ----------------------------

// One conformer block; the fields the shared conformer pieces read.
using GigaamBlock = conformer::BlockView;

// One Zapformer layer, in table order (the convolution module and the second
// feed-forward only where the stage's conv_kernel is positive).
struct ZapformerLayerWeights {
    ggml_tensor *ff1_in_w = nullptr, *ff1_in_b = nullptr, *ff1_out_w = nullptr, *ff1_out_b = nullptr;
    ggml_tensor* attn_in_norm = nullptr;
    ggml_tensor *qk_w = nullptr, *qk_b = nullptr;  // [D, 2·Q·H]: queries, then keys
    ggml_tensor *vg_w = nullptr, *vg_b = nullptr;  // [D, 3·V·H]: values, value gate, output gate
    ggml_tensor *attn_out_w = nullptr, *attn_out_b = nullptr;
    ggml_tensor *conv_in_w = nullptr, *conv_in_b = nullptr;
    ggml_tensor *dw_w = nullptr, *dw_b = nullptr;  // [K, 1, D]
    ggml_tensor* weighted_mean = nullptr;
    ggml_tensor *conv_out_w = nullptr, *conv_out_b = nullptr;
    ggml_tensor *ff2_in_w = nullptr, *ff2_in_b = nullptr, *ff2_out_w = nullptr, *ff2_out_b = nullptr;
    ggml_tensor* out_norm = nullptr;
};

struct ZapformerStageWeights {
    ggml_tensor* proj = nullptr;      // [S·d, D]
    ggml_tensor* proj_out = nullptr;  // [D, S·d]
    std::vector<ZapformerLayerWeights> layers;
};

// The FiLM projection of one layer (counted across stages); empty without FiLM.
struct ZapformerFilmWeights {
    ggml_tensor* w = nullptr;  // [E, 2·D]
    ggml_tensor* b = nullptr;
};

struct GigaamWeights {
    ggml_tensor* mel_filterbank = nullptr;  // [n_fft/2 + 1, M]
    ggml_tensor* window = nullptr;          // [win_length]
    // Conformer subsampling: two stride-2 1-D convolutions.
    ggml_tensor* pre_conv0_w = nullptr;  // [Ks, feat_in, d]
    ggml_tensor* pre_conv0_b = nullptr;
    ggml_tensor* pre_conv2_w = nullptr;  // [Ks, d, d]
    ggml_tensor* pre_conv2_b = nullptr;
    std::vector<GigaamBlock> blocks;
    // Zapformer front end: three 3x3 convolutions, a ConvNeXt block, the
    // projection of the flattened frequencies.
    ggml_tensor* fe_conv_w[3] = {};
    ggml_tensor* fe_conv_b[3] = {};
    ggml_tensor *cnx_dw_w = nullptr, *cnx_dw_b = nullptr;
    ggml_tensor *cnx_pw1_w = nullptr, *cnx_pw1_b = nullptr;
    ggml_tensor *cnx_pw2_w = nullptr, *cnx_pw2_b = nullptr;
    ggml_tensor *fe_out_w = nullptr, *fe_out_b = nullptr;  // [C2·F', d]
    std::vector<ZapformerStageWeights> stages;
    std::vector<ZapformerFilmWeights> film;  // one per layer
    // Language embedding and fusion.
    ggml_tensor* lang_embed = nullptr;  // [E, R]
    ggml_tensor *fusion0_w = nullptr, *fusion0_emb = nullptr, *fusion0_b = nullptr;
    ggml_tensor *fusion1_w = nullptr, *fusion1_b = nullptr;
    // RNN-T head.
    ggml_tensor* pred_embed = nullptr;
    struct LstmLayer {
        ggml_tensor* wx = nullptr;
        ggml_tensor* wh = nullptr;
        ggml_tensor* bias = nullptr;
    };
    std::vector<LstmLayer> lstm;
    ggml_tensor* joint_enc_w = nullptr;
    ggml_tensor* joint_enc_b = nullptr;
    ggml_tensor* joint_pred_w = nullptr;
    ggml_tensor* joint_pred_b = nullptr;
    ggml_tensor* joint_out_w = nullptr;
    ggml_tensor* joint_out_b = nullptr;
    // CTC head.
    ggml_tensor* ctc_w = nullptr;  // [1, d, N]
    ggml_tensor* ctc_b = nullptr;
};

// Every weight outside the Zapformer stages, in file order (front end, either
// encoder's input part, FiLM, language, heads); the binder, the fixture
// writers, the graph tests and the benchmarks walk it with the stage table.
const weights::TensorTable<GigaamWeights, GigaamHParams>& gigaam_tensor_table();

// One Zapformer stage for the stage table: its geometry and the model width.
struct ZapformerStageKey {
    const ZapformerStageHParams* stage = nullptr;
    int32_t d_model = 0;
};
// The tensors of one stage, named below its prefix "enc.stages.<s>.".
const weights::TensorTable<ZapformerStageWeights, ZapformerStageKey>& zapformer_stage_table();
std::string zapformer_stage_prefix(size_t stage);

// Calls fn(kinds, fill, name, extents) for every tensor of a model,
// stages included, in file order.
template <class Fn>
void for_each_gigaam_tensor(const GigaamHParams& hp, Fn&& fn);

template <class Fn>
void for_each_gigaam_tensor(const GigaamHParams& hp, Fn&& fn) {
    weights::for_each_tensor(gigaam_tensor_table(), hp,
                             [&](const weights::TensorSpec<GigaamWeights>& s, const std::string& name,
                                 const std::vector<int64_t>& ne, int) { fn(s.kinds, s.fill, name, ne); });
    if (hp.encoder_type != k_encoder_zapformer) return;
    for (size_t i = 0; i < hp.stages.size(); ++i) {
        const std::string prefix = zapformer_stage_prefix(i);
        weights::for_each_tensor(zapformer_stage_table(), ZapformerStageKey{&hp.stages[i], hp.d_model},
                                 [&](const weights::TensorSpec<ZapformerStageWeights>& s, const std::string& name,
                                     const std::vector<int64_t>& ne, int) { fn(s.kinds, s.fill, prefix + name, ne); });
    }
}

// The language embedding's row count and the fusion width as the file holds
// them ("lang.embed.weight", "lang.fusion.0.bias"), into hp; 0 or 4 with the
// conditioning messages.
ravlin_status read_language_tensor_sizes(ggml_context* ctx, GigaamHParams& hp);

// Binds the tables' tensors from `ctx`: 0, 1 for a null context, 4 with a
// message at the first missing or mis-shaped tensor. hp's language sizes
// come from read_language_tensor_sizes.
ravlin_status build_gigaam_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights& w);

// `t` as host floats (converted from its stored type); an absent tensor leaves
// `out` untouched, a type without a conversion empties it.
void readback_f32(const ggml_tensor* t, std::vector<float>& out);
// Host copies of the head the model uses. Always 0.
ravlin_status build_host_decoder_weights(const GigaamWeights& w, const GigaamHParams& hp, HostDecoderWeights& host);

class GigaamModel : public ravlin_model {
public:
    ~GigaamModel() override;
    Tokenizer* tokenizer() override { return &tok; }

    Tokenizer tok;
    GigaamHParams hp;
    GigaamWeights w;
    ggml_context* ctx = nullptr;  // tensor metadata of the weights
    GigaamMelFrontend mel;
    HostDecoderWeights host;
};

class GigaamSession : public ravlin_session {
public:
    ~GigaamSession() override = default;
    // Drops buffers above 4 MiB; smaller ones keep their storage.
    void on_scratch_released() override;

    std::vector<float> mel;         // the utterance's log-mel features, mel-major
    std::vector<float> window_mel;  // one window's slice, mel-major
    std::vector<float> enc_out;     // encoder output, frame-major
};

// The encoder graph of one pass: a conformer over B utterances of T mel
// frames, or a Zapformer over one.
struct EncoderBuild {
    ggml_tensor* mel_in = nullptr;         // "mel.in" [T, M, B]
    ggml_tensor* mask_s1 = nullptr;        // "enc.pre_encode.mask_s1" [(T-1)/2+1, 1, B] (batch masks only)
    ggml_tensor* mask_s2 = nullptr;        // "enc.pre_encode.mask_s2" [(T-1)/4+1, 1, B]
    ggml_tensor* attn_pad_mask = nullptr;  // "enc.attn_pad_mask" [T_enc, 1, 1, B], additive
    ggml_tensor* conv_pad_mask = nullptr;  // "enc.conv_pad_mask" [T_enc, 1, B], multiplicative
    ggml_tensor* positions = nullptr;      // "enc.positions" I32 [T_enc]
    ggml_tensor* subsample_out = nullptr;  // "enc.subsample.out"
    ggml_tensor* block0_after_attn = nullptr;
    ggml_tensor* block0_after_conv = nullptr;
    std::vector<ggml_tensor*> block_outs;
    // Zapformer inputs: with padding to the largest stage factor, the valid
    // frames (1 / 0) and the attention bias (0 / -inf) over the padded frames.
    ggml_tensor* valid_mask = nullptr;     // "zap.valid_mask" [1, Tp, 1]
    ggml_tensor* attn_mask = nullptr;      // "zap.attn_mask" [Tp, 1, 1, 1]
    ggml_tensor* language_slot = nullptr;  // "zap.language_slot" I32 [1]
    ggml_tensor* rope = nullptr;           // "zap.rope" [Q, Q, Tp]
    int32_t n_frames = 0;                  // encoder frames before padding
    std::vector<ggml_tensor*> stage_outs;  // "enc.stage.%zu.out"
    // With tensor dumps on: "enc.out" ([T_enc, d], the graph's last node) and
    // every tensor to write after the compute with its stage label, in order.
    ggml_tensor* enc_out = nullptr;
    std::vector<std::pair<ggml_tensor*, const char*>> dumps;
    ggml_tensor* encoded = nullptr;  // "rnnt.encoded" [d, T_enc, B]
    ggml_cgraph* graph = nullptr;
    bool ok() const { return mel_in && encoded && graph; }
};

// Builds the model's encoder over T mel frames: the conformer for n_batch
// utterances (masks between utterances with `batch_masks`), the Zapformer for
// one. The backend name picks the fused attention (non-CPU, no padding mask)
// and the pointwise convolution form. An empty build after an error line for
// T < 1, a null context or a Zapformer batch.
EncoderBuild build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp, int T,
                                 const char* backend_name, int n_batch, bool batch_masks);
EncoderBuild build_zapformer_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp, int T,
                                   const char* backend_name, int n_batch);

// The rotation matrices of "zap.rope" when the build has it: position j turns
// each adjacent pair (2i, 2i+1) by j·base^(-2i / Q), cos and sin rounded
// through half precision.
void fill_zapformer_rope_tables(const EncoderBuild& b, const GigaamHParams& hp);
// The same values as host floats, [Q, Q, n] with the first index contiguous.
std::vector<float> zapformer_rope_values(int Q, int n, float base);

// Fills the Zapformer's inputs besides the features: language slot, valid
// frames and attention bias, rotation tables.
void fill_zapformer_inputs(const EncoderBuild& b, const GigaamHParams& hp, int32_t slot);

// With tensor dumps on, keeps the build's named intermediates as outputs,
// lists them with their stages and adds "enc.out" (dumps off: nothing).
void add_encoder_dumps(ggml_context* ctx, EncoderBuild& b);

// True when the backend name counts as CPU (no name, or one naming the CPU).
bool is_cpu_backend(const char* name);

// A host thread spinning on a flag while a graph computes on a GPU-type
// backend, so that one core stays awake for the host work that follows.
class HostKeepWarm {
public:
    HostKeepWarm() = default;
    ~HostKeepWarm() { stop(); }
    HostKeepWarm(const HostKeepWarm&) = delete;
    HostKeepWarm& operator=(const HostKeepWarm&) = delete;
    // Starts the spinner; a thread that cannot start is left out.
    void start();
    // Sets the done flag and joins the spinner when it runs.
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Whether a graph on a primary backend of `kind` gets the spinner: GPU-type
// kinds only, unless RAVLIN_GIGAAM_NO_KEEP_WARM is set.
bool keep_warm_wanted(BackendKind kind);

// The family record: header, weights, session, single run.
extern const Arch arch;

// The run slot: front end, encoder passes (windows for long audio), host
// decoding and the token transcript.
ravlin_status run(ravlin_session* session, const float* samples, int n_samples, const ravlin_run_params& params);

// The batch slot: utterances whose features all fit one pass (2500 mel frames)
// are encoded in one padded graph and decoded one by one; otherwise, or when a
// front end refuses an utterance, each goes through `run`.
ravlin_status run_batch(ravlin_session* session, const float* const* samples, const int* n_samples, int n_utt,
                        const ravlin_run_params& params);

}  // namespace ravlin::gigaam
