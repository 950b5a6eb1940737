// The graph runner every family computes through: one scheduler per session
// (made at session init with the thread count, again after the scratch was
// released), a metadata context sized from node counts, and one pass
// build -> allocate -> inputs -> compute -> read with one status, each phase
// timed on the session's stage clock.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "ravlin.h"
#include "runtime/stage_clock.h"

namespace ravlin::graph {

class GraphRunner {
public:
    GraphRunner() = default;
    GraphRunner(const GraphRunner&) = delete;
    GraphRunner& operator=(const GraphRunner&) = delete;
    ~GraphRunner() { release(); }

    // The scheduler over `backends` (primary first, CPU last) with `threads`
    // compute threads (0: the default). Made when missing; status 8 after a
    // message starting with `tag` when it cannot be. `n_nodes` above the
    // default capacity makes (or remakes) a scheduler for graphs that large.
    ravlin_status ensure(const std::vector<ggml_backend_t>& backends, int threads, const char* tag,
                         size_t n_nodes = 0);
    // Compute threads of the following computes (0: the default); the count set.
    int set_threads(int n);

    // A metadata context for a graph of up to `n_nodes` nodes: the current one
    // reset when it is large enough, else a new one. Null when none can be made.
    ggml_context* begin(int n_nodes);
    // A fresh metadata context of at least `bytes` in place of the current one.
    ggml_context* renew(size_t bytes);
    // Resets the scheduler and allocates `gf` (status 7 after a message naming `what`).
    ravlin_status alloc(ggml_cgraph* gf, const char* what);
    // Computes `gf` (status 8 after a message naming `what`).
    ravlin_status compute(ggml_cgraph* gf, const char* what);

    // The same steps for callers with messages of their own: resets the
    // scheduler and allocates `gf` under call-site number `site` and `tag`
    // (the runner's when null; false when it cannot be), and computes `gf`
    // (ggml's status; failed, after the message of host_row_indices_in_range,
    // when a row lookup's indices lie outside its source); neither logs otherwise.
    bool allocate(ggml_cgraph* gf, int site, const char* tag = nullptr);
    ggml_status try_compute(ggml_cgraph* gf);
    // Replaces the metadata context by a new one of exactly `bytes`; null
    // (and no context) when it cannot be made or `bytes` is 0. Nothing is logged.
    ggml_context* replace_context(size_t bytes);

    // One graph from build to read. `build` makes the graph in the given context
    // and returns it (null: status 4); `inputs` fills the inputs after the
    // allocation; `read` takes the results. Phases are timed under `stage`.
    struct Pass {
        Stage stage = Stage::encoder;
        const char* what = "";
        int n_nodes = 8192;
        std::function<ggml_cgraph*(ggml_context*)> build;
        std::function<void()> inputs;
        std::function<void()> read;
    };
    ravlin_status run(const Pass& pass);

    // Frees the scheduler, its CPU backends and the metadata context; never throws.
    void release() noexcept;

    ggml_backend_sched_t sched = nullptr;
    ggml_context* ctx = nullptr;
    StageClock clock;

private:
    void drop_sched() noexcept;  // the scheduler and its CPU backends

    std::vector<ggml_backend_t> own_cpu_;  // the scheduler's CPU backends, in place of the caller's
    size_t ctx_bytes_ = 0;
    size_t sched_nodes_ = 0;
    int threads_ = 0;
    const char* tag_ = "graph";
};

// Writes `bytes` host bytes at `offset` into the graph input `t`, after the
// allocation: every family's input uploads go through here. An input that no
// node uses gets no buffer from the allocation and is left alone (a debug line
// names it), as is a null tensor.
void upload(ggml_tensor* t, const void* data, size_t offset, size_t bytes);

// Whether `gf` is reserved on the scheduler before it is allocated: when its
// tensors, counted as if none shared memory, need more than the scheduler's
// buffers hold and more than a small graph takes (256 MiB). ggml's allocation
// crashes when a buffer it grows cannot be had; a reservation fails instead.
bool needs_reservation(ggml_backend_sched_t sched, ggml_cgraph* gf);

// Bytes of a metadata context for a graph of `n_nodes` nodes.
size_t graph_context_bytes(int n_nodes);

// The last check before a compute: every row lookup (GGML_OP_GET_ROWS) whose
// indices are a host-filled input (a leaf outside the weights) reads rows of
// its source only. True when they do; else false after a message starting with
// `tag` that names the index tensor, the index and the row count.
bool host_row_indices_in_range(const ggml_cgraph* gf, const char* tag);

}  // namespace ravlin::graph
