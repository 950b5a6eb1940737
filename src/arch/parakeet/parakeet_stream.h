// Host side of Parakeet streaming. Cache-aware models (the chunked_limited
// style) encode chunks of log-mel frames with per-layer caches; buffered
// models (chunked_limited_with_rc) re-encode a window of left context, chunk
// and right context per step. Here: the extension records' checks and
// geometry, the feed loops that cut the pushed audio into chunks and windows,
// the stream positions, the result rebuilt from the stream's tokens, and the
// bookkeeping of the streaming step (cache sizes, chunk mask, speaker masks,
// graph-cache key, positional-projection memo).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "arch/parakeet/parakeet_decode.h"
#include "arch/parakeet/parakeet_hparams.h"
#include "core/session.h"
#include "frontend/mel.h"
#include "ravlin.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::parakeet {

inline constexpr uint32_t k_ext_cache_aware = RAVLIN_EXT_TAG('P', 'K', 'S', 'T');
inline constexpr uint32_t k_ext_buffered = RAVLIN_EXT_TAG('P', 'K', 'B', 'S');
// Longest buffered window (left + chunk + right).
inline constexpr int32_t k_buffered_window_seconds = 120;
// Stream positions count received audio at this rate whatever the model's.
inline constexpr int32_t k_stream_rate = 16000;

// Polled between steps; true ends the call with status 13.
using AbortPoll = std::function<bool()>;

// Only the stream slot takes a record: "PKST" on a cache-aware model, "PKBS"
// on a buffered one.
bool accepts_ext_kind(const ParakeetHParams& hp, ravlin_ext_slot slot, uint32_t kind);

// The attention contexts of a cache-aware stream: the model's, or the menu
// entry of a "PKST" record's right context (the first one with it). The
// record check's status (14 too small, 1 another kind), or 1 after an error
// line for a right context below -1 or missing from the menu; the outputs are
// written only on success.
ravlin_status resolve_cache_aware_stream_geom(const ParakeetHParams& hp, const ravlin_stream_params* sp, int32_t* left,
                                              int32_t* right);

// One encoder frame of a buffered stream in whole milliseconds (at least 1).
int32_t buffered_frame_ms(const ParakeetHParams& hp);

// The window of a buffered stream in encoder frames: the largest entry of each
// menu, or a "PKBS" record's values (-1 keeps the default, others must be 0 or
// whole frames). The record check's status, or 1 after an error line for
// values that are not whole frames, a chunk under one frame or a window over
// 120 s. With `warn` a window outside the menus is reported at info level and
// run as requested.
ravlin_status resolve_buffered_stream_geom(const ParakeetHParams& hp, const ravlin_stream_params* sp, int32_t* L,
                                           int32_t* C, int32_t* R, bool warn);

// What a stream request needs of a model: a language its prompt dictionary
// knows (10 after an error line), then the geometry of its streaming kind; 2
// for a model that does not stream.
ravlin_status validate_stream_request(const ParakeetHParams& hp, const ravlin_run_params* run,
                                      const ravlin_stream_params* sp);

// Received audio in microseconds (counted at 16 kHz) and encoded audio in
// microseconds at the model's rate.
int64_t stream_received_us(int64_t samples_fed);
int64_t stream_decoded_us(int64_t consumed_frames, const ParakeetHParams& hp);

// The progress fields of an update record (nothing for null).
void write_stream_update(ravlin_stream_update* update, bool changed, int32_t revision, int64_t received_us,
                         int64_t decoded_us);

// The session result from a stream's tokens: token entries only, each with its
// own decoded text and times from its frames; buffered streams clamp the times
// to the audio received. Without tokens the result is not present.
void rebuild_streaming_result(RecognitionResult& result, const std::vector<TdtToken>& raw, const Tokenizer& tok,
                              const ParakeetHParams& hp, bool keep_raw_tokens, bool buffered, int64_t received_us);

// ---- Cache-aware chunks -------------------------------------------------------

// Mel frames of the first chunk (entry 0) and of later ones (entry 1): new
// frames, frames handed to the encoder step (pre-encode cache plus new), and
// encoder frames dropped after subsampling.
struct CacheAwareGeometry {
    int32_t att_left = 0;
    int32_t att_right = 0;
    int32_t chunk_new_frames[2] = {0, 0};
    int32_t chunk_total_frames[2] = {0, 0};
    int32_t chunk_drop_extra[2] = {0, 0};
};
CacheAwareGeometry cache_aware_geometry(const ParakeetHParams& hp, int32_t left, int32_t right);

// Mel frames at the end of the audio whose samples are not all received yet.
int32_t mel_lookahead_frames(const ParakeetHParams& hp);

// One chunk for the encoder step: `n_frames` frames from absolute mel frame
// `first_frame` (the pre-encode cache, then `n_new` new frames).
struct ChunkWindow {
    int32_t n_frames = 0;
    int32_t n_new = 0;
    int32_t drop_extra = 0;
    int64_t first_frame = 0;
};

// The encoder step of one chunk: num_mels rows of n_frames (bin-major).
using ChunkStep =
    std::function<ravlin_status(const std::vector<float>& mel, int32_t n_frames, int32_t drop_extra, int32_t n_new)>;

// Copies `count` frames from absolute frame `first` out of a mel-major buffer
// whose frame 0 is absolute frame `base` into `out` (n_mels rows of count);
// frames outside the buffer read as 0.
void copy_mel_frames(const std::vector<float>& mel, int32_t n_mels, int64_t n_frames, int64_t base, int64_t first,
                     int32_t count, std::vector<float>& out);

// The PCM of a cache-aware stream and its chunk cursor. The buffer is trimmed
// after every feed to what the next chunk's cache frames need.
class CacheAwareFeed {
public:
    void begin(const CacheAwareGeometry& geometry);

    // Appends the samples (none when `abort` fires first), then runs every
    // chunk whose frames are complete. 0, 13 on abort, the step's status, or
    // the front end's (except 1: no frame yet).
    ravlin_status feed(const MelFrontend& mel, const ParakeetHParams& hp, const float* pcm, int64_t n, int threads,
                       const AbortPoll& abort, const ChunkStep& step);
    // Runs the frames left, without lookahead, as one last chunk.
    ravlin_status finalize(const MelFrontend& mel, const ParakeetHParams& hp, int threads, const ChunkStep& step);

    // The next chunk of `n_frames` buffered frames whose frame 0 is absolute
    // frame `base` (with `lookahead` frames held back), if complete.
    std::optional<ChunkWindow> next_chunk(int64_t base, int64_t n_frames, int32_t lookahead) const;
    // Every frame left as one chunk, if any.
    std::optional<ChunkWindow> final_chunk(int64_t base, int64_t n_frames) const;
    // Samples to drop from the head of the buffer after a feed.
    int64_t trim_samples(const ParakeetHParams& hp) const;

    // Forgets the audio received (the cursor and geometry stay).
    void clear_audio() {
        pcm_.clear();
        samples_fed_ = 0;
    }

    const CacheAwareGeometry& geometry() const { return geometry_; }
    int64_t samples_fed() const { return samples_fed_; }
    int64_t consumed_frames() const { return consumed_frames_; }
    int64_t dropped_samples() const { return dropped_samples_; }
    bool first_chunk_pending() const { return first_chunk_pending_; }
    size_t buffered_samples() const { return pcm_.size(); }
    int64_t mel_us() const { return mel_us_; }

private:
    ravlin_status run_chunk(const ChunkWindow& w, int64_t base, const ChunkStep& step);
    ravlin_status compute_mel(const MelFrontend& mel, int threads, int32_t& n_mels, int64_t& n_frames);

    CacheAwareGeometry geometry_;
    std::vector<float> pcm_;  // entry 0 is absolute sample dropped_samples_
    std::vector<float> mel_;
    std::vector<float> chunk_;
    int64_t samples_fed_ = 0;
    int64_t consumed_frames_ = 0;  // absolute mel frame where the next chunk's new frames start
    int64_t dropped_samples_ = 0;
    bool first_chunk_pending_ = true;
    int32_t n_mels_ = 0;
    int64_t mel_us_ = 0;
};

// ---- Buffered windows ---------------------------------------------------------

struct BufferedGeometry {
    int32_t left_frames = 0;
    int32_t chunk_frames = 0;
    int32_t right_frames = 0;
    int64_t left_samples = 0;
    int64_t chunk_samples = 0;
    int64_t right_samples = 0;
    int64_t samples_per_frame = 0;
};
BufferedGeometry buffered_geometry(const ParakeetHParams& hp, int32_t L, int32_t C, int32_t R);

// One window: the n_samples before absolute sample end_sample (zeros past the
// audio received), its left-context and chunk parts, and its valid encoder
// frames.
struct BufferedWindow {
    int64_t end_sample = 0;
    int64_t n_samples = 0;
    int64_t left_samples = 0;
    int64_t chunk_samples = 0;
    int32_t valid_frames = 0;
    bool final = false;
    int32_t index = 0;
};

// Encoder frames of a window's output of X frames to decode, from frame
// left_samples / samples_per_frame on: the chunk's, or all after the left
// context in the final window; 0 when the left context covers the output.
int32_t buffered_decode_frames(const BufferedWindow& w, int64_t samples_per_frame, int32_t X);

// The step of one window: its samples (n_samples of them).
using WindowStep = std::function<ravlin_status(const BufferedWindow& w, const std::vector<float>& samples)>;

// The PCM of a buffered stream (never trimmed) and its window counters.
class BufferedFeed {
public:
    void begin(const BufferedGeometry& geometry);

    // Appends the samples, then runs a window for every chunk of new audio (the
    // first one waits for its right context too). 0, 13 on abort, or the step's status.
    ravlin_status feed(const float* pcm, int64_t n, const AbortPoll& abort, const WindowStep& step);
    // One last window over the audio not yet decoded, padded with the right
    // context's length of zeros; nothing when everything is decoded.
    ravlin_status flush(const AbortPoll& abort, const WindowStep& step);

    // The window of n_new new samples; advances the window counters (a failed
    // step leaves them advanced, not the samples handed over).
    BufferedWindow next_window(int64_t n_new, bool final, int64_t pad);
    // A window's samples out of the received audio.
    void window_samples(const BufferedWindow& w, std::vector<float>& out) const;

    // Forgets the audio received (the window counters stay).
    void clear_audio() { pcm_.clear(); }

    // Encoded audio in microseconds at 16 kHz.
    int64_t decoded_us() const;
    bool stepped() const { return window_started_; }
    int64_t samples_fed() const { return static_cast<int64_t>(pcm_.size()); }
    int64_t advanced_samples() const { return advanced_samples_; }
    int64_t pending_right_samples() const { return pending_right_samples_; }
    int32_t window_index() const { return window_index_; }
    const BufferedGeometry& geometry() const { return geometry_; }

private:
    ravlin_status emit(int64_t n_new, bool final, int64_t pad, const AbortPoll& abort, const WindowStep& step);

    BufferedGeometry geometry_;
    std::vector<float> pcm_;  // entry 0 is the stream's first sample
    std::vector<float> window_;
    int64_t advanced_samples_ = 0;
    int64_t window_left_samples_ = 0;
    int64_t window_chunk_samples_ = 0;
    int64_t pending_right_samples_ = 0;
    bool window_started_ = false;
    int32_t window_index_ = 0;
};

// ---- Streaming encoder step ---------------------------------------------------

// Cache sizes of the streaming encoder: layers, width, cached frames (the
// model's left context) and convolution cache frames.
struct StreamCacheDims {
    int32_t n_layer = 0;
    int32_t d_model = 0;
    int32_t t_cache = 0;
    int32_t k1 = 0;
};
StreamCacheDims stream_cache_dims(const ParakeetHParams& hp);
// 0, or 1 after an error line when a size is below 1.
ravlin_status check_stream_cache_dims(const StreamCacheDims& d);

// Layers whose caches are dumped: the first, the middle and the last, distinct.
std::vector<int32_t> stream_dump_layers(int32_t n_layer);

// Rows of the positional table of a chunk of T frames behind t_cache cached ones.
int32_t stream_pos_len(int32_t t_cache, int32_t T);

// The T x (t_cache + T) mask of a chunk: query j (at position t_cache + j)
// sees the keys of its attention chunk and of att_left / (att_right + 1)
// chunks before it, never the cache columns not yet filled. All -inf for a
// negative right context.
void fill_streaming_chunk_mask(float* out, int32_t T, int32_t t_cache, int32_t att_left, int32_t att_right,
                               int32_t channel_len);

// The speaker and background inputs of a chunk of L frames: 1.0 and 0.0, the
// first min(n_mask, L) values from the caller's arrays (when given).
void fill_stream_speaker_masks(std::vector<float>& spk, std::vector<float>& bg, int32_t L, const float* spk_in,
                               const float* bg_in, int32_t n_mask);

// The key a built streaming graph is kept under.
struct StreamGraphKey {
    int32_t n_frames = -1;
    int32_t drop_extra = -1;
    int32_t pos_proj_len = -1;  // memo length at build time
    int32_t kv_type = -1;
    bool with_masks = false;
    bool operator==(const StreamGraphKey&) const = default;
};

enum class StreamGraphPlan {
    reuse,                 // the cached graph serves this chunk
    build_with_memo,       // build against the memoised positional projections
    build_with_positions,  // build with a positional input (and fill the memo after)
};

// The graph-cache bookkeeping of a session and its positional-projection memo.
class StreamGraphBook {
public:
    // What the chunk of `key` (with `pos_len` positional rows) needs. Dumps on:
    // never reuse. `has_scratch`: the session still has its compute context and
    // scheduler.
    StreamGraphPlan plan(const StreamGraphKey& key, int32_t pos_len, bool dumps_on, bool has_scratch) const;
    // After a build has been allocated: a graph without positional input is
    // kept (dumps off).
    void built(const StreamGraphKey& key, StreamGraphPlan plan, bool dumps_on);
    // After a compute of a graph with a positional input of `pos_len` rows:
    // whether the memo is to be refilled for that length (the cache is then
    // dropped and the memo emptied until memo_filled).
    bool memo_needs_fill(int32_t pos_len) const;
    void memo_cleared();
    void memo_filled(int32_t pos_len);
    // Drops the cached graph (rebuild, failed compute, released scratch).
    void invalidate();

    bool valid() const { return valid_; }
    const StreamGraphKey& key() const { return key_; }
    int32_t memo_len() const { return memo_len_; }

private:
    StreamGraphKey key_;
    bool valid_ = false;
    int32_t memo_len_ = -1;
};

}  // namespace ravlin::parakeet
