// The one attention cache of the decoders: a self half (keys and values of the
// decoded positions) and, for encoder-decoder models, a cross half (keys and
// values of the encoder output). Both hold every layer and every stream ("row")
// in one tensor each, position-major with `width` values per position:
//   self  (layer l, row r, position p) at ((l * n_rows + r) * n_ctx + p) * width
//   cross (layer l, row r, position p) at ((l * n_rows + r) * enc_stride + p) * width
// A head-major cache (head_dim > 0, self half only) keeps each head's positions
// together instead, so that a step reads every head as one run:
//   self  (layer l, row r, head h, position p) at
//         (((l * n_rows + r) * (width / head_dim) + h) * n_ctx + p) * head_dim
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace ravlin::graph {

struct KvCache {
    ggml_tensor* k = nullptr;        // "kv_self_k" ("kv_self_k_batched" for several rows)
    ggml_tensor* v = nullptr;        // "kv_self_v" ("kv_self_v_batched")
    ggml_tensor* k_cross = nullptr;  // "kv_cross_k" ("kv_cross_k_batched"); null without a cross half
    ggml_tensor* v_cross = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int n_ctx = 0;         // self positions per row and layer
    int n_rows = 0;        // streams: 1, or B for a batched cache
    int n_layers = 0;
    int64_t width = 0;     // values per position (heads x head size)
    int64_t head_dim = 0;  // > 0: head-major, heads of this size
    int n_filled = 0;      // self positions holding data, kept up to date by the caller
    int n_pos = 0;         // a second position counter of the caller
    int32_t n_enc = 0;     // encoder positions the cross half holds per row
    int32_t enc_stride = 0;  // cross positions reserved per row and layer
    bool cross_ready = false;  // the cross half holds the current encoder output

    KvCache() = default;
    KvCache(const KvCache&) = delete;
    KvCache& operator=(const KvCache&) = delete;
    KvCache(KvCache&& o) noexcept { *this = static_cast<KvCache&&>(o); }
    KvCache& operator=(KvCache&& o) noexcept;
    ~KvCache() { free(); }

    // Frees the buffer and the context and clears every field.
    void free();
    // Zeroes both halves, n_filled, n_pos and the cross-ready flag.
    void clear();
    bool has_cross() const { return k_cross != nullptr; }
    bool head_major() const { return head_dim > 0; }
    // Cross positions per layer and row as the graphs address them.
    int32_t cross_len(int32_t t_enc) const { return enc_stride >= 1 ? enc_stride : t_enc; }

    // Self keys (value=false) or values of `layer` as set_rows targets
    // [width, n_ctx, n_rows] (position-major caches; the decoder block views a
    // head-major cache itself).
    ggml_tensor* self_rows(ggml_context* ctx, bool value, int layer) const;
    // The first `len` self positions of `layer` as heads [d_h, len, H, n_rows] (a
    // view; position-major caches).
    ggml_tensor* self_heads(ggml_context* ctx, bool value, int layer, int64_t len, int64_t d_h) const;
    // `n` self positions of row 0 from position p0 as one flat run (for a copy of
    // n positions; position-major caches).
    ggml_tensor* self_span(ggml_context* ctx, bool value, int layer, int64_t p0, int64_t n) const;
    // The first `len` cross positions of `layer` as heads [d_h, len, H, n_rows] (a view).
    ggml_tensor* cross_heads(ggml_context* ctx, bool value, int layer, int64_t len, int64_t d_h) const;
    // `len` cross positions of every row of `layer` as copy targets [width, len, n_rows].
    ggml_tensor* cross_rows(ggml_context* ctx, bool value, int layer, int64_t len) const;
};

// Geometry of a cache. `tag` starts every message ("whisper kv_cache").
struct KvSpec {
    const char* tag = "kv_cache";
    int n_ctx = 0;
    int64_t width = 0;
    int n_layers = 0;
    int n_rows = 1;
    ggml_type type = GGML_TYPE_F16;  // F32 or F16
    int32_t n_enc = 0;               // > 0: a cross half for this many encoder positions
    int32_t cross_round = 0;         // > 1: the cross stride rounded up to a multiple of it
    int64_t head_dim = 0;            // > 0: a head-major self half (no cross half), width a multiple of it
};

// Creates the cache (freeing what it held); false after an error message.
bool kv_cache_init(KvCache& cache, ggml_backend_t backend, const KvSpec& spec);
// Grows the self half of a one-row cache without cross half to new_n_ctx
// positions, keeping the filled positions; false (cache unchanged) when it cannot.
bool kv_cache_grow(KvCache& cache, ggml_backend_t backend, int new_n_ctx, const char* tag);

// The attended window of a step graph: it starts at `first` (halved below the
// cap until it fits) and doubles until it holds position `pos`, never past `cap`.
int32_t kv_window(int32_t first, int32_t pos, int32_t cap);

}  // namespace ravlin::graph
