// The diarization interface: offline runs, streams and the segment builder.
#include "core/diarize.h"

#include <cmath>
#include <limits>

#include "core/role_common.h"
#include "core/roles.h"

namespace ravlin {

// An empty open_start is what marks the builder as not started, so the next block with speakers
// sets the speaker count and frame length anew.
void DiarizeSegmentBuilder::reset() {
    n_speakers = 0;
    frame_ms = 0.0;
    frames = 0;
    open_start.clear();
    closed.clear();
}

// Takes one block of probabilities, frame by frame with one value per speaker, and turns runs
// above the threshold into segments. A refused block changes nothing in the builder. Segments may
// span blocks, because open starts and the frame count are kept between calls.
ravlin_status DiarizeSegmentBuilder::push(const float* probs, size_t n_values, int32_t n_frames, int32_t speakers,
                                          double ms, const char* tag) {
    // The signs are tested first, so the casts to size_t cannot turn a negative count into a huge
    // one.
    const bool counts_ok = n_frames >= 0 && speakers >= 0 &&
                           n_values == static_cast<size_t>(n_frames) * static_cast<size_t>(speakers);
    // A block with zero speakers does not start the builder, but its frames still count. After 10
    // such frames, a first real block with 80 ms frames begins at 800 ms.
    const bool starts = open_start.empty() && speakers > 0;
    // Once started, the speaker count is fixed, as it is the row length of the values. A block
    // with no frames has no rows, so its speaker count does not matter.
    const bool stride_ok = open_start.empty() || n_frames == 0 || speakers == n_speakers;
    // The frame length is taken from the starting block only; the ms of later blocks is neither
    // checked nor used.
    const bool duration_ok = !starts || (std::isfinite(ms) && ms > 0.0);
    if (!counts_ok || !stride_ok || !duration_ok) {
        log_msg(RAVLIN_LOG_ERROR,
                "%s: malformed probability block: %zu values for %d frames x %d speakers (%d expected), %g ms frames",
                tag, n_values, n_frames, speakers, open_start.empty() ? speakers : n_speakers, ms);
        return RAVLIN_ERR_BACKEND;
    }
    if (starts) {
        n_speakers = speakers;
        frame_ms = ms;
        // One entry per speaker: -1 for no open segment, otherwise the frame where it began,
        // counted from the start of the audio.
        open_start.assign(static_cast<size_t>(speakers), -1);
        closed.assign(static_cast<size_t>(speakers), {});
    }
    if (!open_start.empty()) {
        const size_t stride = static_cast<size_t>(n_speakers);
        for (int32_t i = 0; i < n_frames; ++i) {
            // Counted across blocks, so a segment opened in one block can be closed in a later
            // one.
            const int64_t a = frames + i;
            for (size_t sp = 0; sp < stride; ++sp) {
                const float p = probs[static_cast<size_t>(i) * stride + sp];
                int64_t& open = open_start[sp];
                // Exactly 0.5 counts as silence, and so does NaN, since the comparison is then
                // false.
                if (p > 0.5f) {
                    if (open < 0) open = a;
                } else if (open >= 0) {
                    // The end is the first silent frame, so it is exclusive. With 80 ms frames,
                    // speech in frames 5 and 6 and silence in 7 gives 400 to 560 ms. Times are
                    // computed from frame numbers, not added up, so rounding does not build up
                    // over a long stream. Speaker ids start at 1, and NaN stands for no
                    // probability.
                    closed[sp].push_back({std::llround(static_cast<double>(open) * frame_ms),
                                          std::llround(static_cast<double>(a) * frame_ms), static_cast<int32_t>(sp + 1),
                                          std::numeric_limits<float>::quiet_NaN()});
                    open = -1;
                }
            }
        }
    }
    frames += n_frames;
    return RAVLIN_OK;
}

// Gives 0 until the builder has started, because frame_ms is still 0.
int64_t DiarizeSegmentBuilder::end_ms() const { return std::llround(static_cast<double>(frames) * frame_ms); }

// Ends each open segment at the last frame seen. A second call adds nothing, since no segment is
// open any more.
int32_t DiarizeSegmentBuilder::close() {
    const int64_t end = end_ms();
    for (size_t sp = 0; sp < open_start.size(); ++sp) {
        if (open_start[sp] < 0) continue;
        closed[sp].push_back({std::llround(static_cast<double>(open_start[sp]) * frame_ms), end,
                              static_cast<int32_t>(sp + 1), std::numeric_limits<float>::quiet_NaN()});
        open_start[sp] = -1;
    }
    return n_speakers;
}

// Appends to out without clearing it, grouped by speaker and by time within a speaker, so the list
// as a whole is not in time order. An open segment is reported as ending now but stays open, so a
// later snapshot can show the same segment with a later end.
void DiarizeSegmentBuilder::snapshot(std::vector<SpeakerSegmentEntry>& out) const {
    const int64_t end = end_ms();
    for (size_t sp = 0; sp < open_start.size(); ++sp) {
        out.insert(out.end(), closed[sp].begin(), closed[sp].end());
        if (open_start[sp] >= 0)
            out.push_back({std::llround(static_cast<double>(open_start[sp]) * frame_ms), end,
                           static_cast<int32_t>(sp + 1), std::numeric_limits<float>::quiet_NaN()});
    }
}

ravlin_status probs_to_segments(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                double frame_ms, std::vector<SpeakerSegmentEntry>& out, const char* tag) {
    // The offline path puts the whole result through the same builder as one block, so offline
    // runs and streams share one threshold and one rounding. On a refused block, out is left as it
    // was.
    DiarizeSegmentBuilder b;
    if (ravlin_status st = b.push(probs.data(), probs.size(), n_frames, n_speakers, frame_ms, tag); st != RAVLIN_OK)
        return st;
    b.close();
    b.snapshot(out);
    return RAVLIN_OK;
}

}  // namespace ravlin

namespace {

using ravlin::DiarizeOps;
using ravlin::DiarizeProbs;

const DiarizeOps* ops_of(const ravlin_model* m) { return ravlin::role::table(m, &ravlin::Arch::diarize_ops); }

// All four slots are required: a family with only some of them counts as not streaming. The code
// below calls them without further null checks on the strength of this.
bool has_streaming(const DiarizeOps& o) { return o.stream_begin && o.stream_feed && o.stream_flush && o.stream_reset; }

ravlin_status push_block(ravlin_diarize_session& s, const DiarizeProbs& b, const char* fn) {
    return s.builder.push(b.probs.data(), b.probs.size(), b.n_frames, b.n_speakers, b.frame_ms, fn);
}

void clear_result(ravlin_diarize_session& s) {
    s.segments.clear();
    s.processed_ms = 0;
    ravlin::role::clear_timings(s);
}

// Ends a running stream and empties the builder; the family's reset may throw.
void end_stream(ravlin_diarize_session& s, const DiarizeOps& ops) {
    if (s.stream_active) {
        // Cleared before the family is called. If the reset throws, the next end_stream skips it
        // and still empties the builder, which is what the failure guard's second attempt relies
        // on.
        s.stream_active = false;
        ops.stream_reset(&s);
    }
    s.builder.reset();
    s.samples_fed = 0;
}

// The caller's params or the defaults, with the extension checked against the family.
ravlin_status check_params(const ravlin_diarize_session& s, const DiarizeOps& ops, const ravlin_diarize_params* params,
                           ravlin_diarize_params& out) {
    // The defaults go in first, so a caller passing null still gets a filled record.
    ravlin_diarize_params_init(&out);
    if (ravlin_status st = ravlin::read_params(params, out, sizeof(ravlin_diarize_params)); st != RAVLIN_OK) return st;
    // Without an extension the check ends here, so a family's run_validate is called only when
    // there is an extension for it to look at.
    if (!out.ext) return RAVLIN_OK;
    const auto* ext = static_cast<const ravlin_ext_header*>(out.ext);
    // The size is read before the kind, since a record smaller than the header may not reach as
    // far as the kind field.
    if (ext->struct_size < sizeof(ravlin_ext_header)) return RAVLIN_ERR_STRUCT_SIZE;
    if (!ravlin_model_accepts_ext_kind(s.model, RAVLIN_EXT_SLOT_DIARIZE, ext->kind)) return RAVLIN_ERR_INVALID_ARGUMENT;
    return ops.run_validate ? ops.run_validate(out) : RAVLIN_OK;
}

// Unless committed: an empty result and no stream.
class StreamFailureGuard {
public:
    StreamFailureGuard(ravlin_diarize_session& s, const DiarizeOps& ops) : s_(s), ops_(ops) {}
    StreamFailureGuard(const StreamFailureGuard&) = delete;
    StreamFailureGuard& operator=(const StreamFailureGuard&) = delete;
    ~StreamFailureGuard() {
        if (committed_) return;
        clear_result(s_);
        // This destructor also runs while an exception unwinds, and a second one leaving it would
        // end the program, so the family's reset is wrapped.
        ravlin::guard_teardown("ravlin_diarize_stream_cleanup", [this] { end_stream(s_, ops_); });
    }
    void commit() { committed_ = true; }

private:
    ravlin_diarize_session& s_;
    const DiarizeOps& ops_;
    bool committed_ = false;
};

// Publishes the builder's segments after a block.
void publish(ravlin_diarize_session& s) {
    // Rebuilt from the whole builder each time, because a segment that was open in the last
    // snapshot may have grown or closed since.
    std::vector<ravlin::SpeakerSegmentEntry> segs;
    s.builder.snapshot(segs);
    s.segments = std::move(segs);
}

// 1 for a null session, 2 without streaming slots, 1 when no stream runs.
ravlin_status stream_gate(const ravlin_diarize_session* s, const DiarizeOps*& ops, bool need_active) {
    if (!s) return RAVLIN_ERR_INVALID_ARGUMENT;
    ops = ops_of(s->model);
    // Tested before the active flag, so a model without streaming answers "not implemented" and
    // not "no stream running".
    if (!ops || !has_streaming(*ops)) return RAVLIN_ERR_NOT_IMPLEMENTED;
    if (need_active && !s->stream_active) return RAVLIN_ERR_INVALID_ARGUMENT;
    return RAVLIN_OK;
}

}  // namespace

extern "C" {

void ravlin_diarize_info_init(ravlin_diarize_info* p) { ravlin::init_record(p); }
void ravlin_diarize_session_params_init(ravlin_diarize_session_params* p) { ravlin::init_record(p); }
void ravlin_diarize_params_init(ravlin_diarize_params* p) { ravlin::init_record(p); }
void ravlin_diarize_result_init(ravlin_diarize_result* p) { ravlin::init_record(p); }

ravlin_status ravlin_diarize_get_info(const ravlin_model* model, ravlin_diarize_info* out) {
    if (!model || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    // The caller must set struct_size before the call; it says how much room the record has.
    if (out->struct_size < 16) return RAVLIN_ERR_STRUCT_SIZE;
    const DiarizeOps* ops = ops_of(model);
    if (ravlin_status st = ravlin::role::check_role(model, RAVLIN_ROLE_DIARIZATION, ops); st != RAVLIN_OK) return st;
    return ravlin::guard("ravlin_diarize_get_info", [&] {
        // Filled in a local record, so an exception from the family leaves the caller's record
        // untouched.
        ravlin_diarize_info info;
        ravlin::init_record(&info);
        info.sample_rate = 16000;
        info.max_speakers = ops->max_speakers(model);
        info.supports_streaming = has_streaming(*ops) ? 1 : 0;
        return ravlin::write_result(out, info, 16);
    });
}

ravlin_status ravlin_diarize_session_init(ravlin_model* model, const ravlin_diarize_session_params* params,
                                          ravlin_diarize_session** out) {
    // The family has no step of its own when a session is made, so the last argument only returns
    // OK.
    return ravlin::role::init_session("ravlin_diarize_session_init", model, params, RAVLIN_ROLE_DIARIZATION,
                                      ops_of(model), out,
                                      [](const DiarizeOps&, ravlin_diarize_session*) { return RAVLIN_OK; });
}

void ravlin_diarize_session_free(ravlin_diarize_session* session) {
    ravlin::guard_teardown("ravlin_diarize_session_free", [&] { delete session; });
}

void ravlin_diarize_set_abort_callback(ravlin_diarize_session* session, ravlin_abort_callback callback,
                                       void* user_data) {
    ravlin::role::set_abort_callback(session, callback, user_data);
}

ravlin_status ravlin_diarize_run(ravlin_diarize_session* s, const float* pcm, int n_samples,
                                 const ravlin_diarize_params* params) {
    if (!s || !pcm || n_samples <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    // The samples are scanned before the family sees them, so NaN or infinity is refused as a bad
    // argument while the old result still stands.
    if (!ravlin::role::samples_finite(pcm, n_samples)) return RAVLIN_ERR_INVALID_ARGUMENT;
    const DiarizeOps* ops = ops_of(s->model);
    if (!ops) return RAVLIN_ERR_ROLE_NOT_SERVED;
    return ravlin::guard("ravlin_diarize_run", [&]() -> ravlin_status {
        ravlin_diarize_params p;
        // Checked before anything is cleared: bad params leave the last result and a running
        // stream alone.
        if (ravlin_status st = check_params(*s, *ops, params, p); st != RAVLIN_OK) return st;
        ravlin::role::ScratchRelease release(*s);
        clear_result(*s);
        // An offline run ends any stream on the same session. From here on a failure leaves the
        // session with an empty result.
        end_stream(*s, *ops);
        DiarizeProbs probs;
        if (ravlin_status st = ops->run(s, pcm, n_samples, p, probs); st != RAVLIN_OK) return st;
        std::vector<ravlin::SpeakerSegmentEntry> segs;
        if (ravlin_status st = ravlin::probs_to_segments(probs.probs, probs.n_frames, probs.n_speakers, probs.frame_ms,
                                                         segs, "ravlin_diarize_run");
            st != RAVLIN_OK)
            return st;
        s->segments = std::move(segs);
        // 16 samples per millisecond at 16 kHz, rounded down: 16007 samples give 1000 ms.
        s->processed_ms = n_samples / 16;
        return RAVLIN_OK;
    });
}

ravlin_status ravlin_diarize_stream_begin(ravlin_diarize_session* s, const ravlin_diarize_params* params) {
    const DiarizeOps* ops = nullptr;
    if (ravlin_status st = stream_gate(s, ops, false); st != RAVLIN_OK) return st;
    return ravlin::guard("ravlin_diarize_stream_begin", [&]() -> ravlin_status {
        ravlin_diarize_params p;
        if (ravlin_status st = check_params(*s, *ops, params, p); st != RAVLIN_OK) return st;
        // Placed after the params check, so refused params do not end a stream that is already
        // running. After this point any early return or exception does.
        StreamFailureGuard failure(*s, *ops);
        clear_result(*s);
        end_stream(*s, *ops);
        // Set before the family starts, so that if stream_begin fails halfway, the cleanup calls
        // stream_reset and the family can drop what it had set up.
        s->stream_active = true;
        if (ravlin_status st = ops->stream_begin(s, p); st != RAVLIN_OK) return st;
        failure.commit();
        return RAVLIN_OK;
    });
}

ravlin_status ravlin_diarize_stream_feed(ravlin_diarize_session* s, const float* pcm, int n_samples) {
    // Feeding zero samples is allowed, and pcm may then be null.
    if (!s || n_samples < 0 || (n_samples > 0 && !pcm)) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (n_samples > 0 && !ravlin::role::samples_finite(pcm, n_samples)) return RAVLIN_ERR_INVALID_ARGUMENT;
    const DiarizeOps* ops = nullptr;
    if (ravlin_status st = stream_gate(s, ops, true); st != RAVLIN_OK) return st;
    return ravlin::guard("ravlin_diarize_stream_feed", [&]() -> ravlin_status {
        // From here a failure ends the stream, and the caller must begin again. The argument
        // errors above return earlier and leave the stream running.
        StreamFailureGuard failure(*s, *ops);
        ravlin::role::clear_timings(*s);
        DiarizeProbs probs;
        if (ravlin_status st = ops->stream_feed(s, pcm, n_samples, probs); st != RAVLIN_OK) return st;
        s->samples_fed += n_samples;
        if (ravlin_status st = push_block(*s, probs, "ravlin_diarize_stream_feed"); st != RAVLIN_OK) return st;
        publish(*s);
        // Follows the frames scored so far, not the samples fed, so it may trail the input while
        // the family holds audio back.
        s->processed_ms = s->builder.end_ms();
        failure.commit();
        return RAVLIN_OK;
    });
}

ravlin_status ravlin_diarize_stream_flush(ravlin_diarize_session* s) {
    const DiarizeOps* ops = nullptr;
    if (ravlin_status st = stream_gate(s, ops, true); st != RAVLIN_OK) return st;
    return ravlin::guard("ravlin_diarize_stream_flush", [&]() -> ravlin_status {
        StreamFailureGuard failure(*s, *ops);
        ravlin::role::clear_timings(*s);
        DiarizeProbs probs;
        if (ravlin_status st = ops->stream_flush(s, probs); st != RAVLIN_OK) return st;
        if (ravlin_status st = push_block(*s, probs, "ravlin_diarize_stream_flush"); st != RAVLIN_OK) return st;
        // The tail block is pushed first and closed after it, so speech that runs to the end of
        // the audio is closed at the last frame.
        s->builder.close();
        publish(*s);
        // Read before end_stream, which sets samples_fed to zero and empties the builder; publish
        // must come before it for the same reason. The value comes from samples, while segment
        // ends come from whole frames: 16100 samples give 1006 ms, though 13 frames of 80 ms end
        // at 1040.
        s->processed_ms = s->samples_fed / 16;
        end_stream(*s, *ops);
        // Only after end_stream, so if the family's reset throws, the published result is cleared
        // along with the stream.
        failure.commit();
        return RAVLIN_OK;
    });
}

void ravlin_diarize_stream_reset(ravlin_diarize_session* s) {
    if (!s || !s->stream_active) return;
    const DiarizeOps* ops = ops_of(s->model);
    if (!ops || !has_streaming(*ops)) return;
    // Segments and processed_ms are not touched, so what the stream had published can still be
    // read after a reset.
    ravlin::guard_teardown("ravlin_diarize_stream_reset", [&] { end_stream(*s, *ops); });
}

int ravlin_diarize_n_segments(const ravlin_diarize_session* s) {
    return s ? static_cast<int>(s->segments.size()) : 0;
}

ravlin_status ravlin_diarize_get_segment(const ravlin_diarize_session* s, int index, ravlin_speaker_segment* out) {
    // The output record is checked first, so a bad record is reported even when the session or
    // index is bad too.
    if (ravlin_status st = ravlin::check_result(out, sizeof(ravlin_speaker_segment)); st != RAVLIN_OK) return st;
    ravlin_speaker_segment seg;
    ravlin::init_record(&seg);
    const bool found = s && index >= 0 && static_cast<size_t>(index) < s->segments.size();
    if (found) {
        const ravlin::SpeakerSegmentEntry& e = s->segments[static_cast<size_t>(index)];
        seg.t0_ms = e.t0_ms;
        seg.t1_ms = e.t1_ms;
        seg.speaker_id = e.speaker;
        seg.p = e.p;
    }
    // Written in both cases: a bad index or a null session leaves the caller with a default record
    // and not with old values.
    ravlin::write_result(out, seg, sizeof(ravlin_speaker_segment));
    return found ? RAVLIN_OK : RAVLIN_ERR_INVALID_ARGUMENT;
}

ravlin_status ravlin_diarize_get_result(const ravlin_diarize_session* s, ravlin_diarize_result* out) {
    if (!s || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    ravlin_diarize_result r;
    ravlin::init_record(&r);
    // Also valid while a stream runs: the numbers then describe the state after the last block.
    r.processed_ms = s->processed_ms;
    r.n_segments = static_cast<int32_t>(s->segments.size());
    return ravlin::write_result(out, r, 20);
}

ravlin_status ravlin_diarize_get_timings(const ravlin_diarize_session* s, ravlin_timings* out) {
    return ravlin::role::get_timings(s, out);
}

}  // extern "C"
