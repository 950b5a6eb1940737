// orvik sessions: the voice-activity and turn tables, steps of at most 64
// frames, batched turn steps and the debug trace.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "arch/orvik/orvik.h"
#include "base/log.h"
#include "runtime/debug_dump.h"

namespace ravlin::orvik {

namespace {

// The cast is unchecked, so it holds only for a session whose model pointer refers to this
// family's Model. The pointer must be set before the first reset or step.
const Model& model_of(const SessionCore& s) { return static_cast<const Model&>(*s.model); }

// Appends the first `n` floats of a graph tensor.
void append(std::vector<float>& to, const ggml_tensor* t, size_t n) {
    // A value the graph did not build comes in as null and adds nothing, so its trace vector stays
    // as it was.
    if (!t) return;
    const size_t at = to.size();
    // The vector grows first and data() is read afterwards, because a resize may move the storage.
    // `at` marks where the new rows begin.
    to.resize(at + n);
    ggml_backend_tensor_get(t, to.data() + at, 0, n * sizeof(float));
}

// The overload for values already in host memory. `from` must hold at least `n` floats, since the
// end iterator is computed without a check.
void append(std::vector<float>& to, const std::vector<float>& from, size_t n) {
    to.insert(to.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
}

// The first b rows of every traced value of the stream's last step.
void record_trace(Stream& s, const HParams& hp, size_t b) {
    // Everything is read from the stream's own graph, so only steps that ran through s.graph can
    // be traced. A step through a session's batch graph leaves nothing here to record.
    const StepGraph& g = s.graph;
    const GraphTensors& t = g.t;
    DumpTrace& tr = s.trace;
    const size_t H = static_cast<size_t>(hp.hidden_size), L = static_cast<size_t>(hp.n_layers());
    append(tr.mel, g.features, b * static_cast<size_t>(hp.frame_mel_size));
    append(tr.log_energy, g.energies, b);
    append(tr.mixer, t.mixer, b * H);
    // From the second chunk on the size is already L, so the resize keeps the rows gathered so far
    // and the appends below extend them.
    tr.layer_mix.resize(L);
    tr.layer_out.resize(L);
    tr.scan_y.resize(L);
    for (size_t i = 0; i < L; ++i) {
        append(tr.layer_mix[i], t.layer_mix[i], b * H);
        append(tr.layer_out[i], t.layer_out[i], b * H);
        // An attention layer has no scan output. Its scan_y entry stays empty, which keeps the
        // index equal to the layer number.
        if (hp.is_mamba(static_cast<int>(i))) append(tr.scan_y[i], t.scan_y[i], b * static_cast<size_t>(hp.d_inner));
    }
    append(tr.trunk, t.trunk, b * H);
    append(tr.vad_hidden, t.vad_hidden, b * static_cast<size_t>(hp.vad_branch.hidden_size));
    append(tr.vad_logit, g.vad_logits, b);
    append(tr.lookahead_logit, g.lookahead_logits, b);
    append(tr.speech_in, t.speech_in, b);
    append(tr.turn_input, t.turn_input, b * (H + static_cast<size_t>(hp.vad_embed_size)));
    append(tr.speech_embed, t.speech_embed, b * static_cast<size_t>(hp.vad_embed_size));
    append(tr.turn_hidden, t.turn_hidden, b * static_cast<size_t>(hp.turn_branch.hidden_size));
    append(tr.turn_logits, g.turn_logits, b * static_cast<size_t>(hp.n_horizons));
    // Counts real frames, not padding rows. The sum becomes the leading dimension N of the
    // per-frame dumps.
    tr.frames += static_cast<int64_t>(b);
}

// The shape names the slowest dimension first: {N, H} stands for N consecutive rows of H floats.
// It is copied into a vector to get a plain array and a count.
void dump(const char* name, const std::vector<float>& v, std::initializer_list<int64_t> shape, const char* stage) {
    const std::vector<int64_t> s(shape);
    debug::dump_host_f32(name, v.data(), static_cast<int64_t>(v.size()), s.data(), static_cast<int>(s.size()), stage);
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

int32_t vad_frame_samples(const ravlin_model* model) { return static_cast<const Model*>(model)->hparams.frame_samples; }
int32_t vad_lookahead_frames(const ravlin_model* model) {
    return static_cast<const Model*>(model)->hparams.lookahead_frames;
}
const TurnModelInfo& turn_info(const ravlin_model* model) { return static_cast<const Model*>(model)->info; }

// The session comes back bare and belongs to the caller, who fills in the model. The stream state
// is allocated later, by a reset or by the first step.
ravlin_vad_session* vad_new_session() { return new VadSession(); }
ravlin_turn_session* turn_new_session() { return new TurnSession(); }

// The dump has to come before stream_reset: it reads the scan state still held by the stream, and
// the reset zeroes that state.
void reset(SessionCore& core, Stream& s) {
    const Model& m = model_of(core);
    stream_dump(s, m);
    // A reset returns void, so a failure can only be logged here.
    if (ravlin_status st = stream_reset(s, m))
        log_msg(RAVLIN_LOG_ERROR, "%s: stream reset failed (status %d); the next step retries it", k_family,
                static_cast<int>(st));
}

void vad_reset(ravlin_vad_session* s) {
    auto& v = static_cast<VadSession&>(*s);
    reset(v, v.stream);
}

void turn_reset(ravlin_turn_session* s) {
    auto& t = static_cast<TurnSession&>(*s);
    reset(t, t.stream);
}

// Passes no turn output, so only the speech probability of each frame is written. `pcm` holds n *
// frame_samples samples and `out` n floats.
ravlin_status vad_score(ravlin_vad_session* s, const float* pcm, int n, float* out) {
    auto& v = static_cast<VadSession&>(*s);
    return stream_step(v, v.stream, model_of(v), pcm, n, nullptr, out);
}

// Both outputs get one float per frame. For turns that is the first horizon; the logits of all
// horizons are seen only in the trace.
ravlin_status turn_step(ravlin_turn_session* s, const float* pcm, int n, float* turn, float* speech) {
    auto& t = static_cast<TurnSession&>(*s);
    return stream_step(t, t.stream, model_of(t), pcm, n, turn, speech);
}

// Advances every session by one frame. Entry i of `frames`, `turn` and `speech` belongs to session
// i, and either output may be null. The model of the first session serves the whole batch, so all
// sessions must share it.
ravlin_status turn_step_batch(ravlin_turn_session* const* sessions, int count, int threads, const float* const* frames,
                              float* turn, float* speech) {
    if (count < 1) return RAVLIN_OK;
    const Model& m = model_of(*sessions[0]);
    debug::init();
    // While dumping, the sessions step one at a time through their own graphs, because
    // record_trace reads only those.
    if (debug::enabled()) {
        for (int i = 0; i < count; ++i) {
            auto& s = static_cast<TurnSession&>(*sessions[i]);
            // stream_step takes its thread count from the session, so the batch's count is lent to
            // it and put back before the status is looked at, on failure too.
            const int32_t saved = s.threads;
            s.threads = threads;
            const ravlin_status st = stream_step(s, s.stream, m, frames[i], 1, turn ? turn + i : nullptr,
                                                 speech ? speech + i : nullptr);
            s.threads = saved;
            if (st != RAVLIN_OK) return st;
        }
        return RAVLIN_OK;
    }
    // States and aborts are checked for the whole batch before the first step, so a failure found
    // here leaves every stream at its old position.
    for (int i = 0; i < count; ++i) {
        auto& s = static_cast<TurnSession&>(*sessions[i]);
        if (ravlin_status st = ensure_state(s.stream, m)) return st;
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    }
    // More layers give smaller groups. Two layers: 384 / 4 = 96, cut to 64; six layers: 384 / 8 =
    // 48; 64 layers: 384 / 66 = 5. The lower bound of 1 keeps the loop below advancing.
    const int width = std::clamp(384 / (m.hparams.n_layers() + 2), 1, k_max_step_frames);
    std::vector<Stream*> streams;
    std::vector<SessionCore*> cores;
    // Groups depend only on the position in the list. With width 48, 100 sessions split into 48,
    // 48 and 4, and the same list gives the same groups on the next frame, so their graphs can be
    // reused.
    for (int i = 0; i < count; i += width) {
        const int n = std::min(count - i, width);
        streams.clear();
        cores.clear();
        for (int j = i; j < i + n; ++j) {
            auto& s = static_cast<TurnSession&>(*sessions[j]);
            streams.push_back(&s.stream);
            cores.push_back(&s);
        }
        // The first session of a group lends its batch graph to the whole group; the batch graphs
        // of the others are not touched.
        auto& lead = static_cast<TurnSession&>(*sessions[i]);
        // If a later group fails, the groups before it have already advanced and written their
        // outputs.
        if (ravlin_status st = step(lead.batch_graph, m, streams.data(), cores.data(), n, 1, threads, frames + i,
                                    turn ? turn + i : nullptr, speech ? speech + i : nullptr))
            return st;
    }
    return RAVLIN_OK;
}

}  // namespace

// Runs n consecutive frames of one stream in chunks, each chunk continuing from the state the one
// before left. `samples` holds n * frame_samples values; null outputs are skipped.
ravlin_status stream_step(SessionCore& core, Stream& s, const Model& m, const float* samples, int64_t n, float* turn,
                          float* speech) {
    debug::init();
    // Comes before the test of n, so a call with no frames still allocates the state.
    if (!s.has_state())
        if (ravlin_status st = stream_reset(s, m)) return st;
    if (n < 1) return RAVLIN_OK;
    Stream* streams[] = {&s};
    SessionCore* cores[] = {&core};
    // For n = 130 the chunks start at 0, 64 and 128 and hold 64, 64 and 2 frames.
    for (int64_t d = 0; d < n; d += k_max_step_frames) {
        // Asked once per chunk, before it runs. On an abort the first d frames stay written and
        // the stream stands at d, so an abort before the third chunk of 130 frames leaves 128.
        if (core.should_abort()) return RAVLIN_ERR_ABORTED;
        const int b = static_cast<int>(std::min<int64_t>(n - d, k_max_step_frames));
        // The input moves by frame_samples per frame, the outputs by one float per frame.
        const float* in[] = {samples + d * m.hparams.frame_samples};
        if (ravlin_status st = step(s.graph, m, streams, cores, 1, b, core.threads, in, turn ? turn + d : nullptr,
                                    speech ? speech + d : nullptr))
            return st;
        // Must run after each chunk, as the next one reuses s.graph for its own values.
        if (debug::enabled()) record_trace(s, m.hparams, static_cast<size_t>(b));
    }
    return RAVLIN_OK;
}

// Writes the trace gathered since the last clear, then empties it. Needs the stream's state as the
// last step left it.
void stream_dump(Stream& s, const Model& m) {
    DumpTrace& tr = s.trace;
    const int64_t N = tr.frames;
    // A stream that has not stepped writes nothing, so resetting a new session creates no files.
    if (debug::enabled() && N > 0) {
        const HParams& hp = m.hparams;
        const int64_t H = hp.hidden_size, R = hp.n_horizons, la = hp.lookahead_frames;
        dump("fe.mel", tr.mel, {N, hp.frame_mel_size}, "frontend");
        dump("fe.log_energy", tr.log_energy, {N}, "frontend");
        dump("mixer.out", tr.mixer, {N, H}, "frontend");
        char name[64];
        for (int i = 0; i < hp.n_layers(); ++i) {
            const size_t li = static_cast<size_t>(i);
            std::snprintf(name, sizeof name, "trunk.%zu.mix", li);
            dump(name, tr.layer_mix[li], {N, H}, "trunk");
            std::snprintf(name, sizeof name, "trunk.%zu.out", li);
            dump(name, tr.layer_out[li], {N, H}, "trunk");
            if (!hp.is_mamba(i)) continue;
            std::snprintf(name, sizeof name, "trunk.%zu.ssm_y", li);
            dump(name, tr.scan_y[li], {N, hp.d_inner}, "trunk");
            // Unlike the other entries this is no per-frame record: it is the carried scan state
            // after the last frame, read from the stream itself.
            std::vector<float> state(static_cast<size_t>(ggml_nelements(s.ssm[li].scan)));
            ggml_backend_tensor_get(s.ssm[li].scan, state.data(), 0, state.size() * sizeof(float));
            std::snprintf(name, sizeof name, "trunk.%zu.ssm_state", li);
            dump(name, state, {hp.n_ssm_heads, hp.mamba.head_dim, hp.mamba.state_size}, "trunk");
        }
        dump("trunk.norm", tr.trunk, {N, H}, "trunk");
        dump("head.vad.hidden", tr.vad_hidden, {N, hp.vad_branch.hidden_size}, "heads");
        dump("head.vad.logit", tr.vad_logit, {N}, "heads");
        dump("head.vad.logit_la", tr.lookahead_logit, {N}, "heads");
        dump("head.turn.speech_in", tr.speech_in, {N}, "heads");
        dump("head.turn.input", tr.turn_input, {N, H + hp.vad_embed_size}, "heads");
        dump("head.turn.embed", tr.speech_embed, {N, hp.vad_embed_size}, "heads");
        dump("head.turn.hidden", tr.turn_hidden, {N, hp.turn_branch.hidden_size}, "heads");
        dump("head.turn.logits", tr.turn_logits, {N, R}, "heads");
        std::vector<float> speech(tr.lookahead_logit.size()), turn(tr.turn_logits.size());
        std::transform(tr.lookahead_logit.begin(), tr.lookahead_logit.end(), speech.begin(), sigmoid);
        std::transform(tr.turn_logits.begin(), tr.turn_logits.end(), turn.begin(), sigmoid);
        dump("stream.speech", speech, {N}, "stream");
        dump("stream.turn", turn, {N, R}, "stream");
        // The speech output at index i + la speaks of frame i, so the first la are dropped. With N
        // = 3 and la = 2 one frame is kept: speech[2] is paired with the on-time logit of frame 0.
        // A stream no longer than the lookahead has no such pair.
        if (la < N) {
            const size_t kept = static_cast<size_t>(N - la);
            dump("orvik.speech", std::vector<float>(speech.begin() + la, speech.end()), {N - la}, "output");
            std::vector<float> on_time(kept);
            std::transform(tr.vad_logit.begin(), tr.vad_logit.begin() + static_cast<std::ptrdiff_t>(kept),
                           on_time.begin(), sigmoid);
            dump("orvik.speech_on_time", on_time, {N - la}, "output");
            // The split counts floats, not frames. One kept frame with R = 2 puts 2 floats into
            // orvik.turn and the last 2 * 2 into orvik.flush_turns.
            const auto split = turn.begin() + static_cast<std::ptrdiff_t>(kept * static_cast<size_t>(R));
            dump("orvik.turn", std::vector<float>(turn.begin(), split), {N - la, R}, "output");
            dump("orvik.flush_turns", std::vector<float>(split, turn.end()), {la, R}, "output");
        }
    }
    // Runs whether or not anything was written, so the next stream starts with an empty trace.
    tr.clear();
}

// Both tables are filled by position, so the entries must follow the field order of VadOps and
// TurnOps.
const VadOps k_vad_ops = {vad_frame_samples, vad_new_session, vad_reset, vad_score, vad_lookahead_frames};
const TurnOps k_turn_ops = {turn_info, turn_new_session, nullptr, turn_reset, turn_step, turn_step_batch};

}  // namespace ravlin::orvik
