// Pieces of the decoder-only transformer several recognizer families decode
// with (pre-norm RMS normalisation, rotary positions, grouped-query attention
// with optional per-head query/key norms, gated SiLU feed-forward): the
// self-attention KV cache, one decoder block in five graph forms, prefill
// chunking, gate/up and q/k/v packing and a greedy batched step loop.
#pragma once

#include <cstdint>
#include <vector>

#include "core/session.h"
#include "graph/kv_cache.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "ravlin.h"

namespace ravlin::causal_lm {

// Keys and values of every layer (the shared cache, self half only), head-major:
// element (layer l, sequence r, head h, position p, component d) lies at
// ((((l * n_rows + r) * n_head_kv + h) * n_ctx + p) * head_dim + d.
using KvCache = graph::KvCache;

// Weights of one block (matrices multiplied as weight × activation).
struct BlockView {
    ggml_tensor* attn_norm = nullptr;  // [n_embd]
    ggml_tensor* ffn_norm = nullptr;   // [n_embd]
    ggml_tensor* wq = nullptr;         // [n_embd, n_head * head_dim]
    ggml_tensor* wk = nullptr;         // [n_embd, n_head_kv * head_dim]
    ggml_tensor* wv = nullptr;         // [n_embd, n_head_kv * head_dim]
    ggml_tensor* w_qkv = nullptr;      // opt [n_embd, (n_head + 2 n_head_kv) * head_dim]: wq, wk, wv rows in one
    ggml_tensor* wo = nullptr;         // [n_head * head_dim, n_embd]
    ggml_tensor* q_norm = nullptr;     // opt [head_dim]
    ggml_tensor* k_norm = nullptr;     // opt [head_dim]
    // opt [head_dim, n_head + n_head_kv]: q_norm for every query head, then
    // k_norm for every key head; with w_qkv both heads are normalised at once.
    ggml_tensor* qk_norm = nullptr;
    ggml_tensor* w_gate_up = nullptr;  // [n_embd, 2 * intermediate], gate rows first
    ggml_tensor* w_down = nullptr;     // [intermediate, n_embd]
    ggml_tensor* ffn_scale = nullptr;  // opt [n_embd], multiplied onto the normalised feed-forward input
};

struct BlockParams {
    int32_t n_head = 0;
    int32_t n_head_kv = 0;  // n_head is a multiple of it
    int32_t head_dim = 0;
    int32_t rope_n_ctx_orig = 0;
    float rms_eps = 1e-6f;
    float rope_theta = 10000.0f;
    // Scaled models (Granite): the softmax scale, 0 for 1 / sqrt(head_dim), and
    // the factor on both residual branches (attention and feed-forward outputs).
    float attn_scale = 0.0f;
    float residual_scale = 1.0f;
};

// Options of block_prefill.
struct BlockOpts {
    bool flash = false;
    bool last_only = false;  // keep only the last position before the feed-forward
    int row = 0;             // the cache sequence the prompt belongs to
    int n_rows = 1;          // the cache's sequence count
};

struct GateUpEntry {
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor** packed = nullptr;  // receives the packed tensor, normally &view.w_gate_up
};

struct QkvEntry {
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor** packed = nullptr;  // receives the packed tensor
};

struct QkNormEntry {
    ggml_tensor* q_norm = nullptr;  // [head_dim] F32
    ggml_tensor* k_norm = nullptr;  // [head_dim] F32
    int n_heads = 0, n_kv_heads = 0;
    ggml_tensor** table = nullptr;  // receives [head_dim, n_heads + n_kv_heads]
};

struct PackedGateUpHandles {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;  // the copied tensors, null when every block was aliased

    // Frees the buffer, then the context.
    void free();
};

// The batched step graph's inputs and output for B sequences and a mask width n_kv.
struct StepBatchedIO {
    ggml_tensor* tokens = nullptr;     // I32 [B]
    ggml_tensor* positions = nullptr;  // I32 [B], the RoPE position per sequence
    ggml_tensor* kv_idx = nullptr;     // I64 [B], the cache position each sequence writes
    ggml_tensor* mask = nullptr;       // F16, n_kv values per sequence
    ggml_tensor* argmax = nullptr;     // I32 [B] output, the next token per sequence
    ggml_cgraph* graph = nullptr;      // blocks built with block_step_batched, ending in argmax
};

struct StepBatchedState {
    std::vector<uint8_t> active;   // 0 leaves the sequence out
    std::vector<int> last_token;   // the token the first step feeds in
    std::vector<int> n_past;       // positions already in the cache (the first position written)
};

struct StepLoopStats {
    int steps = 0;
    int64_t elapsed_us = 0;
};

// Cache creation; type F32 or F16. The cache must be empty (free() it first).
bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int n_layers,
             ggml_type type);
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int n_layers,
                     int B, ggml_type type);
// Grows a single-sequence cache to new_n_ctx positions, keeping the filled
// positions; false (cache unchanged) when it cannot.
bool kv_grow(KvCache& cache, ggml_backend_t backend, int new_n_ctx, int n_head_kv, int head_dim, int n_layers);

// Capacity for `needed` positions: 1024, 2048 or 4096, above that a multiple
// of 4096; at most `maximum` (0 when the maximum is below 1).
int pick_kv_cache_context(int needed, int maximum);
// 2048, or RAVLIN_PREFILL_CHUNK when it holds a value from 1 to 32768.
int prefill_chunk_size();
// Row i of T_chunk rows of n_kv values: 0 at columns 0 ... n_past + i, -inf after.
void fill_prefill_chunk_mask(ggml_fp16_t* buffer, int n_kv, int T_chunk, int n_past);

// The head width of a decoder with rotary positions, checked when the model
// loads: the rotation turns pairs of components, so the width must be even and
// at least 2. 0, or 4 after "<tag>: <key> (<head_dim>) must be even and at
// least 2 (rotary positions turn pairs)".
ravlin_status check_rope_head_dim(const char* tag, const char* key, int64_t head_dim);

// Checks the weights of one block for a model width n_embd. 0, or 4 after an
// error message starting with `tag`.
ravlin_status check_block_view(const BlockView& view, const BlockParams& params, int64_t n_embd, const char* tag);

// The block builders add their cache writes to `gf` and return the block
// output (null after an error message on a geometry error).
// Prompt of T positions of sequence opts.row, written to positions 0 ... T-1;
// x [n_embd, T], mask [T, T], positions I32 [T].
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                           const BlockParams& params, const KvCache& cache, int layer, int T, ggml_tensor* mask,
                           ggml_tensor* positions, const BlockOpts& opts);
// One token written at kv_idx (I64 [1]), attending to positions 0 ... n_kv-1; mask [n_kv, 1].
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                        const BlockParams& params, const KvCache& cache, int layer, int n_kv, ggml_tensor* mask,
                        ggml_tensor* positions, ggml_tensor* kv_idx, bool flash);
// T tokens written at the positions in kv_idx (I64 [T]); mask [n_kv, T].
ggml_tensor* block_step_n(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                          const BlockParams& params, const KvCache& cache, int layer, int T, int n_kv,
                          ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, bool flash);
// One token for each of B sequences: x [n_embd, B], positions I32 [B], kv_idx
// I64 [B], mask n_kv values per sequence. Flash attention only.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                                const BlockParams& params, const KvCache& cache, int layer, int n_kv, int B,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, bool flash);
// T tokens for each of B sequences: x [n_embd, T, B], positions I32 and kv_idx
// I64 of T per sequence, mask [T, T] per sequence. Positions (I32 [T]) and
// mask ([T, T]) may also be one set that every sequence shares. Flash
// attention only.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                                   const BlockParams& params, const KvCache& cache, int layer, int T, int B,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_idx, bool flash);

// T positions attending to one another without a cache (both directions
// unless `mask`, [T, T], says otherwise); x [n_embd, T], positions I32 [T].
ggml_tensor* block_full(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params, int T,
                        ggml_tensor* mask, ggml_tensor* positions, bool flash);

// Packs each entry's gate and up projections into one [hidden, 2 * intermediate]
// tensor, placed over the loaded weights where they lie back to back, copied otherwise.
ravlin_status pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                           const std::vector<GateUpEntry>& entries, PackedGateUpHandles& handles, const char* tag);
// The same for q, k and v: one [hidden, q_width + 2 * kv_width] tensor each
// (q rows, then k, then v), so that a block makes its three projections as one product.
ravlin_status pack_qkv(ggml_backend_t backend, int hidden, int q_width, int kv_width,
                       const std::vector<QkvEntry>& entries, PackedGateUpHandles& handles, const char* tag);

// For each entry one F32 table [head_dim, n_heads + n_kv_heads]: q_norm for
// every query head, then k_norm for every key head, so that query and key heads
// take one norm and one multiply together. Allocated in `handles`.
ravlin_status make_qk_norm_tables(ggml_backend_t backend, const std::vector<QkNormEntry>& entries,
                                  PackedGateUpHandles& handles, const char* tag);

// Greedy decoding of B sequences over a prebuilt step graph (allocated on
// `sched` before the call, or allocated here). New tokens are appended to
// tokens[b]. Stop reasons per sequence: 0 end token (or not taking part),
// 1 budget or full cache, 2 repetition guard. 0, 1 (inputs that do not fit),
// 8 (compute failure) or 13 (aborted).
ravlin_status run_batched_step_loop(SessionCore* session, ggml_backend_sched_t sched, const StepBatchedIO& io, int B,
                                    int n_kv, int eos, int budget, const StepBatchedState& state,
                                    std::vector<std::vector<int32_t>>& tokens, StepLoopStats* stats,
                                    std::vector<uint8_t>* stop_reasons);

}  // namespace ravlin::causal_lm
