// The Moss family: a Whisper-style audio encoder, a merge of neighbouring
// frames and a two-layer adaptor feed audio rows into a time-marked prompt of
// a Qwen3-style causal language model, whose answer attributes speakers:
// "[seconds][S<n>]text" turns. Records and host functions of the family:
// keys and checks, the hotword test, maximum audio, chunk geometry, the
// prompt with its audio span and hotword suffix, and the diarized transcript.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio_llm/audio_llm.h"
#include "audio_llm/session.h"
#include "core/arch.h"
#include "core/session.h"
#include "graph/build.h"
#include "runtime/tensor_table.h"
#include "gguf.h"
#include "ravlin.h"

namespace ravlin {
class Loader;
class Tokenizer;
class MelFrontend;
}  // namespace ravlin

namespace ravlin::moss {

inline constexpr const char* k_tag = "moss";
inline constexpr const char* k_default_variant = "moss-transcribe-diarize";

extern const audio_llm::FamilyMessages k_messages;

// New tokens every run leaves room for, beyond the prompt.
inline constexpr int32_t k_min_output_tokens = 256;
inline constexpr int32_t k_digits = 10;

struct MossEncoder {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;  // positional table rows: encoder frames per chunk at most
    std::string activation;
};

struct MossHParams {
    MossEncoder encoder;
    int32_t adaptor_input_dim = 0;  // "adaptor.input_dim"
    int32_t audio_merge_size = 0;   // encoder frames per audio token
    audio_llm::DecoderKeys decoder;
    int32_t audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix_tokens;
    std::vector<int32_t> prompt_suffix_tokens;
    std::vector<int32_t> digit_tokens;  // "0" .. "9"
    std::string prompt_instruction;     // cleared unless both instruction arrays are present
    std::vector<int32_t> prompt_instruction_head_tokens;
    std::vector<int32_t> prompt_instruction_tail_tokens;
    audio_llm::FrontendKeys frontend;
    int32_t eos_id = -1;
    int32_t tokenizer_vocab = 0;
};

// ---- Keys and header -------------------------------------------------------------

// 0 for a non-empty int32 array; 4 after "moss: missing required KV %s",
// "moss: KV %s has wrong type (want i32 array)" or "moss: KV %s is an empty array".
ravlin_status read_required_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

// Reads the keys in order (the digit check comes before the front-end keys,
// which are then not read), then checks them; the first failure logs its
// message and returns 4. A null context returns 1.
ravlin_status read_moss_hparams(const gguf_context* ctx, MossHParams& hp);

// Sample rate 16000, segment timestamps, no translation, feature bits 3 and 6 (diarization).
void apply_family_invariants(ravlin_model& model);

// Hotwords are offered when the file's suffix is exactly head + the encoding
// of the instruction + tail, so that a run can rebuild it with hotwords.
bool moss_supports_hotwords(const Tokenizer& tok, const MossHParams& hp);

struct MaxAudio {
    int64_t ms = 0;
    double tokens = 0.0;
};
// The longest audio whose span (placeholders and time markers) leaves 256
// new tokens after the prompt in decoder.max_position_embeddings positions.
MaxAudio moss_max_audio_ms(const MossHParams& hp);

// max_audio_ms and the session-limit fields (when positions, hop and rate are positive).
void set_session_limits(ravlin_model& model, const MossHParams& hp);

// The header load once the model object exists: variant, invariants,
// capability and language keys, tokenizer, hyper-parameters, the vocabulary
// feature by the hotword test, vocabulary and end-of-sequence checks, limits.
ravlin_status read_moss_header(const Loader& loader, ravlin_model& model, Tokenizer& tok, MossHParams& hp);

// First check of `load_weights`: the audio placeholder, the prompt, instruction
// and digit ids inside the vocabulary. 0 or 4. The front-end then comes from
// `audio_llm::build_frontend` with `k_messages`.
ravlin_status check_file_token_ids(const MossHParams& hp);

// ---- Chunk geometry --------------------------------------------------------------

// Encoder frames of n mel frames after the stride-2 convolution.
int32_t whisper_enc_len(int32_t n_mel_frames);
// Audio tokens covering n samples: one per 2 x hop x merge samples, rounded up.
int32_t audio_token_length(int32_t n_samples, const MossHParams& hp);
// Samples of one encoder chunk: frontend.n_samples, else 30 seconds.
int32_t chunk_samples(const MossHParams& hp);

struct ChunkPlan {
    int32_t start = 0;   // first sample
    int32_t real = 0;    // samples of the utterance in the chunk (the rest is silence)
    int32_t tokens = 0;  // audio tokens of those samples
    int32_t keep = 0;    // encoder frames kept: tokens x merge
};
// The chunks `encode_one` runs for n samples, in order.
std::vector<ChunkPlan> plan_chunks(int32_t n_samples, const MossHParams& hp);

// The mel frames of one chunk that the encoder sees: chunk / hop of them.
// A centred front-end adds a frame at the end (n / hop + 1, odd for every
// 30-s chunk), which is dropped from the mel-major matrix; returns the count.
int32_t chunk_mel_frames(const MelFrontend& fe, std::vector<float>& mel, int32_t n_frames, int32_t chunk);

// Decoder input rows: zeros with embedding row i at audio position i, and a
// keep mask of 1 except 0 at those positions.
void build_injection(int32_t H, int32_t T_prompt, const std::vector<float>& embeddings,
                     const std::vector<int32_t>& audio_positions, std::vector<float>& rows, std::vector<float>& keep);

// ---- Prompt ------------------------------------------------------------------------

// n placeholders with decimal time markers after each marker interval.
void build_audio_span(const MossHParams& hp, int32_t n, std::vector<int32_t>& tokens, std::vector<int32_t>& positions);
// Prefix, audio span, then `suffix` (null: the file's suffix).
void build_prompt_tokens(const MossHParams& hp, int32_t T_audio, std::vector<int32_t>& tokens,
                         std::vector<int32_t>& audio_positions, const std::vector<int32_t>* suffix);
// " Hotwords: ", or "热词提示：" for an instruction with a three-byte UTF-8 lead
// of the main CJK range followed by two more bytes.
std::string hotword_label(const std::string& instruction);
// The suffix with the vocabulary terms that fit `budget`: head + encode(
// instruction + label + terms joined by ", ") + tail; the file's suffix
// without terms or when none fits. `fitted_count` is the fitted term tokens.
ravlin_status moss_prompt_suffix(const Tokenizer& tok, const MossHParams& hp, const ravlin_run_params* params,
                                 int32_t budget, std::vector<int32_t>& suffix, size_t& fitted_count);
// New tokens of a run: two per audio token plus 128, at least 256, within the context.
int32_t moss_generation_budget(int32_t T_audio, int32_t T_prompt, int32_t context);

// ---- Transcript ----------------------------------------------------------------------

// "[" digits ("." digits)? "]" at pos, in milliseconds (three fraction digits,
// the fourth rounds); `end` is the index after "]".
bool try_time(const std::string& text, size_t pos, int64_t& ms, size_t& end);
// Without leading and trailing spaces, tabs, line feeds and carriage returns.
std::string trimmed(const std::string& s);

using Segments = std::vector<RecognitionResult::SegmentEntry>;
using SpeakerSegments = std::vector<SpeakerSegmentEntry>;
// Speaker turns written as [seconds][S<n>]text into segments and speaker
// segments (probability NaN) with their times settled; false, outputs
// untouched, when the text has no turn.
bool parse_diarized_transcript(const std::string& text, int64_t duration_ms, Segments& segments,
                               SpeakerSegments& speakers, std::string& full_text);

bool diarize_resolves_on(const ravlin_run_params* params);
// Speakers only with diarize 2; times zeroed without parameters or with timestamps 0.
void apply_result_policy(const ravlin_run_params* params, Segments& segments, SpeakerSegments& speakers);
int32_t returned_timestamp_kind(const ravlin_run_params* params);

// The decoded text into a result: parsed turns under the result policy, else
// one segment [0, duration] of the whole text with no timestamps.
void install_transcript(RecognitionResult& out, const ravlin_run_params* params, const std::string& text,
                        int64_t duration_ms);
// A batch utterance's result: a final end token dropped, decoded, installed, valid.
ravlin_session::ResultSet finalize_utterance(const Tokenizer& tok, const MossHParams& hp,
                                             const ravlin_run_params* params, std::vector<int32_t> tokens,
                                             int64_t n_samples);

// ---- Weights, model and session --------------------------------------------------------

// Norms, attention (q with bias, k without, v and out with), feed-forward.
using MossEncBlock = graph::PreNormBlock;

struct MossWeights {
    ggml_tensor* conv0_w = nullptr;  // [3, mels, D]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;  // [3, D, D]
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* pos_emb = nullptr;  // [D, max_source_positions]
    ggml_tensor* final_norm_w = nullptr;
    ggml_tensor* final_norm_b = nullptr;
    std::vector<MossEncBlock> enc;
    ggml_tensor* fc1_w = nullptr;  // [merge x H, H]
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;  // [H, H]
    ggml_tensor* fc2_b = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;
    audio_llm::DecoderWeights dec;  // tied head: no output tensor
};

// Every weight once, in the file's order: the encoder, the adaptor, the token
// embedding (any type, its own checks), the decoder blocks, the output norm.
const weights::TensorTable<MossWeights, MossHParams>& moss_tensor_table();
// Binds the table from `ctx`: 1 without a context, 4 at the first tensor that
// does not fit (or a block whose gate and up differ in type).
ravlin_status build_moss_weights(ggml_context* ctx, const MossHParams& hp, MossWeights& w);

extern const Arch arch;

class MossModel : public audio_llm::Model {
public:
    // The prompt of the audio tokens of every 30-s chunk, plus the 256-token
    // minimum output (what a run without terms asks).
    int64_t context_need(int64_t n_samples) const override;

    MossHParams hparams;
    MossWeights weights;
};

struct OpProf;

class MossSession : public audio_llm::Session {
public:
    // The record the scheduler's profiling callback writes into while a run
    // has it installed; null otherwise.
    OpProf* profile = nullptr;
};

const audio_llm::DecoderTable& decoder_table();
const audio_llm::RunTable& run_table();
audio_llm::Decoder decoder_of(const MossModel& m);

// ---- Encoder and adaptor graphs ------------------------------------------------------------

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;  // "enc.mel.in" F32 [n_mel_frames, mels]
    ggml_tensor* output = nullptr;  // "enc.ln_post.out" [D, n_mel_frames / 2]
    ggml_tensor* pos_add = nullptr;
    ggml_tensor* block_first = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_cgraph* graph = nullptr;
};
// The Whisper-style encoder of one chunk; no graph (after "moss encoder: ...")
// for an odd or empty frame count or more frames than positions.
EncoderGraph build_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t n_mel_frames,
                                 bool use_flash);

struct AdaptorGraph {
    ggml_tensor* input = nullptr;   // "enc.merge.in" F32 [D, T_trim]
    ggml_tensor* merge = nullptr;   // "enc.merge.out" [merge x D, T_audio]
    ggml_tensor* output = nullptr;  // "enc.adaptor.out" [H, T_audio]
    ggml_cgraph* graph = nullptr;
    int32_t T_audio = 0;
};
// Merge of `merge` neighbouring frames, SiLU two-layer adaptor and LayerNorm;
// no graph for T_trim < 1 or not a multiple of the merge.
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t T_trim);

// The session scheduler: 8 when it cannot be made.
ravlin_status ensure_sched(MossSession& s, const MossModel& m);

// PCM into T_audio x H audio rows: zero-padded chunks through the encoder,
// the frames covering real samples kept, one merge and adaptor pass over all.
// mel_us and encode_us accumulate. 4, 7, 8 or the front-end's status.
ravlin_status encode_one(MossSession& s, const MossModel& m, const float* pcm, int32_t n_samples, bool allow_dumps,
                         std::vector<float>& emb, int32_t& T_audio, int64_t& mel_us, int64_t& encode_us);

// ---- Run -------------------------------------------------------------------------------------

ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params);
ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                        const ravlin_run_params& params);
// `stats` (tests and benchmarks) tells how the utterances ran.
ravlin_status run_batch_with(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                             const ravlin_run_params& params, audio_llm::BatchStats* stats);

// ---- Operator profile --------------------------------------------------------------------------

inline constexpr int k_prof_ops = 101;

// Wall microseconds and node counts per ggml operation code 0 ... 100.
struct OpProf {
    int64_t total_us[k_prof_ops] = {};
    int64_t count[k_prof_ops] = {};
    int64_t start_us = 0;
};

// Scheduler evaluation callback over an `OpProf`: asks for every node (so
// the graph runs node by node) and books each computed node's time.
bool op_prof_eval_cb(ggml_tensor* node, bool ask, void* user_data);
// "[profile]" debug lines: the total, then the operations by time.
void op_prof_report(const char* name, const OpProf& prof);

}  // namespace ravlin::moss
