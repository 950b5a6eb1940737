// KV cache creation and growth, capacity choice and prefill chunking.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "core/env.h"
#include "core/log.h"
#include "runtime/compute.h"

namespace ravlin::causal_lm {

namespace {

// Creates both tensors of n_elements and their buffer; `what` names the caller in messages.
bool create(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int n_layers, int rows,
            ggml_type type, const char* what, const char* k_name, const char* v_name) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(RAVLIN_LOG_ERROR, "causal_lm %s: unsupported kv_type=%d", what, static_cast<int>(type));
        return false;
    }
    if (!backend || n_ctx < 1 || n_head_kv < 1 || head_dim < 1 || n_layers < 1) {
        log_msg(RAVLIN_LOG_ERROR,
                "causal_lm %s: invalid geometry (n_ctx=%d n_head_kv=%d head_dim=%d n_layers=%d)%s", what, n_ctx,
                n_head_kv, head_dim, n_layers, backend ? "" : " without a backend");
        return false;
    }
    ggml_init_params params{};
    params.mem_size = 2 * ggml_tensor_overhead() + 256;
    params.no_alloc = true;
    cache.ctx = ggml_init(params);
    if (!cache.ctx) {
        log_msg(RAVLIN_LOG_ERROR, "causal_lm %s: ggml_init failed", what);
        return false;
    }
    const int64_t n = int64_t{n_layers} * rows * n_ctx * n_head_kv * head_dim;
    cache.k = ggml_new_tensor_1d(cache.ctx, type, n);
    cache.v = ggml_new_tensor_1d(cache.ctx, type, n);
    ggml_set_name(cache.k, k_name);
    ggml_set_name(cache.v, v_name);
    cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    if (!cache.buffer) {
        log_msg(RAVLIN_LOG_ERROR, "causal_lm %s: buffer alloc failed", what);
        ggml_free(cache.ctx);
        cache.ctx = nullptr;
        cache.k = cache.v = nullptr;
        return false;
    }
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_ctx = n_ctx;
    cache.n_filled = 0;
    cache.n_pos = 0;
    cache.n_rows = rows;
    return true;
}

}  // namespace

void KvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    k = v = nullptr;
    n_filled = 0;
    n_pos = 0;
}

bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int n_layers,
             ggml_type type) {
    return create(cache, backend, n_ctx, n_head_kv, head_dim, n_layers, 1, type, "kv_init", "kv_self_k",
                  "kv_self_v");
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int n_layers,
                     int B, ggml_type type) {
    if (B <= 1) return kv_init(cache, backend, n_ctx, n_head_kv, head_dim, n_layers, type);
    return create(cache, backend, n_ctx, n_head_kv, head_dim, n_layers, B, type, "kv_init_batched",
                  "kv_self_k_batched", "kv_self_v_batched");
}

bool kv_grow(KvCache& cache, ggml_backend_t backend, int new_n_ctx, int n_head_kv, int head_dim, int n_layers) {
    if (!cache.k || cache.n_rows != 1 || new_n_ctx <= cache.n_ctx) return false;
    const size_t row = size_t(n_head_kv) * size_t(head_dim) * ggml_element_size(cache.k);
    if (ggml_nbytes(cache.k) != size_t(n_layers) * size_t(cache.n_ctx) * row) {
        log_msg(RAVLIN_LOG_ERROR, "causal_lm kv_grow: geometry (n_head_kv=%d head_dim=%d n_layers=%d) does not match "
                                  "the cache",
                n_head_kv, head_dim, n_layers);
        return false;
    }
    KvCache grown;
    if (!kv_init(grown, backend, new_n_ctx, n_head_kv, head_dim, n_layers, cache.k->type)) return false;
    const int keep = std::min(cache.n_ctx, std::max(cache.n_filled, 0));
    std::vector<uint8_t> host(size_t(keep) * row);
    for (int l = 0; l < n_layers && keep > 0; ++l) {
        for (int which = 0; which < 2; ++which) {
            ggml_tensor* from = which ? cache.v : cache.k;
            ggml_tensor* to = which ? grown.v : grown.k;
            ggml_backend_tensor_get(from, host.data(), size_t(l) * size_t(cache.n_ctx) * row, host.size());
            ggml_backend_tensor_set(to, host.data(), size_t(l) * size_t(new_n_ctx) * row, host.size());
        }
    }
    grown.n_filled = cache.n_filled;
    grown.n_pos = cache.n_pos;
    cache.free();
    cache = grown;
    return true;
}

int pick_kv_cache_context(int needed, int maximum) {
    if (maximum < 1) return 0;
    int64_t n = 1024;
    if (needed <= 4096) {
        while (n < needed) n *= 2;
    } else {
        n = (int64_t{needed} + 4095) / 4096 * 4096;
    }
    return static_cast<int>(std::min<int64_t>(n, maximum));
}

int prefill_chunk_size() {
    constexpr int k_default = 2048, k_max = 32768;
    const char* value = env::str("RAVLIN_PREFILL_CHUNK");
    if (!value) return k_default;
    const long n = std::strtol(value, nullptr, 10);
    if (n >= 1 && n <= k_max) return static_cast<int>(n);
    log_msg(RAVLIN_LOG_WARN, "RAVLIN_PREFILL_CHUNK=%s out of range (1..%d) — using %d", value, k_max, k_default);
    return k_default;
}

void fill_prefill_chunk_mask(ggml_fp16_t* buffer, int n_kv, int T_chunk, int n_past) {
    if (!buffer || n_kv < 1 || T_chunk < 1 || n_past < 0 || int64_t{n_past} + T_chunk > n_kv) {
        log_msg(RAVLIN_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", n_kv,
                T_chunk, n_past);
        return;
    }
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
    for (int i = 0; i < T_chunk; ++i) {
        ggml_fp16_t* row = buffer + size_t(i) * size_t(n_kv);
        const int open = n_past + i + 1;
        std::fill(row, row + open, zero);
        std::fill(row + open, row + n_kv, hidden);
    }
}

}  // namespace ravlin::causal_lm
