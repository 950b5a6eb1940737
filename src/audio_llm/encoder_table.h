// The encoder block rows the audio-language-model families with a
// Whisper-style audio encoder share in their tensor tables.
#pragma once

#include <vector>

#include "graph/build.h"
#include "runtime/tensor_table.h"

namespace ravlin::audio_llm {

// Dims symbols of the pre-norm encoder blocks: width, FFN width, block count.
struct EncoderDims {
    int d_model;
    int ffn;
    int layers;
};

// The rows "enc.blocks.%d.*" of pre-norm blocks, bound into the member `E`
// (by default `enc`) of a family's weights record, in this order:
// norm_attn, attn.q, attn.k, attn.v, attn.out, norm_ffn, ffn.fc1, ffn.fc2,
// each weight followed by its bias (the key's only with `key_bias`).
template <class W, std::vector<graph::PreNormBlock> W::*E = &W::enc>
weights::TensorGroup<W> prenorm_block_group(const EncoderDims& e, bool key_bias) {
    using weights::dim;
    using weights::Fill;
    using weights::Kinds;
    using Spec = weights::TensorSpec<W>;
#define RAVLIN_ENC(m) [](W& w, int b) -> ggml_tensor*& { return (w.*E)[static_cast<size_t>(b)].m; }
    const auto D = dim(e.d_model), F = dim(e.ffn);
    weights::TensorGroup<W> g;
    g.count_sym = e.layers;
    g.specs = {
        Spec{"enc.blocks.%d.norm_attn.weight", {D}, 1, Kinds::f32, Fill::ones, RAVLIN_ENC(norm_attn_w)},
        Spec{"enc.blocks.%d.norm_attn.bias", {D}, 1, Kinds::f32, Fill::zeros, RAVLIN_ENC(norm_attn_b)},
        Spec{"enc.blocks.%d.attn.q.weight", {D, D}, 2, Kinds::matrix, Fill::matrix, RAVLIN_ENC(attn.q_w)},
        Spec{"enc.blocks.%d.attn.q.bias", {D}, 1, Kinds::f32, Fill::bias, RAVLIN_ENC(attn.q_b)},
        Spec{"enc.blocks.%d.attn.k.weight", {D, D}, 2, Kinds::matrix, Fill::matrix, RAVLIN_ENC(attn.k_w)},
    };
    if (key_bias) g.specs.push_back(Spec{"enc.blocks.%d.attn.k.bias", {D}, 1, Kinds::f32, Fill::bias, RAVLIN_ENC(attn.k_b)});
    g.specs.insert(g.specs.end(), {
        Spec{"enc.blocks.%d.attn.v.weight", {D, D}, 2, Kinds::matrix, Fill::matrix, RAVLIN_ENC(attn.v_w)},
        Spec{"enc.blocks.%d.attn.v.bias", {D}, 1, Kinds::f32, Fill::bias, RAVLIN_ENC(attn.v_b)},
        Spec{"enc.blocks.%d.attn.out.weight", {D, D}, 2, Kinds::matrix, Fill::matrix, RAVLIN_ENC(attn.out_w)},
        Spec{"enc.blocks.%d.attn.out.bias", {D}, 1, Kinds::f32, Fill::bias, RAVLIN_ENC(attn.out_b)},
        Spec{"enc.blocks.%d.norm_ffn.weight", {D}, 1, Kinds::f32, Fill::ones, RAVLIN_ENC(norm_ffn_w)},
        Spec{"enc.blocks.%d.norm_ffn.bias", {D}, 1, Kinds::f32, Fill::zeros, RAVLIN_ENC(norm_ffn_b)},
        Spec{"enc.blocks.%d.ffn.fc1.weight", {D, F}, 2, Kinds::matrix, Fill::matrix, RAVLIN_ENC(fc1_w)},
        Spec{"enc.blocks.%d.ffn.fc1.bias", {F}, 1, Kinds::f32, Fill::bias, RAVLIN_ENC(fc1_b)},
        Spec{"enc.blocks.%d.ffn.fc2.weight", {F, D}, 2, Kinds::matrix, Fill::matrix, RAVLIN_ENC(fc2_w)},
        Spec{"enc.blocks.%d.ffn.fc2.bias", {D}, 1, Kinds::f32, Fill::bias, RAVLIN_ENC(fc2_b)},
    });
#undef RAVLIN_ENC
    g.resize = [](W& w, int n) { (w.*E).assign(static_cast<size_t>(n), graph::PreNormBlock{}); };
    g.batched = true;
    return g;
}

}  // namespace ravlin::audio_llm
