// The Cohere v2 family: a Conformer encoder with rotary positions behind a
// strided convolution front, a grouped-query decoder with cross-attention, a
// CTC head and a word-boundary head for word timing, its own text processor
// and a log-mel front end. Records and host functions of the family: the
// model keys and their checks, the header facts, the run configuration, the
// long-form cutting at quiet points, the joining of pieces into the result and
// the names of the debug dumps; the weights and their load-time preparation,
// the model, session and family record, the encoder graph with its two
// word-timing heads, the per-stream KV cache and the decoder graphs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch/cohere_v2/cohere_v2_align.h"
#include "arch/cohere_v2/cohere_v2_text.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "ravlin.h"
#include "runtime/backend.h"
#include "runtime/tensor_table.h"

namespace ravlin {
class Loader;
struct RecognitionResult;
}  // namespace ravlin

namespace ravlin::cohere_v2 {

inline constexpr const char* k_tag = "cohere_v2";
inline constexpr const char* k_default_variant = "cohere-transcribe-2.0";
// Ceiling of generation.max_length: tokens of one decoded piece, prompt included.
inline constexpr int32_t k_max_decoded_length = 4096;
inline constexpr const char* k_dump_level_env = "RAVLIN_COHERE_V2_DUMP_LEVEL";

// ---- Model keys ---------------------------------------------------------------------

// One field per key, in key order (see read_hparams for the keys themselves).
struct HParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_d_ff = 0;
    bool enc_mlp_bias = true;
    float enc_ffn_residual_scale = 0.5f;
    float enc_rms_norm_eps = 0.0f;
    bool enc_attn_out_bias = true;
    float enc_rope_theta = 0.0f;
    int32_t enc_max_positions = 0;  // a warning threshold only
    int32_t conv_kernel = 0;
    bool conv_bias = true;
    float conv_bn_eps = 0.0f;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t subsampling_kernel = 0;
    int32_t subsampling_stride = 0;
    int32_t subsampling_stages = 0;  // log2(subsampling_factor)
    int32_t n_mels = 0;

    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_d_ff = 0;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_positions = 0;  // kept
    int32_t vocab_size = 0;
    int32_t decoder_start_id = 0;  // kept: the prompt begins with prefix_ids
    int32_t max_length = 0;        // tokens of one decoded sequence, prompt included

    int32_t eos_id = -1;
    int32_t bos_id = -1;  // kept
    int32_t pad_id = -1;  // kept
    int32_t unk_id = 0;   // kept: the text processor reads its own

    std::vector<int32_t> prefix_ids;
    std::vector<std::string> languages;
    std::vector<int32_t> language_ids;
    int32_t auto_language_id = 0;
    std::vector<std::string> styles;
    std::vector<int32_t> style_ids;
    std::string default_style;
    std::vector<std::string> no_space_languages;

    float chunk_max_clip_s = 0.0f;
    float chunk_overlap_s = 0.0f;
    int32_t chunk_energy_window = 0;

    int32_t ctc_layer = 0;
    int32_t ctc_n_classes = 0;
    int32_t ctc_blank_id = 0;
    int32_t boundary_layer = 0;
    int32_t boundary_hidden = 0;
    int32_t boundary_kernel = 0;
    std::vector<int32_t> boundary_dilations;
    int32_t boundary_mel_kernel = 0;
    float boundary_gn_eps = 0.0f;
    int32_t ts_subsampling_factor = 0;
    int32_t ts_window_frames = 0;
    double ts_penalty = 0.0;
    int32_t ts_min_duration_frames = 0;

    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    float dither = 0.0f;  // always 0 after reading
    std::string pad_mode;
    std::string normalize;
};

// Reads the 87 keys in order, each immediate check right after its key, then
// the final checks; the first failure logs one error line and returns 4. A
// null context returns 1 without a message.
ravlin_status read_hparams(const gguf_context* ctx, HParams& hp);

// Sample rate 16000, no translation, word timestamps, no length limit (long
// audio is cut into pieces), feature bits 2, 3 and 11.
void apply_family_invariants(ravlin_model& model);

// The double nearest to the shortest "%g" decimal that reproduces `x`.
double python_float_from_f32(float x);

// The header part of a load: variant, invariants, capability and language
// keys, the model keys, the text processor and the vocabulary-size check.
// 0 or the failing status (4 after one error line for a bad file).
ravlin_status read_header(const Loader& loader, ravlin_model& model, HParams& hp, TextProcessor& text);

// ---- Run configuration ----------------------------------------------------------------

struct RunConfig {
    std::vector<int32_t> prompt_ids;  // prefix, style token, language token
    std::string language;             // the requested code, or "auto"
    int32_t ts_kind = 0;              // 0 none, 2 segment, 3 word
    int32_t dump_level = 0;           // 0 none, 1 decoder, 2 light, 3 full
    int32_t n_ctx = 0;                // prompt plus generated tokens of one stream
    bool kv_f16 = false;
};

// The dump level a value of RAVLIN_COHERE_V2_DUMP_LEVEL selects: null, empty or
// "full" 3, "light" 2, "decoder" 1, "none" 0; anything else 0 with a warning.
int32_t parse_dump_level(const char* value);

// The caller's parameters (null: timestamps auto, no language, default style)
// against the model's prompt lists and the session's context cap (0 or less:
// the model maximum) and KV type. 0, 1 (style, prompt too long) or 10
// (language), each failure after one error line.
ravlin_status make_run_config(const HParams& hp, int32_t session_n_ctx, int32_t session_kv_type,
                              const ravlin_run_params* params, RunConfig& out);

// ---- Long form ------------------------------------------------------------------------

struct ChunkerParams {
    int32_t sample_rate = 0;
    float max_clip_s = 0.0f;
    float overlap_s = 0.0f;
    int32_t energy_window = 0;  // samples
};

ChunkerParams chunker_params(const HParams& hp);

struct ChunkSpan {
    uint64_t begin = 0;
    uint64_t end = 0;  // one past the last sample
    bool operator==(const ChunkSpan&) const = default;
};

// Audio up to max_clip_s - overlap_s seconds goes through in one pass.
bool fits_single_pass(uint64_t n_samples, const ChunkerParams& p);

// Contiguous pieces of at most max_clip_s seconds, each cut at the start of the
// quietest energy window of the last overlap_s seconds before the limit.
std::vector<ChunkSpan> split_audio_chunks_energy(const float* pcm, uint64_t n_samples, const ChunkerParams& p);

struct PiecePlan {
    bool long_form = false;
    std::vector<ChunkSpan> pieces;
    int32_t heads_threshold = 2;  // dump level from which the word heads are computed anyway
};

// One piece [0, n) when the audio fits one pass; else the energy split, with
// the info line naming every piece.
PiecePlan plan_pieces(const float* pcm, uint64_t n_samples, const ChunkerParams& p);

// What the encoder computes and dumps for one piece.
struct EncodeOptions {
    bool with_word_heads = false;
    int32_t dump_level = 0;
    bool long_form_piece = false;
    const char* dump_suffix = nullptr;  // of "dec.enc_out" and "wbh.logits"; null: no such dumps
};

// Options of a piece of `plan` at the effective dump level `dump_level`.
EncodeOptions piece_encode_options(const RunConfig& cfg, int32_t dump_level, const PiecePlan& plan);

// The encoder's convolution forms on a backend kind: pointwise and depthwise
// convolutions direct on GPU kinds, depthwise direct elsewhere for a quantized
// encoder, the per-tap boundary head on Metal.
struct ConvForms {
    bool pointwise_direct = false;
    bool depthwise_direct = false;
    bool boundary_taps = false;
};
ConvForms conv_forms(BackendKind kind, bool quantized_encoder);

// Mel frames that carry audio in a piece of `n_samples`: whole hops.
int32_t piece_mel_frames(uint64_t n_samples, const HParams& hp);
// The checks of `encode_piece`, each 0 or its status after one error line: a
// piece shorter than two hops (1); a front-end output other than n_mels rows
// of piece_mel_frames + 1 frames (8); no valid encoder frame (1), where more
// frames than the trained positions only warn.
ravlin_status check_piece_length(uint64_t n_samples, const HParams& hp);
ravlin_status check_mel_shape(int32_t rows, int32_t frames, uint64_t n_samples, const HParams& hp);
ravlin_status check_encoder_frames(int32_t n_enc_frames, int32_t n_enc_valid, const HParams& hp);

// What a run does after `encode_piece` returned `status` for piece `index`.
enum class PieceStep { go_on, skip, stop };
// Status 1 on a later long-form piece skips it (with a warning naming its
// `n_samples`); any other failure stops the run.
PieceStep after_encode(ravlin_status status, const PiecePlan& plan, size_t index, uint64_t n_samples);

// One decoded piece, in piece order.
struct PieceResult {
    std::string text;
    std::vector<AlignedWord> words;  // mel frames relative to the piece
    std::string align_error;         // empty on success
    int32_t n_frames = 0;            // samples / hop_length
    bool truncated = false;          // stopped at the sequence cap
};

// The work of one piece, supplied by the run: `encode` computes piece `index`
// of the plan with the given options and keeps what it made for the next two;
// `decode` fills the piece's text and truncation flag; `align` its words or
// alignment error. `abort` is polled before every piece.
struct PieceSteps {
    std::function<bool()> abort;
    std::function<ravlin_status(size_t index, const ChunkSpan& span, const EncodeOptions& options)> encode;
    std::function<ravlin_status(size_t index, PieceResult& piece)> decode;
    std::function<void(size_t index, PieceResult& piece)> align;
};

struct PieceRun {
    std::vector<PieceResult> pieces;  // every piece decoded or skipped, in order
    ravlin_status recorded = RAVLIN_OK;  // the failure that stopped the loop
    bool aborted = false;
};

// The pieces of `plan` in order at the effective dump level `dump_level`: an
// abort stops before a piece; a too-short later long-form piece is skipped
// and kept empty; any other encode failure is recorded and stops; a decoded
// piece is aligned when the decode succeeded and words were asked for, and
// kept even when the decode failed, which then stops the loop (13 as an
// abort). Long-form pieces dump under their "chunk.<i>." prefix.
PieceRun run_pieces(const PiecePlan& plan, const RunConfig& cfg, const HParams& hp, int32_t dump_level,
                    const PieceSteps& steps);

// The non-empty piece texts joined by one space, or by nothing when the
// language is one of `no_space_languages` ("auto": when the texts are mostly
// Chinese or Japanese script).
std::string join_piece_texts(const std::vector<PieceResult>& pieces, const std::string& language,
                             const std::vector<std::string>& no_space_languages);

// Milliseconds of one mel frame: hop_length x 1000 / sample_rate, whole.
int64_t frame_ms(const HParams& hp);

// The joined text as text and raw text, the timestamp kind, no tokens, and
// the segments (one per non-empty piece, or one untimed for kind 0) and words
// in milliseconds, each piece offset by the frames of all pieces before it.
void fill_result(RecognitionResult& out, const std::vector<PieceResult>& pieces, const RunConfig& cfg,
                 const HParams& hp);

// The end of a run over its pieces: `recorded` is the first failure status
// (0 none), `aborted` whether the callback stopped it. Returns `recorded` with
// the result untouched when no piece finished; otherwise warns about every
// truncated piece (setting the session's truncated flag) and every failed
// alignment, fills the result and returns `recorded`, else 13 when aborted,
// else 18 when truncated, else 0.
ravlin_status finish_run(ravlin_session& session, const std::vector<PieceResult>& pieces, const RunConfig& cfg,
                         const HParams& hp, ravlin_status recorded, bool aborted);

// ---- Debug dumps -------------------------------------------------------------------------

// The name prefix of the dumps of long-form piece `index`: "chunk.<index>.".
std::string piece_dump_prefix(size_t index);
// The suffix of utterance `index`'s dumps in a batch: ".b<index>".
std::string batch_dump_suffix(size_t index);

// What one piece dumps at level `level` (single pass or long-form piece).
struct DumpFlags {
    bool mel_in = false;              // "enc.mel.in"
    bool rope = false;                // "enc.rope.cos", "enc.rope.sin"
    bool pre_encode = false;          // "enc.pre_encode.out", "enc_dec_proj.out"
    bool block_internals = false;     // norms, attention, convolution and feed-forward of dump blocks
    bool all_block_outputs = false;   // ".out" of every encoder block
    bool dump_block_outputs = false;  // ".out" of the dump blocks
    bool encoder_final = false;       // "enc.final"
    bool heads = false;               // "ctc.logits", "wbh.logits"
    bool boundary_internals = false;  // "wbh.enc_proj", "wbh.mel_proj", boundary block outputs
    bool encoder_out = false;         // "dec.enc_out" (single pass)
    bool decoder_blocks = false;      // the prefill graph's collected tensors
    bool decoder_swiglu = false;      // its feed-forward activations
    bool prefill_logits = false;      // "dec.logits_raw" after a long-form piece's prefill
    bool step8_logits = false;        // "dec.logits_raw.gen8"
    bool teacher_forced = false;      // "dec.forced.logits_raw"
    bool alignment = false;           // "ctc.align.labels", "ctc.align.scores"
};
DumpFlags dump_flags(int32_t level, bool long_form_piece);

// Encoder blocks whose internals are dumped: the first, the two tapped ones
// and the last.
bool is_dump_block(const HParams& hp, int32_t block);

// Every dump name one piece writes with dumping on, in the order written:
// level `level`, a single pass or long-form piece `index` (prefixed), word
// timestamps when `ts_kind` is 3, `decode_steps` step graphs run and the
// decode ending normally.
std::vector<std::string> piece_dump_names(const HParams& hp, int32_t level, bool long_form_piece, size_t index,
                                          int32_t ts_kind, int32_t decode_steps);

// ---- Weights -----------------------------------------------------------------------------

// One encoder block. The batch-norm scale and shift are made at load from the
// four statistics; the packed aliases exist only where the parts lie back to back.
struct EncBlock {
    ggml_tensor* norm_ff1 = nullptr;
    ggml_tensor* ff1_gate_w = nullptr;
    ggml_tensor* ff1_gate_b = nullptr;
    ggml_tensor* ff1_up_w = nullptr;
    ggml_tensor* ff1_up_b = nullptr;
    ggml_tensor* ff1_down_w = nullptr;
    ggml_tensor* ff1_down_b = nullptr;
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* q_norm = nullptr;
    ggml_tensor* k_norm = nullptr;
    ggml_tensor* norm_conv = nullptr;
    ggml_tensor* pw1_w = nullptr;
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;
    ggml_tensor* dw_b = nullptr;
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor* pw2_w = nullptr;
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_scale = nullptr;
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* norm_ff2 = nullptr;
    ggml_tensor* ff2_gate_w = nullptr;
    ggml_tensor* ff2_gate_b = nullptr;
    ggml_tensor* ff2_up_w = nullptr;
    ggml_tensor* ff2_up_b = nullptr;
    ggml_tensor* ff2_down_w = nullptr;
    ggml_tensor* ff2_down_b = nullptr;
    ggml_tensor* qkv_w = nullptr;
    ggml_tensor* ff1_gate_up_w = nullptr;
    ggml_tensor* ff1_gate_up_b = nullptr;
    ggml_tensor* ff2_gate_up_w = nullptr;
    ggml_tensor* ff2_gate_up_b = nullptr;
};

// One decoder block: no biases; the output projection is the token embedding.
struct DecBlock {
    ggml_tensor* norm_self = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_out_w = nullptr;
    ggml_tensor* self_q_norm = nullptr;
    ggml_tensor* self_k_norm = nullptr;
    ggml_tensor* norm_cross = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_out_w = nullptr;
    ggml_tensor* cross_q_norm = nullptr;
    ggml_tensor* cross_k_norm = nullptr;
    ggml_tensor* norm_ff = nullptr;
    ggml_tensor* ffn_gate_w = nullptr;
    ggml_tensor* ffn_up_w = nullptr;
    ggml_tensor* ffn_down_w = nullptr;
    ggml_tensor* self_qkv_w = nullptr;
    ggml_tensor* ffn_gate_up_w = nullptr;
};

// One residual block of the word-boundary head.
struct BoundaryBlock {
    ggml_tensor* norm_w = nullptr;
    ggml_tensor* norm_b = nullptr;
    ggml_tensor* conv_w = nullptr;
    ggml_tensor* conv_b = nullptr;
    ggml_tensor* pw_w = nullptr;
    ggml_tensor* pw_b = nullptr;
};

// Handles to every tensor of the model; they belong to the model's contexts.
struct Weights {
    ggml_tensor* pre_conv0_w = nullptr;
    ggml_tensor* pre_conv0_b = nullptr;
    std::vector<ggml_tensor*> pre_dw_w, pre_dw_b, pre_pw_w, pre_pw_b;  // stages 1 .. stages - 1
    ggml_tensor* pre_out_w = nullptr;
    ggml_tensor* pre_out_b = nullptr;
    std::vector<EncBlock> enc_blocks;
    ggml_tensor* enc_final_norm = nullptr;
    ggml_tensor* enc_dec_proj = nullptr;
    ggml_tensor* dec_embed = nullptr;
    std::vector<DecBlock> dec_blocks;
    ggml_tensor* dec_final_norm = nullptr;
    ggml_tensor* ctc_w = nullptr;
    ggml_tensor* ctc_b = nullptr;
    ggml_tensor* bnd_enc_proj_w = nullptr;
    ggml_tensor* bnd_enc_proj_b = nullptr;
    ggml_tensor* bnd_subframe_emb = nullptr;
    ggml_tensor* bnd_mel_proj_w = nullptr;
    ggml_tensor* bnd_mel_proj_b = nullptr;
    std::vector<BoundaryBlock> bnd_blocks;
    ggml_tensor* bnd_cls_w = nullptr;
    ggml_tensor* bnd_cls_b = nullptr;

    // The addresses of every non-null handle the graphs read, in field order,
    // without the batch-norm tensors and the packed aliases.
    std::vector<ggml_tensor**> all_slots();
};

// Mel bins after `subsample_stage` (one strided stage) and after every stage.
int32_t subsample_stage(int32_t len, const HParams& hp);
int32_t subsample_length(int32_t len, const HParams& hp);

// The family's tensor table: every named tensor, in lookup order.
const weights::TensorTable<Weights, HParams>& tensor_table();
// Binds every tensor of `ctx` (the file's tensor records): 0, 1 (null context)
// or 4 after the message of the first tensor that is missing or does not fit.
ravlin_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w);

// A tensor over the memory of `parts` laid back to back in one buffer, in
// order (1-D parts: their total length; else [first extent, summed second
// extents]); null when they are not so laid or the placement fails.
ggml_tensor* alias_concat(ggml_context* ctx, const std::vector<ggml_tensor*>& parts);

// ---- Model, session and family record ------------------------------------------------------

class CohereV2Model : public ravlin_model {
public:
    ~CohereV2Model() override;

    HParams hparams;
    Weights tensors;   // handles into the weight context and the preparation contexts
    TextProcessor text;
    ggml_context* weight_ctx = nullptr;  // the file's tensor records
    ggml_context* promoted_ctx = nullptr;
    ggml_backend_buffer_t promoted_buffer = nullptr;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* packed_ctx = nullptr;
    bool quantized_encoder = false;
    std::optional<MelFrontend> mel;
};

// The decoder cache of one stream: self keys [D, n_ctx, G, L], self values
// [n_ctx, D, G, L] (positions innermost), cross keys [D, n_enc, H, L] and cross
// values [n_enc, D, H, L], all of `type` (F32 or F16) in one buffer.
struct KvCache {
    KvCache() = default;
    KvCache(const KvCache&) = delete;
    KvCache& operator=(const KvCache&) = delete;
    ~KvCache() { free(); }

    // Frees what the cache held, then makes the four tensors cleared to zero;
    // false (and an empty record) when the context or the buffer cannot be had.
    bool init(ggml_backend_t backend, const HParams& hp, int n_ctx, int n_enc, ggml_type type);
    void free() noexcept;

    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* self_k = nullptr;
    ggml_tensor* self_v = nullptr;
    ggml_tensor* cross_k = nullptr;
    ggml_tensor* cross_v = nullptr;
    ggml_type type = GGML_TYPE_F32;
    int n_ctx = 0;
    int n_enc = 0;
};

class CohereV2Session : public ravlin_session {
public:
    ~CohereV2Session() override;

    std::vector<float> mel_buf;                       // log-mel of the piece being encoded
    std::vector<std::unique_ptr<KvCache>> kv_caches;  // one per decode stream, kept between runs
};

extern const Arch arch;

// The family's load slots and session creation.
ravlin_status load_header(Loader& loader, const ravlin_model_load_params& params, ravlin_model** out);
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model);
ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out);

// ---- Runs ---------------------------------------------------------------------------------

// One encoded piece: the encoder output and, with word heads, both head outputs.
struct Encoded {
    int32_t n_valid = 0;       // mel frames: samples / hop_length
    int32_t n_enc_frames = 0;  // encoder positions
    int32_t n_enc_valid = 0;   // valid encoder frames: the cross-attention length
    std::vector<float> enc_out;          // n_enc_valid x dec_d_model, frame-major
    std::vector<float> ctc_logits;       // n_enc_frames x ctc_n_classes (word heads)
    std::vector<float> boundary_logits;  // n_valid x 2 (word heads)
    int64_t mel_us = 0;
    int64_t encode_us = 0;
};

// The log-mel of `n_samples` and the encoder graph over it: 0, or 1 (too short,
// no valid encoder frame), the front end's status, 8 (front-end shape) or the
// graph's 7 / 8, each after one error line.
ravlin_status encode_piece(CohereV2Session& session, CohereV2Model& model, const float* pcm, uint64_t n_samples,
                           const EncodeOptions& options, Encoded& out);
// The piece's words aligned on the CTC and boundary outputs of `enc`.
void align_piece(const CohereV2Model& model, const RunConfig& config, const Encoded& enc, bool dump_align,
                 PieceResult& piece);

struct DecodeRequest {
    const RunConfig* config = nullptr;  // the prompt
    int32_t n_ctx = 0;                  // prompt plus generated tokens of one stream
    bool kv_f16 = false;
    int32_t dump_level = 0;
    bool long_form_piece = false;
};

struct StreamOut {
    std::vector<int32_t> tokens;  // generated, without the prompt and the end token
    bool ended = false;           // the end token came
    bool truncated = false;       // the sequence cap came first
};

// Greedy decoding of every piece as one stream of a shared graph per step: 0,
// 1 (no room after the prompt), 7, 8 or 13 (abort), the outputs holding what
// was generated up to then.
ravlin_status decode_streams(CohereV2Session& session, CohereV2Model& model, const std::vector<const Encoded*>& pieces,
                             const DecodeRequest& request, std::vector<StreamOut>& out);

// The attended span of a static step graph: 64 doubled until it holds `need`
// positions, at most `n_ctx`.
int32_t static_span(int32_t need, int32_t n_ctx);

// One utterance into the session result (the samples, the model and its
// front end present; the abort callback polled first).
ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params);
// Several utterances with one set of parameters, one result each in the
// session's batch list: those that fit one pass decoded together as streams,
// the long ones after, one by one. 0; 1 or the configuration's status with
// nothing published; a group decode failure with nothing published; 13 with
// the results before the first unfinished utterance.
ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n_utterances,
                        const ravlin_run_params& params);
// The utterance of `n_samples` through the pieces of its plan into the
// session result, which the caller has cleared.
ravlin_status ravlin_one(CohereV2Session& session, CohereV2Model& model, const float* pcm, uint64_t n_samples,
                         const RunConfig& config, bool allow_dumps);

// Load-time preparation, in this order once the data is loaded; each 0 or 7.
// Whether any encoder block multiplies with a quantized matrix.
bool weights_are_quantized(const Weights& w);
// F16/BF16 weights widened to F32 on CPU-class backends (nothing elsewhere).
ravlin_status promote_weights_to_f32(CohereV2Model& model);
// Each block's batch norm folded into bn_scale and bn_shift.
ravlin_status prepare_batch_norm(CohereV2Model& model);
// The packed q/k/v and gate+up aliases, where the parts lie back to back.
ravlin_status pack_weights(CohereV2Model& model);

// Writes each (name, tensor) pair as a debug dump of the family.
using DumpList = std::vector<std::pair<std::string, ggml_tensor*>>;
void dump_list(const DumpList& dumps);

// ---- Encoder graph ----------------------------------------------------------------------

struct EncoderConfig {
    int32_t n_frames = 0;  // mel frames in "enc.mel.in"
    int32_t n_valid = 0;   // frames that carry audio, at most n_frames
    bool with_word_heads = false;
    int32_t dump_level = 0;
    bool long_form_piece = false;
    bool pointwise_direct = false;  // the front's pointwise convolutions as plain products
    bool boundary_taps = false;     // the boundary head by taps and a hand-built group norm
    bool depthwise_direct = false;  // the front's depthwise convolutions by ggml's direct operator
};

// An encoder graph and its tensors (they belong to the compute context).
struct EncoderGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* mel_in = nullptr;    // "enc.mel.in" F32 [n_frames, n_mels]
    ggml_tensor* rope_cos = nullptr;  // "enc.rope.cos" F32 [head_dim, T']
    ggml_tensor* rope_sin = nullptr;
    ggml_tensor* attn_mask = nullptr;  // "enc.attn_mask" F32 [T', T'], only when V' < T'
    ggml_tensor* conv_mask = nullptr;  // "enc.conv_mask" F32 [1, T'], likewise
    std::vector<ggml_tensor*> sub_masks;  // per front convolution, "enc.sub_mask.%d" or null
    std::vector<int32_t> sub_lengths;     // valid length after each front convolution
    ggml_tensor* enc_out = nullptr;          // F32 [dec_d_model, T']
    ggml_tensor* ctc_logits = nullptr;       // F32 [ctc_n_classes, T'], with word heads
    ggml_tensor* boundary_logits = nullptr;  // F32 [2, n_valid], with word heads
    int32_t n_enc_frames = 0;  // T'
    int32_t n_enc_valid = 0;   // V'
    DumpList dumps;
};

// The cosine and sine tables of positions first_pos .. first_pos + count - 1,
// count rows of `dim` values (the two halves of a row alike).
void rope_tables(float theta, int dim, int first_pos, int count, std::vector<float>& cos, std::vector<float>& sin);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const EncoderConfig& cfg);
// Writes the masks and the RoPE tables after the graph is allocated; the tables
// are also handed out when the pointers are given.
void fill_encoder_inputs(const EncoderGraph& g, const HParams& hp, std::vector<float>* cos_out = nullptr,
                         std::vector<float>* sin_out = nullptr);

// ---- Decoder graphs -----------------------------------------------------------------------

struct DecStream {
    KvCache* kv = nullptr;
    int32_t n_past = 0;  // positions already written
};

struct DecodeOptions {
    int32_t n_tokens = 1;  // new tokens per stream
    bool dump_blocks = false;
    bool dump_swiglu = false;
    int32_t n_ctx = 0;    // > 0: the static graph over caches of this size; else dynamic
    int32_t kv_span = 0;  // static: positions attended (<= 0 or beyond the cache: all)
};

struct DecodeGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor* tokens = nullptr;       // "dec.tokens" I32 [N], stream-major
    ggml_tensor* rope_cos = nullptr;     // "dec.rope.cos" F32 [D, N] (dynamic)
    ggml_tensor* rope_sin = nullptr;
    ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + T, T], only when T > 1
    ggml_tensor* positions = nullptr;    // I32 [N] (static)
    std::vector<ggml_tensor*> k_rows;    // per stream, I64 [1] (static)
    std::vector<ggml_tensor*> v_rows;    // per stream, I64 [D x G] (static)
    std::vector<ggml_tensor*> kv_masks;  // per stream, F32 [span, 1] (static)
    ggml_tensor* logits = nullptr;       // F32 [V, N]
    ggml_tensor* argmax = nullptr;       // I32 [N]
    int32_t span = 0;                    // static: positions attended
    DumpList dumps;
};

// Fills every stream cache's cross half from "dec.cross.enc_in" F32 [M, n_enc]
// (the cache's n_enc); returns the graph and that input.
std::pair<ggml_cgraph*, ggml_tensor*> build_cross_kv_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                            KvCache& kv);
DecodeGraph build_decode_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                               const std::vector<DecStream>& streams, const DecodeOptions& opts);
// Inputs of a dynamic graph (after allocation): the tokens, each stream's RoPE
// rows from its n_past and the causal mask of stream 0's position.
void fill_decode_inputs(const DecodeGraph& g, const HParams& hp, const std::vector<DecStream>& streams,
                        int32_t n_tokens, const std::vector<int32_t>& tokens);
// Inputs of a static one-token graph: tokens, positions, cache rows and masks.
void fill_static_step_inputs(const DecodeGraph& g, const HParams& hp, const std::vector<DecStream>& streams,
                             const std::vector<int32_t>& tokens);

}  // namespace ravlin::cohere_v2
