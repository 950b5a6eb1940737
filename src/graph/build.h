// The graph toolkit a family composes its graphs from: a graph context with one
// naming hook, and the shared norm, feed-forward and attention builders. The
// attention owns its cache writes and masks; a family passes what it attends
// over as an `AttnInput`.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml.h"
#include "graph/graph_ops.h"
#include "graph/kv_cache.h"

namespace ravlin::graph {

// A metadata context with one graph. Every intermediate a family wants to see
// goes through cb(): it gets its name there and, when the context dumps, an F32
// tensor is kept as an output (a view together with the tensor it views) and
// written out by dump() after the compute. Off, cb() only names.
class GraphContext {
public:
    GraphContext() = default;
    // A graph of up to `n_nodes` nodes in `ctx`; `stage` labels the dumps ("encoder").
    GraphContext(ggml_context* ctx, int n_nodes, const char* stage, bool dumps);

    bool ok() const { return ctx && gf; }

    // Names t `name` (a "%d" in it is replaced by `layer`) and returns it, or a
    // view of it when t is placed (weights). A tensor named for the dumps must
    // be part of the graph (expand a copy that only the dump reads).
    ggml_tensor* cb(ggml_tensor* t, const char* name, int layer = -1);
    // A new graph input of `type` and extents `ne` (1 to 4), named `name`.
    ggml_tensor* input(ggml_type type, std::initializer_list<int64_t> ne, const char* name);
    // Marks t as the (or an) output and adds it to the graph.
    ggml_tensor* output(ggml_tensor* t);
    // Adds t (and what it needs) to the graph now: cache writes before their reads.
    void expand(ggml_tensor* t) {
        if (t) ggml_build_forward_expand(gf, t);
    }
    // Writes every tensor cb() named while dumping (after the compute).
    void dump() const;
    bool dumping() const { return dumps_; }
    const std::vector<ggml_tensor*>& dumped() const { return dumped_; }

    ggml_context* ctx = nullptr;
    ggml_cgraph* gf = nullptr;

private:
    const char* stage_ = "";
    bool dumps_ = false;
    std::vector<ggml_tensor*> dumped_;
};

// Writes each of `tensors` to the debug dumps under its ggml name.
void dump_named(const std::vector<ggml_tensor*>& tensors, const char* stage);

// ---- normalisation and feed-forward ----------------------------------------

enum class NormKind { layer, rms };
struct NormWeights {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;  // layer norm only; optional
};
ggml_tensor* build_norm(ggml_context* ctx, ggml_tensor* x, const NormWeights& n, NormKind kind = NormKind::layer,
                        float eps = 1e-5f);

enum class Activation { gelu, gelu_erf, silu, relu };

// ---- fused elementwise nodes (through graph::affine) -------------------------
// x + y. When y is a product plus its bias vector (as linear() builds it) and
// nothing named it, one node computes x + (product + bias).
ggml_tensor* add_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y);
// act(p + b) for a product p and its bias b (optional, broadcast onto p as
// ggml_add would); one node for GELU (erf).
ggml_tensor* bias_activation(ggml_context* ctx, ggml_tensor* p, ggml_tensor* b, Activation act);
// down · act(up · x + b_up) + b_down; gated: down · (act(gate · x + b_gate) * (up · x + b_up)) + b_down.
// Stacked: up_w [in, 2F] holds the value and the gate in its two halves (gate_w
// unused); u = up · x + b_up, then down · (act(gate half of u) * value half) + b_down.
enum class GateHalf : uint8_t { none, first, second };
struct FfnWeights {
    ggml_tensor* up_w = nullptr;
    ggml_tensor* up_b = nullptr;
    ggml_tensor* gate_w = nullptr;  // null: not gated
    ggml_tensor* gate_b = nullptr;
    ggml_tensor* down_w = nullptr;
    ggml_tensor* down_b = nullptr;
    GateHalf stacked = GateHalf::none;  // which half of a stacked up_w is the gate
};
// `fused`: the up projection's bias and activation as one node where bias_activation() has one.
ggml_tensor* build_ffn(ggml_context* ctx, ggml_tensor* x, const FfnWeights& f, Activation act, bool fused = false);

// ---- attention -----------------------------------------------------------

// Projections of one attention; every bias is optional.
struct AttnWeights {
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    // Optional: q_w, k_w and v_w stacked [in, 3d] with their biases [3d] (zeros
    // where one has none); one product then gives the queries, keys and values
    // of attentions that project all three from x (no rotary embedding, no head
    // padding). The separate weights stay for everything else.
    ggml_tensor* qkv_w = nullptr;
    ggml_tensor* qkv_b = nullptr;
};

// What an attention attends over.
//  - none: keys and values projected from `source` (the queries' input when
//    null), no cache; heads are views under flash, contiguous copies otherwise
//    (`contiguous_heads` forces copies).
//  - self: the new keys and values go into the cache's self half of `layer`,
//    copied to positions p0 ... p0+n-1 (row 0) when `kv_idx` is null, else set
//    at the I64 positions of `kv_idx` (one per token and row); attention reads
//    the first `n_kv` positions of each row.
//  - cross: reads the first `n_kv` positions of the cache's cross half.
// `mask` (F16) is added to the scores: [n_kv, n] for one row, [n_kv, 1, 1, rows] for several.
struct AttnInput {
    enum class Kind { none, self, cross };
    Kind kind = Kind::none;
    ggml_tensor* source = nullptr;
    bool contiguous_heads = false;
    const KvCache* cache = nullptr;
    int64_t n_kv = 0;
    ggml_tensor* kv_idx = nullptr;
    int64_t p0 = 0;
    ggml_tensor* mask = nullptr;

    static AttnInput plain(ggml_tensor* source = nullptr, ggml_tensor* mask = nullptr, bool contiguous = false) {
        AttnInput a;
        a.source = source;
        a.mask = mask;
        a.contiguous_heads = contiguous;
        return a;
    }
    static AttnInput self_at(const KvCache& c, int64_t n_kv, ggml_tensor* kv_idx, ggml_tensor* mask) {
        AttnInput a;
        a.kind = Kind::self;
        a.cache = &c;
        a.n_kv = n_kv;
        a.kv_idx = kv_idx;
        a.mask = mask;
        return a;
    }
    static AttnInput self_from(const KvCache& c, int64_t p0, int64_t n_kv, ggml_tensor* mask) {
        AttnInput a = self_at(c, n_kv, nullptr, mask);
        a.p0 = p0;
        return a;
    }
    static AttnInput cross(const KvCache& c, int64_t n_kv, ggml_tensor* mask = nullptr) {
        AttnInput a;
        a.kind = Kind::cross;
        a.cache = &c;
        a.n_kv = n_kv;
        a.mask = mask;
        return a;
    }
};

// What an attention does besides its projections: a rotary embedding of the
// queries and of the keys it projects (plain and self attention; cross keys
// are cached as they are), and heads zero-padded to a larger size.
struct AttnShape {
    ggml_tensor* rope_pos = nullptr;  // I32, one position per token (per row); null: no rotary embedding
    int n_rot = 0;                    // rotated components at the start of each head
    float rope_base = 10000.0f;
    int rope_mode = 0;                // ggml's mode: 0 rotates adjacent pairs
    int64_t head_pad = 0;             // above the head size: heads padded to it; the scale keeps the head size
};

// Attention of x [d, n] (one row) or [d, rows] (one token per row of a
// several-row cache) with `n_head` heads of d / n_head, through the output
// projection; scale 1/sqrt(head size). d is the queries' width (q_w's rows).
// Without a cache x may also be [d, n, B]: B sequences attending each within
// itself, under a mask [n, n, 1, B].
ggml_tensor* build_attn(GraphContext& g, const AttnWeights& w, ggml_tensor* x, const AttnInput& in, int layer,
                        int64_t n_head, bool flash, const AttnShape& shape = {});

// Weights of a pre-norm transformer encoder block: layer norms with shifts,
// an attention, and a two-layer feed-forward.
struct PreNormBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    AttnWeights attn;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// x + attn(norm(x)), then + ffn(norm(x)): one pre-norm block on x [d, n] or
// [d, n, B] attending within each sequence under `mask` (may be null).
// `fused`: norms, bias adds, residual adds and the activation through the
// fused nodes above.
ggml_tensor* build_prenorm_block(GraphContext& g, const PreNormBlock& b, ggml_tensor* x, ggml_tensor* mask, int layer,
                                 int64_t n_head, bool flash, Activation act, float eps = 1e-5f, bool fused = false);

// Fills the cache's cross half from `enc` [d, t, rows]: per layer the keys and
// values of the layer's cross attention over the t encoder positions of each row.
void build_cross_fill(GraphContext& g, const KvCache& cache, ggml_tensor* enc,
                      const std::function<const AttnWeights&(int layer)>& cross_of);

}  // namespace ravlin::graph
