// The Voxtral family: a Whisper-style encoder over fixed log-mel windows, a
// projector folding groups of encoder frames into the width of a decoder-only
// language model, and that decoder, which reads the projected audio in place
// of placeholder tokens inside an "[INST]" prompt. Records and host functions
// of the family; the key readers and decoder records also serve Voxtral
// Realtime.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_llm/audio_llm.h"
#include "audio_llm/decoder.h"
#include "audio_llm/session.h"
#include "core/arch.h"
#include "core/gguf_keys.h"
#include "encdec/encdec_hparams.h"
#include "gguf.h"
#include "graph/build.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"

namespace ravlin {
class Loader;
class Tokenizer;
struct RecognitionResult;
}  // namespace ravlin

namespace ravlin::voxtral {

inline constexpr const char* k_tag = "voxtral";
inline constexpr const char* k_default_variant = "voxtral-mini-3b-2507";

// Context reserves of the session limits and of every run.
inline constexpr int32_t k_prompt_reserve = 16;
inline constexpr int32_t k_generation_reserve = 448;
// Attention length of the first decode step graph; it doubles from there.
inline constexpr int32_t k_first_step_length = 1024;
// Positions of the cache a session starts with.
inline constexpr int32_t k_initial_cache_positions = 4096;
// Window length in seconds when the file names none.
inline constexpr int32_t k_default_chunk_seconds = 30;

struct EncoderHParams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;  // encoder frames per window (twice as many mel frames)
    std::string activation;
};

struct ProjectorHParams {
    int32_t downsample_factor = 0;  // encoder frames folded into one audio token
    int32_t input_dim = 0;
    std::string hidden_act;
};

// The decoder keys as the audio-language-model skeleton reads them; the tie
// flag is read only (the head is always dec.output.weight).
struct DecoderHParams : audio_llm::DecoderKeys {
    DecoderHParams() { tie_word_embeddings = false; }
};

// The front-end keys with the three window keys: chunk_length (window seconds;
// 0 means 30), n_samples (window samples; 0: from chunk_length) and
// nb_max_frames (mel frames per window; 0: n_samples / hop_length).
using FrontendHParams = audio_llm::FrontendKeys;

struct VoxtralHParams {
    EncoderHParams encoder;
    ProjectorHParams projector;
    DecoderHParams decoder;
    int32_t audio_token_id = 0;  // placeholder of one audio token in prompts
    FrontendHParams frontend;
    int32_t bos_id = -1;   // the tokenizer's
    int32_t eos_id = -1;   // the tokenizer's: the stop token of every decode loop
    int32_t n_vocab = 0;   // the tokenizer's piece count
};

// The prompt's token ids, resolved from the vocabulary at load.
struct PromptSpecials {
    int32_t bos = -1;
    int32_t inst = -1;         // "[INST]"
    int32_t begin_audio = -1;  // "[BEGIN_AUDIO]"
    int32_t end_inst = -1;     // "[/INST]"
    int32_t transcribe = -1;   // "[TRANSCRIBE]"
    int32_t eos = -1;
};

// Reads the 42 keys in order, then runs the 12 checks; the first failure logs
// its message and returns 4. A null context returns 1.
ravlin_status read_voxtral_hparams(const gguf_context* ctx, VoxtralHParams& hp);

// Sample rate 16000, no timestamps, translation on, feature bits 3 and 9 (instruct).
void apply_family_invariants(ravlin_model& model);

// Longest accepted audio: each context position beyond the two reserves adds
// one audio token's milliseconds. 0 when the window is unknown or the context
// holds no more than the reserves.
int64_t voxtral_max_audio_ms(const VoxtralHParams& hp);

// The session-limit facts, filled only when the window and the context are
// known: the cap, reserves 16 and 448, milliseconds per audio token and KV
// values per position.
void set_context_limits(ravlin_model& model, const VoxtralHParams& hp);

// "[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]" by their exact text, then
// BOS and EOS of the vocabulary: 0, or 4 after naming the first missing one.
ravlin_status resolve_specials(const Tokenizer& tokenizer, PromptSpecials& specials);

// The header load once the family's model object exists: variant, invariants,
// capability and language keys, tokenizer, hyper-parameters, maximum audio,
// session limits, the tokenizer's ids and the prompt tokens. 0, or the status
// of the first failing step.
ravlin_status read_voxtral_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                  VoxtralHParams& hp, PromptSpecials& specials);

// ---- Shared with Voxtral Realtime -----------------------------------------

// The decoder keys in their order: the shared core, `decoder.sliding_window`
// when asked for, then the shared limits; `tie_default` is the value of an
// absent tie flag.
void read_decoder_keys(KeyReader& r, DecoderHParams& d, bool tie_default, int32_t* sliding_window = nullptr);
// downsample_factor, input_dim, hidden_act.
void read_projector_keys(KeyReader& r, ProjectorHParams& p);
// Decoder sizes positive, query heads a multiple of the key/value heads, and
// the head width of the rotary positions.
ravlin_status check_decoder_sizes(const char* tag, const DecoderHParams& d);
// input_dim equal to the encoder width times the downsample factor.
ravlin_status check_projector_width(const char* tag, const ProjectorHParams& p, int32_t enc_d_model);

// ---- Prompts and run geometry ----------------------------------------------

struct LangName {
    const char* code;
    const char* name;
};
// Target-language names of the translation instruction.
extern const std::array<LangName, 8> k_lang_names;

// Whether the instruction layout applies and its text: the caller's prompt for
// an instruct task (none without a prompt), "Translate this to <name>." for a
// translation, where <name> is "English" without a target, the table's name of
// an exact code, else the target as given.
bool instruct_instruction(const ravlin_run_params* params, std::string& out);

// BOS, "[INST]", "[BEGIN_AUDIO]", n_audio placeholders, "[/INST]", the text
// "lang:<language>" when a language is given, "[TRANSCRIBE]". prefix = 3 and
// suffix = the ids after the placeholders. 0, or the encoder's status.
ravlin_status build_transcription_prompt(const Tokenizer& tokenizer, const PromptSpecials& specials,
                                         int32_t audio_token_id, const char* language, int32_t n_audio,
                                         std::vector<int32_t>& ids, int32_t& prefix, int32_t& suffix);
// BOS, "[INST]", "[BEGIN_AUDIO]", n_audio placeholders, the instruction as plain
// prompting text (control tokens refused), "[/INST]".
ravlin_status build_instruct_prompt(const Tokenizer& tokenizer, const PromptSpecials& specials,
                                    int32_t audio_token_id, const std::string& instruction, int32_t n_audio,
                                    std::vector<int32_t>& ids, int32_t& prefix, int32_t& suffix);

// Samples per window W, mel frames per window F and audio tokens per window Ta.
struct WindowGeometry {
    int64_t samples = 0;
    int32_t mel_frames = 0;
    int32_t audio_tokens = 0;
};
WindowGeometry window_geometry(const VoxtralHParams& hp);
// Windows of n samples: ceil(n / W), at least 1; 0 when W < 1.
int32_t window_count(int64_t n_samples, int64_t window_samples);

// The context a run may fill: the session's request when between 1 and the
// model's maximum, else the maximum.
int32_t context_cap(int32_t requested, int32_t max_positions);
// Whether the prompt leaves the generation reserve inside the cap.
bool prompt_fits(int32_t t_prompt, int32_t cap);
// 0, or 17 after the run's message when the prompt does not fit.
ravlin_status check_run_context(int32_t n_audio, int32_t t_prompt, int32_t cap);
// The same for utterance `index` of a batch, with the batch's message.
ravlin_status check_batch_context(int32_t index, int32_t n_audio, int32_t t_prompt, int32_t cap);
// Whether an utterance's audio alone passes one prefill chunk, which sends a
// batch to the serial path where the prefill can be chunked.
bool needs_chunked_prefill(int64_t n_samples, const WindowGeometry& g, int32_t chunk);
// New tokens of a transcription or translation: max(n_audio, 448), at most
// what the cap leaves after the prompt, not below 0.
int32_t generation_budget(int32_t n_audio, int32_t t_prompt, int32_t cap);
// An instruct run may fill the cap; other tasks stop at the budget.
int32_t max_new_tokens(int32_t task, int32_t budget, int32_t t_prompt, int32_t cap);
// The first of 1024, 2048, 4096, ... not below `needed`, at most `limit`.
int32_t step_length(int64_t needed, int32_t limit);
// The next step length once decoding reaches `current`: twice it, at most the
// cap; 0 when it already is the cap (decoding stops).
int32_t grown_step_length(int32_t current, int32_t cap);

// One piece of a chunked prefill: prompt positions [start, end), split into
// its prefix, audio and suffix positions; its audio rows begin at audio_row.
struct PrefillChunk {
    int32_t start = 0;
    int32_t length = 0;
    int32_t end = 0;
    int32_t prefix = 0;
    int32_t audio = 0;
    int32_t suffix = 0;
    int32_t audio_row = 0;
};
int32_t prefill_chunk_count(int32_t t_prompt, int32_t chunk);
PrefillChunk prefill_chunk(int32_t index, int32_t chunk, int32_t t_prompt, int32_t prefix, int32_t n_audio);

// ---- Weights, model and session ----------------------------------------------

// One encoder block: LayerNorms with shifts, attention (the key projection
// has no bias) and a GELU feed-forward.
using VoxtralEncBlock = graph::PreNormBlock;

struct VoxtralWeights {
    ggml_tensor* conv0_w = nullptr;  // [3, M, D]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;  // [3, D, D], stride 2
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* pos_emb = nullptr;  // [D, P]
    ggml_tensor* ln_post_w = nullptr;
    ggml_tensor* ln_post_b = nullptr;
    std::vector<VoxtralEncBlock> enc;
    ggml_tensor* proj1 = nullptr;  // [I, H]
    ggml_tensor* proj2 = nullptr;  // [H, H]
    audio_llm::DecoderWeights dec;  // separate head: dec.output.weight
};

// Every weight once, in the file's order; the head is required whatever the tie flag says.
const weights::TensorTable<VoxtralWeights, VoxtralHParams>& voxtral_tensor_table();
// Binds the table: 1 without a context, 4 at the first tensor that does not
// fit or a block whose gate and up differ in type.
ravlin_status build_voxtral_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w);

extern const audio_llm::FamilyMessages k_messages;
extern const Arch arch;

class VoxtralModel : public audio_llm::Model {
public:
    // The transcription prompt (no language) over the audio tokens of every
    // started window, plus the generation reserve.
    int64_t context_need(int64_t n_samples) const override;

    VoxtralHParams hparams;
    VoxtralWeights weights;
    PromptSpecials specials;
};

class VoxtralSession : public audio_llm::Session {};

// The family's decoder tables and its decoder as the skeleton reads it.
const audio_llm::DecoderTable& decoder_table();
const audio_llm::RunTable& run_table();
audio_llm::Decoder decoder_of(const VoxtralModel& m);

// ---- Encoder graphs --------------------------------------------------------------

struct EncoderGraph {
    ggml_tensor* mel = nullptr;       // "enc.mel.in" [M, 2P]
    ggml_tensor* enc_out = nullptr;   // "enc.out" [D, P]
    ggml_tensor* proj_out = nullptr;  // "proj.out" [H, P / k]
    std::vector<ggml_tensor*> blocks;  // "enc.block.%d.out"
    ggml_cgraph* graph = nullptr;
};
// One window of 2P mel frames, through the projector.
EncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 int32_t n_mel_frames, bool use_flash);

struct BatchedEncoderGraph {
    ggml_tensor* mel = nullptr;       // "enc.mel.in.batched" [M, 2P, n]
    ggml_tensor* proj_out = nullptr;  // "proj.out.batched" [H, P / k, n]
    ggml_cgraph* graph = nullptr;
};
// n windows at once (flash attention only).
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                int32_t n_mel_frames, int32_t n_chunks, bool use_flash);

// Frames [first, first + F) of a bin-major mel matrix (bins rows of n_frames)
// appended frame-major to `out`.
void append_window_frames(const std::vector<float>& mel, int32_t bins, int32_t n_frames, int32_t first, int32_t F,
                          std::vector<float>& out);

// ---- Run ----------------------------------------------------------------------------

// The result of a decode: one final EOS dropped, the rest decoded as the raw
// text, the text without surrounding C-locale white space, one segment
// [0, n_samples x 1000 / rate].
void finalize_result(RecognitionResult& out, const VoxtralModel& m, std::vector<int32_t> tokens, int64_t n_samples);

// The family's run slot.
ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params);

// The family's batch slot; `stats` (tests and benchmarks) tells how the utterances ran.
ravlin_status run_batch(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                        const ravlin_run_params& params);
ravlin_status run_batch_with(ravlin_session* session, const float* const* pcm, const int* n_samples, int n,
                             const ravlin_run_params& params, audio_llm::BatchStats* stats);

}  // namespace ravlin::voxtral
