// The Cohere v2 family: a Conformer encoder with rotary positions behind a
// strided convolution front, a grouped-query decoder with cross-attention, a
// CTC head and a word-boundary head for word timing, its own text processor
// and a log-mel front end. Records and host functions of the family: the
// model keys and their checks, the header facts, the run configuration, the
// long-form cutting at quiet points, the joining of pieces into the result and
// the names of the debug dumps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/cohere_v2/cohere_v2_align.h"
#include "gguf.h"
#include "ravlin.h"
#include "runtime/backend.h"

struct ravlin_model;
struct ravlin_session;

namespace ravlin {
class Loader;
struct RecognitionResult;
}  // namespace ravlin

namespace ravlin::cohere_v2 {

class TextProcessor;

inline constexpr const char* k_tag = "cohere_v2";
inline constexpr const char* k_default_variant = "cohere-transcribe-2.0";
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

}  // namespace ravlin::cohere_v2
