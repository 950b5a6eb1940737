/*
 * Turns audio samples into rows of speaker probabilities, from a whole recording in one call or
 * from a stream fed in pieces. Both paths put mel frames into the session's utterance, run them
 * through the graph a chunk at a time, and hand out the rows that are ready. The utterance carries
 * the speaker cache, the FIFO, the pending rows and the mel position from chunk to chunk, so
 * chunks must run in order. A stream starts with stream_begin, which sets the parameters that
 * feeding needs, and a flush runs the tail that lacks its right context.
 */
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "arch/nemotron3_diar/nemotron3_diar.h"
#include "base/log.h"
#include "frontend/mel_stream.h"
#include "runtime/debug_dump.h"

namespace ravlin::nemotron3_diar {
namespace {

using Clock = std::chrono::steady_clock;

int64_t micros_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

// sil_emb is not required here, as advance_chunks puts an empty vector in its place.
bool usable(const DiarizerView& m) { return m.hp && m.mel && m.graph; }

void dump_rows(const char* name, const float* data, int64_t rows, int64_t cols, const char* stage) {
    if (rows < 1) return;
    const int64_t shape[2] = {rows, cols};
    debug::dump_host_f32(name, data, rows * cols, shape, 2, stage);
}

// Mean over the U output frames of every encoder frame, summed in order.
void average_output_frames(const std::vector<float>& probs, int64_t frames, int32_t up, int32_t n,
                           std::vector<float>& out) {
    out.assign(size_t(frames) * size_t(n), 0.0f);
    for (int64_t t = 0; t < frames; ++t)
        for (int32_t s = 0; s < n; ++s) {
            float sum = 0.0f;
            for (int32_t u = 0; u < up; ++u) sum += probs[size_t((t * up + u) * n + s)];
            out[size_t(t * n + s)] = sum / float(up);
        }
}

// Frames of the samples received into the stream's mel, the samples no later
// frame needs dropped, the chunks run and the rows handed out.
ravlin_status stream_step(Nemotron3DiarSession& s, const DiarizerView& m, bool flush, DiarizeProbs& out) {
    const Nemotron3DiarHParams& hp = *m.hp;
    Utterance& u = s.utt;
    const Clock::time_point t0 = Clock::now();
    // Without flush only frames whose window is filled count: with hop 160 and n_fft 512, 40
    // frames need 39 * 160 + 256 = 6496 samples.
    const int64_t target = mel_stream::complete_frames(s.samples_fed, hp.hop_length, hp.n_fft, flush);
    if (target > u.n_mel_frames) {
        RAVLIN_TRY(mel_stream::append_frames(*m.mel, s.audio, s.audio_base, u.n_mel_frames, target, s.threads,
                                             s.stream_mel, u.mel_frames));
        u.n_mel_frames = target;
    }
    // Must follow the append, which still reads these samples. audio_base moves with the buffer,
    // so frame positions stay absolute.
    mel_stream::drop_before(s.audio, s.audio_base, mel_stream::first_needed_sample(u.n_mel_frames, hp.hop_length), 1);
    s.mel_us = micros_since(t0);
    const Clock::time_point t1 = Clock::now();
    // An end of -1 leaves a chunk waiting for its right context. On flush the frame count closes
    // the input and the short tail runs too.
    const ravlin_status st = advance_chunks(s, m, flush ? u.n_mel_frames : -1);
    s.encode_us = micros_since(t1);
    // Returning before hand_out keeps the rows of chunks that did finish in out_preds, and a later
    // successful call delivers them.
    if (st != RAVLIN_OK) return st;
    hand_out(u, hp, out);
    // out holds the rows of this call alone, so they are gathered here for the dump of the whole
    // stream at flush.
    if (debug::enabled()) s.debug_probs.insert(s.debug_probs.end(), out.probs.begin(), out.probs.end());
    return RAVLIN_OK;
}

}  // namespace

ravlin_diarize_session* diarize_new_session() { return new Nemotron3DiarSession(); }

void stream_clear(Nemotron3DiarSession& s) {
    s.utt = Utterance{};
    s.audio.clear();
    s.debug_probs.clear();
    s.audio_base = 0;
    s.samples_fed = 0;
}

// Moves the pending rows to the caller and cuts those that come from zero padding. It divides by
// max_speakers, which advance_chunks has already checked to be at least 1.
void hand_out(Utterance& utt, const Nemotron3DiarHParams& hp, DiarizeProbs& out) {
    const int32_t n = hp.max_speakers;
    StreamState& st = utt.state;
    const int64_t pending = static_cast<int64_t>(st.out_preds.size()) / n;
    // out_frames already counts the pending rows, so out_frames - pending were handed out before.
    // With 6 mel frames, 8 output frames and 8 pending, min(6, 8) + 8 - 8 = 6 rows go out. The
    // result cannot exceed pending, so the resize below never adds rows.
    const int64_t rows = std::max<int64_t>(0, std::min(utt.n_mel_frames, st.out_frames) + pending - st.out_frames);
    std::swap(out.probs, st.out_preds);
    out.probs.resize(size_t(rows) * size_t(n));
    st.out_preds.clear();
    out.n_frames = static_cast<int32_t>(rows);
    out.n_speakers = n;
    out.frame_ms = frame_ms(hp);
}

// Runs the windows that are ready and returns OK when none is left. State moves forward only after
// a successful step, so after a failed step the next call takes up the same window.
ravlin_status advance_chunks(Nemotron3DiarSession& s, const DiarizerView& m, int64_t end) {
    if (!usable(m)) return RAVLIN_ERR_INVALID_ARGUMENT;
    const Nemotron3DiarHParams& hp = *m.hp;
    const int32_t sub = hp.subsampling_factor, n_mels = hp.num_mels, d = hp.d_model, n = hp.max_speakers,
                  up = hp.upsample_factor;
    Utterance& u = s.utt;
    const StreamParams& p = u.params;
    if (sub < 1 || up < 1 || n < 1 || d < 1 || validate_stream_params(p) != RAVLIN_OK)
        return RAVLIN_ERR_INVALID_ARGUMENT;
    static const std::vector<float> no_silence;
    const std::vector<float>& silence = m.sil_emb ? *m.sil_emb : no_silence;
    const bool encoder_dump_asked = env_set("RAVLIN_NEMOTRON3_DIAR_ENCODER_DUMP");

    for (;;) {
        diarize_cache::Window w;
        if (!diarize_cache::next_window(u.mel_pos, p.chunk_len, p.lc, p.rc, sub, end, u.n_mel_frames, w))
            return RAVLIN_OK;
        // Checked between chunks, where the cache, the FIFO and the mel position agree with each
        // other.
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
        if (w.start < u.mel_base || w.end > u.n_mel_frames) return RAVLIN_ERR_INVALID_ARGUMENT;
        // The last stack of a short tail is padded with zeros.
        const int64_t chunk = (w.end - w.start + sub - 1) / sub;
        StreamState& st = u.state;
        const int64_t n_prev = int64_t(st.spkcache_frames) + st.fifo_frames, t_cat = n_prev + chunk;
        // Keeps t_cat * up * n within int32_t, so the narrowing casts below lose nothing. For up =
        // 8 and n = 2 the limit is 134217727 frames.
        if (t_cat > std::numeric_limits<int32_t>::max() / (int64_t(up) * n)) return RAVLIN_ERR_INVALID_ARGUMENT;

        s.mel_in.assign(size_t(chunk) * size_t(sub) * size_t(n_mels), 0.0f);
        // w.start counts from the beginning of the input, while mel_frames begins at mel_base.
        const auto first = u.mel_frames.begin() + (w.start - u.mel_base) * n_mels;
        std::copy(first, first + (w.end - w.start) * n_mels, s.mel_in.begin());
        // Cache first, then FIFO, then the new chunk: the offset of the emitted rows below relies
        // on this order.
        s.prev_in.assign(st.spkcache.begin(), st.spkcache.begin() + int64_t(st.spkcache_frames) * d);
        s.prev_in.insert(s.prev_in.end(), st.fifo.begin(), st.fifo.begin() + int64_t(st.fifo_frames) * d);
        s.positions.resize(size_t(t_cat));
        for (int64_t i = 0; i < t_cat; ++i) s.positions[size_t(i)] = static_cast<int32_t>(i);

        StepInputs in;
        in.mel_in = &s.mel_in;
        in.n_chunk = static_cast<int32_t>(chunk);
        in.prev_in = &s.prev_in;
        in.n_prev = static_cast<int32_t>(n_prev);
        in.positions = &s.positions;
        in.dump_encoder = u.chunk_index == 0 && debug::enabled() && encoder_dump_asked;
        RAVLIN_TRY(m.graph->step(in, s.chunk_embs, s.step_probs));
        // The code below reads both buffers by computed offsets, so a short result has to stop
        // here.
        if (s.chunk_embs.size() < size_t(chunk) * size_t(d) || s.step_probs.size() < size_t(t_cat * up) * size_t(n))
            return log_error_status(RAVLIN_ERR_BACKEND, "%s: step gave %zu frame and %zu probability values", k_tag,
                                    s.chunk_embs.size(), s.step_probs.size());

        std::vector<float> averaged;
        // The graph gives up rows per encoder frame, while the update takes one row per encoder
        // frame.
        average_output_frames(s.step_probs, t_cat, up, n, averaged);
        streaming_update(st, p, n, d, s.chunk_embs, static_cast<int32_t>(chunk), averaged, w.lc_frames, w.rc_frames,
                         silence);
        // The chunk core's output frames, placed after the cache and FIFO rows of this step.
        const int64_t core = chunk - w.lc_frames - w.rc_frames;
        // n_prev dates from before the update, which changes the frame counts in st, and so still
        // matches step_probs. With 4 earlier frames, no left context, up = 8 and n = 2 the copy
        // starts at value 64.
        const auto emitted = s.step_probs.begin() + (n_prev + w.lc_frames) * up * n;
        st.out_preds.insert(st.out_preds.end(), emitted, emitted + core * up * n);
        st.out_frames += core * up;

        u.mel_pos = w.core_end;
        u.chunk_index += 1;
        // Keeps lc encoder frames of mel before the next core as its left context.
        mel_stream::drop_before(u.mel_frames, u.mel_base, w.core_end - int64_t(p.lc) * sub, n_mels);
    }
}

ravlin_status diarize_recording(Nemotron3DiarSession& s, const DiarizerView& m, const float* samples, int n_samples,
                                int32_t preset, DiarizeProbs& out) {
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    if (!usable(m)) return RAVLIN_ERR_INVALID_ARGUMENT;
    const Nemotron3DiarHParams& hp = *m.hp;
    // Set before the early return, so input shorter than one hop still reports its speaker count
    // and frame length with zero rows.
    out.probs.clear();
    out.n_frames = 0;
    out.n_speakers = hp.max_speakers;
    out.frame_ms = frame_ms(hp);
    if (n_samples < hp.hop_length) return RAVLIN_OK;

    const Clock::time_point t0 = Clock::now();
    int mels = 0, frames = 0;
    if (const int st = m.mel->compute(samples, uint64_t(n_samples), s.offline_mel, mels, frames, s.threads))
        return static_cast<ravlin_status>(st);
    // Whole hops only: 48080 samples at hop 160 give 300 frames, even if the front end computes
    // more.
    const int64_t used = std::min<int64_t>(n_samples / hp.hop_length, frames);
    s.mel_us = micros_since(t0);

    // A new utterance, so no cache, FIFO or pending rows of an earlier run reach this one.
    s.utt = Utterance{};
    s.utt.params = resolve_stream_params(hp, preset);
    if (validate_stream_params(s.utt.params) != RAVLIN_OK) return RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<float>& rows = s.utt.mel_frames;
    rows.resize(size_t(used) * size_t(mels));
    // The front end stores one mel bin after another, while the chunks are cut from rows of one
    // frame each.
    for (int64_t t = 0; t < used; ++t)
        for (int k = 0; k < mels; ++k) rows[size_t(t * mels + k)] = s.offline_mel[size_t(k) * size_t(frames) + size_t(t)];
    s.utt.n_mel_frames = used;
    if (debug::enabled()) {
        std::vector<float> bin_major(size_t(used) * size_t(mels));
        for (int k = 0; k < mels; ++k)
            std::copy_n(s.offline_mel.begin() + int64_t(k) * frames, used, bin_major.begin() + int64_t(k) * used);
        dump_rows("enc.mel.in", bin_major.data(), mels, used, "frontend");
    }

    const Clock::time_point t1 = Clock::now();
    const ravlin_status st = advance_chunks(s, m, s.utt.n_mel_frames);
    s.encode_us = micros_since(t1);
    if (st != RAVLIN_OK) return st;
    hand_out(s.utt, hp, out);
    if (debug::enabled()) dump_rows("diar.probs", out.probs.data(), out.n_frames, hp.max_speakers, "diarize");
    s.utt = Utterance{};
    return RAVLIN_OK;
}

ravlin_status stream_begin(Nemotron3DiarSession& s, const DiarizerView& m, int32_t preset) {
    debug::init();
    stream_clear(s);
    if (!usable(m)) return RAVLIN_ERR_INVALID_ARGUMENT;
    s.utt.params = resolve_stream_params(*m.hp, preset);
    // On failure the rejected parameters stay stored, and advance_chunks refuses them again.
    return validate_stream_params(s.utt.params) == RAVLIN_OK ? RAVLIN_OK : RAVLIN_ERR_INVALID_ARGUMENT;
}

ravlin_status stream_feed(Nemotron3DiarSession& s, const DiarizerView& m, const float* samples, int n_samples,
                          DiarizeProbs& out) {
    // Tested before the samples are stored, so an aborted feed leaves the stream as it was.
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    if (!usable(m)) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (n_samples > 0) {
        s.audio.insert(s.audio.end(), samples, samples + n_samples);
        s.samples_fed += n_samples;
    }
    // Runs for zero samples too, which lets a caller retry after a failed step without new audio.
    return stream_step(s, m, false, out);
}

ravlin_status stream_flush(Nemotron3DiarSession& s, const DiarizerView& m, DiarizeProbs& out) {
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    if (!usable(m)) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(stream_step(s, m, true, out));
    if (debug::enabled())
        dump_rows("diar.probs", s.debug_probs.data(), int64_t(s.debug_probs.size()) / m.hp->max_speakers,
                  m.hp->max_speakers, "diarize");
    return RAVLIN_OK;
}

}  // namespace ravlin::nemotron3_diar
