// The Voxtral Realtime family: a causal convolution embedder and a causal
// sliding-window encoder over log-mel frames, a projector folding encoder
// frames into audio tokens, and a decoder that advances one position per audio
// token with its feed-forward norm conditioned on the transcription delay.
// Records and host functions of the family: keys and checks, the offline
// run's padding, prompt and speculative bookkeeping, the stream extension and
// the delay-conditioning arithmetic.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "ravlin.h"

namespace ravlin::voxtral_realtime {

inline constexpr const char* k_tag = "voxtral_realtime";
inline constexpr const char* k_default_variant = "voxtral-mini-4b-realtime-2602";

inline constexpr int32_t k_left_pad_tokens = 32;  // silent audio tokens before the audio
inline constexpr int32_t k_trailing_pad_tokens = 11;  // silent tokens after the delay
inline constexpr int32_t k_offline_delay = 30;  // delay of offline and batch runs
inline constexpr int32_t k_max_drafts = 8;
inline constexpr int32_t k_draft_fallback = 32;  // draft id when the history has no continuation
inline constexpr int32_t k_first_decoder_positions = 2048;
inline constexpr int32_t k_encoder_ring_positions = 1536;
inline constexpr int32_t k_default_interval_ms = 1000;
inline constexpr uint32_t k_ext_kind = RAVLIN_EXT_TAG('V', 'R', 'S', 'T');

struct EncoderHParams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;  // must equal n_heads
    int32_t head_dim = 0;
    int32_t ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_position_embeddings = 0;  // RoPE context length
    int32_t sliding_window = 0;
    float rope_theta = 0.0f;
    float rms_norm_eps = 0.0f;
    std::string hidden_act;
};

struct ProjectorHParams : voxtral::ProjectorHParams {
    int32_t audio_length_per_tok = 0;  // mel hops per audio token
};

struct DecoderHParams : voxtral::DecoderHParams {
    DecoderHParams() { tie_word_embeddings = true; }
    int32_t sliding_window = 0;
};

struct TimeHParams {
    int32_t default_num_delay_tokens = 0;
    float embed_theta = 0.0f;
    int32_t embed_dim = 0;  // equals decoder.hidden_size
    int32_t ada_hidden = 0;
};

// The front-end keys with the required log-mel maximum; mel_norm and center are read only.
struct FrontendHParams : audio_llm::FrontendKeys {
    FrontendHParams() { global_log_mel_max = 0.0f; }
};

struct HParams {
    EncoderHParams encoder;
    ProjectorHParams projector;
    DecoderHParams decoder;
    TimeHParams time;
    int32_t streaming_pad_token_id = 32;
    FrontendHParams frontend;
    int32_t bos_id = -1;  // the tokenizer's
    int32_t eos_id = -1;
    int32_t n_vocab = 0;
};

struct RealtimeSpecials {
    int32_t bos_id = -1;
    int32_t streaming_pad_id = -1;
    int32_t eos_id = -1;
    int32_t n_left_pad_tokens = k_left_pad_tokens;
};

// Reads the 50 keys in order, then runs the 11 checks and the positivity of the
// downsample factor, the samples per audio token and the decoder window; the
// first failure logs its message and returns 4. A null context returns 1.
ravlin_status read_hparams(const gguf_context* ctx, HParams& hp);

// Sample rate 16000, no timestamps, translation off, streaming and speculative
// decoding on, feature bit 3.
void apply_family_invariants(ravlin_model& model);

// The header load once the family's model object exists: variant, invariants,
// capability and language keys, tokenizer, hyper-parameters, no maximum audio
// and no session limits, the tokenizer's ids and the specials (BOS and EOS
// present, the pad id inside the vocabulary). 0, or the first failing status.
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, HParams& hp,
                                RealtimeSpecials& specials);

// ---- Offline run -------------------------------------------------------------

// Samples of one audio token: hop_length x audio_length_per_tok.
int64_t samples_per_token(const HParams& hp);
// 32 tokens of silence, the samples, zeros to a whole token, then
// n_delay + 11 tokens of silence. Empty when S < 1.
std::vector<float> padded_clip(const float* pcm, int64_t n, int64_t samples_per_token, int32_t n_delay);
// BOS followed by 32 + n_delay pad tokens.
std::vector<int32_t> prompt_ids(const RealtimeSpecials& specials, int32_t n_delay);
// Drafts per verify run: 1 without parameters or with a record shorter than
// 68 bytes; of spec_k_drafts 0 is 0 (greedy), a negative value 1, at most 8.
int32_t resolve_k_drafts(const ravlin_run_params* params);
// Positions the decoder cache must hold for n_audio tokens verified k at a
// time: `current` when it holds n_audio + max(k, 1), else the first of 2048,
// 4096, ... that does.
int32_t decoder_cache_positions(int32_t current, int32_t n_audio, int32_t k);
// The ids without control tokens, decoded, ASCII white space trimmed.
std::string detok_generated(const Tokenizer& tokenizer, const std::vector<int32_t>& ids);

// Self-drafted speculative decoding over a transcript's own history: each
// verify run feeds the last token and k drafts (what followed the last
// occurrence of that token) at positions cur_pos ... cur_pos + k, and commits
// the argmax ids that match the drafts plus one.
class Speculation {
public:
    // `prompt` holds P ids; `first` is the prefill's argmax.
    Speculation(const std::vector<int32_t>& prompt, int32_t first, int32_t n_audio, int32_t eos, int32_t k);

    // Whether decoding has ended (EOS, or every audio position used).
    bool done() const { return done_; }
    // Position of the first id of the next verify run.
    int32_t position() const { return cur_pos_; }
    int32_t last() const { return history_.back(); }
    // The k drafts of the next verify run.
    std::vector<int32_t> drafts() const;
    // Commits the k + 1 argmax ids of the verify run over {last, drafts};
    // returns how many ids were committed.
    int32_t commit(const std::vector<int32_t>& drafts, const std::vector<int32_t>& predicted);

    // Prompt then every committed id: index i is the token at decoder position i.
    const std::vector<int32_t>& history() const { return history_; }
    // The prefill's id, then every committed id (EOS never stored after the first).
    const std::vector<int32_t>& generated() const { return generated_; }

private:
    std::vector<int32_t> history_;
    std::vector<int32_t> generated_;
    std::unordered_map<int32_t, int32_t> last_index_;  // token -> last history index recorded
    int32_t n_audio_ = 0;
    int32_t eos_ = -1;
    int32_t k_ = 1;
    int32_t cur_pos_ = 0;
    bool done_ = false;
};

// The family's run slot: the whole clip with the offline delay of 30 tokens,
// greedy or with self-drafted speculative verification; one segment.
ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params);

// ---- Batch run ---------------------------------------------------------------

// Audio tokens of one utterance of a batch encoded at the batch's length: those
// of its own mel frames, at most the batch's n_audio.
int32_t batch_audio_tokens(int32_t mel_frames, int32_t ds, int32_t n_audio);
// Positions per row of the batched cache: the first of 1024, 2048, ... above
// the longest row's tokens, at most the position cap when that is positive.
int32_t batch_cache_positions(int32_t longest, int32_t max_positions);
// The embedding row a batch step feeds a row at `position`: that position's,
// or the row's last once past its end.
int32_t batch_audio_row(int32_t position, int32_t n_rows);

// ---- Streaming ---------------------------------------------------------------

// The delays the model was trained for: 1 to 15 tokens, and 30.
bool trained_delay(int32_t delay);
// Delay and interval of a stream: the model's default delay and 1000 ms,
// changed by a "VRST" extension (delay -1, 1 ... 15 or 30; interval -1 or
// above). The extension check's status (14 too small, 1 another kind), 1 for a
// value outside those sets; each output written only on success.
ravlin_status resolve_stream_ext(const ravlin_stream_params* params, const HParams& hp, int32_t* delay_out,
                                 int32_t* interval_out);
// Only the stream slot, with the "VRST" kind.
bool accepts_ext_kind(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind);
// The sample rate of stream arithmetic: the front end's, 1 when below 2.
int32_t stream_sample_rate(const HParams& hp);
// Whether `pending` new samples make a processing pass due.
bool pass_due(int64_t pending, int32_t sample_rate, int32_t interval_ms);

// Sample and frame sizes of the stream: S samples per audio token, L samples
// of leading silence (32 tokens), the hop and analysis window, ds encoder
// frames per token.
struct StreamGeometry {
    int64_t samples_per_token = 0;
    int64_t lead = 0;
    int32_t hop = 0;
    int32_t win_length = 0;
    int32_t ds = 0;
};
StreamGeometry stream_geometry(const HParams& hp);

// The padded samples [begin, end) one pass computes mel frames over, from four
// frames before the first unconsumed one (frame start_frame). A final pass
// rounds the audio up to whole tokens and adds delay + 11 tokens of silence.
struct MelWindow {
    int32_t start_frame = 0;
    int64_t begin = 0;
    int64_t end = 0;
    bool empty() const { return end <= begin; }
};
MelWindow pass_mel_window(const StreamGeometry& g, int32_t mel_consumed, int64_t received, bool final,
                          int32_t delay);
// Frames the embedder may take after the front end gave n_frames from the
// window: all in a final pass, else only those whose analysis window lies
// inside the samples received.
int32_t usable_frames(const StreamGeometry& g, const MelWindow& w, int32_t n_frames, bool final);
// Audio tokens of a finalized stream with `usable` frames.
int32_t final_token_cap(int32_t usable, int32_t ds);
// New frames for the embedder: whole audio tokens (2 ds frames each), 0 when none.
int32_t embedder_frames(int32_t usable, int32_t mel_consumed, int32_t ds);
// Retained samples before the window's start that a pass drops: 0 when none,
// at most the `retained` ones.
int64_t samples_to_drop(const StreamGeometry& g, const MelWindow& w, int64_t dropped, int64_t retained);

// Slots of one encoder chunk in the ring: an optional compaction first (slots
// [compact_end - keep, compact_end) move to [0, keep)), then the chunk's
// writes from write_slot and the attended slots [read_start, read_start + read_len).
struct RingChunk {
    bool compact = false;
    int32_t keep = 0;
    int32_t compact_end = 0;
    int32_t write_slot = 0;
    int32_t read_start = 0;
    int32_t read_len = 0;
    bool fits = true;  // the writes stay inside the ring
};

// The encoder KV ring: slot s holds absolute encoder frame base + s for s < fill.
class EncoderRing {
public:
    EncoderRing(int32_t window, int32_t capacity = k_encoder_ring_positions) : window_(window), capacity_(capacity) {}
    // Plans a chunk of n frames, compacting first when they would not fit.
    RingChunk begin_chunk(int32_t n);
    // The chunk's frames are in the ring.
    void end_chunk(int32_t n);

    int32_t fill() const { return fill_; }
    int32_t base() const { return base_; }
    int32_t frames() const { return base_ + fill_; }

private:
    int32_t window_;
    int32_t capacity_;
    int32_t fill_ = 0;
    int32_t base_ = 0;
};

// Whether an encoder query frame attends to a key frame (absolute positions):
// the key is not after it and less than `window` frames before.
inline bool encoder_key_visible(int64_t query, int64_t key, int32_t window) {
    return key <= query && query - key < window;
}

// ---- Delay conditioning ----------------------------------------------------

// The time embedding of a delay, `hidden` values: cos(n_delay x f_i) for the
// embed_dim / 2 inverse frequencies, then their sines; zeros past them.
std::vector<float> time_embedding(int32_t n_delay, const std::vector<float>& inv_freq, int32_t hidden);
// Folds raw ada outputs a [hidden x n_layers] into FFN-norm weights:
// (1 + a) x norm_ffn of each layer, in place.
void fold_ada_scales(std::vector<float>& scales, const std::vector<std::vector<float>>& norm_ffn, int32_t hidden);

// ---- Weights, model and session ----------------------------------------------

// One encoder block: RMS norms, attention with biases on q, v and out, and a
// SwiGLU feed-forward with a down bias.
struct EncBlock {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down_w = nullptr;
    ggml_tensor* down_b = nullptr;
};

// The delay-conditioning projections of one decoder block.
struct AdaBlock {
    ggml_tensor* linear_1 = nullptr;  // [H, A]
    ggml_tensor* linear_2 = nullptr;  // [A, H]
};

struct Weights {
    ggml_tensor* conv0_w = nullptr;  // [3, M, D]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;  // [3, D, D], stride 2
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* final_norm = nullptr;
    std::vector<EncBlock> enc;
    ggml_tensor* proj1 = nullptr;  // [I, H]
    ggml_tensor* proj2 = nullptr;  // [H, H]
    audio_llm::DecoderWeights dec;  // tied head: the token embedding
    std::vector<AdaBlock> ada;      // one per decoder block
    ggml_tensor* inv_freq = nullptr;  // "dec.time_embed.inv_freq" [T / 2]
};

// Every weight once, in the file's order (the ada projections end each decoder block).
const weights::TensorTable<Weights, HParams>& tensor_table();
// Binds the table: 1 without a context, 4 at the first tensor that does not
// fit or a block whose gate and up differ in type.
ravlin_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w);

extern const audio_llm::FamilyMessages k_messages;
extern const Arch arch;

class Model : public audio_llm::Model {
public:
    HParams hparams;
    Weights weights;
    RealtimeSpecials specials;
};

class Session : public audio_llm::Session {
public:
    ~Session() override;
    void free_ada();

    ggml_context* ada_ctx = nullptr;
    ggml_backend_buffer_t ada_buffer = nullptr;
    ggml_tensor* ada_scales = nullptr;  // "ada.scale_all" [hidden, n_layers]
    int32_t ada_delay = -1;
    // The last offline decode: graph runs (steps or verify runs) and the ids
    // they committed after the prefill's.
    int32_t decode_runs = 0;
    int32_t decode_committed = 0;

    // stream state
    std::vector<float> pcm;         // received samples from index pcm_dropped on
    int32_t delay_tokens = -1;
    int32_t interval_ms = -1;
    int64_t processed_mark = 0;     // size of pcm after the last pass
    causal_lm::KvCache enc_ring;    // encoder keys and values, 1536 slots, F32
    EncoderRing ring{0};            // slots in use and the absolute frame of slot 0
    int32_t enc_frames = 0;         // encoder frames produced (absolute)
    std::vector<float> conv0_cache;  // the last two mel frames the embedder saw [bins, 2]
    std::vector<float> conv1_cache;  // the last output frame of the first convolution [d_model, 1]
    int32_t mel_consumed = 0;
    int64_t pcm_dropped = 0;
    int32_t embeds_row0 = 0;             // audio token of the first row of stream_embeds
    std::vector<float> stream_embeds;    // audio embeddings the decoder has not consumed
    int32_t audio_tokens = 0;
    bool prefilled = false;
    int32_t dec_pos = 0;
    int32_t last_token = 0;
    bool eos_seen = false;
    std::vector<int32_t> generated;
    int32_t final_token_cap = -1;
    std::vector<float> prefill_logits;  // kept while dumping
    std::vector<float> gen8_logits;     // the 8th generated step's, kept while dumping
    // Stream stage times (the core's own mel_us is the last run's).
    int64_t stream_mel_us = 0, conv_us = 0, enc_us = 0, enc_compute_us = 0, dec_us = 0;
};

// The stream slots. Each answers 1 without a model or loaded backends; the
// extension resolves as in resolve_stream_ext. A feed appends its samples and
// runs a pass once an interval of new audio is held; finalize runs the last
// pass over everything left, with the trailing silence.
ravlin_status stream_validate(ravlin_session* session, const ravlin_run_params& params,
                              const ravlin_stream_params& stream);
ravlin_status stream_begin(ravlin_session* session, const ravlin_run_params& params,
                           const ravlin_stream_params& stream);
ravlin_status stream_feed(ravlin_session* session, const float* pcm, int n, ravlin_stream_update* update);
ravlin_status stream_finalize(ravlin_session* session, ravlin_stream_update* update);
void stream_reset(ravlin_session* session);
// One processing pass: mel frames of the new audio, the embedder and encoder
// over whole audio tokens, then the decoder up to the last audio token; the
// transcript so far is published. *changed (when given): the text changed, or
// the pass is final.
ravlin_status stream_process(Session& s, const Model& m, bool final, bool* changed);
// The session's text, timestamp kind 0, and one segment [0, end_ms) holding it.
void publish_stream_text(Session& s, const std::string& text, int64_t end_ms);

// Moves the keys and values of ring slots [end - keep, end) to [0, keep) in
// every encoder layer, through host memory.
void compact_enc_ring(Session& s, const Model& m, int32_t keep, int32_t end);

// The per-layer FFN-norm weights of a delay in "ada.scale_all": computed once
// per delay on the model's primary backend. 0; 7 when memory runs out; 8 when
// the graph fails.
ravlin_status compute_ada_scales(Session& s, const Model& m, int32_t n_delay);

// The offline run of one clip with `n_delay`: padded clip, front end, encoder
// (the audio rows in `enc_out`), then `decode_audio`; `text` the cleaned
// transcript, the session's raw text every generated id decoded.
ravlin_status forward_buffer(Session& s, const Model& m, const float* pcm, int n, int32_t n_delay, bool debug,
                             int32_t k, std::string& text);
// The decoder over the n_audio audio rows in `enc_out`: the ada scales of
// `n_delay`, the pad prompt, the prefill, then one step per position (k 0) or
// verify runs of k drafts; with `debug` the teacher-forced dump pass. The
// prefill's id and every committed one (no end token after the first).
ravlin_status decode_audio(Session& s, const Model& m, int32_t n_audio, int32_t n_delay, int32_t k, bool debug,
                           std::vector<int32_t>& generated);

// The family's batch slot: one batched encoder, prefill and greedy loop over
// every utterance (delay 30, no drafts), one result each; serial runs without
// flash attention, with dumps or for one utterance.
ravlin_status run_batch(ravlin_session* session, const float* const* pcms, const int* counts, int n_utt,
                        const ravlin_run_params& params);

}  // namespace ravlin::voxtral_realtime
