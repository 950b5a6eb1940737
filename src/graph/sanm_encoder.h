// The SANM encoder stack the SANM families share: a first block that projects
// the stacked features to the model width, the encoder blocks, a norm, a
// second stack of blocks and its norm. Its tensor-table entries (one block
// layout under each prefix) and its graph.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/build.h"
#include "graph/sanm.h"
#include "graph/sanm_hparams.h"
#include "runtime/tensor_table.h"

namespace ravlin::sanm {

struct SanmEncoderWeights {
    SanmBlockView first;               // "enc.encoders0.0", input width d_input
    std::vector<SanmBlockView> blocks;  // "enc.encoders.%d", n_blocks - 1
    ggml_tensor* after_norm_w = nullptr;
    ggml_tensor* after_norm_b = nullptr;
    std::vector<SanmBlockView> tp_blocks;  // "enc.tp_encoders.%d"
    ggml_tensor* tp_norm_w = nullptr;
    ggml_tensor* tp_norm_b = nullptr;
};

// Dims symbols the encoder entries read from a family's table.
struct SanmDims {
    int d_input, d_model, d_ff, kernel, n_blocks_less_one, tp_blocks;
};

namespace detail {

template <class W, SanmEncoderWeights W::*M>
struct Slots {
    static SanmBlockView& at(W& w, int which, int block) {
        SanmEncoderWeights& e = w.*M;
        if (which == 0) return e.first;
        return which == 1 ? e.blocks[static_cast<size_t>(block)] : e.tp_blocks[static_cast<size_t>(block)];
    }
};

// The 13 entries of one block under `prefix` (a literal) with input width `din`.
#define RAVLIN_SANM_BLOCK_SPECS(W, M, WHICH, prefix, din, S)                                                       \
    weights::TensorSpec<W>{prefix ".norm_attn.weight", {din}, 1, weights::Kinds::f32, weights::Fill::ones,          \
                           [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).norm1_w; }},      \
        weights::TensorSpec<W>{prefix ".norm_attn.bias", {din}, 1, weights::Kinds::f32, weights::Fill::zeros,       \
                               [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).norm1_b; }},  \
        weights::TensorSpec<W>{prefix ".attn.qkv.weight", {din, weights::dim(S.d_model, 3)}, 2,                     \
                               weights::Kinds::matrix, weights::Fill::matrix,                                        \
                               [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).qkv_w; }},    \
        weights::TensorSpec<W>{prefix ".attn.qkv.bias", {weights::dim(S.d_model, 3)}, 1, weights::Kinds::f32,       \
                               weights::Fill::bias,                                                                  \
                               [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).qkv_b; }},    \
        weights::TensorSpec<W>{prefix ".attn.out.weight", {weights::dim(S.d_model), weights::dim(S.d_model)}, 2,    \
                               weights::Kinds::matrix, weights::Fill::matrix,                                        \
                               [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).out_w; }},    \
        weights::TensorSpec<W>{prefix ".attn.out.bias", {weights::dim(S.d_model)}, 1, weights::Kinds::f32,          \
                               weights::Fill::bias,                                                                  \
                               [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).out_b; }},    \
        weights::TensorSpec<W>{prefix ".attn.fsmn.weight",                                                          \
                               {weights::dim(S.kernel), weights::fixed(1), weights::dim(S.d_model)}, 3,              \
                               weights::Kinds::kernel, weights::Fill::kernel,                                        \
                               [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).fsmn_w; }},   \
        weights::TensorSpec<W>{prefix ".norm_ffn.weight", {weights::dim(S.d_model)}, 1, weights::Kinds::f32,        \
                               weights::Fill::ones,                                                                  \
                               [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).norm2_w; }},  \
        weights::TensorSpec<W>{prefix ".norm_ffn.bias", {weights::dim(S.d_model)}, 1, weights::Kinds::f32,          \
                               weights::Fill::zeros,                                                                 \
                               [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).norm2_b; }},  \
        weights::TensorSpec<W>{prefix ".ffn.fc1.weight", {weights::dim(S.d_model), weights::dim(S.d_ff)}, 2,        \
                               weights::Kinds::matrix, weights::Fill::matrix,                                        \
                               [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).ffn_w1; }},   \
        weights::TensorSpec<W>{prefix ".ffn.fc1.bias", {weights::dim(S.d_ff)}, 1, weights::Kinds::f32,              \
                               weights::Fill::bias,                                                                  \
                               [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).ffn_b1; }},   \
        weights::TensorSpec<W>{prefix ".ffn.fc2.weight", {weights::dim(S.d_ff), weights::dim(S.d_model)}, 2,        \
                               weights::Kinds::matrix, weights::Fill::matrix,                                        \
                               [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).ffn_w2; }},   \
        weights::TensorSpec<W>{prefix ".ffn.fc2.bias", {weights::dim(S.d_model)}, 1, weights::Kinds::f32,           \
                               weights::Fill::bias,                                                                  \
                               [](W& w, int b) -> ggml_tensor*& { return Slots<W, M>::at(w, WHICH, b).ffn_b2; }}

}  // namespace detail

// Appends the encoder's groups to `t` in binding order: the first block, the
// n_blocks - 1 blocks, the after norm, the tp blocks, the tp norm. `S` is a
// constexpr SanmDims of the family's symbols.
template <class W, class HP, SanmEncoderWeights W::*M, const SanmDims& S>
void add_sanm_encoder_groups(weights::TensorTable<W, HP>& t) {
    using namespace detail;
    using Spec = weights::TensorSpec<W>;
    const auto din = weights::dim(S.d_input), d = weights::dim(S.d_model);
    t.groups.push_back({-1, {RAVLIN_SANM_BLOCK_SPECS(W, M, 0, "enc.encoders0.0", din, S)}});
    t.groups.push_back({S.n_blocks_less_one,
                        {RAVLIN_SANM_BLOCK_SPECS(W, M, 1, "enc.encoders.%d", d, S)},
                        [](W& w, int n) { (w.*M).blocks.resize(static_cast<size_t>(n)); }});
    t.groups.back().batched = true;
    t.groups.push_back({-1,
                        {Spec{"enc.after_norm.weight", {d}, 1, weights::Kinds::f32, weights::Fill::ones,
                              [](W& w, int) -> ggml_tensor*& { return (w.*M).after_norm_w; }},
                         Spec{"enc.after_norm.bias", {d}, 1, weights::Kinds::f32, weights::Fill::zeros,
                              [](W& w, int) -> ggml_tensor*& { return (w.*M).after_norm_b; }}}});
    t.groups.push_back({S.tp_blocks,
                        {RAVLIN_SANM_BLOCK_SPECS(W, M, 2, "enc.tp_encoders.%d", d, S)},
                        [](W& w, int n) { (w.*M).tp_blocks.resize(static_cast<size_t>(n)); }});
    t.groups.back().batched = true;
    t.groups.push_back({-1,
                        {Spec{"enc.tp_norm.weight", {d}, 1, weights::Kinds::f32, weights::Fill::ones,
                              [](W& w, int) -> ggml_tensor*& { return (w.*M).tp_norm_w; }},
                         Spec{"enc.tp_norm.bias", {d}, 1, weights::Kinds::f32, weights::Fill::zeros,
                              [](W& w, int) -> ggml_tensor*& { return (w.*M).tp_norm_b; }}}});
}

#undef RAVLIN_SANM_BLOCK_SPECS

// The stack over x [d_input, T, B] (already scaled and position-encoded):
// the first block, the blocks, the after norm, the tp blocks and the tp norm,
// each output named through g.cb: "enc.encoders0.0.out", "enc.encoders.%d.out"
// for the first, middle and last block, "enc.after_norm.out", the same for
// "enc.tp_encoders.%d.out", "enc.tp_norm.out". [d_model, T, B], or null when a
// block refuses its weights.
ggml_tensor* build_sanm_encoder(graph::GraphContext& g, ggml_tensor* x, const SanmEncoderWeights& w,
                                const SanmBlockParams& params);

// The dump stage label of a tensor the stack names, or of "enc.embed.out"
// (the scaled, position-encoded input ahead of it): "encoder.encoders0.0",
// "encoder.encoders.0" / ".mid" / ".last" (and the same for the tp stack),
// "encoder.after_norm", "encoder.tp_norm", "encoder.embed.pos_added". Null
// for any other name.
const char* encoder_dump_stage(const std::string& name, const SanmEncoderHParams& hp);

}  // namespace ravlin::sanm
