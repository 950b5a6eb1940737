// The Moonshine Streaming family: raw samples through a frame embedder and a
// sliding-window transformer encoder, an adapter with learned positions and a
// rotary decoder with cached cross attention; offline, batched and live. The
// hyper-parameters with their checks and the host-side arithmetic of the
// graphs, the offline runs and the stream.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "core/arch.h"
#include "core/model.h"
#include "core/session.h"
#include "gguf.h"
#include "graph/build.h"
#include "graph/kv_cache.h"
#include "ravlin.h"
#include "runtime/tensor_table.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::moonshine_streaming {

inline constexpr const char* k_tag = "moonshine_streaming";
inline constexpr const char* k_default_variant = "moonshine-streaming";

// Frames of left padding of each causal convolution of the embedder; windows
// carry this many extra frames of left context.
inline constexpr int32_t k_conv_context = 4;

struct MoonshineStreamingHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;     // E
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // stored only
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;  // stored only
    int32_t frame_len = 0;  // samples per embedder frame
    std::vector<int32_t> sliding_windows;  // left, right per encoder layer
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;  // D
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;  // stored only
    int32_t dec_head_dim = 0;
    int32_t dec_ffn_dim = 0;
    std::string dec_activation;
    int32_t vocab_size = 0;
    int32_t max_position_embeddings = 0;  // P: adapter rows, frame limit, position cap
    bool tie_word_embeddings = false;
    int32_t bos_token_id = -1;  // stored only
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;  // stored only
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.8f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool lang_detect = false;  // the four flags are stored only
    bool translate = false;
    bool timestamps = false;
    bool streaming = true;
};

// Reads the 37 keys in order, then runs the 15 checks; the first failure logs
// its message and returns 4. A null context returns 1.
ravlin_status read_moonshine_streaming_hparams(const gguf_context* ctx, MoonshineStreamingHParams& hp);

// Sample rate 16000, no timestamps, no translation, streaming, feature bit 3.
void apply_family_invariants(ravlin_model& model);

// A header load once the model object exists (as Moonshine's, with this
// family's invariants, reader and maximum audio).
ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                MoonshineStreamingHParams& hp);

// Rows of the adapter's position table: P.
int32_t adapter_max_frames(const MoonshineStreamingHParams& hp);
// min(P x frame_len x 4 / 16, P x 250) ms when both are positive, else 0.
int64_t moonshine_streaming_max_audio_ms(const MoonshineStreamingHParams& hp);

// Encoder frames of n_samples: N = n / frame_len embedder frames, halved twice
// rounding up; 0 when there is no embedder frame.
int32_t encoder_t_enc(const MoonshineStreamingHParams& hp, int64_t n_samples);

// T x T additive mask of one encoder layer, key frame fastest: 0 where
// 0 <= q - k < L or 1 <= k - q < R, minus infinity elsewhere. A window below 1
// counts as 1, so every frame sees at least itself. Nothing written for T < 1.
void build_sliding_window_mask(int32_t t, int32_t left, int32_t right, float* out);

// Whether block i of n is dumped: all of at most 8, else the first, the last
// and the three quarter points (rounded half to even).
bool dump_block_index(int32_t block, int32_t n_blocks);

// Encoder frames one frame depends on through the attention windows:
// C = sum of (max(L, 1) - 1) before, A = sum of (max(R, 1) - 1) after.
int32_t left_context(const MoonshineStreamingHParams& hp);
int32_t lookahead(const MoonshineStreamingHParams& hp);
// Samples per encoder frame, 4 x frame_len.
int32_t samples_per_frame(const MoonshineStreamingHParams& hp);

// The samples followed by zeros up to the next multiple of frame_len (a plain
// copy when frame_len < 1).
std::vector<float> right_pad_pcm(const float* samples, int64_t n, int32_t frame_len);

// Tokens a decode over T frames may generate: 6.5 per second of audio plus 24,
// at most P (P itself when the figure is not positive or frame_len < 1).
int32_t decode_budget(const MoonshineStreamingHParams& hp, int32_t t);
// What stopped a decode that used the whole budget: "generation budget" when
// P < 1 or the budget is below P, else "position cap".
const char* budget_limit_name(int32_t max_positions, int32_t budget);

// Frames per encoder window of long offline inputs, from the text of the
// environment setting: a base-10 number in [1, 1048576], else 1024.
int32_t encoder_window_frames(const char* text);
int32_t encoder_window_frames_from_env();

// One pass of a windowed offline encode: encoder frames [first_frame,
// end_frame) from samples [sample_begin, sample_end); its rows src_row on,
// n_rows of them, are output rows dst_row on.
struct EncoderWindow {
    int32_t first_frame = 0;
    int32_t end_frame = 0;
    int64_t sample_begin = 0;
    int64_t sample_end = 0;
    int32_t src_row = 0;
    int32_t dst_row = 0;
    int32_t n_rows = 0;
};
// The windows of W frames that encode n_samples (a multiple of frame_len), each
// with C + 4 frames of left context and A of look-ahead where the audio has
// them; empty when one pass covers the input ((C + 4) + W + A >= T).
std::vector<EncoderWindow> plan_encoder_windows(const MoonshineStreamingHParams& hp, int64_t n_samples,
                                                int32_t window);

// Self-attention positions of the batched decode, K = min(P, 2048); its first
// window (64, halved while above K) and the window at position j >= W
// (doubled until above j, at most K).
int32_t batch_self_capacity(int32_t max_positions);
int32_t initial_self_window(int32_t capacity);
int32_t grown_self_window(int32_t window, int32_t position, int32_t capacity);

// The interval of the stream extension record (null: no record): 0, or the
// status of the record check (14 too small, 1 another kind), or 1 for an
// interval below -1. `interval_ms` is the record's value when >= 0, else 240.
ravlin_status read_stream_ext(const void* ext, int32_t& interval_ms);
// Stable frames between partial decodes: the interval rounded up to whole
// encoder frames, at least 1.
int32_t partial_every(int32_t interval_ms, int32_t frame_len);

// Only the stream slot, with the "MSST" kind.
bool accepts_ext_kind(const ravlin_model* model, ravlin_ext_slot slot, uint32_t kind);

// Tokens of the newest partial decode that are stable: with N = `param` (0
// means 3), the longest prefix shared by the last N decodes, 0 while fewer
// have been made; N = 1 counts every token and leaves the history alone.
int32_t stable_token_prefix(std::deque<std::vector<int32_t>>& history, int32_t param,
                            const std::vector<int32_t>& ids);

// Microseconds of n samples at 16 kHz, truncated (one sample: 62).
int64_t samples_to_us(int64_t n);
// The family's part of a stream update (null: none): the changed flag, the
// revision, and audio fed, committed and pending in whole milliseconds.
void write_stream_update(ravlin_stream_update* update, bool changed, int32_t revision, int64_t fed_us,
                         int64_t committed_us);

// The encoder frames a flush makes stable, [first_new, new_end), and the frame
// window [window_start, window_end) its encoder pass covers.
struct FlushRange {
    int32_t window_start = 0;
    int32_t window_end = 0;
    int32_t first_new = 0;
    int32_t new_end = 0;
    bool empty() const { return first_new >= new_end; }
};

// Frame arithmetic of a live stream; sample positions are absolute.
struct StreamFrames {
    int32_t left_context = 0;       // C
    int32_t lookahead = 0;          // A
    int32_t samples_per_frame = 0;  // S
    int32_t max_frames = 0;         // P

    // Whole encoder frames in the first `sample_end` samples.
    int64_t frames_in(int64_t sample_end) const;
    // A feed: frames become stable once their look-ahead has arrived, up to P.
    FlushRange feed_range(int32_t stable, int64_t sample_end) const;
    // Finalize over the padded samples: every remaining frame up to P, the
    // look-ahead cut at the end of the audio.
    FlushRange finalize_range(int32_t stable, int64_t sample_end) const;
    // Zeros finalize appends so that the samples end on a whole encoder frame,
    // which makes every fed sample part of an encoded frame, as offline.
    int64_t finalize_padding(int64_t sample_end) const;
    // First sample an encoder pass over a window starting at `window_start` reads.
    int64_t input_start(int32_t window_start) const;
    // Samples before this one are needed by no later window.
    int64_t keep_from(int32_t stable) const;
    // Audio committed with `stable` frames, in microseconds.
    int64_t committed_us(int32_t stable) const;
};
StreamFrames stream_frames(const MoonshineStreamingHParams& hp);

// ---- weights ----------------------------------------------------------------

struct MoonshineStreamingEncBlock {
    ggml_tensor* norm_attn_w = nullptr;
    graph::AttnWeights attn;  // q, k, v [E, H_e x hd_e], out [H_e x hd_e, E]
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};
using MoonshineStreamingDecBlock = moonshine::MoonshineDecBlock;

struct MoonshineStreamingWeights {
    ggml_tensor* comp_log_k = nullptr;  // [1]
    ggml_tensor* emb_linear_w = nullptr;
    ggml_tensor* emb_conv1_w = nullptr;
    ggml_tensor* emb_conv1_b = nullptr;
    ggml_tensor* emb_conv2_w = nullptr;
    ggml_tensor* emb_conv2_b = nullptr;
    ggml_tensor* enc_final_norm_w = nullptr;
    std::vector<MoonshineStreamingEncBlock> enc_blocks;
    graph::StackedHeads enc_heads;           // the blocks' attention stacked at load (empty: through enc_blocks)
    ggml_tensor* adapter_pos_emb = nullptr;  // [E, P]
    ggml_tensor* adapter_proj = nullptr;     // [E, D]; only with adapter_has_proj
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_final_norm_w = nullptr;
    ggml_tensor* lm_head = nullptr;
    std::vector<MoonshineStreamingDecBlock> dec_blocks;
    ggml_context* ctx = nullptr;  // owns the tensor records; the model frees it
};

const weights::TensorTable<MoonshineStreamingWeights, MoonshineStreamingHParams>& moonshine_streaming_tensor_table();
ravlin_status build_moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                                MoonshineStreamingWeights& w);

// ---- caches -----------------------------------------------------------------

using MoonshineStreamingKvCache = graph::KvCache;
inline constexpr const char* k_kv_tag = "moonshine_streaming kv_cache";

// ---- graphs -----------------------------------------------------------------

struct EncoderBuild {
    ggml_tensor* samples = nullptr;     // "enc.audio.in"
    std::vector<ggml_tensor*> masks;    // "enc.swa_mask.%d", F16 [T_enc, T_enc]
    ggml_tensor* output = nullptr;      // "enc.final" [E, T_enc]
    std::vector<ggml_tensor*> block_outputs;
    std::vector<ggml_tensor*> dumped;
    ggml_cgraph* graph = nullptr;
    int32_t t_enc = 0;
};

struct AdapterGraph {
    ggml_tensor* frames = nullptr;   // "adapter.encoder_in" [E, n]
    ggml_tensor* pos_ids = nullptr;  // "adapter.pos_ids"
    ggml_tensor* output = nullptr;   // "adapter.out" [D, n]
    ggml_tensor* pos_rows = nullptr;
    std::vector<ggml_tensor*> dumped;
    ggml_cgraph* graph = nullptr;
};

struct CrossKVProjectionBuild {
    ggml_tensor* input = nullptr;  // "dec.encoder_in_adapted.proj" [D, n]
    std::vector<ggml_tensor*> keys;    // "xkv.proj.k.%d"
    std::vector<ggml_tensor*> values;  // "xkv.proj.v.%d"
    ggml_cgraph* graph = nullptr;
};

struct CrossKVCommitBuild {
    std::vector<ggml_tensor*> keys;    // "xkv.commit.k_in.%d" [D, T]
    std::vector<ggml_tensor*> values;  // "xkv.commit.v_in.%d"
    ggml_cgraph* graph = nullptr;
};

// The decoder of this family as the Moonshine builders take it: its own
// output head, the dumped blocks of dump_block_index, its messages.
moonshine::DecoderParts decoder_parts(const MoonshineStreamingWeights& w, const MoonshineStreamingHParams& hp);

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int32_t n_samples, bool flash);
AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int32_t n);
moonshine::CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                             const MoonshineStreamingHParams& hp, MoonshineStreamingKvCache& cache,
                                             int32_t t);
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                       const MoonshineStreamingHParams& hp, int32_t n);
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               MoonshineStreamingKvCache& cache, int32_t t);

using moonshine::ensure_compute_ctx;
using moonshine::ffn_decoder_swiglu;

// ---- model, session and slots -------------------------------------------------

extern const Arch arch;

class MoonshineStreamingModel : public ravlin_model {
public:
    ~MoonshineStreamingModel() override;
    Tokenizer* tokenizer() override { return &tok; }

    Tokenizer tok;
    MoonshineStreamingHParams hparams;
    MoonshineStreamingWeights tensors;
};

class MoonshineStreamingSession : public ravlin_session {
public:
    ~MoonshineStreamingSession() override;

    MoonshineStreamingKvCache kv;
    bool flash_encoder = true;
    bool flash_decoder = true;

    // The live stream.
    std::vector<float> pcm_buffer;  // samples not yet trimmed
    int64_t pcm_origin = 0;         // absolute index of its first sample
    int32_t stable_frames = 0;      // encoder frames adapted and projected
    int32_t decoded_frames = 0;     // stable frames at the last partial decode
    bool input_capped = false;
    std::vector<std::vector<float>> cross_k_host;  // per decoder layer, D values per stable frame
    std::vector<std::vector<float>> cross_v_host;
    std::deque<std::vector<int32_t>> decode_history;
    StreamFrames frames;
    int32_t partial_every = 1;
    int64_t fed_us = 0;
    int64_t committed_us = 0;
};

// Host procedures of the offline run, shared with the stream. Each returns 0
// or the failing status.
ravlin_status encode_window_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                    const float* samples, int64_t n, bool dump, std::vector<float>& out,
                                    int32_t& t_out);
ravlin_status encode_pcm_to_host(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                                 int64_t n, bool dump, std::vector<float>& out, int32_t& t_out);
ravlin_status apply_adapter_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                   const float* frames, int32_t count, int32_t first_position, bool dump,
                                   std::vector<float>& out);
// Makes the session cache fit T cross frames: 0 or 7.
ravlin_status ensure_kv_cache_for_T(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t t);
// Greedy decoding against the ready cache; fills the session result.
ravlin_status decode_from_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t t,
                                   bool dump, bool quiet);

ravlin_status moonshine_streaming_run(ravlin_session* session, const float* samples, int n_samples,
                                      const ravlin_run_params& params);
ravlin_status moonshine_streaming_run_batch(ravlin_session* session, const float* const* samples,
                                            const int* n_samples, int n_utterances, const ravlin_run_params& params);
ravlin_status stream_validate(ravlin_session* session, const ravlin_run_params& params,
                              const ravlin_stream_params& stream);
ravlin_status stream_begin(ravlin_session* session, const ravlin_run_params& params,
                           const ravlin_stream_params& stream);
ravlin_status stream_feed(ravlin_session* session, const float* samples, int n_samples,
                          ravlin_stream_update* update);
ravlin_status stream_finalize(ravlin_session* session, ravlin_stream_update* update);
void stream_reset(ravlin_session* session);

// The session and model of a call, or 1 when it is not this family's or the
// model has no backend.
ravlin_status session_of(ravlin_session* session, MoonshineStreamingSession*& s, MoonshineStreamingModel*& m);

}  // namespace ravlin::moonshine_streaming
