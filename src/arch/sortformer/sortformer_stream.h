// The Sortformer chunk loop: mel frames cut into chunks, each chunk's encoder
// frames run behind the speaker cache and FIFO, the step's probabilities folded
// into the cache. The two graphs of a step are the family's (ChunkGraphs).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/sortformer/sortformer_cache.h"
#include "arch/sortformer/sortformer_hparams.h"
#include "core/session.h"
#include "ravlin.h"

namespace ravlin::sortformer {

// Read-only mel frames [first_frame, end_frame) (absolute frame numbers).
// Frame-major: frame t, bin k at data[(t - first_frame) * n_bins + k];
// bin-major: at data[k * (end_frame - first_frame) + (t - first_frame)].
struct DiarMelView {
    const float* data = nullptr;
    int32_t n_bins = 0;
    int64_t first_frame = 0;
    int64_t end_frame = 0;
    bool frame_major = false;
};

// The graphs of one chunk step.
class ChunkGraphs {
public:
    virtual ~ChunkGraphs() = default;
    // Pre-encode stage over n_frames mel frames (bin-major: n_bins rows of
    // n_frames): one row of d_model values per encoder frame into `embs`.
    virtual ravlin_status pre_encode(const std::vector<float>& mel, int32_t n_bins, int32_t n_frames,
                                     std::vector<float>& embs) = 0;
    // Encoder blocks and speaker head over n_rows embeddings [cache; FIFO; chunk]:
    // n_rows rows of max_speakers sigmoid probabilities into `probs`.
    virtual ravlin_status infer(const std::vector<float>& seq, int32_t n_rows, std::vector<float>& probs) = 0;
    // Debug aid: the one-pass encoder and head over the whole mel (bin-major),
    // its intermediates written to the debug dumps; nothing is returned.
    virtual ravlin_status offline_dump(const std::vector<float>&, int32_t, int32_t) { return RAVLIN_OK; }
};

// A stream's state and the host buffers of its current chunk.
struct DiarStreamScratch {
    SortformerStreamState state;
    int64_t mel_pos = 0;  // mel frame where the next chunk core begins
    int32_t chunk_index = 0;
    std::vector<float> mel_in;      // mel of the current chunk, bin-major
    std::vector<float> chunk_embs;  // its encoder frames
    std::vector<float> concat_in;   // [cache; FIFO; chunk] embeddings
    std::vector<float> probs;       // the step's probabilities
};

// Empty cache and FIFO, zero silence mean of width d, back to mel frame 0.
void diar_stream_start(DiarStreamScratch& s, int32_t d);

// First mel frame a caller must still hold for the next chunk.
int64_t diar_stream_keep_from(const DiarStreamScratch& s, const SortformerStreamParams& p, int32_t sub);

// Runs every chunk the view and the limit allow. limit < 0: stream mode, only
// chunks whose right context is in the view; limit >= 0: the recording's mel
// frame count, its last chunk with the right context that remains. The abort
// callback of `core` (may be null) is polled before every chunk. 0, or 1 for
// bad settings or a chunk outside the view, 13 on abort, or the graphs' status
// (the failed chunk leaves no trace).
ravlin_status diar_stream_advance(DiarStreamScratch& s, const SortformerHParams& hp, ChunkGraphs* graphs,
                                  const SortformerStreamParams& p, const DiarMelView& view, int64_t limit,
                                  SessionCore* core);

// A whole bin-major mel buffer from a fresh stream; the rows are in
// s.state.out_preds.
ravlin_status run_diar_streaming_core(DiarStreamScratch& s, const SortformerHParams& hp, ChunkGraphs* graphs,
                                      const SortformerStreamParams& p, const float* mel, int32_t n_bins,
                                      int32_t n_frames, SessionCore* core);

}  // namespace ravlin::sortformer
