// Smart Turn run: the clip preparation before the front end, and the turn
// operations (one clip through the Whisper encoder and the head).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/smart_turn/smart_turn.h"
#include "base/log.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"

namespace ravlin::smart_turn {

// Fills waveform with exactly L samples, the input at the end and zeros before it: with L = 8,
// three samples follow five zeros. Longer input is refused, not cut, so the caller picks the
// window. The input must not point into waveform, which is overwritten before the copy.
ravlin_status prepare_clip(const HParams& hp, const float* samples, int64_t n, std::vector<float>& waveform) {
    const int32_t L = hp.max_audio_samples;
    // Checked before waveform is touched, so a refusal leaves the buffer as it was. Passing also
    // implies L >= 1, which the divisions below rely on.
    if (!samples || n < 1 || n > L)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "%s: clip of %lld samples outside 1..%d", k_tag,
                                static_cast<long long>(n), L);
    waveform.assign(static_cast<size_t>(L), 0.0f);
    std::copy_n(samples, static_cast<size_t>(n), waveform.end() - n);
    if (!hp.waveform_normalize) return RAVLIN_OK;
    // The statistics run over all L values, padding included, and in double so that long sums keep
    // their precision.
    double sum = 0.0;
    for (float x : waveform) sum += x;
    const double mean = sum / L;
    double sq = 0.0;
    for (float x : waveform) sq += (x - mean) * (x - mean);
    // The eps under the root keeps a constant clip from dividing by zero: for silence every value
    // becomes 0 / sqrt(eps) = 0.
    const double denom = std::sqrt(static_cast<double>(hp.waveform_normalize_eps) + sq / L);
    for (float& x : waveform) x = static_cast<float>((x - mean) / denom);
    return RAVLIN_OK;
}

namespace {

const TurnModelInfo& info_of(const ravlin_model* model) { return static_cast<const Model*>(model)->info; }

// The caller owns the new session.
ravlin_turn_session* new_session() { return new Session(); }

// The stage of an encoder tensor in the dumps, or null for one not dumped.
const char* encoder_stage(const char* name) {
    static const struct {
        const char* name;
        const char* stage;
    } k_stages[] = {{"enc.mel.in", "encoder.mel"},       {"enc.conv1.out", "encoder.conv1"},
                    {"enc.conv2.out", "encoder.conv2"},  {"enc.embed.out", "encoder.embed"},
                    {"enc.final", "encoder.final"}};
    for (const auto& s : k_stages)
        if (std::strcmp(name, s.name) == 0) return s.stage;
    const size_t n = std::strlen(name);
    // Matches block outputs whatever their index: "enc.block.3.out" gives "encoder.block".
    if (std::strncmp(name, "enc.block.", 10) == 0 && n > 4 && std::strcmp(name + n - 4, ".out") == 0)
        return "encoder.block";
    return nullptr;
}

// Needs a finished run, because the tensors are read back with their computed values.
void write_dumps(const Session& s, const whisper::EncoderGraph& eg, const HeadDumps& head, ggml_tensor* prob) {
    const int64_t shape[] = {static_cast<int64_t>(s.waveform.size())};
    debug::dump_host_f32("fe.window", s.waveform.data(), shape[0], shape, 1, "frontend");
    for (ggml_tensor* t : eg.dumped)
        if (const char* stage = encoder_stage(ggml_get_name(t))) debug::dump_tensor(ggml_get_name(t), t, stage);
    for (ggml_tensor* t : {head.pool_weights, head.pooled, head.logit, prob})
        if (t) debug::dump_tensor(ggml_get_name(t), t, "head");
}

// Scores one clip of at most max_audio_samples. The features are computed on the host and checked
// first, then encoder and head run as one graph. prob is written only by the read step, so an
// earlier failure leaves it unchanged.
ravlin_status score_clip(ravlin_turn_session* ts, const float* pcm, int64_t n, float* prob) {
    auto& s = static_cast<Session&>(*ts);
    const Model& m = static_cast<const Model&>(*s.model);
    const whisper::WhisperHParams& e = m.hp.encoder;
    debug::init();
    const int threads = compute_threads(s.threads);
    if (!prob) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (!m.mel) return log_error_status(RAVLIN_ERR_BACKEND, "%s run: model has no MelFrontend (load skipped?)", k_tag);

    const auto t0 = StageClock::Clock::now();
    RAVLIN_TRY(prepare_clip(m.hp, pcm, n, s.waveform));
    int mels = 0, frames = 0;
    if (int st = m.mel->compute(s.waveform.data(), s.waveform.size(), s.mel, mels, frames, threads, 0))
        return log_error_status(static_cast<ravlin_status>(st), "%s run: the front end cannot frame %zu samples",
                                k_tag, s.waveform.size());
    // For 3200 samples and a hop of 160 this is 20 frames. The upload below copies as many bytes
    // as the graph input holds, so the feature buffer must have the size the graph is built for.
    const int expected = m.hp.max_audio_samples / e.fe.hop_length;
    if (mels != e.num_mel_bins || frames != expected)
        return log_error_status(RAVLIN_ERR_BACKEND, "%s run: front end gave [%d, %d], expected [%d, %d]", k_tag, mels,
                                frames, e.num_mel_bins, expected);
    to_frame_major(s.mel, mels, frames, s.mel_frames);
    // Set before the abort poll, so an aborted run still shows its feature time.
    s.mel_us = us_since(t0);
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;

    RAVLIN_TRY(s.runner.ensure(m.plan.backends, threads, k_tag));
    const bool dumping = debug::enabled();
    whisper::EncoderGraph eg;
    HeadDumps head;
    ggml_tensor* out = nullptr;
    // Tells a failed encoder build apart from other failures of the pass, which keep their own
    // status.
    bool no_encoder = false;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "graph";
    // The build fills eg, head and out, which the upload, read and dump steps use afterwards; they
    // are captured by reference and must outlive the run.
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        eg = whisper::build_encoder_graph(ctx, m.encoder, e, frames, m.flash_attn);
        if (!eg.graph || !eg.mel_in || !eg.output) {
            no_encoder = true;
            return nullptr;
        }
        out = build_head(ctx, m.head, m.hp.head_norm_eps, eg.output, head);
        // Marked as output so that the allocator does not reuse its memory before the read.
        ggml_set_output(out);
        if (dumping)
            for (ggml_tensor* t : {head.pool_weights, head.pooled, head.logit, out}) {
                debug::mark_tensor_for_dump(t);
                ggml_build_forward_expand(eg.graph, t);
            }
        // The encoder graph ends at its own output; this adds the head's operations to it.
        ggml_build_forward_expand(eg.graph, out);
        return eg.graph;
    };
    pass.inputs = [&] { graph::upload(eg.mel_in, s.mel_frames.data(), 0, ggml_nbytes(eg.mel_in)); };
    pass.read = [&] { ggml_backend_tensor_get(out, prob, 0, sizeof(float)); };
    const StageTimer& compute = s.runner.clock.at(Stage::encoder, Phase::compute);
    // The timer accumulates over runs, so this run's share is the difference: 500 before and 800
    // after give 300.
    const int64_t before = compute.us;
    if (ravlin_status st = s.runner.run(pass); st != RAVLIN_OK) return no_encoder ? RAVLIN_ERR_BACKEND : st;
    s.encode_us = compute.us - before;
    if (dumping) write_dumps(s, eg, head, out);
    return RAVLIN_OK;
}

}  // namespace

// The entries are positional and must follow the field order of TurnOps.
const TurnOps k_turn_ops = {info_of, new_session, score_clip, nullptr, nullptr, nullptr};

}  // namespace ravlin::smart_turn
