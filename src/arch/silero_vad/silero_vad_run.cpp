/*
 * Connects the generic voice-activity session interface to Silero scoring through the table
 * k_vad_ops. Each entry casts the session or model to this family's type and works on the state
 * kept in the session, so successive score calls continue from one another until a reset. While
 * debugging is on, that state also gathers a trace, which is written out only by the next reset.
 */
#include <algorithm>

#include "arch/silero_vad/silero_vad.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace ravlin::silero_vad {

namespace {

// The cast is unchecked: the session's model must already be set and belong to this family.
const Model& model_of(const ravlin_vad_session* s) { return static_cast<const Model&>(*s->model); }

int32_t vad_frame_samples(const ravlin_model* model) {
    return static_cast<const Model*>(model)->net.hp.frame_samples;
}

ravlin_vad_session* vad_new_session() { return new Session(); }

// Writes the trace gathered since the last reset.
void write_trace(Session& s, const HParams& hp) {
    DumpTrace& tr = s.state.trace;
    const int64_t F = tr.frames;
    if (!debug::enabled() || F <= 0) return;
    const int64_t mag[] = {F, hp.n_stft_frames, hp.n_bins};
    debug::dump_host_f32("fe.stft_mag", tr.stft_mag.data(), int64_t(tr.stft_mag.size()), mag, 3, "encoder");
    char name[32];
    for (int l = 0; l < 4; ++l) {
        // Layer l is shaped by index l + 1: enc.0.out uses steps(1) and channels(1), enc.3.out
        // uses steps(4) and channels(4).
        const int64_t shape[] = {F, hp.steps(l + 1), hp.channels(l + 1)};
        std::snprintf(name, sizeof name, "enc.%d.out", l);
        debug::dump_host_f32(name, tr.enc_out[l].data(), int64_t(tr.enc_out[l].size()), shape, 3, "encoder");
    }
    const int64_t hs[] = {F, hp.lstm_hidden};
    debug::dump_host_f32("dec.lstm_h", tr.lstm_h.data(), int64_t(tr.lstm_h.size()), hs, 2, "decoder");
    debug::dump_host_f32("dec.lstm_c", tr.lstm_c.data(), int64_t(tr.lstm_c.size()), hs, 2, "decoder");
    const int64_t ps[] = {F};
    debug::dump_host_f32("vad.probs", tr.probs.data(), int64_t(tr.probs.size()), ps, 1, "decoder");
}

void vad_reset(ravlin_vad_session* vs) {
    auto& s = static_cast<Session&>(*vs);
    const HParams& hp = model_of(vs).net.hp;
    // Must come before the clear, which discards the trace.
    write_trace(s, hp);
    s.state.trace.clear();
    s.state.reset(hp);
}

ravlin_status vad_score(ravlin_vad_session* vs, const float* pcm, int n, float* out) {
    auto& s = static_cast<Session&>(*vs);
    const Model& m = model_of(vs);
    debug::init();
    // An empty request succeeds and leaves both `out` and the session state untouched.
    if (n <= 0) return RAVLIN_OK;
    Scratch scratch{s.runner, m.plan.backends, compute_threads(s.threads), debug::enabled()};
    // The callback lets scoring poll the session's abort request; the last two arguments are the
    // session's timing fields.
    return score_frames(s.state, scratch, m.net, pcm, n, out, [&s] { return s.should_abort(); }, s.encode_us,
                        s.decode_us);
}

}  // namespace

const VadOps k_vad_ops = {vad_frame_samples, vad_new_session, vad_reset, vad_score, nullptr};

}  // namespace ravlin::silero_vad
