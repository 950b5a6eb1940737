// Voxtral Realtime delay conditioning on the host: the time embedding fed to
// the ada projections, and the fold of their outputs into the FFN-norm weights.
#include <algorithm>
#include <cmath>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio_llm/session.h"
#include "base/log.h"
#include "graph/graph_ops.h"
#include "graph/graph_runner.h"

namespace ravlin::voxtral_realtime {

// Writes the cosines first and the sines directly behind them, one pair per frequency. With a
// width of 8 and 3 frequencies, entries 0 to 2 are cosines, 3 to 5 sines, and the last two stay 0.
// A width of zero or less gives an empty vector.
std::vector<float> time_embedding(int32_t n_delay, const std::vector<float>& inv_freq, int32_t hidden) {
    std::vector<float> t(static_cast<size_t>(hidden > 0 ? hidden : 0), 0.0f);
    const size_t half = std::min(inv_freq.size(), t.size() / 2);
    for (size_t i = 0; i < half; ++i) {
        const double angle = static_cast<double>(n_delay) * static_cast<double>(inv_freq[i]);
        t[i] = static_cast<float>(std::cos(angle));
        t[half + i] = static_cast<float>(std::sin(angle));
    }
    return t;
}

// Works in place on one row of `hidden` values per layer: a scale of 0.5 on a weight of 2 becomes
// 1.5 * 2 = 3, and a scale of 0 leaves the weight as it is. It must run once on raw scales, as a
// second call would fold the weights in again. Layers without a full row are skipped.
void fold_ada_scales(std::vector<float>& scales, const std::vector<std::vector<float>>& norm_ffn, int32_t hidden) {
    const size_t h = static_cast<size_t>(hidden > 0 ? hidden : 0);
    for (size_t l = 0; l < norm_ffn.size() && (l + 1) * h <= scales.size(); ++l)
        for (size_t i = 0; i < h && i < norm_ffn[l].size(); ++i) {
            float& s = scales[l * h + i];
            s = (1.0f + s) * norm_ffn[l][i];
        }
}

Session::~Session() { free_ada(); }

// Clears the pointers and the delay as well, so it can be called repeatedly and compute_ada_scales
// no longer finds a cached result.
void Session::free_ada() {
    if (ada_buffer) ggml_backend_buffer_free(ada_buffer);
    if (ada_ctx) ggml_free(ada_ctx);
    ada_buffer = nullptr;
    ada_ctx = nullptr;
    ada_scales = nullptr;
    ada_delay = -1;
}

namespace {

constexpr int k_ada_nodes = 2048;
constexpr int k_ada_site = 421;

std::vector<float> host_values(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

}  // namespace

ravlin_status compute_ada_scales(Session& s, const Model& m, int32_t n_delay) {
    // The result depends on the delay alone for a given model, so a session computes it once per
    // delay.
    if (s.ada_scales && s.ada_delay == n_delay) return RAVLIN_OK;
    const HParams& hp = m.hparams;
    const Weights& w = m.weights;
    const int32_t H = hp.decoder.hidden_size, L = hp.decoder.n_layers;
    const std::vector<float> t = time_embedding(n_delay, host_values(w.inv_freq), H);

    // The old scales go first, so a failure further down leaves the session with none and not with
    // those of another delay.
    s.free_ada();
    // The context holds tensor descriptions without data; the values live in the backend buffer
    // allocated below.
    const ggml_init_params store{ggml_tensor_overhead() * 2, nullptr, true};
    s.ada_ctx = ggml_init(store);
    if (!s.ada_ctx) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed \xE2\x80\x94 out of memory.");
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    ggml_tensor* scales = graph::named(ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, H, L), "ada.scale_all");
    s.ada_buffer = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.plan.primary);
    if (!s.ada_buffer) {
        s.free_ada();
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }

    ggml_context* ctx = s.runner.replace_context(size_t{16} << 20);
    if (!ctx) {
        s.free_ada();
        log_msg(RAVLIN_LOG_ERROR,
                "voxtral_realtime: ada-scale compute context allocation failed \xE2\x80\x94 out of memory.");
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    graph::GraphContext g(ctx, k_ada_nodes, "", false);
    ggml_tensor* tin = g.input(GGML_TYPE_F32, {H}, "ada.time_embedding");
    ggml_tensor* all = nullptr;
    // Each block maps the same embedding through its two matrices with a GELU between them. The
    // reshape to H x 1 lets the concat add one column per layer, which is the row order
    // fold_ada_scales expects.
    for (const AdaBlock& b : w.ada) {
        ggml_tensor* a = graph::linear(ctx, b.linear_2, ggml_gelu_erf(ctx, graph::linear(ctx, b.linear_1, tin, nullptr)),
                                       nullptr);
        a = ggml_reshape_2d(ctx, a, H, 1);
        all = all ? ggml_concat(ctx, all, a, 1) : a;
    }
    g.output(all);
    if (ravlin_status st = audio_llm::ensure_scheduler(s, k_tag); st != RAVLIN_OK) {
        s.free_ada();
        return st;
    }
    if (!audio_llm::alloc_graph(s, g.gf, k_tag, k_ada_site)) {
        s.free_ada();
        log_msg(RAVLIN_LOG_ERROR, "voxtral_realtime: ada-scale graph allocation failed \xE2\x80\x94 out of memory.");
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    // The input has storage only once the graph is allocated, so the upload has to wait until
    // here.
    graph::upload(tin, t.data(), 0, t.size() * sizeof(float));
    if (audio_llm::compute_graph(s, g.gf) != GGML_STATUS_SUCCESS) {
        s.free_ada();
        return RAVLIN_ERR_BACKEND;
    }
    std::vector<float> raw = host_values(all);
    std::vector<std::vector<float>> norms;
    for (const audio_llm::DecoderBlock& b : w.dec.blocks) norms.push_back(host_values(b.norm_ffn));
    fold_ada_scales(raw, norms, H);
    ggml_backend_tensor_set(scales, raw.data(), 0, raw.size() * sizeof(float));
    // Set last, so that the early return above never accepts scales that were not fully written.
    s.ada_scales = scales;
    s.ada_delay = n_delay;
    return RAVLIN_OK;
}

}  // namespace ravlin::voxtral_realtime
