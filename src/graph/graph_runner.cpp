#include "graph/graph_runner.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "ggml-backend.h"
#include "runtime/compute.h"

namespace ravlin::graph {

namespace {
constexpr size_t k_sched_nodes = 0x4000;
// Graphs whose tensors take no more than this all together are allocated
// without a reservation: a buffer that small that cannot be had leaves the
// process out of memory anyway.
constexpr size_t k_unreserved_bytes = size_t{256} << 20;
}

namespace {

// True when `idx` holds values the host set: a leaf of the graph (or a view of
// one) outside the weights, already in memory.
bool host_filled(const ggml_tensor* idx) {
    const ggml_tensor* base = idx->view_src ? idx->view_src : idx;
    if (base->op != GGML_OP_NONE || !idx->buffer || !idx->data) return false;
    if (base->flags & GGML_TENSOR_FLAG_INPUT) return true;
    return ggml_backend_buffer_get_usage(idx->buffer) != GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
}

// True when the I32 tensor `idx` holds a value outside [0, rows); `bad` is the first.
bool first_out_of_range(const ggml_tensor* idx, int64_t rows, int32_t& bad) {
    const size_t bytes = ggml_nbytes(idx);
    std::vector<uint8_t> copy;
    const uint8_t* base = nullptr;
    if (ggml_backend_buffer_is_host(idx->buffer)) {
        base = static_cast<const uint8_t*>(idx->data);
    } else {
        copy.resize(bytes);
        ggml_backend_tensor_get(idx, copy.data(), 0, bytes);
        base = copy.data();
    }
    for (int64_t i3 = 0; i3 < idx->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < idx->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < idx->ne[1]; ++i1) {
                const uint8_t* row = base + i1 * idx->nb[1] + i2 * idx->nb[2] + i3 * idx->nb[3];
                for (int64_t i0 = 0; i0 < idx->ne[0]; ++i0) {
                    int32_t v;
                    std::memcpy(&v, row + i0 * idx->nb[0], sizeof v);
                    if (v < 0 || v >= rows) {
                        bad = v;
                        return true;
                    }
                }
            }
    return false;
}

}  // namespace

bool host_row_indices_in_range(const ggml_cgraph* gf, const char* tag) {
    ggml_cgraph* g = const_cast<ggml_cgraph*>(gf);
    const int n = ggml_graph_n_nodes(g);
    for (int i = 0; i < n; ++i) {
        const ggml_tensor* node = ggml_graph_node(g, i);
        if (node->op != GGML_OP_GET_ROWS) continue;
        const ggml_tensor* src = node->src[0];
        const ggml_tensor* idx = node->src[1];
        if (!src || !idx || idx->type != GGML_TYPE_I32 || !host_filled(idx)) continue;
        int32_t bad = 0;
        if (first_out_of_range(idx, src->ne[1], bad)) {
            log_msg(RAVLIN_LOG_ERROR, "%s: row index %d of %s lies outside the %lld rows of %s", tag ? tag : "graph",
                    bad, idx->name[0] ? idx->name : "(unnamed)", static_cast<long long>(src->ne[1]),
                    src->name[0] ? src->name : "(unnamed)");
            return false;
        }
    }
    return true;
}

void upload(ggml_tensor* t, const void* data, size_t offset, size_t bytes) {
    if (!t) return;
    if (!t->buffer) {
        log_msg(RAVLIN_LOG_DEBUG, "graph: input %s is not used by the graph; not uploaded",
                t->name[0] ? t->name : "(unnamed)");
        return;
    }
    ggml_backend_tensor_set(t, data, offset, bytes);
}

bool needs_reservation(ggml_backend_sched_t sched, ggml_cgraph* gf) {
    if (!sched || !gf) return false;
    size_t room = SIZE_MAX, align = 1;
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
        ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
        room = std::min(room, ggml_backend_sched_get_buffer_size(sched, b));
        align = std::max(align, ggml_backend_get_alignment(b));
    }
    // Every tensor that takes memory of the allocation, at full size and aligned,
    // as if none were reused: never less than what any buffer gets.
    size_t need = 0;
    auto add = [&](const ggml_tensor* t) {
        if (!t->data && !t->buffer) need += ggml_nbytes(t) + align;
    };
    // Leaves (the inputs) are found as sources, often of several nodes; views take their source's memory.
    std::unordered_set<const ggml_tensor*> leaves;
    auto leaf = [&](const ggml_tensor* t) {
        if (t && t->view_src) t = t->view_src;
        if (t && t->op == GGML_OP_NONE && leaves.insert(t).second) add(t);
    };
    room = std::max(room, k_unreserved_bytes);
    const int n = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n && need <= room; ++i) {
        const ggml_tensor* node = ggml_graph_node(gf, i);
        if (node->view_src)
            leaf(node);
        else
            add(node);
        for (const ggml_tensor* src : node->src) leaf(src);
    }
    return need > room;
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
    if (sched && sched_nodes_ < capacity) drop_sched();
    if (!sched) {
        if (backends.empty()) {
            log_msg(RAVLIN_LOG_ERROR, "%s: no backend to compute on", tag_);
            return RAVLIN_ERR_BACKEND;
        }
        // A CPU backend holds the thread count and the work buffer of the graph it
        // computes: each runner computes on CPU backends of its own, so that
        // sessions sharing a model's backends may compute at the same time.
        std::vector<ggml_backend_t> list = backends;
        for (ggml_backend_t& b : list) {
            ggml_backend_dev_t dev = b ? ggml_backend_get_device(b) : nullptr;
            if (!dev || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) continue;
            ggml_backend_t own = ggml_backend_dev_init(dev, nullptr);
            if (!own) {
                log_msg(RAVLIN_LOG_ERROR, "%s: a CPU backend cannot be made", tag_);
                drop_sched();
                return RAVLIN_ERR_BACKEND;
            }
            own_cpu_.push_back(own);
            b = own;
        }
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
    if (!allocate(gf, 0)) {
        log_msg(RAVLIN_LOG_ERROR, "%s: graph allocation failed (%s)", tag_, what);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    return RAVLIN_OK;
}

bool GraphRunner::allocate(ggml_cgraph* gf, int site, const char* tag) {
    if (!sched || !gf) return false;
    ggml_backend_sched_reset(sched);
    // ggml's allocation crashes when a buffer it must grow cannot be had; a
    // reservation refuses such a graph instead.
    if (needs_reservation(sched, gf) && !ggml_backend_sched_reserve(sched, gf)) return false;
    return alloc_sched_graph(sched, gf, tag ? tag : tag_, site, -1);
}

ggml_status GraphRunner::try_compute(ggml_cgraph* gf) {
    if (!sched || !gf) return GGML_STATUS_FAILED;
    if (!host_row_indices_in_range(gf, tag_)) return GGML_STATUS_FAILED;
    return ggml_backend_sched_graph_compute(sched, gf);
}

ggml_context* GraphRunner::replace_context(size_t bytes) {
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    ctx_bytes_ = 0;
    if (bytes == 0) return nullptr;
    ggml_init_params p{bytes, nullptr, true};
    ctx = ggml_init(p);
    if (ctx) ctx_bytes_ = bytes;
    return ctx;
}

ravlin_status GraphRunner::compute(ggml_cgraph* gf, const char* what) {
    const ggml_status rc = try_compute(gf);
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

void GraphRunner::drop_sched() noexcept {
    safe_sched_free(sched);
    sched = nullptr;
    for (ggml_backend_t b : own_cpu_) safe_backend_free(b);
    own_cpu_.clear();
}

void GraphRunner::release() noexcept {
    drop_sched();
    release_compute_scratch(sched, ctx);
    ctx_bytes_ = 0;
}

}  // namespace ravlin::graph
