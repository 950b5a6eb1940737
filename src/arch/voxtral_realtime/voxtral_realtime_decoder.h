// The Voxtral Realtime decoder graphs: the audio-language-model skeleton's
// decoder with an audio row added to the token embedding at every position,
// the tied head, and the delay-conditioned FFN norms ("ada.scale_all", one
// column per layer; the blocks' own norm_ffn when absent). Prefill, one-token
// step, multi-token verify, and the batched prefill and step.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio_llm/decoder.h"
#include "causal_lm/causal_lm.h"
#include "ggml.h"

namespace ravlin::voxtral_realtime {

using causal_lm::KvCache;

// The records are the skeleton's, under these tensor names:
// - prefill: "dec.input_ids" I32 [T], "dec.audio_in" F32 [hidden, T],
//   "dec.positions" I32 [T], "dec.attn_mask" F16 [T, T]; logits
//   "dec.logits_raw" [vocab] (last row) or "dec.logits_all" [vocab, T]; the
//   dumps "dec.token_emb", "dec.audio_injected", "dec.block.%d.out" (first,
//   middle, last), "dec.out_before_head".
// - step: "step.input_id", "step.audio_in", "step.position", "step.kv_idx",
//   "step.mask" [max_n_kv, 1]; "step.argmax" [1], "step.logits" [vocab].
// - verify (T_verify tokens written at their kv_idx): "verify.input_ids",
//   "verify.audio" [hidden, T_verify], "verify.positions", "verify.kv_idx",
//   "verify.mask" [max_n_kv, T_verify]; "verify.argmax" [T_verify],
//   "verify.logits" [vocab, T_verify].
// - batched prefill: "dec.batched.input_ids" I32 [T_prompt, n_batch],
//   "dec.batched.audio_dense" F32 [hidden, n_batch x T_prompt],
//   "dec.batched.positions", "dec.batched.mask" (shared), "dec.batched.kv_idx"
//   I64 [T_prompt, n_batch], "dec.batched.last_idx" I32 [1, n_batch];
//   "dec.batched.argmax" [n_batch], "dec.batched.logits" [vocab, n_batch].
// - batched step: "step.batched.input_ids" [n_batch], "step.batched.audio_in"
//   [hidden, n_batch], "step.batched.position", "step.batched.kv_idx" [1,
//   n_batch], "step.batched.mask" [max_n_kv, 1, 1, n_batch];
//   "step.batched.argmax", "step.batched.logits" [vocab, n_batch].
using PrefillBuild = audio_llm::PrefillGraph;
using StepBuild = audio_llm::StepGraph;
using VerifyBuild = audio_llm::ChunkGraph;
using PrefillBuildBatched = audio_llm::BatchedPrefillGraph;
using StepBuildBatched = audio_llm::StepGraph;

// Node budgets of the decoder graphs.
inline constexpr int k_prefill_nodes = 16384;
inline constexpr int k_step_nodes = 8192;

// The skeleton decoder of these weights with `ada` as the FFN norms.
audio_llm::Decoder decoder_of(const Weights& w, const HParams& hp, ggml_tensor* ada);

// Builders: a record without its graph means the build failed after a message.
PrefillBuild build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp, KvCache& kv,
                                 ggml_tensor* ada, int T, bool use_flash, bool all_logits);
StepBuild build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, KvCache& kv, ggml_tensor* ada,
                           int max_n_kv, bool use_flash);
VerifyBuild build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp, KvCache& kv,
                               ggml_tensor* ada, int T_verify, int max_n_kv, bool use_flash);
// Flash attention only.
PrefillBuildBatched build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, KvCache& kv,
                                                ggml_tensor* ada, int T_prompt, int n_batch, bool use_flash);
StepBuildBatched build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, KvCache& kv,
                                          ggml_tensor* ada, int max_n_kv, int n_batch, bool use_flash);

// A fresh compute context of `mib` MiB for the next graph: 0, or 7 after the
// family's out-of-memory message.
ravlin_status fresh_compute_context(Session& s, int mib);
// Microseconds since t.
int64_t us_since(std::chrono::steady_clock::time_point t);

// The batched greedy loop over an allocated batched step graph: row b starts
// from last[b] at position P and feeds, at every step, its audio row at the
// position (its last row past the end) until the end token or its
// audio_tokens[b] positions; rows without audio only fill their slot. The
// chosen ids (no end token) are appended to generated[b]. 0, 8 or 13.
ravlin_status run_batch_step_loop(Session& s, const StepBuildBatched& g, int32_t max_n_kv, int32_t eos,
                                  int32_t hidden, int32_t P, const std::vector<const std::vector<float>*>& audio,
                                  const std::vector<int32_t>& audio_tokens, std::vector<int32_t>& last,
                                  std::vector<std::vector<int32_t>>& generated);

}  // namespace ravlin::voxtral_realtime
