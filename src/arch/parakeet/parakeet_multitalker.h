// Host side of Parakeet multi-speaker runs: the speakers the embedded
// diarizer finds active, the per-speaker passes (speaker-kernel inputs or
// masked features, offline through kept frames or streaming chunk by chunk),
// and the merge of the speakers' results into one speaker-attributed result.
// Probability matrices P are row-major, T rows of n_spk values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_decode.h"
#include "arch/parakeet/parakeet_hparams.h"
#include "arch/sortformer/sortformer_cache.h"
#include "core/session.h"
#include "ravlin.h"

namespace ravlin::parakeet {

// A speaker counts as active above this probability.
inline constexpr float k_speaker_active = 0.5f;
// Log-mel value of silenced features.
inline constexpr float k_multitalker_fill = -16.6355f;

// What one speaker's offline pass changes in the one-shot run.
struct MultitalkerPass {
    bool mode = true;  // true: speaker-kernel inputs; false: feature masking
    float activity_threshold = k_speaker_active;
    float fill_value = k_multitalker_fill;
    std::vector<float> target_activity;      // per diarizer frame
    std::vector<float> background_activity;  // per diarizer frame
    std::vector<int32_t> keep_frames;        // speaker-kernel mode: encoder frames kept
};

// One speaker's result.
struct SpeakerDecode {
    int32_t speaker = 0;  // column of the probability matrix
    std::vector<RecognitionResult::TokenEntry> tokens;
    std::vector<RecognitionResult::WordEntry> words;
    std::vector<RecognitionResult::SegmentEntry> segments;
    std::string text;
    std::string raw_text;
};

// RAVLIN_MULTITALKER_MODE "masked" selects feature masking (false); anything
// else, or nothing, the speaker-kernel inputs (true).
bool multitalker_kernel_mode();
// RAVLIN_MULTITALKER_OFFLINE set, to any value including empty: offline passes.
bool multitalker_offline_passes();
// RAVLIN_MULTITALKER_REF_BG_COMPAT set, to any value; read once per process.
bool multitalker_ref_bg_compat();

// The diarizer's stream settings for a multi-speaker run: chunks of the
// recognizer's attention chunk, no context, 188-frame FIFO and cache, and the
// recognizer's first-chunk and pre-encode geometry.
sortformer::SortformerStreamParams multitalker_diar_params(const ParakeetHParams& hp,
                                                           sortformer::SortformerStreamParams base);

// Diarizer frames of a recording: ceil(n_mel / S) (S 8 when not positive), at
// most what the diarizer produced.
int32_t multitalker_frames(int64_t n_mel, int32_t subsampling, int32_t out_frames);

// 0, or 4 after an error line for a model whose speaker times cannot be mapped
// (a diarizer frame under 1 ms) or whose pre-encode cache does not fit before
// the first chunk; checked before any pass.
ravlin_status check_multitalker_geometry(const ParakeetHParams& hp, double diar_frame_ms);

// Speakers whose probability exceeds 0.5 somewhere in the first T rows, ascending.
std::vector<int32_t> active_speakers(const float* P, int32_t T, int32_t n_spk);

// Largest probability of speaker s over rows [begin, end) (0 for none).
float speaker_max(const float* P, int32_t T, int32_t n_spk, int32_t s, int64_t begin, int64_t end);

// Per row: speaker s's probability, and 1.0 where another active speaker's
// exceeds 0.5.
std::vector<float> target_activity(const float* P, int32_t T, int32_t n_spk, int32_t s);
std::vector<float> background_activity(const float* P, int32_t T, int32_t n_spk, const std::vector<int32_t>& active,
                                       int32_t s);

// Speaker s's offline pass. In speaker-kernel mode the pass keeps the frames of
// every attention chunk (C frames) in which s or the chunk before is active,
// the last chunk one frame more; an empty keep list means s gets no pass.
MultitalkerPass offline_pass(const float* P, int32_t T, int32_t n_spk, const std::vector<int32_t>& active, int32_t s,
                             bool kernel_mode, int32_t C);

// Times of a kept-frame pass back onto the recording's clock (frame_ms >= 1).
void remap_kept_times(RecognitionResult& r, const std::vector<int32_t>& keep, int32_t frame_ms);

// Feature masking of the one-shot run: a value of 0 becomes the fill, and any
// other value of a frame whose diarizer frame (t / S) is not active becomes 0.
void mask_features_by_activity(std::vector<float>& mel, int32_t n_mels, int32_t n_frames, int32_t subsampling,
                               const MultitalkerPass& pass);

// Keep indices that lie on encoder frames of F mel frames (after the three
// stride-2 stages).
std::vector<int32_t> filter_keep_frames(const std::vector<int32_t>& keep, int32_t F, int32_t att_context_style);

// A speaker input of `len` values from an activity vector over P pre-encoded
// frames: the vector right-aligned (or its last P values) behind `fill`, then,
// with kept frames, the values at the kept indices.
std::vector<float> speaker_input(const std::vector<float>& activity, float fill, int32_t P, int32_t len,
                                 const std::vector<int32_t>& keep);

// One chunk of the streaming passes in mel frames: the pre-encode cache
// [new_begin - cache_frames, new_begin), then the new frames up to new_end.
struct MultitalkerChunk {
    int32_t index = 0;
    int64_t new_begin = 0;
    int64_t new_end = 0;
    int32_t cache_frames = 0;
    int32_t drop_extra = 0;
};
// Every chunk of F mel frames, in order.
std::vector<MultitalkerChunk> multitalker_chunks(const ParakeetHParams& hp, int64_t F);

// Whether chunk k reaches speaker s's stream: s is active in it or the chunk before.
bool chunk_feeds_speaker(const float* P, int32_t T, int32_t n_spk, int32_t s, int32_t k, int32_t C);

// Feature masking of a chunk window (n_frames frames, the first cache_frames
// of them the pre-encode cache): frames of diarizer frames where s is active
// keep their values (0 becomes the fill), the others become 0 (0 the fill).
void mask_chunk_window(std::vector<float>& window, int32_t n_mels, int32_t n_frames, int32_t cache_frames, int32_t k,
                       int32_t C, int32_t subsampling, const float* P, int32_t T, int32_t n_spk, int32_t s);

// The activity inputs of chunk k for speaker s in speaker-kernel mode: n_c =
// min(C, T - k C) frames of the speaker's target and background from k C on.
// With the compatibility background, the background is rebuilt from the
// columns 0 .. m - 1 other than s, m the speakers active in the chunk's window.
struct ChunkActivity {
    std::vector<float> target;
    std::vector<float> background;
    int32_t count = 0;
};
ChunkActivity chunk_activity(const std::vector<float>& target, const std::vector<float>& background, const float* P,
                             int32_t T, int32_t n_spk, int32_t s, int32_t k, int32_t C, bool ref_bg_compat);

// Appends the recording's encoder-frame indices of the `advanced` frames a
// speaker's stream decoded in chunk k.
void extend_frame_map(std::vector<int32_t>& frame_map, int64_t advanced, int32_t k, int32_t C);
// Token frames from the speaker's stream axis onto the recording's.
void map_token_frames(std::vector<TdtToken>& tokens, const std::vector<int32_t>& frame_map);

// The result of a recording without an active speaker: present, empty, no timestamps.
void no_active_speaker_result(RecognitionResult& r);

// A speaker's result taken out of a pass's result.
SpeakerDecode take_speaker_decode(RecognitionResult& r, int32_t speaker);

// The merged result: every speaker's segments ordered by start (speaker order
// on ties) with their tokens and words, speaker ids from 1, texts joined by one
// blank; speaker segments from the probabilities; then the timestamp filter.
ravlin_status merge_speaker_decodes(RecognitionResult& out, const std::vector<SpeakerDecode>& decodes, const float* P,
                                    int32_t T, int32_t n_spk, double frame_ms, int32_t kind);

}  // namespace ravlin::parakeet
