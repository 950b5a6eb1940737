#include "graph/graph_runner.h"

#include <algorithm>

#include "base/log.h"
#include "runtime/compute.h"

namespace ravlin::graph {

namespace {
constexpr size_t k_sched_nodes = 0x4000;
}

size_t graph_context_bytes(int n_nodes) {
    const size_t n = n_nodes > 0 ? static_cast<size_t>(n_nodes) : 1;
    // Every node and leaf is a tensor of the context; views and inputs add a few more.
    return 2 * n * ggml_tensor_overhead() + ggml_graph_overhead_custom(n, false);
}

ravlin_status GraphRunner::ensure(const std::vector<ggml_backend_t>& backends, int threads, const char* tag,
                                  size_t n_nodes) {
    tag_ = tag ? tag : "graph";
    const size_t capacity = std::max(k_sched_nodes, n_nodes);
    if (sched && sched_nodes_ < capacity) {
        ggml_backend_sched_free(sched);
        sched = nullptr;
    }
    if (!sched) {
        if (backends.empty()) {
            log_msg(RAVLIN_LOG_ERROR, "%s: no backend to compute on", tag_);
            return RAVLIN_ERR_BACKEND;
        }
        std::vector<ggml_backend_t> list = backends;
        sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), capacity, false, true);
        if (!sched) {
            log_msg(RAVLIN_LOG_ERROR, "%s: ggml_backend_sched_new failed", tag_);
            return RAVLIN_ERR_BACKEND;
        }
        sched_nodes_ = capacity;
        threads_ = configure_sched_n_threads(sched, threads);
    } else if (threads != threads_) {
        set_threads(threads);
    }
    return RAVLIN_OK;
}

int GraphRunner::set_threads(int n) {
    threads_ = configure_sched_n_threads(sched, n);
    return threads_;
}

ggml_context* GraphRunner::begin(int n_nodes) {
    const size_t bytes = graph_context_bytes(n_nodes);
    if (ctx && ctx_bytes_ >= bytes) {
        ggml_reset(ctx);
        return ctx;
    }
    return renew(bytes);
}

ggml_context* GraphRunner::renew(size_t bytes) {
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    ctx_bytes_ = 0;
    ggml_init_params p{bytes, nullptr, true};
    ctx = ggml_init(p);
    if (!ctx) {
        log_msg(RAVLIN_LOG_ERROR, "%s: ggml_init of a %zu-byte graph context failed", tag_, bytes);
        return nullptr;
    }
    ctx_bytes_ = bytes;
    return ctx;
}

ravlin_status GraphRunner::alloc(ggml_cgraph* gf, const char* what) {
    if (sched) ggml_backend_sched_reset(sched);
    if (!alloc_sched_graph(sched, gf, tag_, 0, -1)) {
        log_msg(RAVLIN_LOG_ERROR, "%s: graph allocation failed (%s)", tag_, what);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    return RAVLIN_OK;
}

ravlin_status GraphRunner::compute(ggml_cgraph* gf, const char* what) {
    const ggml_status rc = ggml_backend_sched_graph_compute(sched, gf);
    if (rc != GGML_STATUS_SUCCESS) {
        log_msg(RAVLIN_LOG_ERROR, "%s: %s compute failed (%d)", tag_, what, static_cast<int>(rc));
        return RAVLIN_ERR_BACKEND;
    }
    return RAVLIN_OK;
}

ravlin_status GraphRunner::run(const Pass& p) {
    ggml_cgraph* gf = nullptr;
    {
        auto t = clock.time(p.stage, Phase::build);
        ggml_context* c = begin(p.n_nodes);
        if (!c) return RAVLIN_ERR_OUT_OF_MEMORY;
        gf = p.build ? p.build(c) : nullptr;
    }
    if (!gf) return RAVLIN_ERR_GGUF_LOAD;
    {
        auto t = clock.time(p.stage, Phase::alloc);
        if (ravlin_status st = alloc(gf, p.what); st != RAVLIN_OK) return st;
        if (p.inputs) p.inputs();
    }
    {
        auto t = clock.time(p.stage, Phase::compute);
        if (ravlin_status st = compute(gf, p.what); st != RAVLIN_OK) return st;
    }
    if (p.read) {
        auto t = clock.time(p.stage, Phase::read);
        p.read();
    }
    return RAVLIN_OK;
}

void GraphRunner::release() noexcept {
    release_compute_scratch(sched, ctx);
    ctx_bytes_ = 0;
}

}  // namespace ravlin::graph
