/*
 * Diarizes PCM either as one whole recording or as a stream that is begun, fed and flushed. Both
 * paths turn samples into mel frames, run the chunk loop on the session's scratch and copy the
 * pending probability rows to the caller. The stream holds its samples and mel frames in the
 * session's push buffers, numbered from the start of the stream, and trims from the front what
 * later steps no longer read. Feeding and flushing rely on push_begin having set the parameters
 * and started the chunk state.
 */
#include <algorithm>
#include <chrono>

#include "arch/sortformer/sortformer.h"
#include "base/env.h"
#include "base/log.h"
#include "frontend/mel_stream.h"
#include "runtime/debug_dump.h"

namespace ravlin::sortformer {
namespace {

using Clock = std::chrono::steady_clock;

int64_t micros_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

// Rounds up for a >= 0 and b > 0: 301 mel frames at 8 per row give 308 / 8 = 38 rows, and 0 gives
// 0.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The first `rows` pending rows into `out`.
void hand_out(const std::vector<float>& pending, const SortformerHParams& hp, int64_t rows, DiarizeProbs& out) {
    const int64_t n = hp.max_speakers;
    out.probs.assign(pending.begin(), pending.begin() + rows * n);
    out.n_frames = static_cast<int32_t>(rows);
    out.n_speakers = hp.max_speakers;
    out.frame_ms = frame_ms(hp);
}

int64_t whole_rows(const SortformerSession& s, const SortformerHParams& hp) {
    return static_cast<int64_t>(s.scratch.state.out_preds.size()) / hp.max_speakers;
}

void dump_rows(const std::vector<float>& rows, int32_t n_spk) {
    if (rows.empty()) return;
    const int64_t shape[2] = {static_cast<int64_t>(rows.size()) / n_spk, n_spk};
    debug::dump_host_f32("diar.probs", rows.data(), static_cast<int64_t>(rows.size()), shape, 2, "diarize");
}

// Hands out a stream call's rows and empties the pending ones (out_frames keeps counting).
void hand_out_stream_rows(SortformerSession& s, const SortformerHParams& hp, int64_t rows, DiarizeProbs& out) {
    // Pending rows past `rows` are lost, since the clear empties the whole buffer. The debug copy
    // reads `out`, which holds its own values by then.
    std::vector<float>& pending = s.scratch.state.out_preds;
    hand_out(pending, hp, rows, out);
    pending.clear();
    if (debug::enabled()) s.push.emitted.insert(s.push.emitted.end(), out.probs.begin(), out.probs.end());
}

bool usable(const DiarizerView& m) { return m.hp && m.mel && m.graphs; }

}  // namespace

void SortformerPushStream::clear() {
    // The parameters return to their defaults too, so push_begin has to resolve the preset after
    // this call.
    params = SortformerStreamParams{};
    pcm.clear();
    pcm_first = pcm_total = 0;
    mel.clear();
    mel_first = mel_total = 0;
    mel_tmp.clear();
    emitted.clear();
}

ravlin_diarize_session* diarize_new_session() { return new SortformerSession(); }

ravlin_status diarize_recording(SortformerSession& s, const DiarizerView& m, const float* samples, int n_samples,
                                int32_t preset, DiarizeProbs& out) {
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    if (!usable(m)) return RAVLIN_ERR_INVALID_ARGUMENT;
    const SortformerHParams& hp = *m.hp;
    const Clock::time_point t0 = Clock::now();
    int mels = 0, frames = 0;
    if (const int st = m.mel->compute(samples, n_samples > 0 ? uint64_t(n_samples) : 0, s.mel, mels, frames, s.threads))
        return static_cast<ravlin_status>(st);
    s.mel_us = micros_since(t0);
    if (debug::enabled() && env::str("RAVLIN_SORTFORMER_OFFLINE_DUMP"))
        RAVLIN_TRY(m.graphs->offline_dump(s.mel, mels, frames));

    const SortformerStreamParams p = resolve_stream_params(hp, preset);
    if (hp.subsampling_factor < 1 || s.mel.empty() || validate_stream_params(p) != RAVLIN_OK)
        return RAVLIN_ERR_INVALID_ARGUMENT;
    const Clock::time_point t1 = Clock::now();
    const ravlin_status st = run_diar_streaming_core(s.scratch, hp, m.graphs, p, s.mel.data(), mels, frames, &s);
    s.encode_us = micros_since(t1);
    if (st != RAVLIN_OK) return st;

    // No row was cleared since the core started, so out_frames rows are pending. Fixed windows
    // that re-read frames can give more rows than the recording has: 7 for 40 mel frames, of which
    // ceil(40 / 8) = 5 are kept.
    const int64_t rows = std::min(ceil_div(frames, hp.subsampling_factor), s.scratch.state.out_frames);
    hand_out(s.scratch.state.out_preds, hp, rows, out);
    if (debug::enabled()) dump_rows(out.probs, hp.max_speakers);
    return RAVLIN_OK;
}

ravlin_status push_begin(SortformerSession& s, const DiarizerView& m, int32_t preset) {
    debug::init();
    if (!usable(m)) return RAVLIN_ERR_INVALID_ARGUMENT;
    s.push.clear();
    s.push.params = resolve_stream_params(*m.hp, preset);
    if (validate_stream_params(s.push.params) != RAVLIN_OK) return RAVLIN_ERR_INVALID_ARGUMENT;
    diar_stream_start(s.scratch, m.hp->d_model);
    return RAVLIN_OK;
}

ravlin_status push_feed(SortformerSession& s, const DiarizerView& m, const float* samples, int n_samples,
                        DiarizeProbs& out) {
    // Checked before the append, so an aborted feed leaves the stream's samples and counters as
    // they were.
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    if (!usable(m)) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (n_samples > 0) {
        s.push.pcm.insert(s.push.pcm.end(), samples, samples + n_samples);
        s.push.pcm_total += n_samples;
    }
    const Clock::time_point t0 = Clock::now();
    const ravlin_status mel_st = stream_mel(s, m, false);
    s.mel_us = micros_since(t0);
    if (mel_st != RAVLIN_OK) return mel_st;
    const Clock::time_point t1 = Clock::now();
    // Limit -1 runs only chunks whose right context has arrived; the remaining mel waits for a
    // later feed or the flush.
    const ravlin_status st = stream_advance(s, m, -1);
    s.encode_us = micros_since(t1);
    if (st != RAVLIN_OK) return st;
    hand_out_stream_rows(s, *m.hp, whole_rows(s, *m.hp), out);
    return RAVLIN_OK;
}

ravlin_status push_flush(SortformerSession& s, const DiarizerView& m, DiarizeProbs& out) {
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    if (!usable(m)) return RAVLIN_ERR_INVALID_ARGUMENT;
    const SortformerHParams& hp = *m.hp;
    const int64_t total_frames = ceil_div(s.push.pcm_total, hp.hop_length);
    int64_t expected_rows = 0;
    // Audio of one hop or less is not run: 160 samples at hop 160 make 1 frame, so expected_rows
    // stays 0.
    if (total_frames > 1) {
        const Clock::time_point t0 = Clock::now();
        const ravlin_status mel_st = stream_mel(s, m, true);
        s.mel_us = micros_since(t0);
        if (mel_st != RAVLIN_OK) return mel_st;
        if (s.push.mel_total != total_frames) return RAVLIN_ERR_INVALID_ARGUMENT;
        const Clock::time_point t1 = Clock::now();
        const ravlin_status st = stream_advance(s, m, total_frames);
        s.encode_us = micros_since(t1);
        if (st != RAVLIN_OK) return st;
        expected_rows = ceil_div(total_frames, hp.subsampling_factor);
    }
    // Rows beyond the stream's expected total are dropped from the end.
    const int64_t produced = s.scratch.state.out_frames;
    // `produced` counts the whole stream, whole_rows only what is not yet handed out, so the
    // surplus comes off the pending rows. With 10 produced, 8 expected and 3 pending, 3 - (10 - 8)
    // = 1 row goes out. A surplus above the pending count gives 0.
    const int64_t rows = std::max<int64_t>(whole_rows(s, hp) - (produced - std::min(expected_rows, produced)), 0);
    hand_out_stream_rows(s, hp, rows, out);
    if (debug::enabled()) dump_rows(s.push.emitted, hp.max_speakers);
    return RAVLIN_OK;
}

void push_reset(SortformerSession& s) {
    s.push.clear();
    // Width 0 leaves the silence mean empty; push_begin sizes it to d_model again.
    diar_stream_start(s.scratch, 0);
}

ravlin_status stream_mel(SortformerSession& s, const DiarizerView& m, bool final) {
    if (!usable(m)) return RAVLIN_ERR_INVALID_ARGUMENT;
    const SortformerHParams& hp = *m.hp;
    SortformerPushStream& ps = s.push;
    const int64_t target = mel_stream::complete_frames(ps.pcm_total, hp.hop_length, hp.n_fft, final);
    if (target > ps.mel_total) {
        if (const ravlin_status st = mel_stream::append_frames(*m.mel, ps.pcm, ps.pcm_first, ps.mel_total, target,
                                                               s.threads, ps.mel_tmp, ps.mel))
            return st;
        ps.mel_total = target;
    }
    if (final) {
        // A partial last hop is one frame of zeros.
        if (ps.pcm_total % hp.hop_length != 0) {
            // The buffer is frame-major, so one more frame is num_mels values at its end. 1000
            // samples at hop 160 make 6 computed frames plus this one, the 7 that push_flush
            // checks for.
            ps.mel.insert(ps.mel.end(), size_t(hp.num_mels), 0.0f);
            ps.mel_total += 1;
        }
        return RAVLIN_OK;
    }
    // Keeps the samples that coming frames still reach back to: at hop 160 with 40 frames made,
    // the buffer starts at 160 * 38 = 6080.
    mel_stream::drop_before(ps.pcm, ps.pcm_first, mel_stream::first_needed_sample(ps.mel_total, hp.hop_length), 1);
    return RAVLIN_OK;
}

ravlin_status stream_advance(SortformerSession& s, const DiarizerView& m, int64_t limit) {
    if (!usable(m)) return RAVLIN_ERR_INVALID_ARGUMENT;
    const SortformerHParams& hp = *m.hp;
    SortformerPushStream& ps = s.push;
    DiarMelView view;
    view.data = ps.mel.data();
    view.n_bins = hp.num_mels;
    view.first_frame = ps.mel_first;
    view.end_frame = ps.mel_total;
    view.frame_major = true;
    // An error returns before the trim below, so the frames of the failed chunk are still held for
    // another call.
    RAVLIN_TRY(diar_stream_advance(s.scratch, hp, m.graphs, ps.params, view, limit, &s));
    const int64_t keep = std::min(diar_stream_keep_from(s.scratch, ps.params, hp.subsampling_factor), ps.mel_total);
    mel_stream::drop_before(ps.mel, ps.mel_first, keep, hp.num_mels);
    return RAVLIN_OK;
}

}  // namespace ravlin::sortformer
