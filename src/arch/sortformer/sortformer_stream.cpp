/*
 * Cuts mel frames into chunks and runs each through the two graphs, carrying the speaker cache,
 * FIFO and position from chunk to chunk in the scratch. Each pass of the loop picks a window,
 * pre-encodes it, puts the cached embeddings in front, infers and folds the result into the state.
 * Windows either slide with left and right context or, when first_chunk_frames is positive, follow
 * a fixed layout. A stream must be started before it is advanced; the whole-recording entry does
 * both.
 */
#include "arch/sortformer/sortformer_stream.h"

#include <algorithm>
#include <limits>

#include "core/diarize_cache.h"
#include "base/log.h"
#include "runtime/debug_dump.h"

namespace ravlin::sortformer {
namespace {

// Debug dump names of one chunk step carry this prefix.
struct ChunkNamePrefix {
    ChunkNamePrefix() { debug::push_name_prefix("stream.chunk"); }
    ~ChunkNamePrefix() { debug::pop_name_prefix(); }
    // A copy would pop the prefix a second time.
    ChunkNamePrefix(const ChunkNamePrefix&) = delete;
    ChunkNamePrefix& operator=(const ChunkNamePrefix&) = delete;
};

// Mel frames [start, end) of the view into `out`, bin-major.
void copy_bin_major(const DiarMelView& v, int64_t start, int64_t end, std::vector<float>& out) {
    // `held` is the stride between bins of a bin-major view and `off` the window's place in it.
    // For a view from frame 1496 and a window from 1504, off is 8.
    const int64_t n = end - start, held = v.end_frame - v.first_frame, off = start - v.first_frame;
    out.resize(size_t(n) * v.n_bins);
    for (int32_t k = 0; k < v.n_bins; ++k)
        for (int64_t t = 0; t < n; ++t)
            out[size_t(k) * n + t] = v.frame_major ? v.data[(off + t) * v.n_bins + k] : v.data[k * held + off + t];
}

// The next chunk's window and the encoder frames to drop from its front;
// false when no chunk is to be run now.
bool next_chunk(const DiarStreamScratch& s, const SortformerStreamParams& p, int32_t sub, int64_t limit,
                int64_t available, diarize_cache::Window& w, int32_t& drop) {
    drop = 0;
    if (p.first_chunk_frames <= 0) return diarize_cache::next_window(s.mel_pos, p.chunk_len, p.lc, p.rc, sub, limit, available, w);
    if (s.mel_pos >= limit) return false;
    w.lc_frames = w.rc_frames = 0;
    if (s.chunk_index == 0) {
        w.start = 0;
        w.end = w.core_end = std::min<int64_t>(p.first_chunk_frames, limit);
        return true;
    }
    // The core follows the last one and the window reaches back to re-read frames. With a first
    // chunk of 20, chunk_len 2, sub 8, 9 cache frames and limit 40, the windows are [0, 20), [11,
    // 36) and [27, 40).
    w.end = w.core_end = std::min(s.mel_pos + int64_t(p.chunk_len) * sub, limit);
    w.start = std::max<int64_t>(s.mel_pos - p.pre_encode_cache_frames, 0);
    drop = p.drop_extra_pre_encoded;
    return true;
}

}  // namespace

void diar_stream_start(DiarStreamScratch& s, int32_t d) {
    s.state.clear();
    s.state.mean_sil_emb.assign(size_t(std::max(d, 0)), 0.0f);
    s.mel_pos = 0;
    s.chunk_index = 0;
}

int64_t diar_stream_keep_from(const DiarStreamScratch& s, const SortformerStreamParams& p, int32_t sub) {
    if (p.first_chunk_frames > 0) return std::max<int64_t>(0, s.mel_pos - p.pre_encode_cache_frames);
    return s.mel_pos - std::min<int64_t>(int64_t(p.lc) * sub, s.mel_pos);
}

ravlin_status diar_stream_advance(DiarStreamScratch& s, const SortformerHParams& hp, ChunkGraphs* graphs,
                                  const SortformerStreamParams& p, const DiarMelView& view, int64_t limit,
                                  SessionCore* core) {
    const int32_t sub = hp.subsampling_factor, n_spk = hp.max_speakers, d = hp.d_model;
    if (sub < 1 || n_spk < 1 || d < 1 || !graphs || validate_stream_params(p) != RAVLIN_OK)
        return RAVLIN_ERR_INVALID_ARGUMENT;
    // With a negative limit the fixed layout would find mel_pos already past it and return OK
    // without running a chunk.
    if (p.first_chunk_frames > 0 && limit < 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Null data is accepted with an empty view, as when a stream has no mel frames yet.
    if (view.n_bins < 1 || view.end_frame < view.first_frame || (!view.data && view.end_frame > view.first_frame))
        return RAVLIN_ERR_INVALID_ARGUMENT;

    for (;;) {
        diarize_cache::Window w;
        int32_t drop = 0;
        if (!next_chunk(s, p, sub, limit, view.end_frame, w, drop)) return RAVLIN_OK;
        if (core && core->should_abort()) return RAVLIN_ERR_ABORTED;
        if (w.start < view.first_frame || view.end_frame < w.end || w.end - w.start > std::numeric_limits<int32_t>::max())
            return RAVLIN_ERR_INVALID_ARGUMENT;

        const ChunkNamePrefix prefix;
        const int32_t n = static_cast<int32_t>(w.end - w.start);
        copy_bin_major(view, w.start, w.end, s.mel_in);
        // Up to the state update below only per-chunk buffers are written, so an error here or in
        // infer leaves cache, mel_pos and chunk_index alone and the next call repeats the chunk.
        if (const ravlin_status st = graphs->pre_encode(s.mel_in, view.n_bins, n, s.chunk_embs)) return st;
        if (s.chunk_embs.size() % size_t(d) != 0)
            return log_error_status(RAVLIN_ERR_BACKEND, "sortformer streaming: pre_encode gave %zu values, not rows of %d",
                                    s.chunk_embs.size(), d);
        int64_t t = static_cast<int64_t>(s.chunk_embs.size() / size_t(d));
        // A fixed-window chunk no longer than its dropped frames contributes nothing.
        const bool contributes = drop < 1 || drop < t;
        // With drop 2, a window of 25 mel frames pre-encoded to 4 frames keeps 2, while one of 13
        // gives 2 and is skipped whole.
        if (contributes && drop > 0) {
            s.chunk_embs.erase(s.chunk_embs.begin(), s.chunk_embs.begin() + int64_t(drop) * d);
            t -= drop;
        }
        if (contributes) {
            const SortformerStreamState& st = s.state;
            const int64_t rows = int64_t(st.spkcache_frames) + st.fifo_frames + t;
            s.concat_in.assign(st.spkcache.begin(), st.spkcache.begin() + int64_t(st.spkcache_frames) * d);
            s.concat_in.insert(s.concat_in.end(), st.fifo.begin(), st.fifo.begin() + int64_t(st.fifo_frames) * d);
            s.concat_in.insert(s.concat_in.end(), s.chunk_embs.begin(), s.chunk_embs.end());
            if (const ravlin_status rs = graphs->infer(s.concat_in, static_cast<int32_t>(rows), s.probs)) return rs;
            // Surplus values are tolerated; too few would be read past the end.
            if (s.probs.size() < size_t(rows) * n_spk)
                return log_error_status(RAVLIN_ERR_BACKEND, "sortformer streaming: infer gave %zu values for %lld rows of %d",
                                        s.probs.size(), static_cast<long long>(rows), n_spk);
            streaming_update_sync(s.state, p, n_spk, d, s.chunk_embs, static_cast<int32_t>(t), s.probs,
                                  static_cast<int32_t>(rows), w.lc_frames, w.rc_frames);
        }
        // Advances to the end of the core, not of the window, so the right context is read again
        // as part of the next core. A window [0, 1512) with 8 frames of right context moves
        // mel_pos to 1504. Skipped chunks advance too, which keeps the loop moving.
        s.mel_pos = w.core_end;
        s.chunk_index += 1;
    }
}

ravlin_status run_diar_streaming_core(DiarStreamScratch& s, const SortformerHParams& hp, ChunkGraphs* graphs,
                                      const SortformerStreamParams& p, const float* mel, int32_t n_bins,
                                      int32_t n_frames, SessionCore* core) {
    if (hp.subsampling_factor < 1 || !mel || !graphs || n_frames < 0 || validate_stream_params(p) != RAVLIN_OK)
        return RAVLIN_ERR_INVALID_ARGUMENT;
    diar_stream_start(s, hp.d_model);
    DiarMelView view;
    view.data = mel;
    view.n_bins = n_bins;
    view.first_frame = 0;
    view.end_frame = n_frames;
    view.frame_major = false;
    return diar_stream_advance(s, hp, graphs, p, view, n_frames, core);
}

}  // namespace ravlin::sortformer
