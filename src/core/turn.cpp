// The end-of-turn interface: clips, streams and batched streams.
#include "core/turn.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/role_common.h"

namespace ravlin {

// Picks the threshold for a call and writes out only on success. A value from 0 to 1 is used as
// given, a negative one such as the default -1 selects the model's own, and 1.5 or NaN is refused.
ravlin_status resolve_turn_threshold(const ravlin_model* model, const ravlin_turn_params* params, double& out) {
    ravlin_turn_params p;
    ravlin_turn_params_init(&p);
    if (ravlin_status st = read_params(params, p, sizeof(ravlin_turn_params)); st != RAVLIN_OK) return st;
    const TurnOps* ops = role::table(model, &Arch::turn_ops);
    // Has to pass before ops is used below, because the table lookup can yield null.
    if (ravlin_status st = role::check_role(model, RAVLIN_ROLE_TURN, ops); st != RAVLIN_OK) return st;
    // NaN needs its own test: both comparisons with it are false, so it would otherwise slip
    // through and select the model's threshold.
    if (std::isnan(p.threshold) || p.threshold > 1.0) return RAVLIN_ERR_INVALID_ARGUMENT;
    out = p.threshold >= 0.0 ? p.threshold : ops->info(model).threshold;
    return RAVLIN_OK;
}

}  // namespace ravlin

namespace {

using ravlin::TurnModelInfo;
using ravlin::TurnOps;

// Can return null; the entry points check for that before they use the table.
const TurnOps* ops_of(const ravlin_turn_session* s) { return ravlin::role::table(s->model, &ravlin::Arch::turn_ops); }

// Number of frames by which speech values trail the audio. It is 0 without speech output, and a
// negative setting counts as 0.
int32_t lookahead_of(const TurnModelInfo& info) {
    return info.has_speech_probs ? std::max(0, info.speech_lookahead_frames) : 0;
}

// Empties what the getters report but leaves the stream position and carried samples alone, so a
// stream can go on across calls. Pointers obtained earlier from ravlin_turn_probs or
// ravlin_turn_speech_probs go stale here.
void clear_result(ravlin_turn_session& s) {
    s.probability = 0.0f;
    s.ended = false;
    s.turn_probs.clear();
    s.speech_probs.clear();
    s.first_frame = 0;
    s.speech_first_frame = 0;
    ravlin::role::clear_timings(s);
}

// Back to the start of a stream; a throwing reset leaves reset_pending set.
void reset_stream(ravlin_turn_session& s, const TurnOps& ops) {
    s.pending.clear();
    s.frames_stepped = 0;
    // A family without a reset operation needs only the two fields above cleared.
    if (!ops.reset) return;
    // Raised before the call and lowered after it, so an exception from the family leaves it up
    // and begin_stream_call tries the reset again.
    s.reset_pending = true;
    ops.reset(&s);
    s.reset_pending = false;
}

// Unless committed: every listed session gets an empty result and a fresh stream.
class TurnFailureGuard {
public:
    // Takes its own copy of the session list but only a reference to the operation table, which
    // must outlive the guard.
    TurnFailureGuard(std::vector<ravlin_turn_session*> sessions, const TurnOps& ops)
        : sessions_(std::move(sessions)), ops_(ops) {}
    TurnFailureGuard(const TurnFailureGuard&) = delete;
    TurnFailureGuard& operator=(const TurnFailureGuard&) = delete;
    // Runs on early returns and during exception unwinding alike. The reset may throw, which would
    // end the program if it left a destructor, so it is wrapped; wrapping it per session lets the
    // remaining ones be cleaned up after one fails.
    ~TurnFailureGuard() {
        if (committed_) return;
        for (ravlin_turn_session* s : sessions_) {
            clear_result(*s);
            ravlin::guard_teardown("ravlin_turn_cleanup", [&] { reset_stream(*s, ops_); });
        }
    }
    // Belongs directly before the successful return, since anything failing after it would keep
    // partial results.
    void commit() { committed_ = true; }

private:
    std::vector<ravlin_turn_session*> sessions_;
    const TurnOps& ops_;
    bool committed_ = false;
};

// Lends a session another thread count for one call.
class ThreadSwap {
public:
    // The destructor restores the saved count, so the session gets it back even when the step in
    // between fails or throws.
    ThreadSwap(ravlin::SessionCore& s, int32_t threads) : s_(s), saved_(s.threads) { s_.threads = threads; }
    ThreadSwap(const ThreadSwap&) = delete;
    ThreadSwap& operator=(const ThreadSwap&) = delete;
    ~ThreadSwap() { s_.threads = saved_; }

private:
    ravlin::SessionCore& s_;
    int32_t saved_;
};

// Drops the speech placeholders a new stream delivers first, then counts the frames.
void account_speech(ravlin_turn_session& s, const TurnModelInfo& info, size_t speech_base, int64_t n_frames) {
    // With a lookahead of 3, a new stream stepping 2 frames drops both speech values; a following
    // call of 4 frames drops one more and keeps 3. The drop depends on the count from before this
    // call, so frames_stepped must be raised last.
    if (info.has_speech_probs) {
        const int64_t drop =
            std::min<int64_t>(std::max<int64_t>(0, lookahead_of(info) - s.frames_stepped), n_frames);
        // Erases from speech_base and not from the front, because values kept earlier in the same
        // call come before it.
        s.speech_probs.erase(s.speech_probs.begin() + static_cast<std::ptrdiff_t>(speech_base),
                             s.speech_probs.begin() + static_cast<std::ptrdiff_t>(speech_base + size_t(drop)));
    }
    s.frames_stepped += n_frames;
}

// Steps whole frames; end-of-turn values are kept unless `keep_turn` is false.
ravlin_status step_frames(ravlin_turn_session& s, const TurnOps& ops, const TurnModelInfo& info, const float* pcm,
                          int64_t n_frames, bool keep_turn = true) {
    // Zero frames is a normal case: a feed may not have gathered a full frame yet.
    if (n_frames <= 0) return RAVLIN_OK;
    const size_t n = static_cast<size_t>(n_frames);
    // New values are appended to those of the same call. The old sizes mark where the step writes
    // and what to cut back to if it fails.
    const size_t turn_base = s.turn_probs.size();
    const size_t speech_base = s.speech_probs.size();
    std::vector<float> discarded;
    float* turn_out;
    if (keep_turn) {
        // The pointer is taken after the resize, which may move the vector's storage.
        s.turn_probs.resize(turn_base + n);
        turn_out = s.turn_probs.data() + turn_base;
    } else {
        // The step needs room for its end-of-turn values even when nobody wants them, so they go
        // to a temporary buffer.
        discarded.resize(n);
        turn_out = discarded.data();
    }
    float* speech_out = nullptr;
    if (info.has_speech_probs) {
        s.speech_probs.resize(speech_base + n);
        speech_out = s.speech_probs.data() + speech_base;
    }
    const ravlin_status st = ops.step(&s, pcm, static_cast<int>(n_frames), turn_out, speech_out);
    if (st != RAVLIN_OK) {
        // Only values from earlier successful steps remain, and frames_stepped has not moved yet.
        s.turn_probs.resize(turn_base);
        s.speech_probs.resize(speech_base);
        return st;
    }
    account_speech(s, info, speech_base, n_frames);
    return RAVLIN_OK;
}

// Steps the remaining samples as one zero-padded frame, then the lookahead's
// frames of zeros for the last speech values, and resets the stream.
ravlin_status finish_stream(ravlin_turn_session& s, const TurnOps& ops, const TurnModelInfo& info, const float* rest,
                            size_t n_rest) {
    // Assuming frames of 512 samples, a rest of 188 becomes one frame with 324 zeros behind it.
    // The end-of-turn value of this frame is kept, because it covers real audio.
    const size_t fs = static_cast<size_t>(info.frame_samples);
    if (n_rest > 0) {
        std::vector<float> frame(fs, 0.0f);
        std::memcpy(frame.data(), rest, std::min(n_rest, fs) * sizeof(float));
        if (ravlin_status st = step_frames(s, ops, info, frame.data(), 1); st != RAVLIN_OK) return st;
    }
    const int32_t lookahead = lookahead_of(info);
    // A stream that stepped no frame is owed no speech values, so padding is skipped. With 2 real
    // frames and a lookahead of 3, the 3 frames of zeros bring 3 values, one is still a
    // placeholder, and 2 remain: one per real frame.
    if (info.has_speech_probs && lookahead > 0 && s.frames_stepped > 0) {
        std::vector<float> zeros(size_t(lookahead) * fs, 0.0f);
        // Passing false keeps the zeros' end-of-turn values out of the result, so the last entry
        // of turn_probs still belongs to the audio.
        if (ravlin_status st = step_frames(s, ops, info, zeros.data(), lookahead, false); st != RAVLIN_OK) return st;
    }
    // Leaves the collected values readable, as reset_stream does not touch them. On the error
    // returns above, the caller's failure guard does the reset.
    reset_stream(s, ops);
    return RAVLIN_OK;
}

// Clears the last call's values, resets when one is owed and sets the offsets.
void begin_stream_call(ravlin_turn_session& s, const TurnOps& ops, const TurnModelInfo& info) {
    clear_result(s);
    // Must come before the offsets are set, because a reset puts frames_stepped back to 0.
    if (s.reset_pending) reset_stream(s, ops);
    s.first_frame = s.frames_stepped;
    // With 10 frames stepped and a lookahead of 3, the next end-of-turn value belongs to frame 10
    // and the next speech value to frame 7.
    s.speech_first_frame = info.has_speech_probs ? std::max<int64_t>(0, s.frames_stepped - lookahead_of(info)) : 0;
}

// The carried samples followed by the new ones.
std::vector<float> joined(const ravlin_turn_session& s, const float* pcm, int n) {
    // Leaves s.pending as it is; keep_tail replaces it once the frames have been stepped.
    std::vector<float> input;
    input.reserve(s.pending.size() + static_cast<size_t>(n));
    input.insert(input.end(), s.pending.begin(), s.pending.end());
    if (n > 0) input.insert(input.end(), pcm, pcm + n);
    return input;
}

// Carries over what did not fill a frame: 1300 samples in frames of 512 give 2 whole frames and a
// tail of 276. The input must not be s.pending itself, since a vector cannot be assigned from its
// own range.
void keep_tail(ravlin_turn_session& s, const std::vector<float>& input, int64_t whole, int32_t fs) {
    s.pending.assign(input.begin() + static_cast<std::ptrdiff_t>(whole * fs), input.end());
}

}  // namespace

extern "C" {

void ravlin_turn_params_init(ravlin_turn_params* p) {
    if (!p) return;
    ravlin::init_record(p);
    // Zero would be a real threshold that any probability reaches, so a negative number stands for
    // the model's own value.
    p->threshold = -1.0;
}
void ravlin_turn_info_init(ravlin_turn_info* p) { ravlin::init_record(p); }
void ravlin_turn_session_params_init(ravlin_turn_session_params* p) { ravlin::init_record(p); }
void ravlin_turn_result_init(ravlin_turn_result* p) { ravlin::init_record(p); }

ravlin_status ravlin_turn_get_info(const ravlin_model* model, ravlin_turn_info* out) {
    if (!model || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    // A record smaller than the full size is refused before anything is written to it.
    if (out->struct_size < sizeof(ravlin_turn_info)) return RAVLIN_ERR_STRUCT_SIZE;
    const TurnOps* ops = ravlin::role::table(model, &ravlin::Arch::turn_ops);
    if (ravlin_status st = ravlin::role::check_role(model, RAVLIN_ROLE_TURN, ops); st != RAVLIN_OK) return st;
    return ravlin::guard("ravlin_turn_get_info", [&] {
        const TurnModelInfo& mi = ops->info(model);
        ravlin_turn_info info;
        ravlin::init_record(&info);
        info.sample_rate = 16000;
        // At 16000 samples per second a millisecond has 16, so a limit of 480000 samples reads as
        // 30000 ms.
        info.max_audio_ms = mi.max_audio_samples / 16;
        info.frame_samples = mi.frame_samples;
        info.has_speech_probs = mi.has_speech_probs ? 1 : 0;
        info.threshold = mi.threshold;
        return ravlin::write_result(out, info, sizeof(ravlin_turn_info));
    });
}

ravlin_status ravlin_turn_session_init(ravlin_model* model, const ravlin_turn_session_params* params,
                                       ravlin_turn_session** out) {
    return ravlin::role::init_session("ravlin_turn_session_init", model, params, RAVLIN_ROLE_TURN,
                                      ravlin::role::table(model, &ravlin::Arch::turn_ops), out,
                                      [](const TurnOps& ops, ravlin_turn_session* s) {
                                          // A new session goes through the same reset as a
                                          // restarted stream, so both begin from frame 0 with
                                          // nothing carried over.
                                          reset_stream(*s, ops);
                                          return RAVLIN_OK;
                                      });
}

void ravlin_turn_session_free(ravlin_turn_session* session) {
    ravlin::guard_teardown("ravlin_turn_session_free", [&] { delete session; });
}

void ravlin_turn_set_abort_callback(ravlin_turn_session* session, ravlin_abort_callback callback, void* user_data) {
    ravlin::role::set_abort_callback(session, callback, user_data);
}

// Scores one complete clip and discards any stream in progress on the session. Refused arguments
// or thresholds return before the failure guard exists, so they leave the previous result and the
// stream untouched.
ravlin_status ravlin_turn_run(ravlin_turn_session* s, const float* pcm, int n_samples,
                              const ravlin_turn_params* params) {
    if (!s || !pcm || n_samples <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (!ravlin::role::samples_finite(pcm, n_samples)) return RAVLIN_ERR_INVALID_ARGUMENT;
    const TurnOps* ops = ops_of(s);
    if (!ops) return RAVLIN_ERR_ROLE_NOT_SERVED;
    return ravlin::guard("ravlin_turn_run", [&]() -> ravlin_status {
        const TurnModelInfo& info = ops->info(s->model);
        double threshold = 0.0;
        if (ravlin_status st = ravlin::resolve_turn_threshold(s->model, params, threshold); st != RAVLIN_OK) return st;
        // Declared before the failure guard and therefore destroyed after it, so the guard's
        // resets are finished when the release happens.
        ravlin::role::ScratchRelease release(*s);
        TurnFailureGuard failure({s}, *ops);
        clear_result(*s);
        reset_stream(*s, *ops);
        // A frame size of 0 marks a model that scores the clip as a whole instead of stepping
        // through frames.
        if (info.frame_samples == 0) {
            const int64_t n = n_samples;
            // Longer clips lose their beginning, since the turn's end is what counts: with a limit
            // of 480000, a clip of 500000 samples starts at 20000. A limit of 0 means none.
            const int64_t start = info.max_audio_samples > 0 && n > info.max_audio_samples ? n - info.max_audio_samples : 0;
            float p = 0.0f;
            if (ravlin_status st = ops->score_clip(s, pcm + start, n - start, &p); st != RAVLIN_OK) return st;
            if (!std::isfinite(p)) return RAVLIN_ERR_BACKEND;
            s->probability = p;
        } else {
            const int32_t fs = info.frame_samples;
            // Whole frames are stepped straight from the caller's buffer, and finish_stream takes
            // what is left over.
            const int64_t whole = n_samples / fs;
            if (ravlin_status st = step_frames(*s, *ops, info, pcm, whole); st != RAVLIN_OK) return st;
            if (ravlin_status st = finish_stream(*s, *ops, info, pcm + whole * fs, size_t(n_samples - whole * fs));
                st != RAVLIN_OK)
                return st;
            if (s->turn_probs.empty()) return RAVLIN_ERR_BACKEND;
            // The last value belongs to the clip's final frame, zero-padded if the audio ended
            // inside it.
            s->probability = s->turn_probs.back();
        }
        // Equality ends the turn: 0.5 against a threshold of 0.5 gives true. The stream calls do
        // not set this flag or the probability, which read false and 0 after them.
        s->ended = static_cast<double>(s->probability) >= threshold;
        failure.commit();
        return RAVLIN_OK;
    });
}

// No samples is allowed, even with a null pointer: the last call's values are cleared and nothing
// is stepped.
ravlin_status ravlin_turn_stream_feed(ravlin_turn_session* s, const float* pcm, int n_samples) {
    if (!s || n_samples < 0 || (n_samples > 0 && !pcm)) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (n_samples > 0 && !ravlin::role::samples_finite(pcm, n_samples)) return RAVLIN_ERR_INVALID_ARGUMENT;
    const TurnOps* ops = ops_of(s);
    if (!ops) return RAVLIN_ERR_ROLE_NOT_SERVED;
    return ravlin::guard("ravlin_turn_stream_feed", [&]() -> ravlin_status {
        const TurnModelInfo& info = ops->info(s->model);
        if (info.frame_samples == 0) return RAVLIN_ERR_NOT_IMPLEMENTED;
        // From here on a failure costs the whole stream, including the carried samples, and the
        // next feed starts at frame 0.
        TurnFailureGuard failure({s}, *ops);
        begin_stream_call(*s, *ops, info);
        if (n_samples > 0) {
            // Assuming frames of 512, feeding 700 samples steps one frame and carries 188; a
            // further 400 make 588, which steps one more and carries 76.
            const std::vector<float> input = joined(*s, pcm, n_samples);
            const int64_t whole = static_cast<int64_t>(input.size()) / info.frame_samples;
            if (ravlin_status st = step_frames(*s, *ops, info, input.data(), whole); st != RAVLIN_OK) return st;
            keep_tail(*s, input, whole, info.frame_samples);
        }
        failure.commit();
        return RAVLIN_OK;
    });
}

// Feeds several streams of one model in a single call. The argument checks finish before any
// session is touched, but once stepping has begun, a failure in one session resets them all.
ravlin_status ravlin_turn_stream_feed_batch(ravlin_turn_session* const* sessions, const float* const* pcm,
                                            const int* n_samples, int count) {
    if (count <= 0 || !sessions || !pcm || !n_samples || !sessions[0]) return RAVLIN_ERR_INVALID_ARGUMENT;
    const ravlin_model* model = sessions[0]->model;
    for (int i = 0; i < count; ++i) {
        // One operation table and one model description serve the whole batch, so the sessions
        // have to share a model.
        if (!sessions[i] || sessions[i]->model != model || n_samples[i] < 0) return RAVLIN_ERR_INVALID_ARGUMENT;
        if (n_samples[i] > 0 && (!pcm[i] || !ravlin::role::samples_finite(pcm[i], n_samples[i])))
            return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    std::vector<ravlin_turn_session*> list(sessions, sessions + count);
    {
        // Sorting puts equal pointers side by side. It works on a copy because list must keep the
        // caller's order, in which entry i matches pcm[i]. A repeated session would join the same
        // carried samples twice.
        std::vector<ravlin_turn_session*> sorted = list;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    const TurnOps* ops = ops_of(sessions[0]);
    if (!ops) return RAVLIN_ERR_ROLE_NOT_SERVED;
    return ravlin::guard("ravlin_turn_stream_feed_batch", [&]() -> ravlin_status {
        const TurnModelInfo& info = ops->info(model);
        if (info.frame_samples == 0) return RAVLIN_ERR_NOT_IMPLEMENTED;
        const int32_t fs = info.frame_samples;
        // The first session's thread count applies to the whole batch, whichever branch does the
        // stepping.
        const int32_t threads = sessions[0]->threads;
        const int32_t lookahead = lookahead_of(info);
        TurnFailureGuard failure(list, *ops);
        std::vector<std::vector<float>> inputs(list.size());
        std::vector<int64_t> frames(list.size());
        int64_t most = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            // Has to precede joined, because an owed reset empties the carried samples.
            begin_stream_call(*list[i], *ops, info);
            inputs[i] = joined(*list[i], pcm[i], n_samples[i]);
            frames[i] = static_cast<int64_t>(inputs[i].size()) / fs;
            most = std::max(most, frames[i]);
        }
        if (ops->step_batch) {
            std::vector<ravlin_turn_session*> group;
            std::vector<size_t> which;
            std::vector<const float*> frame_ptrs;
            std::vector<float> turn_out, speech_out;
            // Advances the sessions one frame per round, and a session drops out when its frames
            // are used up. Frame counts of 3, 1 and 2 give groups of three, two and one.
            for (int64_t j = 0; j < most; ++j) {
                group.clear();
                which.clear();
                frame_ptrs.clear();
                for (size_t i = 0; i < list.size(); ++i) {
                    if (frames[i] <= j) continue;
                    group.push_back(list[i]);
                    which.push_back(i);
                    frame_ptrs.push_back(inputs[i].data() + j * fs);
                }
                turn_out.assign(group.size(), 0.0f);
                speech_out.assign(group.size(), 0.0f);
                if (ravlin_status st = ops->step_batch(group.data(), static_cast<int>(group.size()), threads,
                                                       frame_ptrs.data(), turn_out.data(),
                                                       info.has_speech_probs ? speech_out.data() : nullptr);
                    st != RAVLIN_OK)
                    return st;
                for (size_t q = 0; q < group.size(); ++q) {
                    ravlin_turn_session& s = *group[q];
                    s.turn_probs.push_back(turn_out[q]);
                    // Skips the same placeholders that account_speech erases: with a lookahead of
                    // 3, the values of frames 0 to 2 are left out and frame 3 brings the first
                    // one.
                    if (info.has_speech_probs && s.frames_stepped >= lookahead) s.speech_probs.push_back(speech_out[q]);
                    s.frames_stepped += 1;
                }
            }
        } else {
            for (size_t i = 0; i < list.size(); ++i) {
                // Without a batch operation the sessions are stepped in turn, each borrowing the
                // batch's thread count.
                ThreadSwap swap(*list[i], threads);
                if (ravlin_status st = step_frames(*list[i], *ops, info, inputs[i].data(), frames[i]); st != RAVLIN_OK)
                    return st;
            }
        }
        // Tails are stored only after all sessions have been stepped.
        for (size_t i = 0; i < list.size(); ++i) keep_tail(*list[i], inputs[i], frames[i], fs);
        failure.commit();
        return RAVLIN_OK;
    });
}

// Ends the stream: the carried samples and the lookahead are stepped, and the next feed starts
// again at frame 0. The offsets set at the start of the call still refer to the stream just ended.
// With nothing ever fed, it succeeds without values.
ravlin_status ravlin_turn_stream_flush(ravlin_turn_session* s) {
    if (!s) return RAVLIN_ERR_INVALID_ARGUMENT;
    const TurnOps* ops = ops_of(s);
    if (!ops) return RAVLIN_ERR_ROLE_NOT_SERVED;
    return ravlin::guard("ravlin_turn_stream_flush", [&]() -> ravlin_status {
        const TurnModelInfo& info = ops->info(s->model);
        if (info.frame_samples == 0) return RAVLIN_ERR_NOT_IMPLEMENTED;
        TurnFailureGuard failure({s}, *ops);
        begin_stream_call(*s, *ops, info);
        // A copy, because finish_stream empties s->pending through its reset.
        const std::vector<float> rest = s->pending;
        if (ravlin_status st = finish_stream(*s, *ops, info, rest.data(), rest.size()); st != RAVLIN_OK) return st;
        failure.commit();
        return RAVLIN_OK;
    });
}

// Values from the last call stay readable, as only the stream's position and carried samples are
// cleared. No status is returned; a reset that throws stays owed to the next stream call.
void ravlin_turn_stream_reset(ravlin_turn_session* s) {
    if (!s) return;
    const TurnOps* ops = ops_of(s);
    if (!ops) return;
    ravlin::guard_teardown("ravlin_turn_stream_reset", [&] { reset_stream(*s, *ops); });
}

ravlin_status ravlin_turn_get_result(const ravlin_turn_session* s, ravlin_turn_result* out) {
    if (!s || !out) return RAVLIN_ERR_INVALID_ARGUMENT;
    ravlin_turn_result r;
    ravlin::init_record(&r);
    r.probability = s->probability;
    r.ended = s->ended ? 1 : 0;
    r.n_probs = static_cast<int32_t>(s->turn_probs.size());
    r.first_frame = s->first_frame;
    r.n_speech_probs = static_cast<int32_t>(s->speech_probs.size());
    r.speech_first_frame = s->speech_first_frame;
    return ravlin::write_result(out, r, sizeof(ravlin_turn_result));
}

// Points into the session's own storage, null when there are no values. It holds until the next
// call that clears or adds values; entry 0 belongs to first_frame.
const float* ravlin_turn_probs(const ravlin_turn_session* s) {
    return s && !s->turn_probs.empty() ? s->turn_probs.data() : nullptr;
}

// Entry 0 belongs to speech_first_frame, so this array and the end-of-turn one can start at
// different frames and differ in length.
const float* ravlin_turn_speech_probs(const ravlin_turn_session* s) {
    return s && !s->speech_probs.empty() ? s->speech_probs.data() : nullptr;
}

ravlin_status ravlin_turn_get_timings(const ravlin_turn_session* s, ravlin_timings* out) {
    return ravlin::role::get_timings(s, out);
}

}  // extern "C"
