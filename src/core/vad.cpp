// The voice-activity interface: frames, lookahead, segmentation, streams.
#include "core/vad.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/role_common.h"

namespace ravlin {

// Starts from the defaults, lets read_params lay the caller's record over them, and checks the
// outcome. The values are collected in a local and copied at the end, so out is unchanged on any
// error.
ravlin_status resolve_vad_params(const ravlin_vad_params* params, VadSegmentParams& out) {
    ravlin_vad_params p;
    ravlin_vad_params_init(&p);
    if (ravlin_status st = read_params(params, p, sizeof(ravlin_vad_params)); st != RAVLIN_OK) return st;
    if (!std::isfinite(p.threshold) || p.threshold > 1.0 || p.threshold < 0.0) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Any finite negative value passes, as it means "derive it"; a non-negative one must not
    // exceed the threshold, or the two levels would cross.
    if (!std::isfinite(p.neg_threshold) || p.neg_threshold > p.threshold) return RAVLIN_ERR_INVALID_ARGUMENT;
    for (int32_t ms : {p.min_speech_ms, p.min_silence_ms, p.speech_pad_ms, p.max_speech_ms})
        if (ms < 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    // min_silence_at_max_speech_ms is not assigned below, so it keeps whatever VadSegmentParams
    // gives it.
    VadSegmentParams r;
    r.threshold = p.threshold;
    // Derived, the lower level sits 0.15 under the threshold with a floor of 0.01: 0.5 gives 0.35,
    // and 0.1 gives 0.01 instead of a negative level that no probability could fall below.
    r.neg_threshold = p.neg_threshold >= 0.0 ? p.neg_threshold : std::max(0.01, p.threshold - 0.15);
    r.min_speech_ms = p.min_speech_ms;
    r.min_silence_ms = p.min_silence_ms;
    r.speech_pad_ms = p.speech_pad_ms;
    r.max_speech_ms = p.max_speech_ms;
    out = r;
    return RAVLIN_OK;
}

namespace {

// A pause inside running speech after which speech resumed. It is a place to cut should the
// segment grow too long. Both fields are in samples.
struct PossibleEnd {
    int64_t end;      // where the pause began
    int64_t silence;  // its length
};

// Widens the segments from index first on without letting neighbours overlap. Each pass sets the
// end of one segment and the start of the next, so the gap it measures has not been padded yet.
void add_padding(std::vector<VadSegmentEntry>& segs, size_t first, int64_t total, double pad_samples) {
    const auto pad = static_cast<int64_t>(pad_samples);
    for (size_t i = first; i < segs.size(); ++i) {
        VadSegmentEntry& seg = segs[i];
        // Later segments had their start moved in the pass before, so only the first needs it
        // here.
        if (i == first) seg.start = std::max<int64_t>(0, seg.start - pad);
        if (i + 1 < segs.size()) {
            VadSegmentEntry& next = segs[i + 1];
            const int64_t gap = next.start - seg.end;
            // With a pad of 480 samples, a gap of 600 is too small for two full pads, so each side
            // takes 300 and the segments meet. A gap of 1000 gives each side its full 480. An odd
            // gap leaves one sample between them.
            if (gap < 2 * pad) {
                seg.end += gap / 2;
                next.start -= gap / 2;
            } else {
                seg.end = std::min(total, seg.end + pad);
                next.start = std::max<int64_t>(0, next.start - pad);
            }
        } else {
            seg.end = std::min(total, seg.end + pad);
        }
    }
}

}  // namespace

// Walks the frames with two levels: a frame at or above threshold opens speech, and one below
// neg_threshold starts a pause. Values in between neither start nor end a pause, which keeps a
// wavering probability from splitting a segment. Segments are appended to out in samples, and
// padding comes last, once the neighbours are known.
void vad_probs_to_segments(const float* probs, int64_t n_frames, int64_t total_samples, int32_t frame_samples,
                           const VadSegmentParams& p, std::vector<VadSegmentEntry>& out) {
    constexpr double k_rate = 16000.0;
    // 16 samples per millisecond at 16 kHz; the comparisons below are in samples.
    const double min_speech = p.min_speech_ms * 16.0;
    const double min_silence = p.min_silence_ms * 16.0;
    const double min_silence_at_max = p.min_silence_at_max_speech_ms * 16.0;
    const double pad = p.speech_pad_ms * 16.0;
    // One frame and both pads are taken off the limit, because the check runs once per frame and
    // padding widens the segment later. For 5000 ms, frames of 512 and a pad of 480, this is 80000
    // - 512 - 960 = 78528.
    const double max_speech = p.max_speech_ms == 0 ? std::numeric_limits<double>::infinity()
                                                   : p.max_speech_ms / 1000.0 * k_rate - frame_samples - 2.0 * pad;
    // Entries already in out belong to the caller and must not be padded again.
    const size_t first = out.size();
    bool speech = false;
    int64_t start = 0;
    // Zero can mean "none" because a pause needs speech opened by an earlier frame, so it cannot
    // begin at sample 0.
    int64_t pause_start = 0;  // 0: none
    std::vector<PossibleEnd> ends;
    for (int64_t i = 0; i < n_frames; ++i) {
        const double prob = probs[i];
        const int64_t c = i * static_cast<int64_t>(frame_samples);
        // Speech has resumed. The pause was too short to close the segment, but if it is longer
        // than min_silence_at_max it is kept as a possible cut.
        if (prob >= p.threshold && pause_start != 0) {
            const int64_t silence = c - pause_start;
            if (static_cast<double>(silence) > min_silence_at_max) ends.push_back({pause_start, silence});
            pause_start = 0;
        }
        if (prob >= p.threshold && !speech) {
            speech = true;
            start = c;
            continue;
        }
        if (!speech) continue;
        // Tested before the silence rule, so an overlong segment is cut even while speech goes on.
        if (static_cast<double>(c - start) > max_speech) {
            if (!ends.empty()) {
                // Picks the longest pause; the strict comparison keeps the earliest one on a tie.
                const PossibleEnd* best = &ends[0];
                for (const PossibleEnd& e : ends)
                    if (e.silence > best->silence) best = &e;
                out.push_back({start, best->end});
                // Continues where speech resumed: a pause from 16000 lasting 1536 ends one segment
                // at 16000 and starts the next at 17536. Speech stays open, and the current frame
                // still goes through the silence test below.
                start = best->end + best->silence;
                pause_start = 0;
                ends.clear();
            } else {
                // With no pause to cut at, the segment ends at this frame's start. The frame
                // itself is skipped, so a new segment opens at the next frame at the earliest. If
                // it does so at once, the gap of one 512-sample frame is below 2 * 480, and
                // padding closes it with 256 from each side.
                out.push_back({start, c});
                speech = false;
                pause_start = 0;
                ends.clear();
                continue;
            }
        }
        if (prob < p.neg_threshold) {
            if (pause_start == 0) pause_start = c;
            // A minimum of 100 ms is 1600 samples. With frames of 512 and a pause from 5120, frame
            // 13 gives 6656 - 5120 = 1536 and waits, while frame 14 gives 2048 and closes the
            // segment.
            if (static_cast<double>(c - pause_start) < min_silence) continue;
            // The segment ends where the pause began, not at the current frame. Its unpadded
            // length must exceed the minimum: at 250 ms, exactly 4000 samples are dropped.
            if (static_cast<double>(pause_start - start) > min_speech) out.push_back({start, pause_start});
            speech = false;
            pause_start = 0;
            ends.clear();
        }
    }
    // Speech still open at the end runs to the real sample count, not to the end of a zero-padded
    // last frame. A pause too short to close the segment is included.
    if (speech && static_cast<double>(total_samples - start) > min_speech) out.push_back({start, total_samples});
    add_padding(out, first, total_samples, pad);
}

}  // namespace ravlin

namespace {

using ravlin::VadOps;

// Null means the model has no voice-activity table; callers must test it before use.
const VadOps* ops_of(const ravlin_vad_session* s) { return ravlin::role::table(s->model, &ravlin::Arch::vad_ops); }

// The callback is optional, and a missing one or a negative answer counts as no lookahead.
int32_t lookahead_of(const VadOps& ops, const ravlin_model* m) {
    return ops.lookahead_frames ? std::max(0, ops.lookahead_frames(m)) : 0;
}

// Touches only what the caller reads. The stream's position and carried samples belong to
// reset_stream, so a feed can drop old results and still go on.
void clear_result(ravlin_vad_session& s) {
    s.probs.clear();
    s.segments.clear();
    s.first_frame = 0;
    ravlin::role::clear_timings(s);
}

// Back to the start of a stream; the family's reset may throw, leaving reset_pending set.
void reset_stream(ravlin_vad_session& s, const VadOps& ops) {
    // Carried samples and the frame count are dropped before the family's reset, so they are gone
    // even when it throws.
    s.pending.clear();
    s.frames_scored = 0;
    s.reset_pending = true;
    ops.reset(&s);
    s.reset_pending = false;
}

// For places where an exception must not escape: the failure is logged, and reset_pending remains
// set for begin_stream_call to act on.
void reset_stream_logged(ravlin_vad_session& s, const VadOps& ops, const char* fn) {
    ravlin::guard_teardown(fn, [&] { reset_stream(s, ops); });
}

// Unless committed: no probabilities, no segments, a fresh stream.
class VadFailureGuard {
public:
    // Holds references only, so the session and the table must outlive the guard.
    VadFailureGuard(ravlin_vad_session& s, const VadOps& ops) : s_(s), ops_(ops) {}
    VadFailureGuard(const VadFailureGuard&) = delete;
    VadFailureGuard& operator=(const VadFailureGuard&) = delete;
    // Runs on an early error return as well as on an exception. The logged reset matters here,
    // since an exception leaving a destructor would end the program.
    ~VadFailureGuard() {
        if (committed_) return;
        clear_result(s_);
        reset_stream_logged(s_, ops_, "ravlin_vad_cleanup");
    }
    void commit() { committed_ = true; }

private:
    ravlin_vad_session& s_;
    const VadOps& ops_;
    bool committed_ = false;
};

// Scores whole frames into new slots of `probs`, dropping the lookahead placeholders.
ravlin_status score_frames(ravlin_vad_session& s, const VadOps& ops, int32_t lookahead, const float* pcm,
                           int64_t n_frames) {
    // Input shorter than a frame is normal when streaming, and the family is then not called at
    // all.
    if (n_frames <= 0) return RAVLIN_OK;
    const size_t base = s.probs.size();
    // Room is made first so the family can write straight into the vector; an error shrinks it
    // back to the earlier values.
    s.probs.resize(base + static_cast<size_t>(n_frames));
    const ravlin_status st = ops.score(&s, pcm, static_cast<int>(n_frames), s.probs.data() + base);
    if (st != RAVLIN_OK) {
        s.probs.resize(base);
        return st;
    }
    // The first `lookahead` outputs of a stream describe no real frame. With a lookahead of 2 and
    // nothing scored yet, 3 frames lose 2 values and keep 1, which is the probability of frame 0.
    // Once 2 frames have been scored, nothing is dropped.
    const int64_t drop = std::min<int64_t>(std::max<int64_t>(0, lookahead - s.frames_scored), n_frames);
    s.probs.erase(s.probs.begin() + static_cast<std::ptrdiff_t>(base),
                  s.probs.begin() + static_cast<std::ptrdiff_t>(base + static_cast<size_t>(drop)));
    // Advanced after the drop was computed from the old count, and only on success. Tail frames of
    // zeros count too, which is why both callers of the tail reset the stream afterwards.
    s.frames_scored += n_frames;
    return RAVLIN_OK;
}

// One frame of `n` samples padded with zeros.
ravlin_status score_padded(ravlin_vad_session& s, const VadOps& ops, int32_t lookahead, int32_t frame,
                           const float* pcm, size_t n) {
    // n must not exceed frame, as the buffer holds exactly one frame.
    std::vector<float> buf(static_cast<size_t>(frame), 0.0f);
    if (n > 0) std::memcpy(buf.data(), pcm, n * sizeof(float));
    return score_frames(s, ops, lookahead, buf.data(), 1);
}

// Frames of zeros that deliver the probabilities of the last `lookahead` real frames.
ravlin_status score_lookahead_tail(ravlin_vad_session& s, const VadOps& ops, int32_t lookahead, int32_t frame) {
    // A stream that scored nothing has no late values to collect.
    if (lookahead <= 0 || s.frames_scored <= 0) return RAVLIN_OK;
    std::vector<float> zeros(static_cast<size_t>(lookahead) * static_cast<size_t>(frame), 0.0f);
    // The numbers work out for short input too: one real frame with a lookahead of 2 loses its
    // output, then the two zero frames lose one and keep one, so one frame yields one probability.
    return score_frames(s, ops, lookahead, zeros.data(), lookahead);
}

// Clears the last result, resets first when a reset is owed and sets first_frame.
void begin_stream_call(ravlin_vad_session& s, const VadOps& ops, int32_t lookahead) {
    clear_result(s);
    // Has to precede the next line, as the reset sets frames_scored back to 0.
    if (s.reset_pending) reset_stream(s, ops);
    // Index within the stream of the first probability this call can deliver: after 5 frames with
    // a lookahead of 2, that is frame 3.
    s.first_frame = std::max<int64_t>(0, s.frames_scored - lookahead);
}

// Callers divide by the frame size, so zero must be turned away first.
bool valid_frame(int32_t frame) { return frame >= 1; }

ravlin_status bad_frame(const char* fn, int32_t frame) {
    ravlin::log_msg(RAVLIN_LOG_ERROR, "%s: the model reports a frame of %d samples", fn, frame);
    return RAVLIN_ERR_BACKEND;
}

}  // namespace

extern "C" {

void ravlin_vad_params_init(ravlin_vad_params* p) {
    if (!p) return;
    ravlin::init_record(p);
    p->threshold = 0.5;
    // A negative value asks resolve_vad_params to derive the level, 0.35 for the default
    // threshold.
    p->neg_threshold = -1.0;
    p->min_speech_ms = 250;
    p->min_silence_ms = 100;
    p->speech_pad_ms = 30;
    // Zero means no limit on segment length.
    p->max_speech_ms = 0;
}
void ravlin_vad_info_init(ravlin_vad_info* p) { ravlin::init_record(p); }
void ravlin_vad_session_params_init(ravlin_vad_session_params* p) { ravlin::init_record(p); }
void ravlin_vad_result_init(ravlin_vad_result* p) { ravlin::init_record(p); }
void ravlin_vad_segment_init(ravlin_vad_segment* p) { ravlin::init_record(p); }

ravlin_status ravlin_vad_get_info(const ravlin_model* model, ravlin_vad_info* out) {
    if (!model || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (out->struct_size < sizeof(ravlin_vad_info)) return RAVLIN_ERR_STRUCT_SIZE;
    const VadOps* ops = ravlin::role::table(model, &ravlin::Arch::vad_ops);
    if (ravlin_status st = ravlin::role::check_role(model, RAVLIN_ROLE_VAD, ops); st != RAVLIN_OK) return st;
    // frame_samples is the family's code, so it runs inside the guard, which keeps exceptions from
    // crossing the C interface.
    return ravlin::guard("ravlin_vad_get_info", [&] {
        ravlin_vad_info info;
        ravlin::init_record(&info);
        info.sample_rate = 16000;
        info.frame_samples = ops->frame_samples(model);
        return ravlin::write_result(out, info, sizeof(ravlin_vad_info));
    });
}

ravlin_status ravlin_vad_session_init(ravlin_model* model, const ravlin_vad_session_params* params,
                                      ravlin_vad_session** out) {
    const VadOps* ops = ravlin::role::table(model, &ravlin::Arch::vad_ops);
    return ravlin::role::init_session("ravlin_vad_session_init", model, params, RAVLIN_ROLE_VAD, ops, out,
                                      [](const VadOps& t, ravlin_vad_session* s) {
                                          // A new session starts with a full reset, so the first
                                          // feed or run meets a family state that has been set up.
                                          reset_stream(*s, t);
                                          return RAVLIN_OK;
                                      });
}

void ravlin_vad_session_free(ravlin_vad_session* session) {
    ravlin::guard_teardown("ravlin_vad_session_free", [&] { delete session; });
}

void ravlin_vad_set_abort_callback(ravlin_vad_session* session, ravlin_abort_callback callback, void* user_data) {
    ravlin::role::set_abort_callback(session, callback, user_data);
}

// Scores a whole clip in one call and is the one entry point that produces segments. It discards
// any stream in progress on the session. Arguments are checked before anything is cleared, so a
// refused call leaves the earlier result readable.
ravlin_status ravlin_vad_run(ravlin_vad_session* s, const float* pcm, int n_samples, const ravlin_vad_params* params) {
    if (!s || !pcm || n_samples <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (!ravlin::role::samples_finite(pcm, n_samples)) return RAVLIN_ERR_INVALID_ARGUMENT;
    ravlin::VadSegmentParams sp;
    if (ravlin_status st = ravlin::resolve_vad_params(params, sp); st != RAVLIN_OK) return st;
    const VadOps* ops = ops_of(s);
    if (!ops) return RAVLIN_ERR_ROLE_NOT_SERVED;
    return ravlin::guard("ravlin_vad_run", [&]() -> ravlin_status {
        // Declared before the failure guard and so destroyed after it: on an error the cleanup
        // reset runs before the scratch release.
        ravlin::role::ScratchRelease release(*s);
        const int32_t frame = ops->frame_samples(s->model);
        if (!valid_frame(frame)) return bad_frame("ravlin_vad_run", frame);
        const int32_t lookahead = lookahead_of(*ops, s->model);
        VadFailureGuard failure(*s, *ops);
        clear_result(*s);
        reset_stream(*s, *ops);
        // 1300 samples in frames of 512 give 2 whole frames and a rest of 276, which is scored as
        // a third, padded frame.
        const int64_t whole = n_samples / frame;
        const int64_t rest = n_samples - whole * frame;
        if (ravlin_status st = score_frames(*s, *ops, lookahead, pcm, whole); st != RAVLIN_OK) return st;
        if (rest > 0) {
            if (ravlin_status st = score_padded(*s, *ops, lookahead, frame, pcm + whole * frame, size_t(rest));
                st != RAVLIN_OK)
                return st;
        }
        if (ravlin_status st = score_lookahead_tail(*s, *ops, lookahead, frame); st != RAVLIN_OK) return st;
        // Leaves a fresh stream for a later feed. The probabilities survive, because reset_stream
        // does not touch the result. A throw here still counts as failure and clears them.
        reset_stream(*s, *ops);
        // n_samples is the unpadded length, so no segment reaches into the zeros added to the last
        // frame.
        ravlin::vad_probs_to_segments(s->probs.data(), static_cast<int64_t>(s->probs.size()), n_samples, frame, sp,
                                      s->segments);
        failure.commit();
        return RAVLIN_OK;
    });
}

// Joins the samples carried from the last call with the new ones, scores the whole frames and
// carries the rest. The values of the previous call are dropped at the start, so the caller reads
// them between calls. No segments are built here.
ravlin_status ravlin_vad_stream_feed(ravlin_vad_session* s, const float* pcm, int n_samples) {
    if (!s || n_samples < 0 || (n_samples > 0 && !pcm)) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (n_samples > 0 && !ravlin::role::samples_finite(pcm, n_samples)) return RAVLIN_ERR_INVALID_ARGUMENT;
    const VadOps* ops = ops_of(s);
    if (!ops) return RAVLIN_ERR_ROLE_NOT_SERVED;
    return ravlin::guard("ravlin_vad_stream_feed", [&]() -> ravlin_status {
        const int32_t frame = ops->frame_samples(s->model);
        if (!valid_frame(frame)) return bad_frame("ravlin_vad_stream_feed", frame);
        const int32_t lookahead = lookahead_of(*ops, s->model);
        VadFailureGuard failure(*s, *ops);
        begin_stream_call(*s, *ops, lookahead);
        // An empty feed still clears the last result and carries out an owed reset, but keeps the
        // carried samples.
        if (n_samples == 0) {
            failure.commit();
            return RAVLIN_OK;
        }
        std::vector<float> input;
        input.reserve(s->pending.size() + static_cast<size_t>(n_samples));
        input.insert(input.end(), s->pending.begin(), s->pending.end());
        input.insert(input.end(), pcm, pcm + n_samples);
        // 300 carried and 1000 new samples make 1300: two frames of 512 are scored and 276 are
        // carried on.
        const int64_t whole = static_cast<int64_t>(input.size()) / frame;
        if (ravlin_status st = score_frames(*s, *ops, lookahead, input.data(), whole); st != RAVLIN_OK) return st;
        // Replaced only after scoring succeeded; what remains is shorter than one frame.
        s->pending.assign(input.begin() + static_cast<std::ptrdiff_t>(whole * frame), input.end());
        failure.commit();
        return RAVLIN_OK;
    });
}

// Ends the stream: pads the carried samples into a last frame, collects the late values and
// resets. first_frame was set at the start and is not changed by the reset, so it still matches
// the values returned.
ravlin_status ravlin_vad_stream_flush(ravlin_vad_session* s) {
    if (!s) return RAVLIN_ERR_INVALID_ARGUMENT;
    const VadOps* ops = ops_of(s);
    if (!ops) return RAVLIN_ERR_ROLE_NOT_SERVED;
    return ravlin::guard("ravlin_vad_stream_flush", [&]() -> ravlin_status {
        const int32_t frame = ops->frame_samples(s->model);
        if (!valid_frame(frame)) return bad_frame("ravlin_vad_stream_flush", frame);
        const int32_t lookahead = lookahead_of(*ops, s->model);
        VadFailureGuard failure(*s, *ops);
        begin_stream_call(*s, *ops, lookahead);
        if (!s->pending.empty()) {
            const std::vector<float> rest = s->pending;
            if (ravlin_status st = score_padded(*s, *ops, lookahead, frame, rest.data(), rest.size()); st != RAVLIN_OK)
                return st;
        }
        if (ravlin_status st = score_lookahead_tail(*s, *ops, lookahead, frame); st != RAVLIN_OK) return st;
        reset_stream(*s, *ops);
        failure.commit();
        return RAVLIN_OK;
    });
}

// Returns nothing, so a failing reset shows only in the log and is tried again by the next feed or
// flush. The last result stays readable.
void ravlin_vad_stream_reset(ravlin_vad_session* s) {
    if (!s) return;
    const VadOps* ops = ops_of(s);
    if (!ops) return;
    reset_stream_logged(*s, *ops, "ravlin_vad_stream_reset");
}

ravlin_status ravlin_vad_get_result(const ravlin_vad_session* s, ravlin_vad_result* out) {
    if (!s || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    ravlin_vad_result r;
    ravlin::init_record(&r);
    // first_frame gives the stream position of the first of these n_probs values. After a feed or
    // flush n_segments is 0.
    r.n_probs = static_cast<int32_t>(s->probs.size());
    r.first_frame = s->first_frame;
    r.n_segments = static_cast<int32_t>(s->segments.size());
    return ravlin::write_result(out, r, 28);
}

// Points into the session's own vector, so it must not be used after the next run, feed or flush,
// or after the session is freed.
const float* ravlin_vad_probs(const ravlin_vad_session* s) {
    return s && !s->probs.empty() ? s->probs.data() : nullptr;
}

// The output record is checked first because it is written even when the index is out of range:
// the caller then gets a freshly initialised segment along with the error, not leftovers from an
// earlier call.
ravlin_status ravlin_vad_get_segment(const ravlin_vad_session* s, int index, ravlin_vad_segment* out) {
    if (ravlin_status st = ravlin::check_result(out, sizeof(ravlin_vad_segment)); st != RAVLIN_OK) return st;
    ravlin_vad_segment seg;
    ravlin::init_record(&seg);
    const bool found = s && index >= 0 && static_cast<size_t>(index) < s->segments.size();
    if (found) {
        seg.start = s->segments[static_cast<size_t>(index)].start;
        seg.end = s->segments[static_cast<size_t>(index)].end;
    }
    ravlin::write_result(out, seg, sizeof(ravlin_vad_segment));
    return found ? RAVLIN_OK : RAVLIN_ERR_INVALID_ARGUMENT;
}

ravlin_status ravlin_vad_get_timings(const ravlin_vad_session* s, ravlin_timings* out) {
    return ravlin::role::get_timings(s, out);
}

}  // extern "C"
