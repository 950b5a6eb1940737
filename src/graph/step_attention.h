// Attention of a few query positions over many cached keys (a decoder's token
// step). Each thread takes one contiguous range of the positions the mask
// leaves visible and keeps a running softmax over it (its maximum, its sum and
// its weighted values); the last task of a group of kv heads merges the
// group's ranges (a second node does, where one task would merge too many).
#pragma once

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace ravlin::graph {

// softmax(scale · K·q + mask) · V of q [d, T, H, B] (F32) over K, V [d, n, H_kv, B]
// (F16 or F32, views of a cache allowed; H a multiple of H_kv: head h reads kv
// head h / (H / H_kv)), mask F16 [n, T, 1, 1 or B] (0 or -inf, or null). The
// products, the softmax and the sums run in F32. Result [d, H, T, B], F32,
// contiguous, as ggml_flash_attn_ext gives it. Null when the inputs fall
// outside what the node handles (then the caller takes ggml's op).
ggml_tensor* step_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, ggml_tensor* mask,
                            float scale);

struct StepHeads;

// The step's heads node (step_heads.h) and this attention in one node: each
// task norms and rotates its own query heads, and writes the keys and values
// of the cache rows in its range before it reads them; every token's rotation
// is computed once, by a small node before. Attention reads the caches' first
// n_read rows. Taken where q, k and v are row ranges, side by side, of one F32
// product's columns and the caches are head-major; null otherwise (the caller
// then builds the two nodes). The result is step_attention's.
ggml_tensor* step_heads_attention(ggml_context* ctx, const StepHeads& heads, int64_t n_read, ggml_tensor* mask,
                                  float scale);

}  // namespace ravlin::graph
