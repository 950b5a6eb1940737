/*
 * Lays out, allocates, views and enlarges the key/value store of decoder attention. kv_cache_init
 * checks a spec, creates the flat tensors in one backend buffer and records the geometry; the view
 * methods then turn a layer number into byte offsets and strides over those tensors without
 * copying data. kv_cache_grow builds a second cache through the same init, copies the filled runs
 * across and moves the result into place. Filling the cache and advancing n_filled and n_pos is
 * left to the caller.
 */
#include "graph/kv_cache.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "runtime/compute.h"
#include "runtime/huge_pages.h"

namespace ravlin::graph {

// Ownership is only ctx and buffer; the tensor pointers refer into ctx. Both are nulled in the
// source before its free() runs, so that call merely resets its fields instead of releasing what
// this object has just taken over.
KvCache& KvCache::operator=(KvCache&& o) noexcept {
    if (this == &o) return *this;
    free();
    k = o.k, v = o.v, k_cross = o.k_cross, v_cross = o.v_cross, ctx = o.ctx, buffer = o.buffer;
    n_ctx = o.n_ctx, n_rows = o.n_rows, n_layers = o.n_layers, width = o.width, head_dim = o.head_dim;
    n_filled = o.n_filled, n_pos = o.n_pos, n_enc = o.n_enc, enc_stride = o.enc_stride, cross_ready = o.cross_ready;
    o.ctx = nullptr;
    o.buffer = nullptr;
    o.free();
    return *this;
}

// The tensor structs live inside ctx, so every tensor pointer is nulled along with it. has_cross()
// and kv_cache_grow test those pointers to tell whether there is anything to work on.
void KvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    k = v = k_cross = v_cross = nullptr;
    n_ctx = n_rows = n_layers = 0;
    width = head_dim = 0;
    n_filled = n_pos = 0;
    n_enc = enc_stride = 0;
    cross_ready = false;
}

// Keeps the allocation and the geometry, so tensors and views stay valid. One buffer backs both
// halves, hence a single clear covers them.
void KvCache::clear() {
    if (buffer) ggml_backend_buffer_clear(buffer, 0);
    n_filled = n_pos = 0;
    cross_ready = false;
}

namespace {

size_t elem(const ggml_tensor* t) { return ggml_element_size(t); }

// [d_h, len, H, rows] over blocks of `stride` positions per (layer, row).
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* t, const KvCache& c, int layer, int64_t stride, int64_t len,
                   int64_t d_h) {
    // The stride between positions (a full width) is larger than the one between heads (d_h), so
    // the view is not contiguous. With width 8 and d_h 4, head 1 at position 3 starts at value 3 *
    // 8 + 4 = 28 of its row.
    const size_t es = elem(t);
    const size_t row = static_cast<size_t>(stride) * static_cast<size_t>(c.width) * es;
    const size_t first = static_cast<size_t>(layer) * static_cast<size_t>(c.n_rows) * row;
    return ggml_view_4d(ctx, t, d_h, len, c.width / d_h, c.n_rows, static_cast<size_t>(c.width) * es, d_h * es, row,
                        first);
}

}  // namespace

ggml_tensor* KvCache::self_rows(ggml_context* c, bool value, int layer) const {
    // The strides below step a full width per position, which would mix heads and positions in a
    // head-major cache, so such a call aborts.
    GGML_ASSERT(!head_major());
    ggml_tensor* t = value ? v : k;
    const size_t es = elem(t), row = static_cast<size_t>(n_ctx) * static_cast<size_t>(width) * es;
    return ggml_view_3d(c, t, width, n_ctx, n_rows, static_cast<size_t>(width) * es, row,
                        static_cast<size_t>(layer) * static_cast<size_t>(n_rows) * row);
}

ggml_tensor* KvCache::self_heads(ggml_context* c, bool value, int layer, int64_t len, int64_t d_h) const {
    GGML_ASSERT(!head_major());
    return heads(c, value ? v : k, *this, layer, n_ctx, len, d_h);
}

ggml_tensor* KvCache::self_span(ggml_context* c, bool value, int layer, int64_t p0, int64_t n) const {
    GGML_ASSERT(!head_major());
    ggml_tensor* t = value ? v : k;
    // Counted in positions: with one row, n_ctx 100, layer 2 and p0 5 the run starts at position
    // 205. The caller keeps p0 + n within n_ctx, since beyond it the run enters the next row or
    // layer.
    const size_t block = static_cast<size_t>(layer) * static_cast<size_t>(n_rows) * static_cast<size_t>(n_ctx);
    return ggml_view_1d(c, t, n * width, (block + static_cast<size_t>(p0)) * static_cast<size_t>(width) * elem(t));
}

ggml_tensor* KvCache::cross_heads(ggml_context* c, bool value, int layer, int64_t len, int64_t d_h) const {
    // Rows are enc_stride apart even when len is shorter, so a padded cross half is still
    // addressed correctly.
    return heads(c, value ? v_cross : k_cross, *this, layer, enc_stride, len, d_h);
}

ggml_tensor* KvCache::cross_rows(ggml_context* c, bool value, int layer, int64_t len) const {
    ggml_tensor* t = value ? v_cross : k_cross;
    const size_t es = elem(t), row = static_cast<size_t>(enc_stride) * static_cast<size_t>(width) * es;
    return ggml_view_3d(c, t, width, len, n_rows, static_cast<size_t>(width) * es, row,
                        static_cast<size_t>(layer) * static_cast<size_t>(n_rows) * row);
}

bool kv_cache_init(KvCache& cache, ggml_backend_t backend, const KvSpec& s) {
    cache.free();
    if (s.type != GGML_TYPE_F32 && s.type != GGML_TYPE_F16) {
        log_msg(RAVLIN_LOG_ERROR, "%s: unsupported kv_type=%d (only F16/F32)", s.tag, static_cast<int>(s.type));
        return false;
    }
    // Head-major needs a width that splits evenly into heads and excludes a cross half. Everything
    // is refused before anything is created, which leaves the cache empty.
    if (!backend || s.n_ctx < 1 || s.width < 1 || s.n_layers < 1 || s.n_rows < 1 || s.n_enc < 0 ||
        s.head_dim < 0 || (s.head_dim > 0 && (s.width % s.head_dim != 0 || s.n_enc > 0))) {
        log_msg(RAVLIN_LOG_ERROR, "%s: invalid geometry (n_ctx=%d width=%lld head_dim=%lld n_layers=%d rows=%d "
                                  "n_enc=%d)%s",
                s.tag, s.n_ctx, static_cast<long long>(s.width), static_cast<long long>(s.head_dim), s.n_layers,
                s.n_rows, s.n_enc, backend ? "" : " without a backend");
        return false;
    }
    // Rounds up to whole multiples: 1500 encoder positions with a rounding of 256 give 1755 / 256
    // = 6 blocks, so a stride of 1536.
    const int32_t stride = s.cross_round > 1 ? (s.n_enc + s.cross_round - 1) / s.cross_round * s.cross_round : s.n_enc;
    // Room for the metadata of at most four tensors; no_alloc is set because their data goes into
    // the backend buffer allocated further down.
    ggml_init_params p{4 * ggml_tensor_overhead() + 256, nullptr, true};
    cache.ctx = ggml_init(p);
    if (!cache.ctx) {
        log_msg(RAVLIN_LOG_ERROR, "%s: ggml_init failed", s.tag);
        return false;
    }
    const bool many = s.n_rows > 1;
    const int64_t per_pos = s.width * s.n_layers * s.n_rows;
    cache.k = ggml_new_tensor_1d(cache.ctx, s.type, per_pos * s.n_ctx);
    cache.v = ggml_new_tensor_1d(cache.ctx, s.type, per_pos * s.n_ctx);
    ggml_set_name(cache.k, many ? "kv_self_k_batched" : "kv_self_k");
    ggml_set_name(cache.v, many ? "kv_self_v_batched" : "kv_self_v");
    if (s.n_enc > 0) {
        cache.k_cross = ggml_new_tensor_1d(cache.ctx, s.type, per_pos * stride);
        cache.v_cross = ggml_new_tensor_1d(cache.ctx, s.type, per_pos * stride);
        ggml_set_name(cache.k_cross, many ? "kv_cross_k_batched" : "kv_cross_k");
        ggml_set_name(cache.v_cross, many ? "kv_cross_v_batched" : "kv_cross_v");
    }
    // Gives all tensors of the context their memory at once, so they must all have been created by
    // now.
    cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    if (!cache.buffer) {
        log_msg(RAVLIN_LOG_ERROR, "%s: buffer alloc failed", s.tag);
        cache.free();
        return false;
    }
    huge_pages::advise_buffer(cache.buffer);
    // New backend memory has unspecified contents; zeroing it gives positions not yet written a
    // defined value.
    ggml_backend_buffer_clear(cache.buffer, 0);
    // The geometry is recorded only after the allocation succeeded, so a failed init never leaves
    // sizes without memory behind them.
    cache.n_ctx = s.n_ctx;
    cache.n_rows = s.n_rows;
    cache.n_layers = s.n_layers;
    cache.width = s.width;
    cache.head_dim = s.head_dim;
    cache.n_enc = s.n_enc;
    cache.enc_stride = stride;
    return true;
}

bool kv_cache_grow(KvCache& cache, ggml_backend_t backend, int new_n_ctx, const char* tag) {
    // Also refuses an empty cache and a size that is not larger. The spec below relies on this
    // check, as it leaves n_rows at 1 and n_enc at 0.
    if (!cache.k || cache.n_rows != 1 || cache.has_cross() || new_n_ctx <= cache.n_ctx) return false;
    KvCache grown;
    KvSpec s;
    s.tag = tag;
    s.n_ctx = new_n_ctx;
    s.width = cache.width;
    s.n_layers = cache.n_layers;
    s.type = cache.k->type;
    s.head_dim = cache.head_dim;
    if (!kv_cache_init(grown, backend, s)) return false;
    // A run of filled positions per layer, or per layer and head when head-major.
    const int64_t run_width = cache.head_major() ? cache.head_dim : cache.width;
    // Position-major gives one run per layer. Head-major with 2 layers, width 8 and head_dim 4
    // gives 2 * (8 / 4) = 4 runs.
    const int64_t n_runs = int64_t{cache.n_layers} * (cache.width / run_width);
    const size_t row = static_cast<size_t>(run_width) * ggml_element_size(cache.k);
    // The caller maintains n_filled, so it is clamped to 0..n_ctx before it sizes the copies.
    const int keep = std::min(cache.n_ctx, std::max(cache.n_filled, 0));
    std::vector<uint8_t> host(static_cast<size_t>(keep) * row);
    for (int64_t r = 0; r < n_runs && keep > 0; ++r) {
        for (int which = 0; which < 2; ++which) {
            ggml_tensor* from = which ? cache.v : cache.k;
            ggml_tensor* to = which ? grown.v : grown.k;
            // Each run starts at a multiple of the context length, so its offset changes with
            // growth: from 100 to 200 positions, run 3 moves from position 300 to 600. One block
            // copy of the whole tensor would misplace every run after the first.
            ggml_backend_tensor_get(from, host.data(), static_cast<size_t>(r) * static_cast<size_t>(cache.n_ctx) * row,
                                    host.size());
            ggml_backend_tensor_set(to, host.data(), static_cast<size_t>(r) * static_cast<size_t>(new_n_ctx) * row,
                                    host.size());
        }
    }
    grown.n_filled = cache.n_filled;
    grown.n_pos = cache.n_pos;
    // Releases the old buffer and context, so tensor pointers and views taken from the cache
    // before growing must not be used afterwards.
    cache = std::move(grown);
    return true;
}

int32_t kv_window(int32_t first, int32_t pos, int32_t cap) {
    if (cap < 1) return 0;
    // For first 256, cap 100 and pos 70 this halves to 64, then doubles to 128 because 64
    // positions end at index 63, and the final minimum returns 100. A pos at or beyond the cap
    // also yields the cap.
    int32_t w = first < 1 ? 1 : first;
    while (w > cap) w /= 2;
    while (w <= pos && w < cap) w *= 2;
    return std::min(w, cap);
}

}  // namespace ravlin::graph
