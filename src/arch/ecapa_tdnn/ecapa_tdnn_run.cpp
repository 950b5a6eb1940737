// ECAPA-TDNN run: the host-side inputs of the graph (frame-count check,
// reflect gathers, the first layer's im2col windows) and the
// language-identification operations.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "base/log.h"
#include "graph/build.h"
#include "graph/graph_runner.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"

namespace ravlin::ecapa_tdnn {

// Frames added on each side of a stage's input: half the reach of the dilated kernel, so 5 taps at
// dilation 1 give 2 and 3 taps at dilation 4 give 4. The product is formed in 64 bits because a
// large dilation would overflow 32.
int64_t stage_padding(const HParams& hp, int stage) {
    const auto b = static_cast<size_t>(stage);
    return (int64_t{hp.kernel_sizes[b]} - 1) * hp.dilations[b] / 2;
}

// Maps any position onto 0 ... T - 1 by mirroring without repeating the edge frame. With T=5 the
// period is 8: u=-2 becomes 6 and then 8 - 6 = 2. A single frame would make the period 0, hence
// the early return.
int32_t reflect_index(int64_t u, int32_t frames) {
    if (frames <= 1) return 0;
    const int64_t period = 2 * (int64_t{frames} - 1);
    int64_t r = u % period;
    // The remainder takes the sign of u in C++, so negative positions are moved up by one period.
    if (r < 0) r += period;
    return static_cast<int32_t>(r < frames ? r : period - r);
}

// Each padding must be smaller than T, so that a reflection turns back once at most. The stages
// are tried in order and the first that does not fit is logged.
ravlin_status check_frame_count(const HParams& hp, int32_t frames) {
    for (int b = 0; b <= k_blocks; ++b) {
        const int64_t pad = stage_padding(hp, b);
        if (pad >= frames)
            return log_error_status(RAVLIN_ERR_AUDIO_TOO_SHORT, "%s run: T=%d is too short for reflect padding %lld",
                                    k_tag, frames, static_cast<long long>(pad));
    }
    return RAVLIN_OK;
}

// Entry p names the source frame of padded position p - pad; T=5 with pad 2 gives 2 1 0 1 2 3 4 3
// 2.
void build_reflect_indices(int32_t frames, int64_t pad, std::vector<int32_t>& out) {
    out.resize(static_cast<size_t>(frames + 2 * pad));
    for (size_t p = 0; p < out.size(); ++p) out[p] = reflect_index(static_cast<int64_t>(p) - pad, frames);
}

// Row t holds the k frames under the kernel at t, one after another with M mels each, so mel must
// be frame-major. R comes from im2col_width, and the rearranged weight needs the same width for
// the two to multiply.
void build_blk0_im2col(const HParams& hp, const std::vector<float>& mel, int32_t frames, std::vector<float>& out) {
    const size_t M = static_cast<size_t>(hp.num_mels);
    const int32_t k = hp.kernel_sizes[0], d = hp.dilations[0];
    const size_t R = static_cast<size_t>(im2col_width(hp.num_mels, k));
    const int64_t pad = stage_padding(hp, 0);
    // The taps fill only k * M columns of a row; the columns from there to R keep this zero.
    out.assign(static_cast<size_t>(frames) * R, 0.0f);
    for (int32_t t = 0; t < frames; ++t) {
        float* row = out.data() + static_cast<size_t>(t) * R;
        for (int32_t i = 0; i < k; ++i) {
            const int32_t src = reflect_index(int64_t{t} - pad + int64_t{i} * d, frames);
            std::memcpy(row + static_cast<size_t>(i) * M, mel.data() + static_cast<size_t>(src) * M, M * sizeof(float));
        }
    }
}

namespace {

const LangidLabels& langid_labels(const ravlin_model* model) { return static_cast<const Model*>(model)->labels; }

ravlin_langid_session* langid_new_session() { return new Session(); }

// One clip: abort polls before and after the features, the host inputs, then
// the graph through the session's runner.
ravlin_status langid_run(ravlin_langid_session* ls, const float* pcm, int n, std::vector<float>& logits) {
    // The casts rely on ls coming from langid_new_session and on its model being of this family.
    auto& s = static_cast<Session&>(*ls);
    const Model& m = static_cast<const Model&>(*s.model);
    const HParams& hp = m.hp;
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    const int threads = compute_threads(s.threads);
    if (!m.mel) return log_error_status(RAVLIN_ERR_BACKEND, "%s run: model has no MelFrontend (load skipped?)", k_tag);

    const auto t0 = StageClock::Clock::now();
    int mels = 0, frames = 0;
    // A negative n is turned into 0 before the unsigned cast, which would make it a huge count.
    if (int st = m.mel->compute(pcm, static_cast<uint64_t>(n > 0 ? n : 0), s.mel_raw, mels, frames, threads, 0))
        return log_error_status(static_cast<ravlin_status>(st), "%s run: the front end cannot frame %d samples", k_tag,
                                n);
    to_frame_major(s.mel_raw, mels, frames, s.mel);
    s.mel_us = us_since(t0);
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    if (debug::enabled()) {
        const int64_t shape[] = {frames, mels};
        debug::dump_host_f32("fe.mel", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend");
    }
    // Has to pass before the windows and gathers are built, since they assume paddings below T.
    RAVLIN_TRY(check_frame_count(hp, frames));
    build_blk0_im2col(hp, s.mel, frames, s.im2col);
    // Stage 0 has its reflection built into the im2col windows, so the gathers start at stage 1
    // and are stored at b - 1.
    for (int b = 1; b <= k_blocks; ++b)
        build_reflect_indices(frames, stage_padding(hp, b), s.reflect_idx[static_cast<size_t>(b - 1)]);
    std::array<int32_t, k_res2net_scale> chunk_ids{};
    std::iota(chunk_ids.begin(), chunk_ids.end(), 0);

    RAVLIN_TRY(s.runner.ensure(m.plan.backends, threads, k_tag));
    Graph g;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "graph";
    pass.n_nodes = 2048;
    // build fills g, which inputs and read then use by reference; g and the host vectors must
    // therefore outlive the run.
    pass.build = [&](ggml_context* ctx) {
        g = build_graph(ctx, hp, m.w, frames);
        return g.graph;
    };
    pass.inputs = [&] {
        // The byte counts come from the graph's tensors, so each host vector must hold at least
        // that much; here that is T rows of R floats.
        graph::upload(g.im2col, s.im2col.data(), 0, ggml_nbytes(g.im2col));
        for (size_t b = 0; b < g.reflect_idx.size(); ++b)
            graph::upload(g.reflect_idx[b], s.reflect_idx[b].data(), 0, ggml_nbytes(g.reflect_idx[b]));
        graph::upload(g.chunk_ids, chunk_ids.data(), 0, ggml_nbytes(g.chunk_ids));
    };
    pass.read = [&] {
        logits.assign(static_cast<size_t>(hp.n_labels), 0.0f);
        ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    };
    const StageTimer& compute = s.runner.clock.at(Stage::encoder, Phase::compute);
    // The timer is read before and after the pass, so encode_us covers this clip alone even if the
    // clock carries earlier runs.
    const int64_t before = compute.us;
    RAVLIN_TRY(s.runner.run(pass));
    s.encode_us = compute.us - before;
    for (ggml_tensor* t : g.dumped) {
        const char* name = ggml_get_name(t);
        debug::dump_tensor(name, t, std::strncmp(name, "cls.", 4) == 0 ? "classifier" : "encoder");
    }
    return RAVLIN_OK;
}

}  // namespace

const LangidOps k_langid_ops = {langid_labels, langid_new_session, langid_run};

}  // namespace ravlin::ecapa_tdnn
