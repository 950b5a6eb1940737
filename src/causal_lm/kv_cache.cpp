// KV cache creation and growth, capacity choice and prefill chunking.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "base/env.h"
#include "base/log.h"
#include "runtime/compute.h"

namespace ravlin::causal_lm {

using graph::KvSpec;

namespace {

KvSpec spec(const char* tag, int n_ctx, int n_head_kv, int head_dim, int n_layers, int rows, ggml_type type) {
    KvSpec s;
    s.tag = tag;
    s.n_ctx = n_ctx;
    // Widened before multiplying so that the product is not computed in int.
    s.width = int64_t{n_head_kv} * head_dim;
    s.n_layers = n_layers;
    s.n_rows = rows;
    s.type = type;
    s.head_dim = head_dim;  // a step reads each kv head as one run
    return s;
}

}  // namespace

bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int n_layers,
             ggml_type type) {
    return kv_cache_init(cache, backend, spec("causal_lm kv_init", n_ctx, n_head_kv, head_dim, n_layers, 1, type));
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int n_layers,
                     int B, ggml_type type) {
    // A batch of one takes the single-row path, which sets n_rows to 1. kv_grow accepts only such
    // caches.
    if (B <= 1) return kv_init(cache, backend, n_ctx, n_head_kv, head_dim, n_layers, type);
    return kv_cache_init(cache, backend,
                         spec("causal_lm kv_init_batched", n_ctx, n_head_kv, head_dim, n_layers, B, type));
}

bool kv_grow(KvCache& cache, ggml_backend_t backend, int new_n_ctx, int n_head_kv, int head_dim, int n_layers) {
    // Refused without a message: a cache not yet created, a batched one, or a size that is no
    // growth.
    if (!cache.k || cache.n_rows != 1 || new_n_ctx <= cache.n_ctx) return false;
    // The caller's geometry must match the cache as it was created, since only the context length
    // may change.
    if (cache.width != int64_t{n_head_kv} * head_dim || cache.n_layers != n_layers) {
        log_msg(RAVLIN_LOG_ERROR, "causal_lm kv_grow: geometry (n_head_kv=%d head_dim=%d n_layers=%d) does not match "
                                  "the cache",
                n_head_kv, head_dim, n_layers);
        return false;
    }
    return kv_cache_grow(cache, backend, new_n_ctx, "causal_lm kv_grow");
}

int pick_kv_cache_context(int needed, int maximum) {
    if (maximum < 1) return 0;
    int64_t n = 1024;
    // Small requests round up to a power of two from 1024, larger ones to a multiple of 4096. So
    // 3000 gives 4096, and 5000 gives 9095 / 4096 = 2 steps, or 8192.
    if (needed <= 4096) {
        while (n < needed) n *= 2;
    } else {
        n = (int64_t{needed} + 4095) / 4096 * 4096;
    }
    // The maximum wins even below `needed`: 5000 with a maximum of 6000 gives 6000, and 7000 gives
    // 6000 too. The caller has to check that the result suffices.
    return static_cast<int>(std::min<int64_t>(n, maximum));
}

int prefill_chunk_size() {
    constexpr int k_default = 2048, k_max = 32768;
    const char* value = env::str("RAVLIN_PREFILL_CHUNK");
    if (!value) return k_default;
    // Text without a leading number parses as 0 and so falls to the warning and the default.
    const long n = std::strtol(value, nullptr, 10);
    if (n >= 1 && n <= k_max) return static_cast<int>(n);
    log_msg(RAVLIN_LOG_WARN, "RAVLIN_PREFILL_CHUNK=%s out of range (1..%d) — using %d", value, k_max, k_default);
    return k_default;
}

void fill_prefill_chunk_mask(ggml_fp16_t* buffer, int n_kv, int T_chunk, int n_past) {
    // On bad geometry the buffer keeps its old content. Otherwise it must have room for T_chunk x
    // n_kv values.
    if (!buffer || n_kv < 1 || T_chunk < 1 || n_past < 0 || int64_t{n_past} + T_chunk > n_kv) {
        log_msg(RAVLIN_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", n_kv,
                T_chunk, n_past);
        return;
    }
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
    for (int i = 0; i < T_chunk; ++i) {
        ggml_fp16_t* row = buffer + size_t(i) * size_t(n_kv);
        // Row i sees the past, the chunk's earlier rows and itself. With n_past 2 and n_kv 8, row
        // 0 opens columns 0 to 2 and row 1 columns 0 to 3; the rest get minus infinity.
        const int open = n_past + i + 1;
        std::fill(row, row + open, zero);
        std::fill(row + open, row + n_kv, hidden);
    }
}

}  // namespace ravlin::causal_lm
