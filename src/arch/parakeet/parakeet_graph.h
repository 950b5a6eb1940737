// Host side of the Parakeet encoder graphs: the attention geometry an encoder
// pass uses, the masks and positional tables its inputs are filled with, the
// valid lengths of the subsampling stages, the language-prompt one-hot and the
// limit past which an offline run switches to local attention.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "arch/parakeet/parakeet_hparams.h"

namespace ravlin::parakeet {

// The window of one buffered-stream pass, in encoder frames. The graph reads
// its presence and `valid_frames`; the caller fills the mask from the rest.
struct BufferedStreamMaskOverride {
    int32_t left_frames = 0;
    int32_t chunk_frames = 0;
    int32_t right_frames = 0;
    int32_t valid_frames = 0;  // frames of the window that hold audio
};

// How the blocks of one pass attend.
enum class AttentionLayout {
    full,         // no mask: every frame sees every frame
    square_mask,  // one T x T mask shared by the batch
    blocked,      // blocked local windows, one [span, block] mask per block
    band,         // an unmasked local band of att_left frames back and att_right ahead
};

struct AttentionGeometry {
    AttentionLayout layout = AttentionLayout::full;
    int32_t att_left = -1;  // the blocks' window; (-1, -1) under full attention
    int32_t att_right = -1;
    bool chunked = false;  // chunked attention (style 1, and style 2 with an override)
    int32_t window_block = 0;
    int32_t window_left = 0;
    int32_t window_span = 0;
    bool full_attention = false;  // a regular window that covers the whole utterance
    int32_t pos_rows = 0;         // rows of the relative positional table
    // Extents of the attention-mask input, ne0 first; all 0 without one.
    std::array<int64_t, 4> mask_ne = {0, 0, 0, 0};
};

// The geometry of a pass over T encoder frames of `batch` utterances (at
// least 1). `buffered` says a buffered-stream override is given.
AttentionGeometry choose_attention_geometry(const ParakeetHParams& hp, int32_t T, int32_t batch, bool buffered);

// Floats of the attention-mask input (0 without one).
int64_t attention_mask_floats(const AttentionGeometry& g);

// Fills the attention-mask input of a one-shot or batched pass over T frames:
// blocked windows get one slice per utterance with its valid length (at least
// 1; missing entries count as T), a square mask is shared by the batch and
// ignores the lengths. 0 allowed, -inf masked. Nothing for a geometry without
// a mask. (A buffered window's mask is compute_chunked_limited_with_rc_mask.)
void fill_attention_mask(float* out, const AttentionGeometry& g, const ParakeetHParams& hp, int32_t T,
                         const std::vector<int32_t>& valid);

// Blocked windows of chunk c with k left chunks: ceil(T / c) blocks of c rows of
// c x (k + 1) keys, block i starting at key (i - k) x c. Queries below `valid`
// see the keys of [0, valid) in their window, padded queries only column 0.
// Returns `valid`; 0 with nothing written for c < 1 or k < 0, and 0 after the
// fill when there are no blocks.
int32_t compute_chunked_limited_window_mask(float* out, int32_t valid, int32_t T, int32_t chunk, int32_t left_chunks);

// Blocked windows of m rows of m + l + r keys, block i starting at key i x m - l.
// Queries below `valid` see the keys q - l ... q + r of [0, valid), padded
// queries only column 0. m < 1 or a negative context: nothing is written.
void compute_local_window_mask(float* out, int32_t valid, int32_t T, int32_t block, int32_t left, int32_t right);

// A T x T mask of chunks of c frames with l frames of left and r of right
// context: a query below `valid` sees the keys of [s - l, s + c + r) below
// `valid`, s its chunk's start. Padded query rows keep only column 0 open, so a
// softmax over them stays finite. c < 1: only the -inf fill.
void compute_chunked_limited_with_rc_mask(float* out, int32_t T, int32_t left, int32_t chunk, int32_t right,
                                          int32_t valid);

// The T x T mask of the cache-aware style: query i of chunk i / c sees the keys
// from max(i / c - left_chunks, 0) x c up to the end of its own chunk. A
// negative right context (c < 1) is one unlimited chunk: every key.
void fill_chunked_square_mask(float* out, int32_t T, int32_t chunk, int32_t left_chunks);

// Row of the positional table that holds relative position 0 for a pass of
// this geometry with N rows.
int32_t positional_centre(const AttentionGeometry& g, const ParakeetHParams& hp, int32_t N);

// Sinusoidal relative positions: `inv_freq` gets d_model / 2 inverse
// frequencies 10000^(-2k / d_model) and `table` N rows of d_model values, row r
// holding position top - r as (sin, cos) pairs, all in single precision.
void fill_positional_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t N, int32_t d_model,
                           int32_t top);

// Valid lengths at the mel level and after the three stride-2 stages of the
// subsampling front: the mel length is n_samples / hop with length masking,
// else n_frames; each stage halves it (the causal style pads one more frame).
std::array<int32_t, 4> pre_encode_stage_lengths(const ParakeetHParams& hp, int32_t n_samples, int32_t n_frames);

// Valid lengths of the five masks of the subsampling front: the three stages,
// then (mel length - 1) / 4 + 1 and (mel length - 1) / 8 + 1.
std::array<int32_t, 5> pre_encode_mask_lengths(const std::array<int32_t, 4>& stages, int32_t mel_length);

// `out` becomes Q x T x B zeros with 1.0 at frame t of utterance b in the row
// of its prompt id (ids[b], or ids[0] for utterances past the list). False for
// no ids or an id outside [0, Q) (earlier utterances stay filled); true for B < 1.
bool fill_prompt_one_hot(std::vector<float>& out, int32_t num_prompts, int32_t T, int32_t B,
                         const std::vector<int32_t>& ids);

// Seconds of audio an offline pass may attend to in full: 120 for null or
// empty text, else the text as a number of seconds (zero or positive, finite,
// nothing after it); anything else warns and gives 120.
double parse_full_attention_max_seconds(const char* text);
// The same for RAVLIN_PARAKEET_FULL_ATTENTION_MAX_S, read on every call.
double offline_full_attention_max_seconds();

// Whether an offline run of n samples uses the local-attention variant: the
// model has one and n exceeds both hop x subsampling x 256 samples and
// max_seconds of audio.
bool offline_runs_windowed(const ParakeetHParams& hp, const std::optional<ParakeetHParams>& variant, int64_t n_samples,
                           double max_seconds);
// The hyper-parameters such a run uses.
const ParakeetHParams& offline_hparams(const ParakeetHParams& hp, const std::optional<ParakeetHParams>& variant,
                                       int64_t n_samples, double max_seconds);
// The choice of a one-shot run: the limit from the environment, and the info
// line when the run switches to the variant.
const ParakeetHParams& run_hparams(const ParakeetHParams& hp, const std::optional<ParakeetHParams>& variant,
                                   int64_t n_samples);

// The key/value element type of the session's kv_type setting (1 F32, 2 F16,
// else the blocks' automatic choice).
int32_t kv_element_type(int32_t kv_type);

}  // namespace ravlin::parakeet
