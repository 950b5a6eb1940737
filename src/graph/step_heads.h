// The per-head work between a decoder step's projections and its attention in
// one node: the queries' and keys' per-head RMS norms, their NEOX rotation, and
// the keys' and values' writes into the cache. Each head is an item of its
// own, so the threads share the heads instead of one thread running the
// norm, the rotation and the two writes while the others wait.
#pragma once

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace ravlin::graph {

struct StepHeads {
    // F32 heads [hd, heads, N] (views of one product's columns allowed); N = T · B,
    // position t of sequence b at t + T · b.
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    // Per-head norm weights, F32 [hd, heads] or [hd] for every head; null: no norm.
    ggml_tensor* q_norm = nullptr;
    ggml_tensor* k_norm = nullptr;
    float eps = 1e-6f;
    ggml_tensor* positions = nullptr;  // I32 [N]
    float theta = 10000.0f;            // rotation base; every component of a head turns
    ggml_tensor* kv_idx = nullptr;     // I64 [N]: the cache position each token writes
    // The cache of one layer as [hd, n_ctx, H_kv, B] views (F16 or F32, any
    // strides: head-major or position-major alike); token (t, b) writes row
    // kv_idx of head h of sequence b.
    ggml_tensor* k_cache = nullptr;
    ggml_tensor* v_cache = nullptr;
};

// The rotated, normed queries [hd, H, N], F32, contiguous; the node writes the
// keys and values into the caches as it runs. Null when the inputs fall outside
// what the node handles (the caller then composes ggml's nodes).
ggml_tensor* step_heads(ggml_context* ctx, const StepHeads& s);

// Whether step_heads takes these inputs.
bool step_heads_takes(const StepHeads& s);

}  // namespace ravlin::graph
