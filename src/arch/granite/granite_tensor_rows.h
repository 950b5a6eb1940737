// Shorthands for the tensor tables of the Granite CTC encoders. Include after
// the other headers, in a file that defines `Spec` (weights::TensorSpec of its
// weights) and uses weights::Fill and weights::Kinds; undefine the macros at
// the end of the table.
#pragma once

#include <array>

#include "arch/granite/granite_conformer.h"
#include "runtime/weights.h"

namespace ravlin::granite_conformer {

// Builds the rows of a weight table: each macro expands to weights::TensorSpec initialisers that
// pair a tensor name with its extents, rank, allowed kinds, fill and destination. vec and mat
// supply the extents, and the larger macros are lists of the small ones. An expansion carries no
// trailing comma, so the table writes one between two uses. Names are joined by literal
// concatenation, so a prefix or SEP has to be a string literal. Macros expand where they are used,
// which is why the block macro can name GRANITE_BATCH_NORM_SPECS before its definition.
constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
// Puts the input width first, as ggml stores a matrix with ne[0] as the input side. Swapping the
// arguments still compiles, but describes the transposed shape. The two unused extents are
// value-initialised, so the rank beside them in the Spec tells how many count.
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

}  // namespace ravlin::granite_conformer

// Two rows, weight then bias. LINEAR(SLOT, "enc.ctc_proj", ctc_proj_w, ctc_proj_b, d, out) gives
// "enc.ctc_proj.weight" with extents {d, out} and "enc.ctc_proj.bias" with {out}. SLOT is applied
// to the bare member name, so the target struct needs members spelled exactly as passed. A layer
// without a bias, such as the q and kv projections, needs a plain Spec instead. vec and mat are
// fully qualified because the macro may expand in another namespace.
#define LINEAR(SLOT, p, w, b, in, out)                                                                   \
    Spec{p ".weight", ::ravlin::granite_conformer::mat(in, out), 2, Kinds::matrix, Fill::matrix, SLOT(w)}, \
        Spec{p ".bias", ::ravlin::granite_conformer::vec(out), 1, Kinds::f32, Fill::bias, SLOT(b)}
// Both rows have the single extent d and kind f32. The scale is filled with ones, not with the
// matrix fill, which keeps it neutral.
#define NORM(SLOT, p, w, b, d)                                                                \
    Spec{p ".weight", ::ravlin::granite_conformer::vec(d), 1, Kinds::f32, Fill::ones, SLOT(w)}, \
        Spec{p ".bias", ::ravlin::granite_conformer::vec(d), 1, Kinds::f32, Fill::bias, SLOT(b)}
// One row, for a vector that does not come as a weight and bias pair. The name is used whole, with
// no suffix added, and the caller picks the fill: the batch norm passes Fill::ones for its weight
// and running variance, and Fill::bias for its bias and running mean.
#define VEC(SLOT, name, member, d, fill) \
    Spec{name, ::ravlin::granite_conformer::vec(d), 1, Kinds::f32, fill, SLOT(member)}

// The encoder's input linear and its CTC head with the bypass back to d.
#define GRANITE_CTC_ENCODER_IO(SLOT, in, d, out)                                 \
    LINEAR(SLOT, "enc.input_linear", input_linear_w, input_linear_b, in, d),     \
        LINEAR(SLOT, "enc.ctc_proj", ctc_proj_w, ctc_proj_b, d, out),            \
        LINEAR(SLOT, "enc.ctc_bypass", ctc_bypass_w, ctc_bypass_b, out, d)

// The tensors of one granite_conformer::EncoderBlock in "enc.blocks.%d.":
// SEP ("." or "_") joins a module and its part ("ff1" SEP "up").
#define GRANITE_ENCODER_BLOCK_SPECS(SLOT, SEP, D, F, C, Hh, Hh2, Hd, Pos, C2, K)                                      \
    NORM(SLOT, "enc.blocks.%d.norm_ff1", norm_ff1_w, norm_ff1_b, D),                                                  \
        LINEAR(SLOT, "enc.blocks.%d.ff1" SEP "up", ff1_up_w, ff1_up_b, D, F),                                         \
        LINEAR(SLOT, "enc.blocks.%d.ff1" SEP "down", ff1_down_w, ff1_down_b, F, D),                                   \
        NORM(SLOT, "enc.blocks.%d.norm_attn", norm_attn_w, norm_attn_b, D),                                           \
        Spec{"enc.blocks.%d.attn" SEP "q.weight", ::ravlin::granite_conformer::mat(D, Hh), 2, Kinds::matrix,          \
             Fill::matrix, SLOT(attn_q_w)},                                                                           \
        Spec{"enc.blocks.%d.attn" SEP "kv.weight", ::ravlin::granite_conformer::mat(D, Hh2), 2, Kinds::matrix,        \
             Fill::matrix, SLOT(attn_kv_w)},                                                                          \
        LINEAR(SLOT, "enc.blocks.%d.attn" SEP "out", attn_out_w, attn_out_b, Hh, D),                                  \
        Spec{"enc.blocks.%d.attn" SEP "rel_pos_emb.weight", ::ravlin::granite_conformer::mat(Hd, Pos), 2,             \
             Kinds::matrix, Fill::matrix, SLOT(rel_pos_emb)},                                                         \
        NORM(SLOT, "enc.blocks.%d.norm_conv", norm_conv_w, norm_conv_b, D),                                           \
        Spec{"enc.blocks.%d.conv" SEP "pointwise1.weight", {weights::fixed(1), D, C2}, 3, Kinds::kernel,             \
             Fill::kernel, SLOT(pw1_w)},                                                                              \
        VEC(SLOT, "enc.blocks.%d.conv" SEP "pointwise1.bias", pw1_b, C2, Fill::bias),                                 \
        Spec{"enc.blocks.%d.conv" SEP "depthwise.weight", {K, weights::fixed(1), C}, 3, Kinds::kernel, Fill::kernel, \
             SLOT(dw_w)},                                                                                             \
        GRANITE_BATCH_NORM_SPECS(SLOT, "enc.blocks.%d.conv" SEP "bn", C),                                             \
        Spec{"enc.blocks.%d.conv" SEP "pointwise2.weight", {weights::fixed(1), C, D}, 3, Kinds::kernel,              \
             Fill::kernel, SLOT(pw2_w)},                                                                              \
        VEC(SLOT, "enc.blocks.%d.conv" SEP "pointwise2.bias", pw2_b, D, Fill::bias),                                  \
        NORM(SLOT, "enc.blocks.%d.norm_ff2", norm_ff2_w, norm_ff2_b, D),                                              \
        LINEAR(SLOT, "enc.blocks.%d.ff2" SEP "up", ff2_up_w, ff2_up_b, D, F),                                         \
        LINEAR(SLOT, "enc.blocks.%d.ff2" SEP "down", ff2_down_w, ff2_down_b, F, D),                                   \
        NORM(SLOT, "enc.blocks.%d.norm_post", norm_post_w, norm_post_b, D)

// The convolution module's batch norm (weight, bias, running mean and variance).
#define GRANITE_BATCH_NORM_SPECS(SLOT, p, C)                           \
    VEC(SLOT, p ".weight", bn_w, C, Fill::ones), VEC(SLOT, p ".bias", bn_b, C, Fill::bias), \
        VEC(SLOT, p ".running_mean", bn_mean, C, Fill::bias), VEC(SLOT, p ".running_var", bn_var, C, Fill::ones)
