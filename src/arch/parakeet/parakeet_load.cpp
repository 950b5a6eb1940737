// Parakeet loading: the tensor table, the header and weight slots, the folded
// batch norm, the session and the family record.
#include <cmath>
#include <memory>
#include <stdexcept>

#include "arch/parakeet/parakeet.h"
#include "arch/sortformer/sortformer_model.h"
#include "base/log.h"
#include "runtime/compute.h"
#include "runtime/weights.h"

namespace ravlin::parakeet {

// Gathers this block's tensor pointers into the struct that the shared conformer code reads. No
// tensor data is copied, so a view taken before the batch norm fold or the F32 promotion keeps the
// old pointers; take it after loading ends.
conformer::BlockView ParakeetBlock::view() const {
    conformer::BlockView v;
    v.ff1_norm_w = norm_ff1_w, v.ff1_norm_b = norm_ff1_b;
    v.ff1_w1 = ff1_linear1_w, v.ff1_b1 = ff1_linear1_b, v.ff1_w2 = ff1_linear2_w, v.ff1_b2 = ff1_linear2_b;
    v.attn_norm_w = norm_attn_w, v.attn_norm_b = norm_attn_b;
    v.q_w = linear_q_w, v.q_b = linear_q_b, v.k_w = linear_k_w, v.k_b = linear_k_b;
    v.v_w = linear_v_w, v.v_b = linear_v_b, v.out_w = linear_out_w, v.out_b = linear_out_b;
    v.pos_w = linear_pos_w, v.pos_bias_u = pos_bias_u, v.pos_bias_v = pos_bias_v, v.qkv_w = qkv_w, v.qkv_b = qkv_b;
    v.conv_norm_w = norm_conv_w, v.conv_norm_b = norm_conv_b;
    v.pw1_w = pointwise1_w, v.pw1_b = pointwise1_b, v.dw_w = depthwise_w, v.dw_b = depthwise_b;
    v.pw2_w = pointwise2_w, v.pw2_b = pointwise2_b;
    // Filled in by fold_block_batch_norm, not by the tensor table, so these two mean something
    // only after the fold has run on a batch norm model.
    v.bn_scale = bn_scale, v.bn_shift = bn_shift;
    // The same two file tensors serve both norm types: with batch norm they are inputs of the
    // fold, otherwise they are handed on as the layer norm weight and bias.
    v.conv_ln_w = conv_bn_w, v.conv_ln_b = conv_bn_b;
    v.ff2_norm_w = norm_ff2_w, v.ff2_norm_b = norm_ff2_b;
    v.ff2_w1 = ff2_linear1_w, v.ff2_b1 = ff2_linear1_b, v.ff2_w2 = ff2_linear2_w, v.ff2_b2 = ff2_linear2_b;
    v.out_norm_w = norm_out_w, v.out_norm_b = norm_out_b;
    return v;
}

namespace {

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using W = ParakeetWeights;
using Spec = weights::TensorSpec<W>;

// Named dimensions; the last ones are counts and presence flags (1 or 0).
enum : int {
    // Each name is an index into the Dims array that parakeet_dims fills. A new name needs a line
    // there too: an entry left unset stays 0, which reads as a zero extent, an empty group or an
    // absent tensor, depending on where the table uses it.
    kC, kCG, kD, kD2, kF, kDh, kH, kK, kP, kP4, kV, kJ, kVE, kN, kDQ, kR, kA, kW,
    kLayers, kPredLayers, kSpk, kSpkLayer, kBias, kBatchNorm, kTransducer, kCtc, kPrompt, kBg, kVad,
};

// Turns the header values into the numbers behind the symbols above. The table itself stays
// constant and is resolved against these numbers at bind time, so a change to hp affects only the
// binds that come after it. `block` matters just for kSpkLayer.
weights::Dims parakeet_dims(const ParakeetHParams& hp, int block) {
    weights::Dims d{};
    const bool causal = hp.att_context_style == k_style_chunked_limited;
    d[kC] = hp.subsampling_channels;
    // Input width of the projection after the convolutions: channels times the mel extent they
    // leave, which depends on the causal flag. With 256 channels and an extent of 16 it is 4096.
    // The operand is widened first so that the product is formed in 64 bits.
    d[kCG] = int64_t{hp.subsampling_channels} * conformer::pre_encode_extent(hp.num_mels, causal);
    d[kD] = hp.d_model, d[kD2] = 2 * int64_t{hp.d_model}, d[kF] = hp.d_ff;
    // Width of one attention head, for example 1024 / 8 = 128. A header with zero heads gives 0
    // here instead of a division by zero.
    d[kDh] = hp.n_heads > 0 ? hp.d_model / hp.n_heads : 0, d[kH] = hp.n_heads, d[kK] = hp.conv_kernel;
    d[kP] = hp.predictor_hidden, d[kP4] = 4 * int64_t{hp.predictor_hidden}, d[kV] = hp.predictor_vocab;
    // The joint output covers the predictor vocabulary plus the extra outputs: 1025 and 5 give
    // 1030.
    d[kJ] = hp.joint_hidden, d[kVE] = int64_t{hp.predictor_vocab} + hp.num_extra_outputs;
    d[kN] = hp.ctc_n_classes, d[kDQ] = int64_t{hp.d_model} + hp.num_prompts, d[kR] = hp.prompt_hidden;
    d[kA] = hp.vad_hidden, d[kW] = hp.vad_context_kernel;
    // Every head kind other than CTC counts as a transducer, so exactly one of kTransducer and
    // kCtc is 1.
    const bool transducer = hp.head_kind != k_head_ctc;
    d[kLayers] = std::max(hp.n_layers, 0);
    // A CTC model gets zero predictor layers whatever its header says, which is why the LSTM
    // tensors in the table need no presence flag of their own.
    d[kPredLayers] = transducer ? std::max(hp.predictor_n_layers, 0) : 0;
    // The number of speaker kernels is the length of the layer list, and 0 when the feature is off
    // even if the list has entries.
    d[kSpk] = hp.has_spk_kernel ? static_cast<int64_t>(hp.spk_kernel_layers.size()) : 0;
    // Maps the position of a kernel to the encoder layer it belongs to. The bounds check also
    // covers calls with a negative block, for which the entry stays 0.
    if (block >= 0 && static_cast<size_t>(block) < hp.spk_kernel_layers.size())
        d[kSpkLayer] = hp.spk_kernel_layers[static_cast<size_t>(block)];
    d[kBias] = hp.use_bias, d[kBatchNorm] = hp.conv_norm_type == k_conv_norm_batch;
    d[kTransducer] = transducer, d[kCtc] = !transducer, d[kPrompt] = hp.has_prompt;
    d[kBg] = hp.add_bg_spk_kernel, d[kVad] = hp.has_vad;
    return d;
}

// Shapes always carry four extents; the unused trailing ones are value-initialized, and the
// dimension count in the Spec tells how many are meant.
constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
// ggml order: the input width comes first (ne[0]) and the output width second, the reverse of the
// usual rows-by-columns notation.
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

// The slot macros yield a function that returns a reference to the pointer member to be filled. A
// function is used rather than an address because the table is shared by all models and the
// vectors it indexes are sized only during binding.
#define WS(member) RAVLIN_SLOT(W, member)
// `block` here is the index parameter of the slot function. It selects the element with no range
// check, so the group's resize callback has to run before any slot of that group is used.
#define BLK(member) RAVLIN_SLOT(W, blocks[static_cast<size_t>(block)].member)
#define LSTM(member) RAVLIN_SLOT(W, predictor.layers[static_cast<size_t>(block)].member)
// Indexes by position in spk_kernels, not by encoder layer number; the two differ as soon as the
// kernels skip a layer.
#define SPK(member) RAVLIN_SLOT(W, spk_kernels[static_cast<size_t>(block)].member)

// A required tensor present where `when` is not 0 (always for -1).
Spec matrix(const char* name, weights::Extent in, weights::Extent out, ggml_tensor*& (*slot)(W&, int),
            int8_t when = -1) {
    // Positional initialization: name, shape, dimension count, accepted storage types, fill rule
    // and slot, in the field order of TensorSpec.
    Spec s{name, mat(in, out), 2, Kinds::matrix, Fill::matrix, slot};
    s.when = when;
    return s;
}
// One-dimensional F32 tensor. The fold reads such vectors back as raw floats, so the batch norm
// entries depend on the fixed F32 kind.
Spec vector_of(const char* name, weights::Extent n, Fill fill, ggml_tensor*& (*slot)(W&, int), int8_t when = -1) {
    Spec s{name, vec(n), 1, Kinds::f32, fill, slot};
    s.when = when;
    return s;
}
// Convolution weights take their own set of storage types and pass the dimension count explicitly,
// since the table has both 3-D and 4-D kernels.
Spec kernel(const char* name, std::array<weights::Extent, 4> shape, int n_dims, ggml_tensor*& (*slot)(W&, int),
            int8_t when = -1) {
    Spec s{name, shape, n_dims, Kinds::kernel, Fill::kernel, slot};
    s.when = when;
    return s;
}
// A pointwise convolution: a matrix when stored with two dimensions, else a [1, in, out] kernel.
Spec pointwise(const char* name, weights::Extent in, weights::Extent out, ggml_tensor*& (*slot)(W&, int)) {
    Spec s = matrix(name, in, out, slot);
    // Allows the second layout. For in = 1024 and out = 2048 the tensor may be stored as [1024,
    // 2048] or as [1, 1024, 2048], the latter with the kernel storage types.
    s.lift = true;
    s.lift_kinds = Kinds::kernel;
    return s;
}

// Builds the groups in binding order. The position of a group is part of the contract:
// bind_encoder_weights takes the leading k_encoder_groups, and build_parakeet_weights splits the
// list at kCtcGroup, so inserting or moving a group means checking both constants.
ParakeetTensorTable make_table() {
    const auto C = dim(kC), D = dim(kD), F = dim(kF), P = dim(kP), J = dim(kJ), A = dim(kA);
    ParakeetTensorTable t{k_tag, parakeet_dims, {}};
    // A count of -1 marks a group that is bound once, without a %d in its names. Kernels with
    // shape [3, 3, 1, C] see one input channel per filter; the [1, 1, C, C] ones mix the channels.
    t.groups.push_back({-1,
                        {
                            kernel("enc.pre_encode.conv.0.weight", {fixed(3), fixed(3), fixed(1), C}, 4,
                                   WS(pre_encode.conv0_w)),
                            vector_of("enc.pre_encode.conv.0.bias", C, Fill::bias, WS(pre_encode.conv0_b)),
                            kernel("enc.pre_encode.conv.2.weight", {fixed(3), fixed(3), fixed(1), C}, 4,
                                   WS(pre_encode.conv2_w)),
                            vector_of("enc.pre_encode.conv.2.bias", C, Fill::bias, WS(pre_encode.conv2_b)),
                            kernel("enc.pre_encode.conv.3.weight", {fixed(1), fixed(1), C, C}, 4,
                                   WS(pre_encode.conv3_w)),
                            vector_of("enc.pre_encode.conv.3.bias", C, Fill::bias, WS(pre_encode.conv3_b)),
                            kernel("enc.pre_encode.conv.5.weight", {fixed(3), fixed(3), fixed(1), C}, 4,
                                   WS(pre_encode.conv5_w)),
                            vector_of("enc.pre_encode.conv.5.bias", C, Fill::bias, WS(pre_encode.conv5_b)),
                            kernel("enc.pre_encode.conv.6.weight", {fixed(1), fixed(1), C, C}, 4,
                                   WS(pre_encode.conv6_w)),
                            vector_of("enc.pre_encode.conv.6.bias", C, Fill::bias, WS(pre_encode.conv6_b)),
                            matrix("enc.pre_encode.out.weight", dim(kCG), D, WS(pre_encode.out_w)),
                            vector_of("enc.pre_encode.out.bias", D, Fill::bias, WS(pre_encode.out_b)),
                        }});
    // One set of tensors per encoder layer. The batch norm statistics are required only under
    // kBatchNorm, and the biases of the linear and convolution layers only under kBias; the norm
    // biases are always required. The callback replaces the vector with empty blocks, which drops
    // earlier pointers, and clamps a negative count that would turn into a huge size_t.
    t.groups.push_back(
        {kLayers,
         {
             vector_of("enc.blocks.%d.norm_ff1.weight", D, Fill::ones, BLK(norm_ff1_w)),
             vector_of("enc.blocks.%d.norm_ff1.bias", D, Fill::zeros, BLK(norm_ff1_b)),
             matrix("enc.blocks.%d.ff1.linear1.weight", D, F, BLK(ff1_linear1_w)),
             matrix("enc.blocks.%d.ff1.linear2.weight", F, D, BLK(ff1_linear2_w)),
             vector_of("enc.blocks.%d.norm_attn.weight", D, Fill::ones, BLK(norm_attn_w)),
             vector_of("enc.blocks.%d.norm_attn.bias", D, Fill::zeros, BLK(norm_attn_b)),
             matrix("enc.blocks.%d.attn.linear_q.weight", D, D, BLK(linear_q_w)),
             matrix("enc.blocks.%d.attn.linear_k.weight", D, D, BLK(linear_k_w)),
             matrix("enc.blocks.%d.attn.linear_v.weight", D, D, BLK(linear_v_w)),
             matrix("enc.blocks.%d.attn.linear_out.weight", D, D, BLK(linear_out_w)),
             matrix("enc.blocks.%d.attn.linear_pos.weight", D, D, BLK(linear_pos_w)),
             Spec{"enc.blocks.%d.attn.pos_bias_u", mat(dim(kDh), dim(kH)), 2, Kinds::f32, Fill::bias,
                  BLK(pos_bias_u)},
             Spec{"enc.blocks.%d.attn.pos_bias_v", mat(dim(kDh), dim(kH)), 2, Kinds::f32, Fill::bias,
                  BLK(pos_bias_v)},
             vector_of("enc.blocks.%d.norm_conv.weight", D, Fill::ones, BLK(norm_conv_w)),
             vector_of("enc.blocks.%d.norm_conv.bias", D, Fill::zeros, BLK(norm_conv_b)),
             pointwise("enc.blocks.%d.conv.pointwise1.weight", D, dim(kD2), BLK(pointwise1_w)),
             kernel("enc.blocks.%d.conv.depthwise.weight", {dim(kK), fixed(1), D}, 3, BLK(depthwise_w)),
             pointwise("enc.blocks.%d.conv.pointwise2.weight", D, D, BLK(pointwise2_w)),
             vector_of("enc.blocks.%d.conv.bn.weight", D, Fill::ones, BLK(conv_bn_w)),
             vector_of("enc.blocks.%d.conv.bn.bias", D, Fill::bias, BLK(conv_bn_b)),
             vector_of("enc.blocks.%d.conv.bn.running_mean", D, Fill::bias, BLK(conv_bn_mean), kBatchNorm),
             vector_of("enc.blocks.%d.conv.bn.running_var", D, Fill::ones, BLK(conv_bn_var), kBatchNorm),
             vector_of("enc.blocks.%d.norm_ff2.weight", D, Fill::ones, BLK(norm_ff2_w)),
             vector_of("enc.blocks.%d.norm_ff2.bias", D, Fill::zeros, BLK(norm_ff2_b)),
             matrix("enc.blocks.%d.ff2.linear1.weight", D, F, BLK(ff2_linear1_w)),
             matrix("enc.blocks.%d.ff2.linear2.weight", F, D, BLK(ff2_linear2_w)),
             vector_of("enc.blocks.%d.norm_out.weight", D, Fill::ones, BLK(norm_out_w)),
             vector_of("enc.blocks.%d.norm_out.bias", D, Fill::zeros, BLK(norm_out_b)),
             vector_of("enc.blocks.%d.ff1.linear1.bias", F, Fill::bias, BLK(ff1_linear1_b), kBias),
             vector_of("enc.blocks.%d.ff1.linear2.bias", D, Fill::bias, BLK(ff1_linear2_b), kBias),
             vector_of("enc.blocks.%d.attn.linear_q.bias", D, Fill::bias, BLK(linear_q_b), kBias),
             vector_of("enc.blocks.%d.attn.linear_k.bias", D, Fill::bias, BLK(linear_k_b), kBias),
             vector_of("enc.blocks.%d.attn.linear_v.bias", D, Fill::bias, BLK(linear_v_b), kBias),
             vector_of("enc.blocks.%d.attn.linear_out.bias", D, Fill::bias, BLK(linear_out_b), kBias),
             vector_of("enc.blocks.%d.conv.pointwise1.bias", dim(kD2), Fill::bias, BLK(pointwise1_b), kBias),
             vector_of("enc.blocks.%d.conv.depthwise.bias", D, Fill::bias, BLK(depthwise_b), kBias),
             vector_of("enc.blocks.%d.conv.pointwise2.bias", D, Fill::bias, BLK(pointwise2_b), kBias),
             vector_of("enc.blocks.%d.ff2.linear1.bias", F, Fill::bias, BLK(ff2_linear1_b), kBias),
             vector_of("enc.blocks.%d.ff2.linear2.bias", D, Fill::bias, BLK(ff2_linear2_b), kBias),
         },
         [](W& w, int n) { w.blocks.assign(static_cast<size_t>(std::max(n, 0)), ParakeetBlock{}); }});
    // back() is the encoder block group only because this line directly follows its push; a group
    // pushed in between would get the flag instead.
    t.groups.back().batched = true;
    // The embedding width equals the predictor's hidden size, so the first LSTM layer can have the
    // same input width as the later ones.
    t.groups.push_back({-1, {matrix("pred.embed.weight", P, dim(kV), WS(predictor.embed), kTransducer)}});
    // The weights of the four LSTM gates are stacked in one matrix, hence the output width of 4 *
    // P: a hidden size of 640 gives 2560.
    t.groups.push_back({kPredLayers,
                        {
                            matrix("pred.lstm.%d.Wx", P, dim(kP4), LSTM(wx)),
                            matrix("pred.lstm.%d.Wh", P, dim(kP4), LSTM(wh)),
                            vector_of("pred.lstm.%d.bias", dim(kP4), Fill::bias, LSTM(bias)),
                        },
                        [](W& w, int n) {
                            w.predictor.layers.assign(static_cast<size_t>(std::max(n, 0)), ParakeetPredictor::LstmLayer{});
                        }});
    // Encoder and predictor outputs are both projected to the joint width J, so the two can be
    // combined before joint.out maps J to the output classes.
    t.groups.push_back({-1,
                        {
                            matrix("joint.enc.weight", D, J, WS(joint_enc_w), kTransducer),
                            vector_of("joint.enc.bias", J, Fill::bias, WS(joint_enc_b), kTransducer),
                            matrix("joint.pred.weight", P, J, WS(joint_pred_w), kTransducer),
                            vector_of("joint.pred.bias", J, Fill::bias, WS(joint_pred_b), kTransducer),
                            matrix("joint.out.weight", J, dim(kVE), WS(joint_out_w), kTransducer),
                            vector_of("joint.out.bias", dim(kVE), Fill::bias, WS(joint_out_b), kTransducer),
                        }});
    // The CTC group: bound after the checks of "head.ctc.weight" (its class count sets kN).
    Spec ctc_w{"head.ctc.weight", {fixed(1), D, dim(kN)}, 3, Kinds::matrix, Fill::matrix, WS(ctc_w)};
    // Spec has no constructor argument for the condition in this form, so it is set afterwards, as
    // the helpers above do.
    ctc_w.when = kCtc;
    // This push must stay the sixth one, index 5, to agree with kCtcGroup. If it landed earlier,
    // its shape check would run with a kN not yet taken from the file.
    t.groups.push_back({-1, {ctc_w, vector_of("head.ctc.bias", dim(kN), Fill::bias, WS(ctc_b), kCtc)}});
    // The first layer takes d_model + num_prompts inputs, for example 1024 + 128 = 1152, and the
    // second returns to d_model, so the width after the prompt stage is that of the encoder.
    t.groups.push_back({-1,
                        {
                            matrix("prompt.mlp.0.weight", dim(kDQ), dim(kR), WS(prompt_w0), kPrompt),
                            vector_of("prompt.mlp.0.bias", dim(kR), Fill::bias, WS(prompt_b0), kPrompt),
                            matrix("prompt.mlp.2.weight", dim(kR), D, WS(prompt_w2), kPrompt),
                            vector_of("prompt.mlp.2.bias", D, Fill::bias, WS(prompt_b2), kPrompt),
                        }});
    // Each kernel is a pair of D by D layers, with a second pair for the background when kBg is
    // set. The group count is the number of kernels, not of encoder layers.
    weights::TensorGroup<W> spk{kSpk,
                      {
                          matrix("enc.spk_kernel.%d.0.weight", D, D, SPK(w0)),
                          vector_of("enc.spk_kernel.%d.0.bias", D, Fill::bias, SPK(b0)),
                          matrix("enc.spk_kernel.%d.3.weight", D, D, SPK(w3)),
                          vector_of("enc.spk_kernel.%d.3.bias", D, Fill::bias, SPK(b3)),
                          matrix("enc.bg_spk_kernel.%d.0.weight", D, D, SPK(bg_w0), kBg),
                          vector_of("enc.bg_spk_kernel.%d.0.bias", D, Fill::bias, SPK(bg_b0), kBg),
                          matrix("enc.bg_spk_kernel.%d.3.weight", D, D, SPK(bg_w3), kBg),
                          vector_of("enc.bg_spk_kernel.%d.3.bias", D, Fill::bias, SPK(bg_b3), kBg),
                      },
                      [](W& w, int n) { w.spk_kernels.assign(static_cast<size_t>(std::max(n, 0)), ParakeetSpkKernel{}); }};
    // The %d in these names is the encoder layer number instead of the position. With
    // spk_kernel_layers = {0, 5}, the second kernel lands in spk_kernels[1] but is looked up as
    // "enc.spk_kernel.5.0.weight".
    spk.name_sym = kSpkLayer;
    t.groups.push_back(spk);
    // Three convolutions: D to A channels, a context kernel of width kW over A channels, then A to
    // a single output channel.
    t.groups.push_back({-1,
                        {
                            kernel("vad.proj.weight", {fixed(1), D, A}, 3, WS(vad_proj_w), kVad),
                            vector_of("vad.proj.bias", A, Fill::bias, WS(vad_proj_b), kVad),
                            kernel("vad.ctx.weight", {dim(kW), A, A}, 3, WS(vad_ctx_w), kVad),
                            vector_of("vad.ctx.bias", A, Fill::bias, WS(vad_ctx_b), kVad),
                            kernel("vad.out.weight", {fixed(1), A, fixed(1)}, 3, WS(vad_out_w), kVad),
                            vector_of("vad.out.bias", fixed(1), Fill::bias, WS(vad_out_b), kVad),
                        }});
    return t;
}

#undef WS
#undef BLK
#undef LSTM
#undef SPK

// Index of the CTC group in the table.
constexpr size_t kCtcGroup = 5;

}  // namespace

// Built on the first call and shared from then on; C++ guarantees that concurrent first calls
// construct it once. Callers that need a variation must copy it.
const ParakeetTensorTable& parakeet_tensor_table() {
    static const ParakeetTensorTable table = make_table();
    return table;
}

// Binds just the leading encoder groups, for a model that reuses this encoder with its own prefix.
// hp is const here because none of these extents is learned from the file.
ravlin_status bind_encoder_weights(ggml_context* ctx, const ParakeetHParams& hp, ParakeetWeights& w,
                                   const char* prefix, const char* tag) {
    if (!tag) return weights::bind_groups(ctx, parakeet_tensor_table(), hp, w, 0, k_encoder_groups, prefix);
    // A copy carries the caller's tag, since the shared table must keep its own. The copy lives
    // until the bind returns.
    ParakeetTensorTable named = parakeet_tensor_table();
    named.tag = tag;
    return weights::bind_groups(ctx, named, hp, w, 0, k_encoder_groups, prefix);
}

// Binds the whole table in two passes around the CTC class count, which is read from the file
// rather than the header. That is why hp is not const: ctc_n_classes is overwritten for CTC
// models.
ravlin_status build_parakeet_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w, const char* prefix) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    const ParakeetTensorTable& t = parakeet_tensor_table();
    RAVLIN_TRY(weights::bind_groups(ctx, t, hp, w, 0, kCtcGroup, prefix));
    if (hp.head_kind == k_head_ctc) {
        const std::string name = std::string(prefix ? prefix : "") + "head.ctc.weight";
        const ggml_tensor* ctc = ggml_get_tensor(ctx, name.c_str());
        if (!ctc) return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: missing tensor \"%s\"", k_tag, name.c_str());
        // ggml sets unused dimensions to 1, so a weight stored with only two dimensions is refused
        // here as well as one with a single class.
        if (ctc->ne[2] <= 1)
            return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: head.ctc.weight vocab+1 (=%lld) must be > 1", k_tag,
                                    static_cast<long long>(ctc->ne[2]));
        // Has to be set before the next bind, which computes kN from it. A weight of shape [1,
        // 1024, 1025] gives 1025 classes, and the bias is then checked against the same number.
        hp.ctc_n_classes = static_cast<int32_t>(ctc->ne[2]);
    }
    RAVLIN_TRY(weights::bind_groups(ctx, t, hp, w, kCtcGroup, t.groups.size(), prefix));
    // Run after the second bind, because its resize callback replaces the kernels and would wipe
    // these fields.
    for (ParakeetSpkKernel& k : w.spk_kernels) k.has_bg = hp.add_bg_spk_kernel;
    for (size_t i = 0; i < w.spk_kernels.size() && i < hp.spk_kernel_layers.size(); ++i)
        w.spk_kernels[i].layer = hp.spk_kernel_layers[i];
    return RAVLIN_OK;
}

// Handles a model at any stage of loading: each context is tested on its own, since a load that
// failed half way may have created some of them and not others. The contexts made here hold only
// tensor descriptors, so their data buffers are released separately.
ParakeetModel::~ParakeetModel() {
    if (bn_ctx) ggml_free(bn_ctx);
    bn_ctx = nullptr;
    safe_buffer_free(bn_buffer);
    bn_buffer = nullptr;
    if (pw_f32_ctx) ggml_free(pw_f32_ctx);
    pw_f32_ctx = nullptr;
    safe_buffer_free(pw_f32_buffer);
    pw_f32_buffer = nullptr;
    if (diar_bn_ctx) ggml_free(diar_bn_ctx);
    diar_bn_ctx = nullptr;
    safe_buffer_free(diar_bn_buffer);
    diar_bn_buffer = nullptr;
    if (weight_ctx) ggml_free(weight_ctx);
    weight_ctx = nullptr;
}

// Turns batch norm into one multiply and one add per channel. Inference computes g * (x - mu) /
// sqrt(var + eps) + beta, which equals x * scale + shift. The four source tensors of every block
// must be bound and their data loaded. With no blocks the output pointers are left untouched.
ravlin_status fold_block_batch_norm(std::vector<ParakeetBlock>& blocks, int64_t d_model, ggml_backend_t backend,
                                    ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer) {
    const size_t n = blocks.size();
    if (n == 0) return RAVLIN_OK;
    if (!backend) return RAVLIN_ERR_OUT_OF_MEMORY;
    const int64_t D = d_model;
    // Room for two descriptors per block, 48 for 24 layers, and no tensor data because no_alloc is
    // true. Creating more tensors in this context requires raising the count.
    ggml_init_params ip{(2 * n) * ggml_tensor_overhead() + 256, nullptr, true};
    *out_ctx = ggml_init(ip);
    if (!*out_ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    // All descriptors are created first, since the allocation below covers just the tensors that
    // are in the context at that moment.
    for (ParakeetBlock& b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, D);
        b.bn_shift = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, D);
    }
    *out_buffer = ggml_backend_alloc_ctx_tensors(*out_ctx, backend);
    // On this failure the context stays in *out_ctx and belongs to the caller; for ParakeetModel
    // the destructor frees it.
    if (!*out_buffer) return RAVLIN_ERR_OUT_OF_MEMORY;
    std::vector<float> g(static_cast<size_t>(D)), be(g.size()), mu(g.size()), var(g.size()), scale(g.size()),
        shift(g.size());
    for (ParakeetBlock& b : blocks) {
        // The weights may live in device memory, so they go through host vectors, which are reused
        // from block to block.
        ggml_backend_tensor_get(b.conv_bn_w, g.data(), 0, g.size() * sizeof(float));
        ggml_backend_tensor_get(b.conv_bn_b, be.data(), 0, be.size() * sizeof(float));
        ggml_backend_tensor_get(b.conv_bn_mean, mu.data(), 0, mu.size() * sizeof(float));
        ggml_backend_tensor_get(b.conv_bn_var, var.data(), 0, var.size() * sizeof(float));
        for (size_t i = 0; i < g.size(); ++i) {
            // The epsilon keeps a channel with zero variance finite. Example: g = 2, var = 4, mu =
            // 3, beta = 1 give a scale of about 1 and a shift of about -2, so x = 5 maps to 3, the
            // same as 2 * (5 - 3) / 2 + 1.
            scale[i] = g[i] / std::sqrt(var[i] + 1e-5f);
            shift[i] = be[i] - mu[i] * scale[i];
        }
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return RAVLIN_OK;
}

// Stores the context and buffer in the model, which owns them from then on, including after a
// partial failure.
ravlin_status fuse_batch_norm(ParakeetModel& m) {
    if (m.tensors.blocks.empty()) return RAVLIN_OK;
    if (m.plan.backends.empty()) return RAVLIN_ERR_OUT_OF_MEMORY;
    return fold_block_batch_norm(m.tensors.blocks, m.hparams.d_model, m.plan.backends.back(), &m.bn_ctx,
                                 &m.bn_buffer);
}

namespace {

// F32 copies of the F16 pointwise weights when the model runs on the CPU.
ravlin_status promote_conv_pw_to_f32_on_cpu(ParakeetModel& m) {
    // Each entry pairs the address of the block's member with the tensor it holds now. The
    // addresses point into the blocks vector, so it must not be resized while they are in use.
    std::vector<load_common::ConvPwF32Slot> slots;
    for (ParakeetBlock& b : m.tensors.blocks) {
        if (b.pointwise1_w && b.pointwise1_w->type == GGML_TYPE_F16) slots.push_back({&b.pointwise1_w, b.pointwise1_w});
        if (b.pointwise2_w && b.pointwise2_w->type == GGML_TYPE_F16) slots.push_back({&b.pointwise2_w, b.pointwise2_w});
    }
    if (slots.empty()) return RAVLIN_OK;
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(m.plan, slots, k_tag, &m.pw_f32_ctx, &m.pw_f32_buffer);
}

// Only the window and the padding mode are fixed here; the other settings come from the header.
ravlin_status build_frontend(ParakeetModel& m) {
    const ParakeetHParams& hp = m.hparams;
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.window = "hann_symmetric";
    c.normalize = hp.normalize;
    c.pad_mode = "constant";
    m.frontend.reset();
    // The constructor reports bad settings by throwing. The exception becomes a load status here,
    // and the front end is left empty.
    try {
        m.frontend.emplace(c);
    } catch (const std::invalid_argument& e) {
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: front-end settings refused (%s)", k_tag, e.what());
    }
    return RAVLIN_OK;
}

// The unique_ptr owns the model until the header has been read, so an early return frees it and
// leaves *out unchanged.
ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    auto model = std::make_unique<ParakeetModel>();
    model->arch = &arch;
    RAVLIN_TRY(read_model_header(loader, *model, model->tok, model->hparams, model->offline_variant));
    *out = model.release();
    return RAVLIN_OK;
}

// Order matters: slots are bound on descriptors, then the backends are chosen, then the data is
// read, and only then can the steps that need tensor values run. On failure the partly filled
// model stays with the caller.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    auto* m = static_cast<ParakeetModel*>(base);
    RAVLIN_TRY(build_frontend(*m));
    // Ownership of the tensor context passes to the model, whose destructor frees it.
    m->weight_ctx = loader.take_tensors();
    if (!m->weight_ctx) return RAVLIN_ERR_GGUF_LOAD;
    RAVLIN_TRY(build_parakeet_weights(m->weight_ctx, m->hparams, m->tensors));
    DiarizerKeys diarizer;
    RAVLIN_TRY(read_diarizer_keys(loader.gguf, diarizer));
    if (diarizer.embedded) {
        m->diarizer = sortformer::make_embedded_diarizer();
        m->diarizer_weights = std::make_unique<sortformer::EmbeddedWeights>();
        // The diarizer binds its tensors under a prefix in the same weight context, so the single
        // load_weights call below covers them too.
        RAVLIN_TRY(sortformer::init_embedded_diarizer(loader.gguf, m->weight_ctx, diarizer.tensor_prefix.c_str(),
                                                      *m->diarizer, *m->diarizer_weights));
        try {
            m->diar_frontend.emplace(sortformer::mel_config(m->diarizer->hparams));
        } catch (const std::invalid_argument& e) {
            return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: diarizer front-end settings refused (%s)", k_tag,
                                    e.what());
        }
    }
    RAVLIN_TRY(load_common::init_backends(params.backend, params.device, k_tag, m->plan));
    m->adopt_primary_backend_name();
    // Needs both the plan and the bound slots, and comes before the data is read.
    load_common::widen_batched_matrices(m->plan, weights::batched_matrices(parakeet_tensor_table(), m->hparams, m->tensors),
                                        k_tag);
    RAVLIN_TRY(load_common::load_weights(loader.path.c_str(), loader.gguf, m->weight_ctx, m->plan, &params, k_tag,
                                         m->weights));
    // The diarizer's own batch norm is folded separately, into its own context and buffer.
    if (m->diarizer) {
        if (m->plan.backends.empty()) return RAVLIN_ERR_OUT_OF_MEMORY;
        RAVLIN_TRY(sortformer::fuse_embedded_diar_bn(*m->diarizer, *m->diarizer_weights, m->plan.backends.back(),
                                                     &m->diar_bn_ctx, &m->diar_bn_buffer));
    }
    // Reads the batch norm tensors back from the backend, so it cannot move above load_weights.
    if (m->hparams.conv_norm_type == k_conv_norm_batch) RAVLIN_TRY(fuse_batch_norm(*m));
    RAVLIN_TRY(promote_conv_pw_to_f32_on_cpu(*m));
    DecoderTensorData data;
    RAVLIN_TRY(read_decoder_tensor_data(m->weight_ctx, m->hparams, data));
    return build_host_decoder_weights(m->hparams, std::move(data), m->host_decoder);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    // The address of `arch` identifies the family; a model from another one is turned away before
    // a session is made.
    if (!model || model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<ParakeetSession>();
    s->model = model;
    s->threads = params.n_threads;
    s->kv_type = params.kv_type;
    // The runner is prepared only when the plan has backends; if that fails, the unique_ptr
    // discards the session.
    if (!model->plan.backends.empty()) RAVLIN_TRY(s->runner.ensure(model->plan.backends, s->threads, "parakeet run"));
    *out = s.release();
    return RAVLIN_OK;
}

}  // namespace

// The entry points of this family. load_header creates the model and load_weights then completes
// that same object. The object's address also serves as the identity check in init_context, so
// models must point at this instance and not at a copy.
const Arch arch = {
    .name = "parakeet",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .stream_validate = stream_validate,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_finalize = stream_finalize,
    .stream_reset = stream_reset,
    .accepts_ext_kind = accepts_ext_kind_slot,
    .stable_prefix = StablePrefix::token_entries,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::parakeet
