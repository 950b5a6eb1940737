// Long-form segmentation of Parakeet models with a voice-activity head: the
// recording is scored block by block, cut in the middle of pauses into pieces
// of at most the maximum segment length, and the pieces' results are merged
// onto the recording's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "arch/parakeet/parakeet_hparams.h"
#include "core/session.h"
#include "ravlin.h"

namespace ravlin::parakeet::longform {

struct Params {
    int32_t sample_rate = 0;
    double frame_seconds = 0.0;  // one encoder frame
    float speech_threshold = 0.5f;
    double min_speech_seconds = 0.0;
    double min_gap_seconds = 0.0;
    double max_segment_seconds = 0.0;
    double min_segment_seconds = 0.0;
    double min_pause_seconds = 0.0;
    double scan_block_seconds = 0.0;
    double block_tail_floor_seconds = 0.1;
    double block_tail_seconds = 0.5;
    int32_t min_block_samples = 320;
};

// One piece of the recording to decode.
struct Segment {
    int64_t start_sample = 0;
    int64_t n_samples = 0;
};

// (start, end) in seconds.
using Region = std::pair<double, double>;

// Fills a block's speech regions (seconds from the block start) for the block
// [start, start + len); 0 or the status that ends the segmentation.
using BlockScorer = std::function<ravlin_status(int64_t start, int64_t len, std::vector<Region>& regions)>;

// The value rounded to an integer in the current rounding mode (half to even).
int64_t round_half_even(double x);

// Whether n samples fit one segment.
bool fits_one_segment(int64_t n, const Params& p);

// Block lengths that add up to n, none longer than the scan block and the last
// one not shorter than the block tail unless the whole input is. Empty for
// n < 1, and when the scan block is too short to make progress (a length of
// 0 or less would come next).
std::vector<int64_t> scan_block_sizes(int64_t n, const Params& p);

// Runs of frames at or above the threshold, merged across gaps shorter than
// the minimum gap, then those shorter than the minimum speech length dropped.
std::vector<Region> speech_regions(const float* probs, int64_t n, const Params& p);

// The pauses of at least the minimum pause length around and between the
// regions (sorted here) inside [0, total].
std::vector<Region> pauses_from_speech(std::vector<Region> regions, double total, const Params& p);

// Where to cut a window, in seconds from its start: the middle of the last
// pause inside [min segment, max segment], else the last pause whose middle
// lies there, else the maximum segment length.
double next_cut(const std::vector<Region>& pauses, const Params& p);

// The pieces of n samples that hold speech, in order. A count that fits one
// segment is one piece without scoring; otherwise every block is scored once,
// in order. 0, the scorer's status, or 4 after an error line when the settings
// give a scan block or a cut of 0 samples.
ravlin_status pause_segments(int64_t n, const Params& p, const BlockScorer& scorer, std::vector<Segment>& out);

// The settings of a model's keys, the seconds read back from their decimal text.
Params longform_params(const ParakeetHParams& hp);

// Speech regions of one scored block: the first min(valid, n) probabilities,
// each region's end clamped to the block's length.
std::vector<Region> block_regions(const float* probs, int64_t n, int64_t valid, int64_t block_samples, const Params& p);

// The voice-activity head of a run: the speech probability of every valid
// encoder frame of the block [start, start + len), scored as block `index`.
using VadHead = std::function<ravlin_status(int64_t start, int64_t len, int32_t index, std::vector<float>& probs)>;

// The block scorer of a long-form run around its head. Blocks shorter than
// min_block_samples count as speech without scoring; the others are scored in
// order after an abort poll (13 when it fires), and their probabilities kept.
class VadBlockScorer {
public:
    VadBlockScorer(const Params& p, VadHead head, std::function<bool()> abort);
    ravlin_status operator()(int64_t start, int64_t len, std::vector<Region>& regions);

    int32_t scored_blocks() const { return blocks_; }
    const std::vector<float>& probabilities() const { return all_; }

private:
    Params p_;
    VadHead head_;
    std::function<bool()> abort_;
    int32_t blocks_ = 0;
    std::vector<float> probs_;
    std::vector<float> all_;
};

// The run parameters of one piece: the caller's (zeros when null) with token
// timestamps, so every piece comes back with all its entries.
ravlin_run_params piece_params(const ravlin_run_params* params);

// Appends one piece's result (at most one segment) to the merged result: times
// moved onto the recording's clock and clamped to the piece's end, indices
// shifted, texts joined by one blank.
void merge_piece(RecognitionResult& merged, const RecognitionResult& piece, const Segment& seg, int32_t sample_rate);

// The merged entries and texts into `out`, then, when there is a segment, the
// timestamp filter of `kind`; a recording without speech stays not present.
void finish_merged(RecognitionResult& out, RecognitionResult&& merged, int32_t kind);

}  // namespace ravlin::parakeet::longform
