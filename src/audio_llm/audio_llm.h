// The audio-language-model skeleton: what the families whose audio encoder
// feeds a causal language-model decoder (Qwen3-ASR, Moss, Canary-Qwen, and the
// Voxtral, Granite Speech and Fun-ASR-Nano families after them) share before
// any graph is built.
//
// Host pieces only, in the order a family uses them:
//   - key reading through `ravlin::KeyReader` with the shared ceilings, the
//     shared encoder, decoder and front-end key records and their checks;
//   - header facts: chat pieces, vocabulary size and end-of-sequence checks;
//   - `load_weights` checks: the file's token ids against the vocabulary, the
//     front-end's rates, and the `MelFrontend` built from the front-end keys
//     (with the file's optional filterbank and window tables);
//   - run arithmetic: the context limit, the generation budget, the cache and
//     step-window sizes, and the one-segment result with its status.
//
// Each family hands the skeleton its own `FamilyMessages` table, so every
// message stays exactly the family's.
//
// A family's hooks use them in this order:
//   load_header   <family>::read_<family>_header: `read_recognition_header`,
//                 the family's keys through `ravlin::KeyReader` and its checks, chat
//                 pieces, session limits, `check_vocabulary`;
//   load_weights  <family>::check_file_token_ids (`check_token_ids`), then
//                 `build_frontend` (which makes `check_frontend_rates`), then
//                 the second GGUF open, the tensor table, backends and weights;
//   run           `context_limit`, the family's budget (`audio_generation_budget`
//                 for Qwen3-ASR and Canary-Qwen), `pow2_positions` for the
//                 cache and the step window, and for one-segment families
//                 `write_one_segment` with `one_segment_status`.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/gguf_keys.h"
#include "encdec/encdec_hparams.h"
#include "frontend/mel.h"
#include "gguf.h"
#include "ravlin.h"

namespace ravlin {
class Tokenizer;
struct RecognitionResult;
}  // namespace ravlin

namespace ravlin::audio_llm {

// Message formats of one family. Every format names the family itself
// ("qwen3_asr: ..."); a null entry is a check the family does not make.
struct FamilyMessages {
    const char* tag;                 // the family's word: key readers, scheduler tags
    const char* chat_piece_missing;  // %s: the piece
    const char* vocab_mismatch;      // %d tokenizer pieces, %d decoder.vocab_size
    const char* no_eos;
    const char* token_outside;       // %s the key, %d the id, %d the vocabulary size
    const char* frontend_rates;      // sample rate or hop below 1
    const char* frontend_rejected;   // %s: why the front-end refused its settings
    const char* key_wrong_type;      // %s: the key of an optional plain u32 of the wrong type
};

// ---- Key reading -----------------------------------------------------------

// decoder.max_position_embeddings lies in 1 .. k_max_context_positions: it
// sizes the KV cache of a session without a context cap and the reported limits.
inline constexpr int32_t k_max_context_positions = 1 << 18;

// Ceilings of the shared keys, read through `ravlin::KeyReader`. The largest
// published models of these families have decoders of 40 blocks, widths of
// 5120 (feed-forward 32768), 32 query heads of 128 and vocabularies of 152k
// pieces; the ceilings leave a wide margin, and the tensors bound at load pin
// the exact sizes. A lower bound of 0 leaves a zero to the family's own
// "hparams must be positive" rule.
inline constexpr int32_t k_max_blocks = 512;
inline constexpr int32_t k_max_width = 1 << 17;
inline constexpr int32_t k_max_heads = 1024;
inline constexpr int32_t k_max_head_dim = 4096;
inline constexpr int32_t k_max_vocab = 1 << 22;
// Front-end sizes (the front-end refuses what it cannot take below these): an
// FFT of 4096 points still frames a clip of 0.3 s (the published ones take 400).
inline constexpr int32_t k_max_mels = 1024;
inline constexpr int32_t k_max_sample_rate = 384000;
inline constexpr int32_t k_max_fft = 1 << 12;
// Token ids of the header: below the vocabulary ceiling (the vocabulary itself
// is checked against the ids when the weights load).
inline constexpr Bounds k_token_id_bounds{0, k_max_vocab - 1, "the vocabulary ceiling"};
// A count of 0 .. hi whose 0 the family refuses in its own words.
constexpr Bounds count_to(int32_t hi) { return {0, hi, "ceiling"}; }
// Norm epsilons and RoPE frequency bases.
inline constexpr FloatRange k_eps_range = positive(1.0);
inline constexpr FloatRange k_rope_theta_range = closed(1.0, 1e12);

// An optional u32 key (absent keeps `out`) whose other stored types the family
// refuses in its own words: `wrong_type`, a format with the key's %s.
ravlin::KeyReader& opt_window_u32(ravlin::KeyReader& r, const char* key, Bounds b, int32_t& out,
                                  const char* wrong_type);

// The causal language-model decoder's keys ("<family>.decoder.*").
struct DecoderKeys {
    int32_t n_layers = 0;
    int32_t hidden_size = 0;
    int32_t intermediate_size = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    std::string hidden_act;  // families without the key leave it empty
    float rms_norm_eps = 0.0f;
    float rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;  // the context limit, also RoPE's original context
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
};

// "encoder.n_layers", "encoder.d_model" and "encoder.n_heads" (0 left to the
// family's positive rule), the first keys of every audio encoder.
void read_encoder_size(ravlin::KeyReader& r, int32_t& n_layers, int32_t& d_model, int32_t& n_heads);

// n_layers .. rope_theta, in that order (the keys every family reads first).
void read_decoder_core(ravlin::KeyReader& r, DecoderKeys& d);
// max_position_embeddings (1 .. k_max_context_positions), tie_word_embeddings
// (optional, default `tie_default`), vocab_size.
void read_decoder_limits(ravlin::KeyReader& r, DecoderKeys& d, bool tie_default = true);

// The "stt.frontend.*" keys: the encoder-decoder families' front-end record
// and the keys only these families keep. Defaults are the values of keys a
// family does not read (Canary-Qwen has no window key: symmetric Hann).
struct FrontendKeys : encdec::FrontendHParams {
    FrontendKeys() {
        window = "hann_symmetric";
        normalize = "per_feature";
    }
    std::string mel_norm = "slaney";  // kept
    bool center = true;               // kept
    int32_t chunk_length = 0;         // kept
    int32_t n_samples = 0;            // samples per encoder chunk where a family uses it
    int32_t nb_max_frames = 0;        // kept
    float global_log_mel_max = 1.5f;  // maximum of the "global" normalisation, where a family reads it
};

// Which front-end keys a family reads beyond the common ones, and their bounds.
struct FrontendRules {
    bool global_log_mel_max = false;  // required, between normalize and dither
    bool window_keys = true;          // chunk_length, n_samples, nb_max_frames
    Bounds chunk_length{0, 3600, "ceiling"};
    Bounds n_samples{0, 1 << 25, "ceiling"};
    Bounds nb_max_frames{0, 1 << 20, "ceiling"};
    const char* wrong_type = nullptr;  // message of a window key of another type (%s the key)
};

// The "stt.frontend.*" keys, in their order: type to f_max required (with
// global_log_mel_max where the rules ask for it); pad_mode, mel_norm and center
// optional; then the window keys (`opt_window_u32`). Leaves the reader's
// prefix at "stt.frontend.".
void read_frontend_keys(ravlin::KeyReader& r, FrontendKeys& f, const FrontendRules& rules);

// The log-mel settings of the keys: sizes, pre-emphasis, band edges, pad
// mode, window and normalisation; every other setting keeps its default.
MelConfig mel_config(const FrontendKeys& f);

// Checks shared by the families' hyper-parameter readers; each logs
// "<tag>: ..." and returns 4, else 0.
// "<tag>: <what> hparams must be positive" unless every value is above 0.
ravlin_status require_positive(const char* tag, const char* what, std::initializer_list<int32_t> values);
// "<tag>: encoder d_model (%d) not divisible by n_heads (%d)".
ravlin_status check_encoder_heads(const char* tag, int32_t d_model, int32_t n_heads);
// "<tag>: unsupported encoder activation \"%s\" (only gelu)".
ravlin_status check_encoder_gelu(const char* tag, const std::string& activation);
// "<tag>: n_heads (%d) not divisible by n_kv_heads (%d)", then the rotary
// head width of `causal_lm::check_rope_head_dim` ("<tag>: stt.<tag>.decoder.head_dim ...").
ravlin_status check_decoder_heads(const char* tag, const DecoderKeys& d);
// "<tag>: unsupported decoder hidden_act \"%s\" (only silu/swish)".
ravlin_status check_decoder_act(const char* tag, const DecoderKeys& d);
// "<tag>: unsupported frontend type \"%s\"" unless "mel".
ravlin_status check_frontend_type(const char* tag, const FrontendKeys& f);
// A decoder context of `max_positions` must hold `reserve` positions (prompt
// and output) and at least `least_audio` audio positions, or every clip would
// be refused as too long: 0, or 4 after "<tag>: <key> (<max_positions>) leaves
// no room for <least_audio> audio position(s) after the <reserve> positions of
// the prompt and the output reserve".
ravlin_status check_context_room(const char* tag, const char* key, int64_t max_positions, int64_t reserve,
                                 int64_t least_audio);

// ---- Header facts ------------------------------------------------------------

struct ChatPiece {
    const char* piece;
    int32_t* id;
};
// Looks the pieces up in order; the first absent one logs `chat_piece_missing`
// and returns 4 (ids found before it are kept).
ravlin_status resolve_chat_pieces(const Tokenizer& tok, const FamilyMessages& m, const std::vector<ChatPiece>& pieces);

// The tokenizer's piece count against decoder.vocab_size, then its
// end-of-sequence id: 0, or 4 after `vocab_mismatch` / `no_eos`.
ravlin_status check_vocabulary(const FamilyMessages& m, int32_t tokenizer_vocab, int32_t vocab_size, int32_t eos_id);

// ---- load_weights checks -----------------------------------------------------

struct TokenIdKey {
    std::string key;  // the id's key, with "[i]" for an array element
    int32_t id;
};
// Every id of the list inside [0, vocab): the prefill embeds them all, and an
// id outside the embedding aborts in ggml. 0, or 4 after `token_outside` for
// the first id outside.
ravlin_status check_token_ids(const FamilyMessages& m, const std::vector<TokenIdKey>& ids, int32_t vocab);
// Appends "<key>[i]" for every element of an id array.
void add_token_id_array(std::vector<TokenIdKey>& ids, const std::string& key, const std::vector<int32_t>& values);

// A sample rate or hop below 1 divides by zero in every duration: 4 after
// `frontend_rates`, else 0.
ravlin_status check_frontend_rates(const FamilyMessages& m, const FrontendKeys& f);

// The front-end of `load_weights`: the rate check, `mel_config`, the optional
// host tables "frontend.mel_filterbank" (num_mels x (n_fft / 2 + 1) floats)
// and "frontend.window" (win_length floats) of the file at `path`, then the
// `MelFrontend` (an earlier one is replaced). An absent table leaves the
// front-end its own; an unusable table (the reader's message) or settings the
// front-end refuses (`frontend_rejected`) give 4.
ravlin_status build_frontend(const gguf_context* gguf, const char* path, const FrontendKeys& f,
                             const FamilyMessages& m, std::optional<MelFrontend>& out);

// ---- Run arithmetic ------------------------------------------------------------

// v: the session's n_ctx when it is positive and below the model's maximum, else the maximum.
int32_t context_limit(int32_t session_n_ctx, int32_t max_positions);

// Generation budget: 12 tokens per second of audio (ms_per_token x n_audio /
// 1000 x 12, truncated, 0 when not positive, at most INT32_MAX; n_audio itself
// when ms_per_token is not positive), at least `floor`, then at most
// `room` (context left after the prompt), then at least 0.
int32_t audio_generation_budget(double ms_per_token, int32_t n_audio, int32_t floor, int32_t room);

// The smallest 1024 x 2^k not below `needed`, then at most `cap`: cache and
// step-window sizes, so that runs of similar length reuse one cache.
int32_t pow2_positions(int64_t needed, int32_t cap);

// Context positions a default run (no language, terms, context or prefix)
// needs for a clip of n samples, by the rule the family's run admits audio
// with; monotonic in n. 0 for a clip too short to run at all (refused for
// another reason), negative when unknown (nothing fits).
using ContextNeed = std::function<int64_t(int64_t n_samples)>;

// The session limit that equals what the run requires: the longest clip, in
// whole milliseconds at `sample_rate`, whose need fits `n_ctx` positions. A
// clip of that many ms (ms x sample_rate / 1000 samples) is accepted, one ms
// more is not. 0 when not even 1 ms fits.
int64_t longest_clip_ms(const ContextNeed& need, int64_t n_ctx, int32_t sample_rate);

// Segment end of an utterance: n_samples x 1000 / sample_rate (0 without a rate).
int64_t duration_ms(int64_t n_samples, int32_t sample_rate);

// The one-segment result: text, raw text, one segment [0, end_ms] of the text
// (speaker 0), no timestamps, valid. Lists and texts of an earlier result go.
void write_one_segment(RecognitionResult& out, std::string text, std::string raw_text, int64_t end_ms);

// Status of a decode that kept its text: 19 after a repetition stop, else 18
// when the output was cut (budget or context), else 0.
ravlin_status one_segment_status(bool repetition, bool truncated);

}  // namespace ravlin::audio_llm
