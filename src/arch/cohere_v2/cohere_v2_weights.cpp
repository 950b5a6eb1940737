// Cohere v2 weights: the tensor table, binding, and the load-time preparation
// (quantized-encoder flag, F32 widening on CPU-class backends, batch-norm fold,
// zero-copy packed aliases).
#include <cmath>
#include <cstring>

#include "arch/cohere_v2/cohere_v2.h"
#include "base/log.h"
#include "ggml-alloc.h"
#include "runtime/compute.h"

namespace ravlin::cohere_v2 {
namespace {

using weights::dim;
using weights::fixed;
using weights::Fill;
using weights::Kinds;
using Spec = weights::TensorSpec<Weights>;

// Indexes into weights::Dims, which dims_of fills and the tensor table refers to through dim().
// Tensor sizes, group repeat counts and on/off switches share this one index space. A new symbol
// also needs its line in dims_of, or it keeps the value that `d{}` gave it.
enum : int {
    kD,
    kFf,
    kHd,
    kConvK,
    kSubK,
    kCs,
    kFlat,  // mel bins after the front times its channels
    kDd,
    kQ,   // decoder query heads x head width
    kKv,  // decoder key/value heads x head width
    kHdd,
    kFd,
    kVocab,
    kClasses,
    kHb,
    kKb,
    kKm,
    kMels,
    kFactor,
    kEncLayers,
    kDecLayers,
    kStages,  // strided stages after the first
    kBndBlocks,
    kMlpBias,
    kAttnOutBias,
    kConvBias,
};

weights::Dims dims_of(const HParams& hp, int) {
    weights::Dims d{};
    d[kD] = hp.enc_d_model;
    d[kFf] = hp.enc_d_ff;
    d[kHd] = hp.enc_head_dim;
    d[kConvK] = hp.conv_kernel;
    d[kSubK] = hp.subsampling_kernel;
    d[kCs] = hp.subsampling_channels;
    // The product is widened to 64 bits before the multiplication. With 128 mel bins, kernel 3,
    // stride 2 and three stages, the bins go 128, 64, 32, 16, and 256 channels then give 4096
    // inputs for the projection.
    d[kFlat] = int64_t{subsample_length(hp.n_mels, hp)} * hp.subsampling_channels;
    d[kDd] = hp.dec_d_model;
    // Heads times head width need not equal the decoder model width, so the q matrices map kDd to
    // kQ and the output matrices map kQ back to kDd.
    d[kQ] = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
    d[kKv] = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
    d[kHdd] = hp.dec_head_dim;
    d[kFd] = hp.dec_d_ff;
    d[kVocab] = hp.vocab_size;
    d[kClasses] = hp.ctc_n_classes;
    d[kHb] = hp.boundary_hidden;
    d[kKb] = hp.boundary_kernel;
    d[kKm] = hp.boundary_mel_kernel;
    d[kMels] = hp.n_mels;
    d[kFactor] = hp.subsampling_factor;
    d[kEncLayers] = hp.enc_n_layers;
    d[kDecLayers] = hp.dec_n_layers;
    // The first stage has a group of its own in the table (conv.0), so only the later ones are
    // repeated; one stage or none gives 0.
    d[kStages] = hp.subsampling_stages > 1 ? hp.subsampling_stages - 1 : 0;
    d[kBndBlocks] = static_cast<int64_t>(hp.boundary_dilations.size());
    // From here on the values are switches, read through the symbol that when() stores in a spec.
    d[kMlpBias] = hp.enc_mlp_bias;
    d[kAttnOutBias] = hp.enc_attn_out_bias;
    d[kConvBias] = hp.conv_bias;
    return d;
}

// A spec that exists only when the switch `sym` is on.
Spec when(Spec s, int sym) {
    // Stores the symbol's index and not its value, since the value is known only once dims_of has
    // run for a given model. The index must fit in int8_t.
    s.when = static_cast<int8_t>(sym);
    return s;
}
// A per-stage spec whose name carries 3 x stage + add (stage counted from 1).
Spec stage_numbered(Spec s, int add) {
    // The block index starts at 0, so the extra 3 makes the stage count from 1. For block 0 an
    // `add` of -1 gives conv.2 and 0 gives conv.3; for block 1 they give conv.5 and conv.6.
    s.index_mul = 3;
    s.index_add = static_cast<int16_t>(3 + add);
    return s;
}

// A slot is a plain function pointer from the weights and a block index to a tensor pointer.
// Except for W_, these macros index a vector by `block`, so the vector must have been sized before
// the slot is used; the function at the end of each repeated group does that.
#define W_(member) RAVLIN_SLOT(Weights, member)
#define ENC(member) RAVLIN_SLOT(Weights, enc_blocks[static_cast<size_t>(block)].member)
#define DEC(member) RAVLIN_SLOT(Weights, dec_blocks[static_cast<size_t>(block)].member)
#define BND(member) RAVLIN_SLOT(Weights, bnd_blocks[static_cast<size_t>(block)].member)
#define STAGE(list) RAVLIN_SLOT(Weights, list[static_cast<size_t>(block)])

// An F32 vector: norm scales (ones) or biases.
Spec vec(const char* name, weights::Extent n, Fill fill, ggml_tensor*& (*slot)(Weights&, int)) {
    return Spec{name, {n}, 1, Kinds::f32, fill, slot};
}
// The extents follow ggml's order, where ne[0] is the length of a row: a matrix that maps `in`
// features to `out` features is stored as {in, out}.
Spec mat(const char* name, weights::Extent in, weights::Extent out, ggml_tensor*& (*slot)(Weights&, int)) {
    return Spec{name, {in, out}, 2, Kinds::matrix, Fill::matrix, slot};
}

// Builds the list of groups. Each one has a repeat count symbol, or -1 for tensors that occur
// once, then its specs, and for repeated groups a function that sizes the block vector. The "%d"
// in a name stands for the block number, or for the value set up by stage_numbered.
weights::TensorTable<Weights, HParams> make_table() {
    const auto D = dim(kD), Ff = dim(kFf), Dd = dim(kDd), Hb = dim(kHb), k = dim(kSubK), Cs = dim(kCs);
    weights::TensorTable<Weights, HParams> t{k_tag, dims_of, {}};
    t.groups.push_back({-1,
                        {
                            Spec{"enc.pre_encode.conv.0.weight", {k, k, fixed(1), Cs}, 4, Kinds::kernel, Fill::kernel,
                                 W_(pre_conv0_w)},
                            vec("enc.pre_encode.conv.0.bias", Cs, Fill::bias, W_(pre_conv0_b)),
                        }});
    // Each later stage has two convolutions: a depthwise one with a single input channel per
    // filter, {k, k, 1, Cs}, and a 1 x 1 pointwise one that mixes the channels, {1, 1, Cs, Cs}.
    t.groups.push_back({kStages,
                        {
                            stage_numbered(Spec{"enc.pre_encode.conv.%d.weight", {k, k, fixed(1), Cs}, 4,
                                                Kinds::kernel, Fill::kernel, STAGE(pre_dw_w)},
                                           -1),
                            stage_numbered(vec("enc.pre_encode.conv.%d.bias", Cs, Fill::bias, STAGE(pre_dw_b)), -1),
                            stage_numbered(Spec{"enc.pre_encode.conv.%d.weight", {fixed(1), fixed(1), Cs, Cs}, 4,
                                                Kinds::kernel, Fill::kernel, STAGE(pre_pw_w)},
                                           0),
                            stage_numbered(vec("enc.pre_encode.conv.%d.bias", Cs, Fill::bias, STAGE(pre_pw_b)), 0),
                        },
                        [](Weights& w, int n) {
                            // The four lists must keep the same length, because all_slots walks
                            // them with the size of pre_dw_w alone.
                            for (auto* list : {&w.pre_dw_w, &w.pre_dw_b, &w.pre_pw_w, &w.pre_pw_b})
                                list->assign(static_cast<size_t>(n), nullptr);
                        }});
    t.groups.push_back({-1,
                        {
                            mat("enc.pre_encode.out.weight", dim(kFlat), D, W_(pre_out_w)),
                            vec("enc.pre_encode.out.bias", D, Fill::bias, W_(pre_out_b)),
                        }});
    // The biases wrapped in when() exist only for some models, so code that uses these slots must
    // expect null there. The four bn tensors are raw inputs for prepare_batch_norm, which derives
    // bn_scale and bn_shift from them.
    t.groups.push_back(
        {kEncLayers,
         {
             vec("enc.blocks.%d.norm_ff1.weight", D, Fill::ones, ENC(norm_ff1)),
             mat("enc.blocks.%d.ff1.gate_proj.weight", D, Ff, ENC(ff1_gate_w)),
             mat("enc.blocks.%d.ff1.up_proj.weight", D, Ff, ENC(ff1_up_w)),
             mat("enc.blocks.%d.ff1.down_proj.weight", Ff, D, ENC(ff1_down_w)),
             vec("enc.blocks.%d.norm_ff2.weight", D, Fill::ones, ENC(norm_ff2)),
             mat("enc.blocks.%d.ff2.gate_proj.weight", D, Ff, ENC(ff2_gate_w)),
             mat("enc.blocks.%d.ff2.up_proj.weight", D, Ff, ENC(ff2_up_w)),
             mat("enc.blocks.%d.ff2.down_proj.weight", Ff, D, ENC(ff2_down_w)),
             when(vec("enc.blocks.%d.ff1.gate_proj.bias", Ff, Fill::bias, ENC(ff1_gate_b)), kMlpBias),
             when(vec("enc.blocks.%d.ff1.up_proj.bias", Ff, Fill::bias, ENC(ff1_up_b)), kMlpBias),
             when(vec("enc.blocks.%d.ff1.down_proj.bias", D, Fill::bias, ENC(ff1_down_b)), kMlpBias),
             when(vec("enc.blocks.%d.ff2.gate_proj.bias", Ff, Fill::bias, ENC(ff2_gate_b)), kMlpBias),
             when(vec("enc.blocks.%d.ff2.up_proj.bias", Ff, Fill::bias, ENC(ff2_up_b)), kMlpBias),
             when(vec("enc.blocks.%d.ff2.down_proj.bias", D, Fill::bias, ENC(ff2_down_b)), kMlpBias),
             vec("enc.blocks.%d.norm_attn.weight", D, Fill::ones, ENC(norm_attn)),
             mat("enc.blocks.%d.attn.linear_q.weight", D, D, ENC(q_w)),
             mat("enc.blocks.%d.attn.linear_k.weight", D, D, ENC(k_w)),
             mat("enc.blocks.%d.attn.linear_v.weight", D, D, ENC(v_w)),
             mat("enc.blocks.%d.attn.linear_out.weight", D, D, ENC(out_w)),
             when(vec("enc.blocks.%d.attn.linear_out.bias", D, Fill::bias, ENC(out_b)), kAttnOutBias),
             vec("enc.blocks.%d.attn.q_norm.weight", dim(kHd), Fill::ones, ENC(q_norm)),
             vec("enc.blocks.%d.attn.k_norm.weight", dim(kHd), Fill::ones, ENC(k_norm)),
             vec("enc.blocks.%d.norm_conv.weight", D, Fill::ones, ENC(norm_conv)),
             mat("enc.blocks.%d.conv.pointwise1.weight", D, dim(kD, 2), ENC(pw1_w)),
             Spec{"enc.blocks.%d.conv.depthwise.weight", {dim(kConvK), fixed(1), D}, 3, Kinds::kernel, Fill::kernel,
                  ENC(dw_w)},
             mat("enc.blocks.%d.conv.pointwise2.weight", D, D, ENC(pw2_w)),
             when(vec("enc.blocks.%d.conv.pointwise1.bias", dim(kD, 2), Fill::bias, ENC(pw1_b)), kConvBias),
             when(vec("enc.blocks.%d.conv.depthwise.bias", D, Fill::bias, ENC(dw_b)), kConvBias),
             when(vec("enc.blocks.%d.conv.pointwise2.bias", D, Fill::bias, ENC(pw2_b)), kConvBias),
             vec("enc.blocks.%d.conv.bn.weight", D, Fill::ones, ENC(bn_w)),
             vec("enc.blocks.%d.conv.bn.bias", D, Fill::bias, ENC(bn_b)),
             vec("enc.blocks.%d.conv.bn.running_mean", D, Fill::bias, ENC(bn_mean)),
             vec("enc.blocks.%d.conv.bn.running_var", D, Fill::ones, ENC(bn_var)),
         },
         [](Weights& w, int n) { w.enc_blocks.assign(static_cast<size_t>(n), EncBlock{}); }});
    t.groups.push_back({-1,
                        {
                            vec("enc.final_norm.weight", D, Fill::ones, W_(enc_final_norm)),
                            mat("enc_dec_proj.weight", D, Dd, W_(enc_dec_proj)),
                            mat("dec.embed.token.weight", Dd, dim(kVocab), W_(dec_embed)),
                        }});
    // Self-attention may use fewer key/value heads than query heads: 8 query heads and 2 key/value
    // heads of width 64 give Q = 512 and Kv = 128. Cross-attention takes Q for its keys and values
    // as well. Its inputs have width Dd because enc_dec_proj maps the encoder width to the decoder
    // width.
    const auto Q = dim(kQ), Kv = dim(kKv);
    t.groups.push_back({kDecLayers,
                        {
                            vec("dec.blocks.%d.norm_self.weight", Dd, Fill::ones, DEC(norm_self)),
                            mat("dec.blocks.%d.self_attn.q.weight", Dd, Q, DEC(self_q_w)),
                            mat("dec.blocks.%d.self_attn.k.weight", Dd, Kv, DEC(self_k_w)),
                            mat("dec.blocks.%d.self_attn.v.weight", Dd, Kv, DEC(self_v_w)),
                            mat("dec.blocks.%d.self_attn.out.weight", Q, Dd, DEC(self_out_w)),
                            vec("dec.blocks.%d.self_attn.q_norm.weight", dim(kHdd), Fill::ones, DEC(self_q_norm)),
                            vec("dec.blocks.%d.self_attn.k_norm.weight", dim(kHdd), Fill::ones, DEC(self_k_norm)),
                            vec("dec.blocks.%d.norm_cross.weight", Dd, Fill::ones, DEC(norm_cross)),
                            mat("dec.blocks.%d.cross_attn.q.weight", Dd, Q, DEC(cross_q_w)),
                            mat("dec.blocks.%d.cross_attn.k.weight", Dd, Q, DEC(cross_k_w)),
                            mat("dec.blocks.%d.cross_attn.v.weight", Dd, Q, DEC(cross_v_w)),
                            mat("dec.blocks.%d.cross_attn.out.weight", Q, Dd, DEC(cross_out_w)),
                            vec("dec.blocks.%d.cross_attn.q_norm.weight", dim(kHdd), Fill::ones, DEC(cross_q_norm)),
                            vec("dec.blocks.%d.cross_attn.k_norm.weight", dim(kHdd), Fill::ones, DEC(cross_k_norm)),
                            vec("dec.blocks.%d.norm_ff.weight", Dd, Fill::ones, DEC(norm_ff)),
                            mat("dec.blocks.%d.ffn.gate_proj.weight", Dd, dim(kFd), DEC(ffn_gate_w)),
                            mat("dec.blocks.%d.ffn.up_proj.weight", Dd, dim(kFd), DEC(ffn_up_w)),
                            mat("dec.blocks.%d.ffn.down_proj.weight", dim(kFd), Dd, DEC(ffn_down_w)),
                        },
                        [](Weights& w, int n) { w.dec_blocks.assign(static_cast<size_t>(n), DecBlock{}); }});
    // The ts.* matrices are written out with Kinds::f32 instead of going through mat(), which
    // would give them Kinds::matrix like the encoder and decoder matrices.
    t.groups.push_back(
        {-1,
         {
             vec("dec.final_norm.weight", Dd, Fill::ones, W_(dec_final_norm)),
             Spec{"ts.ctc.weight", {D, dim(kClasses)}, 2, Kinds::f32, Fill::matrix, W_(ctc_w)},
             vec("ts.ctc.bias", dim(kClasses), Fill::bias, W_(ctc_b)),
             Spec{"ts.boundary.enc_proj.weight", {D, Hb}, 2, Kinds::f32, Fill::matrix, W_(bnd_enc_proj_w)},
             vec("ts.boundary.enc_proj.bias", Hb, Fill::bias, W_(bnd_enc_proj_b)),
             Spec{"ts.boundary.subframe_emb", {Hb, dim(kFactor)}, 2, Kinds::f32, Fill::table, W_(bnd_subframe_emb)},
             Spec{"ts.boundary.mel_proj.weight", {dim(kKm), dim(kMels), Hb}, 3, Kinds::f32, Fill::kernel,
                  W_(bnd_mel_proj_w)},
             vec("ts.boundary.mel_proj.bias", Hb, Fill::bias, W_(bnd_mel_proj_b)),
         }});
    // There is one block per entry of boundary_dilations; the dilation itself does not change a
    // tensor's shape, so it does not appear here.
    t.groups.push_back({kBndBlocks,
                        {
                            vec("ts.boundary.blocks.%d.norm.weight", Hb, Fill::ones, BND(norm_w)),
                            vec("ts.boundary.blocks.%d.norm.bias", Hb, Fill::bias, BND(norm_b)),
                            Spec{"ts.boundary.blocks.%d.conv.weight", {dim(kKb), Hb, Hb}, 3, Kinds::f32, Fill::kernel,
                                 BND(conv_w)},
                            vec("ts.boundary.blocks.%d.conv.bias", Hb, Fill::bias, BND(conv_b)),
                            Spec{"ts.boundary.blocks.%d.pw.weight", {Hb, Hb}, 2, Kinds::f32, Fill::matrix, BND(pw_w)},
                            vec("ts.boundary.blocks.%d.pw.bias", Hb, Fill::bias, BND(pw_b)),
                        },
                        [](Weights& w, int n) { w.bnd_blocks.assign(static_cast<size_t>(n), BoundaryBlock{}); }});
    t.groups.push_back({-1,
                        {
                            Spec{"ts.boundary.classifier.weight", {Hb, fixed(2)}, 2, Kinds::f32, Fill::matrix,
                                 W_(bnd_cls_w)},
                            vec("ts.boundary.classifier.bias", fixed(2), Fill::bias, W_(bnd_cls_b)),
                        }});
    return t;
}

#undef W_
#undef ENC
#undef DEC
#undef BND
#undef STAGE

// A metadata-only context for n tensors.
ggml_context* metadata_ctx(size_t n, size_t extra) {
    // The last field is no_alloc: the context holds tensor headers only, and the data must come
    // from a backend buffer later. ggml_init may return null, which the callers check. `extra` is
    // spare room in bytes beyond the n headers.
    ggml_init_params p{n * ggml_tensor_overhead() + extra, nullptr, true};
    return ggml_init(p);
}

// The values of `t` as floats (F32, F16 or BF16).
void read_floats(const ggml_tensor* t, std::vector<uint8_t>& staging, std::vector<float>& out) {
    // F32 data goes straight into `out`; the other types pass through `staging`, which callers
    // reuse to avoid an allocation per tensor. The last branch takes whatever is neither F32 nor
    // F16 as BF16, so a quantized tensor must not be passed.
    const size_t n = static_cast<size_t>(ggml_nelements(t));
    out.resize(n);
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
        return;
    }
    staging.resize(ggml_nbytes(t));
    ggml_backend_tensor_get(t, staging.data(), 0, staging.size());
    if (t->type == GGML_TYPE_F16)
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(staging.data()), out.data(),
                              static_cast<int64_t>(n));
    else
        ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(staging.data()), out.data(),
                              static_cast<int64_t>(n));
}

}  // namespace

// Output length of one strided convolution with (k - 1) / 2 padding on each side. For len 100,
// kernel 3 and stride 2, num = 100 + 2 - 3 = 99, 99 / 2 = 49, and the result is 50. A stride of
// zero or less counts as 1.
int32_t subsample_stage(int32_t len, const HParams& hp) {
    const int64_t k = hp.subsampling_kernel, s = hp.subsampling_stride > 0 ? hp.subsampling_stride : 1;
    // For len 0 with kernel 3 and stride 2, num is -1. Floor division makes that -1 and the result
    // 0, whereas C++ division truncates to 0 and would report one frame for empty input.
    const int64_t num = int64_t{len} + 2 * ((k - 1) / 2) - k;
    // Floor division (toward minus infinity).
    const int64_t q = num >= 0 ? num / s : -((-num + s - 1) / s);
    return static_cast<int32_t>(q + 1);
}

// Each stage takes the length the previous one left: 100 becomes 50, 25 and 13 with kernel 3,
// stride 2 and three stages. dims_of uses the same function for the mel axis.
int32_t subsample_length(int32_t len, const HParams& hp) {
    for (int32_t i = 0; i < hp.subsampling_stages; ++i) len = subsample_stage(len, hp);
    return len;
}

// The table is built on the first call and lives until the program ends, so the reference may be
// kept. C++ makes the initialization of a local static thread-safe.
const weights::TensorTable<Weights, HParams>& tensor_table() {
    static const weights::TensorTable<Weights, HParams> table = make_table();
    return table;
}

// Fills the slots of `w` that the preparation functions below read, so it must run before them.
ravlin_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
    return weights::bind_tensors(ctx, tensor_table(), hp, w);
}

// Returns the addresses of the tensor pointers and not the tensors, so that a caller can put
// another tensor in place, as promote_weights_to_f32 does. The addresses point into the block
// vectors and become invalid when one of those is resized. Null slots are left out, so a caller
// may dereference each entry.
std::vector<ggml_tensor**> Weights::all_slots() {
    std::vector<ggml_tensor**> out;
    const auto add = [&out](std::initializer_list<ggml_tensor**> slots) {
        for (ggml_tensor** s : slots)
            if (*s) out.push_back(s);
    };
    add({&pre_conv0_w, &pre_conv0_b});
    for (size_t s = 0; s < pre_dw_w.size(); ++s) add({&pre_dw_w[s], &pre_dw_b[s], &pre_pw_w[s], &pre_pw_b[s]});
    add({&pre_out_w, &pre_out_b});
    // The bn tensors are absent from this list: they are not promoted, and prepare_batch_norm
    // converts them itself. The derived packed tensors are absent too. The order matters for
    // memory, because promoted tensors are created in it.
    for (EncBlock& b : enc_blocks)
        add({&b.norm_ff1,  &b.ff1_gate_w, &b.ff1_gate_b, &b.ff1_up_w,   &b.ff1_up_b,   &b.ff1_down_w,
             &b.ff1_down_b, &b.norm_attn,  &b.q_w,        &b.k_w,        &b.v_w,        &b.out_w,
             &b.out_b,     &b.q_norm,     &b.k_norm,     &b.norm_conv,  &b.pw1_w,      &b.pw1_b,
             &b.dw_w,      &b.dw_b,       &b.pw2_w,      &b.pw2_b,      &b.norm_ff2,   &b.ff2_gate_w,
             &b.ff2_gate_b, &b.ff2_up_w,   &b.ff2_up_b,   &b.ff2_down_w, &b.ff2_down_b});
    add({&enc_final_norm, &enc_dec_proj, &dec_embed});
    for (DecBlock& b : dec_blocks)
        add({&b.norm_self, &b.self_q_w, &b.self_k_w, &b.self_v_w, &b.self_out_w, &b.self_q_norm, &b.self_k_norm,
             &b.norm_cross, &b.cross_q_w, &b.cross_k_w, &b.cross_v_w, &b.cross_out_w, &b.cross_q_norm,
             &b.cross_k_norm, &b.norm_ff, &b.ffn_gate_w, &b.ffn_up_w, &b.ffn_down_w});
    add({&dec_final_norm, &ctc_w, &ctc_b, &bnd_enc_proj_w, &bnd_enc_proj_b, &bnd_subframe_emb, &bnd_mel_proj_w,
         &bnd_mel_proj_b});
    for (BoundaryBlock& b : bnd_blocks) add({&b.norm_w, &b.norm_b, &b.conv_w, &b.conv_b, &b.pw_w, &b.pw_b});
    add({&bnd_cls_w, &bnd_cls_b});
    return out;
}

// Looks only at the large encoder matrices; norms, biases, depthwise kernels and the decoder have
// no say. One quantized matrix is enough, and null entries are skipped.
bool weights_are_quantized(const Weights& w) {
    for (const EncBlock& b : w.enc_blocks)
        for (const ggml_tensor* t : {b.ff1_gate_w, b.ff1_up_w, b.ff1_down_w, b.q_w, b.k_w, b.v_w, b.out_w, b.pw1_w,
                                     b.pw2_w, b.ff2_gate_w, b.ff2_up_w, b.ff2_down_w})
            if (t && ggml_is_quantized(t->type)) return true;
    return false;
}

// Replaces F16 and BF16 weights by F32 copies; F32 and quantized tensors stay as they are. It must
// run before pack_weights, since an alias made earlier would still refer to the old tensors after
// the slots have changed.
ravlin_status promote_weights_to_f32(CohereV2Model& model) {
    if (!is_cpu_like_kind(model.plan.primary_kind)) return RAVLIN_OK;
    std::vector<ggml_tensor**> slots;
    int64_t elements = 0;
    for (ggml_tensor** s : model.tensors.all_slots())
        if ((*s)->type == GGML_TYPE_F16 || (*s)->type == GGML_TYPE_BF16) {
            slots.push_back(s);
            elements += ggml_nelements(*s);
        }
    // With nothing to convert, no context or buffer is created and the model stays unchanged.
    if (slots.empty()) return RAVLIN_OK;
    model.promoted_ctx = metadata_ctx(slots.size() + 1, 256);
    if (!model.promoted_ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    std::vector<ggml_tensor*> made;
    made.reserve(slots.size());
    // All headers are made first so that one allocation covers them. They follow the order of
    // all_slots, where q, k and v of a block are neighbours, which makes it possible for
    // alias_concat to join them later.
    for (ggml_tensor** s : slots) {
        ggml_tensor* t = ggml_new_tensor(model.promoted_ctx, GGML_TYPE_F32, ggml_n_dims(*s), (*s)->ne);
        ggml_set_name(t, ggml_get_name(*s));
        made.push_back(t);
    }
    // If this fails, the slots still point to the original tensors, because they are switched only
    // in the last loop.
    model.promoted_buffer = ggml_backend_alloc_ctx_tensors(model.promoted_ctx, model.plan.primary);
    if (!model.promoted_buffer) {
        log_msg(RAVLIN_LOG_ERROR, "%s: F32 weight buffer allocation failed", k_tag);
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    // Marking the buffer as weights lets ggml's scheduler prefer this backend for operations that
    // read them.
    ggml_backend_buffer_set_usage(model.promoted_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> staging;
    std::vector<float> values;
    // Works on one tensor at a time with reused host buffers, so the extra host memory is bounded
    // by the largest tensor. A slot is switched only after its copy has been written. The old
    // tensor is not freed here.
    for (size_t i = 0; i < slots.size(); ++i) {
        read_floats(*slots[i], staging, values);
        ggml_backend_tensor_set(made[i], values.data(), 0, values.size() * sizeof(float));
        *slots[i] = made[i];
    }
    log_msg(RAVLIN_LOG_INFO, "%s: promoted %zu BF16/F16 weights (%.1f M params) to F32", k_tag, slots.size(),
            static_cast<double>(elements) / 1e6);
    return RAVLIN_OK;
}

// At inference batch norm is gamma * (x - mean) / sqrt(var + eps) + beta, which is linear in x, so
// each channel reduces to x * scale + shift. With gamma 2, mean 3, var 4, beta 1 and a negligible
// eps, scale is 1 and shift is -2; x = 5 gives 3 either way.
ravlin_status prepare_batch_norm(CohereV2Model& model) {
    const HParams& hp = model.hparams;
    std::vector<EncBlock>& blocks = model.tensors.enc_blocks;
    model.bn_ctx = metadata_ctx(2 * blocks.size() + 1, 256);
    if (!model.bn_ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    for (EncBlock& b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(model.bn_ctx, GGML_TYPE_F32, hp.enc_d_model);
        b.bn_shift = ggml_new_tensor_1d(model.bn_ctx, GGML_TYPE_F32, hp.enc_d_model);
    }
    // ggml returns a null buffer when a context has no tensors to allocate, and that would be
    // reported below as out of memory, so a model without encoder blocks returns here.
    if (blocks.empty()) return RAVLIN_OK;
    model.bn_buffer = ggml_backend_alloc_ctx_tensors(model.bn_ctx, model.plan.primary);
    if (!model.bn_buffer) return RAVLIN_ERR_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(model.bn_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const size_t D = static_cast<size_t>(hp.enc_d_model);
    std::vector<float> gamma, beta, mean, var, scale(D), shift(D);
    std::vector<uint8_t> staging;
    // Each of the four source tensors must hold at least D values, since the loop indexes them up
    // to the model width.
    for (EncBlock& b : blocks) {
        read_floats(b.bn_w, staging, gamma);
        read_floats(b.bn_b, staging, beta);
        read_floats(b.bn_mean, staging, mean);
        read_floats(b.bn_var, staging, var);
        for (size_t c = 0; c < D; ++c) {
            // The epsilon goes inside the root, so a channel with zero variance still gets a
            // finite scale as long as it is positive.
            scale[c] = gamma[c] * (1.0f / std::sqrt(var[c] + hp.conv_bn_eps));
            // Uses the scale computed just before, so the two assignments cannot be swapped.
            shift[c] = beta[c] - mean[c] * scale[c];
        }
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, D * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, D * sizeof(float));
    }
    return RAVLIN_OK;
}

// Makes one tensor over memory that the parts already occupy back to back, without a copy.
// Matrices join along ne[1], so three of {1024, 1024} become {1024, 3072}; vectors join along
// ne[0]. Null is a normal result and means that the parts do not fit together. The alias does not
// own the memory and is valid only while the parts' buffer exists.
ggml_tensor* alias_concat(ggml_context* ctx, const std::vector<ggml_tensor*>& parts) {
    if (!ctx || parts.empty()) return nullptr;
    ggml_tensor* t0 = parts[0];
    if (!t0 || !t0->buffer || !t0->data) return nullptr;
    const bool flat = ggml_n_dims(t0) == 1;
    char* const start = static_cast<char*>(t0->data);
    char* p = start;
    int64_t total = 0;
    for (ggml_tensor* t : parts) {
        // `p` is the address where the next part has to begin. Alignment padding breaks the chain:
        // a 40-byte vector in a buffer aligned to 64 puts its neighbour at 64, not 40, and the
        // parts cannot be joined.
        if (!t || t->type != t0->type || t->buffer != t0->buffer || !ggml_is_contiguous(t) || t->ne[2] != 1 ||
            t->ne[3] != 1 || static_cast<char*>(t->data) != p)
            return nullptr;
        // Rows must have the same length, or the second part's rows would be cut at the wrong
        // places. Vectors and matrices do not mix.
        if (flat ? ggml_n_dims(t) != 1 : t->ne[0] != t0->ne[0]) return nullptr;
        p += ggml_nbytes(t);
        total += flat ? t->ne[0] : t->ne[1];
    }
    ggml_tensor* out = flat ? ggml_new_tensor_1d(ctx, t0->type, total)
                            : ggml_new_tensor_2d(ctx, t0->type, t0->ne[0], total);
    // The joined tensor must cover exactly the bytes of the parts. When a check fails from here
    // on, the unused header stays in `ctx`, so the context needs room for it.
    if (!out || ggml_nbytes(out) != static_cast<size_t>(p - start)) return nullptr;
    // The placement must lie inside the parts' buffer.
    char* const base = static_cast<char*>(ggml_backend_buffer_get_base(t0->buffer));
    // Some backends ask for more memory than ggml_nbytes, for example for padding. For such a
    // tensor the alias would claim bytes beyond the last part, so it is refused.
    if (start < base || p > base + ggml_backend_buffer_get_size(t0->buffer) ||
        ggml_backend_buffer_get_alloc_size(t0->buffer, out) != ggml_nbytes(out))
        return nullptr;
    // Binds the new header to the existing buffer at the first part's address; no memory is
    // allocated.
    if (ggml_backend_tensor_alloc(t0->buffer, out, start) != GGML_STATUS_SUCCESS) return nullptr;
    return out;
}

// Tries to alias matrices that share an input, so that one multiplication can replace two or
// three. Parts that cannot be joined keep their separate tensors, and the function still returns
// RAVLIN_OK. It needs the final tensors in their buffers, so it comes after promotion.
ravlin_status pack_weights(CohereV2Model& model) {
    Weights& w = model.tensors;
    // An encoder block needs up to five headers (qkv, and weight and bias for two gate+up pairs),
    // a decoder block two. With 48 and 8 blocks that is 5 * 48 + 2 * 8 + 1 = 257.
    model.packed_ctx = metadata_ctx(5 * w.enc_blocks.size() + 2 * w.dec_blocks.size() + 1, 0);
    if (!model.packed_ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    ggml_context* ctx = model.packed_ctx;
    int enc_qkv = 0, enc_gate_up = 0, dec_qkv = 0, dec_gate_up = 0;
    // A gate+up pair: the weights and the biases both, or neither.
    const auto pair = [ctx](ggml_tensor* gw, ggml_tensor* uw, ggml_tensor* gb, ggml_tensor* ub, ggml_tensor*& w_out,
                            ggml_tensor*& b_out) {
        ggml_tensor* pw = alias_concat(ctx, {gw, uw});
        ggml_tensor* pb = alias_concat(ctx, {gb, ub});
        // The outputs are written only when both aliases exist. Null biases make `pb` null, so a
        // block without them keeps gate and up separate.
        if (!pw || !pb) return false;
        w_out = pw;
        b_out = pb;
        return true;
    };
    for (EncBlock& b : w.enc_blocks) {
        b.qkv_w = alias_concat(ctx, {b.q_w, b.k_w, b.v_w});
        // The comparison adds 1 for a joined triple and 0 otherwise; the counters serve only the
        // log line.
        enc_qkv += b.qkv_w != nullptr;
        enc_gate_up += pair(b.ff1_gate_w, b.ff1_up_w, b.ff1_gate_b, b.ff1_up_b, b.ff1_gate_up_w, b.ff1_gate_up_b);
        enc_gate_up += pair(b.ff2_gate_w, b.ff2_up_w, b.ff2_gate_b, b.ff2_up_b, b.ff2_gate_up_w, b.ff2_gate_up_b);
    }
    for (DecBlock& b : w.dec_blocks) {
        b.self_qkv_w = alias_concat(ctx, {b.self_q_w, b.self_k_w, b.self_v_w});
        // The decoder's feed-forward layers have no biases in the table, so the weight alias alone
        // is enough here.
        b.ffn_gate_up_w = alias_concat(ctx, {b.ffn_gate_w, b.ffn_up_w});
        dec_qkv += b.self_qkv_w != nullptr;
        dec_gate_up += b.ffn_gate_up_w != nullptr;
    }
    log_msg(RAVLIN_LOG_DEBUG,
            "%s: packed (aliased, no copy): encoder qkv %d/%zu, gate+up %d/%zu; decoder qkv %d/%zu, gate+up %d/%zu",
            k_tag, enc_qkv, w.enc_blocks.size(), enc_gate_up, 2 * w.enc_blocks.size(), dec_qkv, w.dec_blocks.size(),
            dec_gate_up, w.dec_blocks.size());
    return RAVLIN_OK;
}

}  // namespace ravlin::cohere_v2
