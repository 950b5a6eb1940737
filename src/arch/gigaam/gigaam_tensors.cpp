// GigaAM weights: the conformer tensor table with its head, binding, host
// copies of the head, the load slots and the family record.
#include <algorithm>
#include <climits>
#include <string>
#include <memory>

#include "arch/gigaam/gigaam.h"
#include "core/slots.h"
#include "base/log.h"
#include "ggml-backend.h"
#include "runtime/backend.h"
#include "runtime/weights.h"

namespace ravlin::gigaam {
namespace {

// Logs the message and yields the load error status, so a check can report and return in one
// statement.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using Spec = weights::TensorSpec<GigaamWeights>;

// Symbols for sizes. The table names a size by symbol and gigaam_dims supplies the number at that
// index, so one table serves all models. Some symbols are flags of 0 or 1 that switch entries or
// whole groups on.
enum : int {
    kD, kF, kM, kBins, kWin, kFF, kK, kKs, kBlocks, kP, kV, kJ, kN, kPredLayers, kCtc, kRnnt,
    // Zapformer: flags, front-end channels, flattened width, FiLM and language sizes.
    kConf, kZap, kC0, kC1, kC2, kFlat, kZapLayers, kFilm, kE, kFilmD, kLang, kR, kH
};

// The stage of layer g (counted across stages), or null.
const ZapformerStageHParams* stage_of_layer(const GigaamHParams& hp, int g) {
    // Takes off the layers of each stage until g falls inside one: with stages of 2 and 3 layers,
    // layer 4 becomes 2 and lies in the second stage, and layer 5 gives null.
    for (const ZapformerStageHParams& st : hp.stages) {
        if (g < st.layers) return &st;
        g -= st.layers;
    }
    return nullptr;
}

// Turns the hyperparameters into the numbers behind the symbols. block is the layer of a numbered
// group and negative outside one. All entries start at 0, which the table reads as absent, so a
// size that is not set here removes what depends on it.
weights::Dims gigaam_dims(const GigaamHParams& hp, int block) {
    weights::Dims d{};
    const bool ctc = hp.head_kind == k_head_ctc;
    const bool zap = hp.encoder_type == k_encoder_zapformer;
    d[kConf] = zap ? 0 : 1, d[kZap] = zap ? 1 : 0;
    d[kC0] = hp.frontend_channels[0], d[kC1] = hp.frontend_channels[1], d[kC2] = hp.frontend_channels[2];
    // Width after the three front-end convolutions: their last channel count times the mel bins
    // left after two halvings with 3-wide kernels. 64 bins give 63 / 2 = 31 and then 30 / 2 = 15,
    // so the output layer takes 15 * C2 inputs.
    d[kFlat] = int64_t{hp.frontend_channels[2]} * (((hp.feat_in - 1) / 2 - 1) / 2);
    d[kZapLayers] = zap ? hp.n_layers : 0;
    d[kE] = hp.language_embedding_dim;
    // Set before the block below, which reads it: FiLM tensors are expected only in a model that
    // also has language codes.
    d[kLang] = zap && !hp.language_codes.empty() ? 1 : 0;
    // Both sizes come from the tensors themselves, so read_language_tensor_sizes has to run before
    // the table is used for binding.
    d[kR] = hp.language_rows, d[kH] = hp.fusion_hidden;
    if (block >= 0 && zap) {
        // film_layers counts layers across all stages, the same numbering that block has in the
        // FiLM group.
        const bool film = std::find(hp.film_layers.begin(), hp.film_layers.end(), block) != hp.film_layers.end();
        const ZapformerStageHParams* st = stage_of_layer(hp, block);
        d[kFilm] = film && d[kLang] ? 1 : 0;
        // Twice the width of the layer's own stage, since FiLM needs a scale and a shift per
        // channel. Widths differ between stages, so this size depends on block.
        d[kFilmD] = st ? 2 * int64_t{st->dim} : 0;
    }
    d[kD] = hp.d_model, d[kF] = hp.feat_in, d[kM] = hp.num_mels, d[kBins] = hp.n_fft / 2 + 1;
    d[kWin] = hp.win_length, d[kFF] = hp.d_ff, d[kK] = hp.conv_kernel, d[kKs] = hp.subs_kernel_size;
    // A count of 0 for the zapformer drops the whole group of conformer blocks, just as kZapLayers
    // does in the other direction.
    d[kBlocks] = hp.encoder_type == k_encoder_conformer ? hp.n_layers : 0;
    d[kP] = hp.predictor_hidden, d[kV] = hp.predictor_vocab, d[kJ] = hp.joint_hidden;
    // One symbol holds the class count of whichever head the model has, as the two heads are never
    // bound together.
    d[kN] = ctc ? hp.ctc_num_classes : hp.joint_num_classes;
    d[kPredLayers] = ctc ? 0 : hp.predictor_n_layers;
    d[kCtc] = ctc ? 1 : 0, d[kRnnt] = ctc ? 0 : 1;
    return d;
}

// Extents follow the ggml order with the fastest dimension first, so a matrix is given as inputs,
// then outputs. Extents left out are value-initialized; the number in use is stated separately in
// each entry.
constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
constexpr std::array<weights::Extent, 4> mat(weights::Extent a, weights::Extent b) { return {a, b}; }
constexpr std::array<weights::Extent, 4> cube(weights::Extent a, weights::Extent b, weights::Extent c) {
    return {a, b, c};
}

// The entries, each present only where dimension `sym` is not 0.
template <class S>
std::vector<S> only_when_of(int sym, std::vector<S> specs) {
    // The condition is stored in each entry, not in the group, so conditional and unconditional
    // entries can share a group.
    for (S& s : specs) s.when = static_cast<int8_t>(sym);
    return specs;
}
// Callers pass a braced list, from which a template cannot deduce S; this overload fixes the type
// to Spec.
std::vector<Spec> only_when(int sym, std::vector<Spec> specs) { return only_when_of(sym, std::move(specs)); }

// Slots tell the binder where in GigaamWeights a tensor pointer goes. block is not a variable of
// make_table: it stands for the layer number at the time of binding.
#define W(member) RAVLIN_SLOT(GigaamWeights, member)
#define B(member) RAVLIN_SLOT(GigaamWeights, blocks[block].member)
// Expands to two entries separated by a comma, so one line in a group adds both weight and bias.
// The name p has to be a string literal, as the suffix is joined to it by the preprocessor.
#define NORM(p, field)                                                                  \
    Spec{p ".weight", vec(dim(kD)), 1, Kinds::f32, Fill::ones, B(field##_w)},          \
        Spec{p ".bias", vec(dim(kD)), 1, Kinds::f32, Fill::zeros, B(field##_b)}
#define BIAS(p, n, field) Spec{p ".bias", vec(n), 1, Kinds::f32, Fill::bias, B(field)}
#define LINEAR(p, in, out, wf, bf) \
    Spec{p ".weight", mat(in, out), 2, Kinds::matrix, Fill::matrix, B(wf)}, BIAS(p, out, bf)

// Lists the tensors outside the zapformer stages by name, shape and slot. The first member of a
// group is the symbol with its repeat count, or -1 for a group that occurs once. Numbered groups
// carry %d in their names and a function that sizes the vector their slots index.
weights::TensorTable<GigaamWeights, GigaamHParams> make_table() {
    const auto d = dim(kD), d2 = dim(kD, 2), f = dim(kFF), one = fixed(1);
    weights::TensorTable<GigaamWeights, GigaamHParams> t{k_tag, gigaam_dims, {}};
    t.groups.push_back({-1,
                        {Spec{"frontend.mel_filterbank", mat(dim(kBins), dim(kM)), 2, Kinds::f32, Fill::given,
                              W(mel_filterbank)},
                         Spec{"frontend.window", vec(dim(kWin)), 1, Kinds::f32, Fill::given, W(window)}}});
    // These convolutions belong to the conformer only; with kConf at 0 the entries are skipped
    // although the group itself has no count.
    t.groups.push_back(
        {-1,
         only_when(kConf, {Spec{"enc.pre_encode.conv.0.weight", cube(dim(kKs), dim(kF), d), 3, Kinds::kernel, Fill::kernel,
               W(pre_conv0_w)},
          Spec{"enc.pre_encode.conv.0.bias", vec(d), 1, Kinds::f32, Fill::bias, W(pre_conv0_b)},
          Spec{"enc.pre_encode.conv.2.weight", cube(dim(kKs), d, d), 3, Kinds::kernel, Fill::kernel, W(pre_conv2_w)},
          Spec{"enc.pre_encode.conv.2.bias", vec(d), 1, Kinds::f32, Fill::bias, W(pre_conv2_b)}})});
    // One round per conformer layer. The first pointwise kernel gives 2 * d channels while the
    // depthwise one has a single input channel per group and keeps d. The function at the end
    // resizes w.blocks, without which the slots would point outside the vector.
    t.groups.push_back({kBlocks,
                        {NORM("enc.blocks.%d.norm_ff1", ff1_norm),
                         LINEAR("enc.blocks.%d.ff1.linear1", d, f, ff1_w1, ff1_b1),
                         LINEAR("enc.blocks.%d.ff1.linear2", f, d, ff1_w2, ff1_b2),
                         NORM("enc.blocks.%d.norm_conv", conv_norm),
                         Spec{"enc.blocks.%d.conv.pointwise1.weight", cube(one, d, d2), 3, Kinds::kernel, Fill::kernel,
                              B(pw1_w)},
                         BIAS("enc.blocks.%d.conv.pointwise1", d2, pw1_b),
                         Spec{"enc.blocks.%d.conv.depthwise.weight", cube(dim(kK), one, d), 3, Kinds::kernel,
                              Fill::kernel, B(dw_w)},
                         BIAS("enc.blocks.%d.conv.depthwise", d, dw_b),
                         NORM("enc.blocks.%d.conv.ln", conv_ln),
                         Spec{"enc.blocks.%d.conv.pointwise2.weight", cube(one, d, d), 3, Kinds::kernel, Fill::kernel,
                              B(pw2_w)},
                         BIAS("enc.blocks.%d.conv.pointwise2", d, pw2_b),
                         NORM("enc.blocks.%d.norm_attn", attn_norm),
                         LINEAR("enc.blocks.%d.attn.linear_q", d, d, q_w, q_b),
                         LINEAR("enc.blocks.%d.attn.linear_k", d, d, k_w, k_b),
                         LINEAR("enc.blocks.%d.attn.linear_v", d, d, v_w, v_b),
                         LINEAR("enc.blocks.%d.attn.linear_out", d, d, out_w, out_b),
                         NORM("enc.blocks.%d.norm_ff2", ff2_norm),
                         LINEAR("enc.blocks.%d.ff2.linear1", d, f, ff2_w1, ff2_b1),
                         LINEAR("enc.blocks.%d.ff2.linear2", f, d, ff2_w2, ff2_b2),
                         NORM("enc.blocks.%d.norm_out", out_norm)},
                        [](GigaamWeights& w, int n) { w.blocks.resize(static_cast<size_t>(n)); }});
    // Zapformer front end.
    const auto C0 = dim(kC0), C1 = dim(kC1), C2 = dim(kC2), C2x3 = dim(kC2, 3);
    // Fixes the 3 x 3 size of the front-end kernels, so only the channel counts differ. The
    // depthwise kernel passes one as its input channels, because each channel is filtered by
    // itself.
    const auto kernel4 = [](const char* name, weights::Extent ic, weights::Extent oc, auto slot) {
        return Spec{name, {fixed(3), fixed(3), ic, oc}, 4, Kinds::kernel, Fill::kernel, slot};
    };
    // The channels run from 1 to C0, C1 and C2; the ConvNeXt part widens to 3 * C2 and returns to
    // C2. The output matrix takes the flattened width kFlat, which must agree with the stride and
    // padding of the graph.
    t.groups.push_back(
        {-1,
         only_when(kZap,
                   {kernel4("enc.frontend.conv.0.weight", one, C0, W(fe_conv_w[0])),
                    Spec{"enc.frontend.conv.0.bias", vec(C0), 1, Kinds::f32, Fill::bias, W(fe_conv_b[0])},
                    kernel4("enc.frontend.conv.1.weight", C0, C1, W(fe_conv_w[1])),
                    Spec{"enc.frontend.conv.1.bias", vec(C1), 1, Kinds::f32, Fill::bias, W(fe_conv_b[1])},
                    kernel4("enc.frontend.conv.2.weight", C1, C2, W(fe_conv_w[2])),
                    Spec{"enc.frontend.conv.2.bias", vec(C2), 1, Kinds::f32, Fill::bias, W(fe_conv_b[2])},
                    kernel4("enc.frontend.convnext.conv.dw.weight", one, C2, W(cnx_dw_w)),
                    Spec{"enc.frontend.convnext.conv.dw.bias", vec(C2), 1, Kinds::f32, Fill::bias, W(cnx_dw_b)},
                    Spec{"enc.frontend.convnext.conv.pw1.weight", {one, one, C2, C2x3}, 4, Kinds::kernel,
                         Fill::kernel, W(cnx_pw1_w)},
                    Spec{"enc.frontend.convnext.conv.pw1.bias", vec(C2x3), 1, Kinds::f32, Fill::bias, W(cnx_pw1_b)},
                    Spec{"enc.frontend.convnext.conv.pw2.weight", {one, one, C2x3, C2}, 4, Kinds::kernel,
                         Fill::kernel, W(cnx_pw2_w)},
                    Spec{"enc.frontend.convnext.conv.pw2.bias", vec(C2), 1, Kinds::f32, Fill::bias, W(cnx_pw2_b)},
                    Spec{"enc.frontend.out.weight", mat(dim(kFlat), d), 2, Kinds::matrix, Fill::matrix,
                         W(fe_out_w)},
                    Spec{"enc.frontend.out.bias", vec(d), 1, Kinds::f32, Fill::bias, W(fe_out_b)}})});
    // FiLM of the layers named by the conditioning, numbered across stages.
    t.groups.push_back({kZapLayers,
                        only_when(kFilm,
                                  {Spec{"lang.film.%d.weight", mat(dim(kE), dim(kFilmD)), 2, Kinds::matrix,
                                        Fill::matrix, W(film[block].w)},
                                   Spec{"lang.film.%d.bias", vec(dim(kFilmD)), 1, Kinds::f32, Fill::bias,
                                        W(film[block].b)}}),
                        [](GigaamWeights& w, int n) { w.film.resize(static_cast<size_t>(n)); }});
    const auto H = dim(kH);
    // The embedding has kR rows of kE values, one row per language slot. The first fusion layer
    // has separate matrices for the encoder width and the embedding, both ending in H values, with
    // one bias between them; the second leads back to d.
    t.groups.push_back(
        {-1,
         only_when(kLang,
                   {Spec{"lang.embed.weight", mat(dim(kE), dim(kR)), 2, Kinds::f32, Fill::matrix, W(lang_embed)},
                    Spec{"lang.fusion.0.weight", mat(d, H), 2, Kinds::matrix, Fill::matrix, W(fusion0_w)},
                    Spec{"lang.fusion.0.emb.weight", mat(dim(kE), H), 2, Kinds::matrix, Fill::matrix,
                         W(fusion0_emb)},
                    Spec{"lang.fusion.0.bias", vec(H), 1, Kinds::f32, Fill::bias, W(fusion0_b)},
                    Spec{"lang.fusion.1.weight", mat(H, d), 2, Kinds::matrix, Fill::matrix, W(fusion1_w)},
                    Spec{"lang.fusion.1.bias", vec(d), 1, Kinds::f32, Fill::bias, W(fusion1_b)}})});
    // kCtc is 1 or 0 and serves as the repeat count, so the group is there once or not at all;
    // kRnnt does the same for the other head.
    t.groups.push_back({kCtc,
                        {Spec{"head.ctc.weight", cube(one, d, dim(kN)), 3, Kinds::kernel, Fill::matrix, W(ctc_w)},
                         Spec{"head.ctc.bias", vec(dim(kN)), 1, Kinds::f32, Fill::bias, W(ctc_b)}}});
    // An LSTM has four parts, three gates and the cell input, and P4 is the width of all four
    // stacked in one matrix.
    const auto P = dim(kP), P4 = dim(kP, 4), J = dim(kJ), N = dim(kN);
    t.groups.push_back({kRnnt, {Spec{"pred.embed.weight", mat(P, dim(kV)), 2, Kinds::matrix, Fill::matrix, W(pred_embed)}}});
    // The count is 0 for a CTC head, so w.lstm needs no special case there.
    t.groups.push_back({kPredLayers,
                        {Spec{"pred.lstm.%d.Wx", mat(P, P4), 2, Kinds::matrix, Fill::matrix, W(lstm[block].wx)},
                         Spec{"pred.lstm.%d.Wh", mat(P, P4), 2, Kinds::matrix, Fill::matrix, W(lstm[block].wh)},
                         Spec{"pred.lstm.%d.bias", vec(P4), 1, Kinds::f32, Fill::bias, W(lstm[block].bias)}},
                        [](GigaamWeights& w, int n) { w.lstm.resize(static_cast<size_t>(n)); }});
    // Encoder width d and predictor width P are both brought to J, where they can be combined, and
    // the last layer maps J to the classes.
    t.groups.push_back({kRnnt,
                        {Spec{"joint.enc.weight", mat(d, J), 2, Kinds::matrix, Fill::matrix, W(joint_enc_w)},
                         Spec{"joint.enc.bias", vec(J), 1, Kinds::f32, Fill::bias, W(joint_enc_b)},
                         Spec{"joint.pred.weight", mat(P, J), 2, Kinds::matrix, Fill::matrix, W(joint_pred_w)},
                         Spec{"joint.pred.bias", vec(J), 1, Kinds::f32, Fill::bias, W(joint_pred_b)},
                         Spec{"joint.out.weight", mat(J, N), 2, Kinds::matrix, Fill::matrix, W(joint_out_w)},
                         Spec{"joint.out.bias", vec(N), 1, Kinds::f32, Fill::bias, W(joint_out_b)}}});
    return t;
}

#undef W
#undef B
#undef NORM
#undef BIAS
#undef LINEAR


// A separate set of symbols for the stage table; its numbers index the result of stage_dims and
// must not be mixed with those above.
enum : int { sD, sXD, sQK, sVG, sVH, sK, sSd, sConv, sLayers };

// Sizes of one zapformer stage. The layer number is ignored because all layers of a stage have the
// same shapes. key.stage must point to a live entry, as it is read without a check.
weights::Dims stage_dims(const ZapformerStageKey& key, int) {
    weights::Dims d{};
    const ZapformerStageHParams& st = *key.stage;
    d[sD] = st.dim, d[sXD] = int64_t{st.ff_mult} * st.dim;
    // Queries and keys share one projection, and so do the three parts of vdim * heads in the
    // other. With qdim 32, vdim 12 and 4 heads this gives 256 and 144, and the attention output
    // reads 48.
    d[sQK] = 2 * int64_t{st.qdim} * st.heads, d[sVG] = 3 * int64_t{st.vdim} * st.heads;
    d[sVH] = int64_t{st.vdim} * st.heads, d[sK] = st.conv_kernel;
    // The stage input joins as many frames of d_model as it downsamples by, so a factor of 2 and a
    // width of 768 need 1536 inputs. A kernel of 0 marks a stage without convolution.
    d[sSd] = int64_t{st.downsampling} * key.d_model, d[sConv] = st.conv_kernel > 0 ? 1 : 0;
    d[sLayers] = st.layers;
    return d;
}

using StageSpec = weights::TensorSpec<ZapformerStageWeights>;
#define S(member) RAVLIN_SLOT(ZapformerStageWeights, member)
#define L(member) RAVLIN_SLOT(ZapformerStageWeights, layers[block].member)
#define SLINEAR(p, in, out, wf, bf)                                                \
    StageSpec{p ".weight", mat(in, out), 2, Kinds::matrix, Fill::matrix, L(wf)}, \
        StageSpec{p ".bias", vec(out), 1, Kinds::f32, Fill::bias, L(bf)}

// Names here are relative to a stage; build_gigaam_weights binds the table once per stage and puts
// the prefix of zapformer_stage_prefix in front.
weights::TensorTable<ZapformerStageWeights, ZapformerStageKey> make_stage_table() {
    const auto D = dim(sD), XD = dim(sXD), D2 = dim(sD, 2);
    weights::TensorTable<ZapformerStageWeights, ZapformerStageKey> t{k_tag, stage_dims, {}};
    t.groups.push_back({-1,
                        {StageSpec{"proj.weight", mat(dim(sSd), D), 2, Kinds::matrix, Fill::matrix, S(proj)},
                         StageSpec{"proj_out.weight", mat(D, dim(sSd)), 2, Kinds::matrix, Fill::matrix, S(proj_out)}}});
    std::vector<StageSpec> layer = {
        SLINEAR("layers.%d.ff1.in", D, XD, ff1_in_w, ff1_in_b),
        SLINEAR("layers.%d.ff1.out", XD, D, ff1_out_w, ff1_out_b),
        StageSpec{"layers.%d.attn.in_norm.weight", vec(D), 1, Kinds::f32, Fill::ones, L(attn_in_norm)},
        SLINEAR("layers.%d.attn.qk_in", D, dim(sQK), qk_w, qk_b),
        SLINEAR("layers.%d.attn.vg_in", D, dim(sVG), vg_w, vg_b),
        SLINEAR("layers.%d.attn.out", dim(sVH), D, attn_out_w, attn_out_b)};
    // Besides the convolution this set holds the second feed-forward part, so a stage with kernel
    // 0 has neither. The vector type is spelled out because only_when_of has to deduce its element
    // type.
    const std::vector<StageSpec> conv = only_when_of(
        sConv, std::vector<StageSpec>{
                   SLINEAR("layers.%d.conv_in", D, D2, conv_in_w, conv_in_b),
                   StageSpec{"layers.%d.conv.dw.weight", cube(dim(sK), fixed(1), D), 3, Kinds::kernel, Fill::kernel,
                             L(dw_w)},
                   StageSpec{"layers.%d.conv.dw.bias", vec(D), 1, Kinds::f32, Fill::bias, L(dw_b)},
                   StageSpec{"layers.%d.conv.weighted_mean.weight", vec(D), 1, Kinds::f32, Fill::bias,
                             L(weighted_mean)},
                   SLINEAR("layers.%d.conv_out", D, D, conv_out_w, conv_out_b),
                   SLINEAR("layers.%d.ff2.in", D, XD, ff2_in_w, ff2_in_b),
                   SLINEAR("layers.%d.ff2.out", XD, D, ff2_out_w, ff2_out_b)});
    // The entries keep their condition when they join the others, so the layer stays one group
    // with one count; out_norm after them is present in each layer.
    layer.insert(layer.end(), conv.begin(), conv.end());
    layer.push_back(StageSpec{"layers.%d.out_norm.weight", vec(D), 1, Kinds::f32, Fill::ones, L(out_norm)});
    t.groups.push_back({sLayers, std::move(layer),
                        [](ZapformerStageWeights& w, int n) { w.layers.resize(static_cast<size_t>(n)); }});
    return t;
}

#undef S
#undef L
#undef SLINEAR

// Reads only the tokenizer and the hyperparameters; the tensors follow in load_weights, which
// needs these values for its shapes.
ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return new_model<GigaamModel>(arch, out, [&loader](GigaamModel& m) {
        return read_model_header(loader, m, m.tok, m.hp);
    });
}

// Loads the tensors, then makes the host copies for the decoder and gives the mel front end its
// window and filterbank. The copies can only be taken after load_table_weights, when the tensors
// hold data.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    auto& m = static_cast<GigaamModel&>(*model);
    RAVLIN_TRY(load_table_weights(loader, params, m, k_tag, m.ctx, [&m](ggml_context* ctx) {
        // Has to precede the binding, which compares the language tensors against the sizes found
        // here.
        RAVLIN_TRY(read_language_tensor_sizes(ctx, m.hp));
        return build_gigaam_weights(ctx, m.hp, m.w);
    }));
    build_host_decoder_weights(m.w, m.hp, m.host);
    std::vector<float> window, filterbank;
    readback_f32(m.w.window, window);
    readback_f32(m.w.mel_filterbank, filterbank);
    return m.mel.init(m.hp, std::move(window), std::move(filterbank));
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    return new_plain_session<GigaamSession>(arch, model, params, out, "gigaam encoder");
}

}  // namespace

// Built on the first call and then shared; initialization of a local static runs once even when
// several threads arrive together.
const weights::TensorTable<GigaamWeights, GigaamHParams>& gigaam_tensor_table() {
    static const weights::TensorTable<GigaamWeights, GigaamHParams> table = make_table();
    return table;
}

const weights::TensorTable<ZapformerStageWeights, ZapformerStageKey>& zapformer_stage_table() {
    static const weights::TensorTable<ZapformerStageWeights, ZapformerStageKey> table = make_stage_table();
    return table;
}

// Stage 2 gives "enc.stages.2.", which with "layers.0.ff1.in.weight" forms the full tensor name.
std::string zapformer_stage_prefix(size_t stage) { return "enc.stages." + std::to_string(stage) + "."; }

// Fills language_rows and fusion_hidden from tensor shapes, for the dimensions kR and kH. Other
// encoders, and zapformers without language codes, leave them unchanged.
ravlin_status read_language_tensor_sizes(ggml_context* ctx, GigaamHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (hp.encoder_type != k_encoder_zapformer) return RAVLIN_OK;
    const ggml_tensor* embed = ggml_get_tensor(ctx, "lang.embed.weight");
    // Metadata and tensors have to agree: an embedding without language codes is refused, since no
    // request could select its rows.
    if (hp.language_codes.empty()) {
        if (embed) return fail("gigaam: language embedding present without conditioning metadata");
        return RAVLIN_OK;
    }
    const ggml_tensor* bias = ggml_get_tensor(ctx, "lang.fusion.0.bias");
    // Slots run from 0 to the number of codes, so there must be more rows than codes: 3 codes need
    // at least 4 rows. The INT32_MAX limits protect the two casts below.
    if (!embed || embed->ne[1] <= static_cast<int64_t>(hp.language_codes.size()) || embed->ne[1] > INT32_MAX ||
        !bias || bias->ne[0] < 1 || bias->ne[0] > INT32_MAX)
        return fail("gigaam: missing or incomplete language embedding or fusion bias");
    hp.language_rows = static_cast<int32_t>(embed->ne[1]);
    hp.fusion_hidden = static_cast<int32_t>(bias->ne[0]);
    return RAVLIN_OK;
}

// Binds the main table first and then each stage. For models without the zapformer the stage list
// is not touched.
ravlin_status build_gigaam_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights& w) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(weights::bind_tensors(ctx, gigaam_tensor_table(), hp, w));
    if (hp.encoder_type != k_encoder_zapformer) return RAVLIN_OK;
    // Sized before the loop, since each round binds straight into its own element.
    w.stages.assign(hp.stages.size(), {});
    for (size_t i = 0; i < hp.stages.size(); ++i)
        RAVLIN_TRY(weights::bind_tensors(ctx, zapformer_stage_table(), ZapformerStageKey{&hp.stages[i], hp.d_model},
                                         w.stages[i], zapformer_stage_prefix(i).c_str()));
    return RAVLIN_OK;
}

// Copies a tensor into host floats, whatever backend holds it. A null tensor leaves out as it was;
// a type that cannot be converted leaves it empty and logs an error, as there is no status to
// return.
void readback_f32(const ggml_tensor* t, std::vector<float>& out) {
    if (!t) return;
    const int64_t n = ggml_nelements(t);
    out.resize(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, static_cast<size_t>(n) * sizeof(float));
        return;
    }
    const ggml_type_traits* base = ggml_get_type_traits(t->type);
    if (!base || !base->to_float) {
        log_msg(RAVLIN_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", t->name,
                ggml_type_name(t->type));
        out.clear();
        return;
    }
    // Quantized types do not take 4 bytes per element, so the raw buffer is sized by ggml_nbytes
    // and only the result by the element count.
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    base->to_float(raw.data(), out.data(), n);
}

// Copies the tensors of the head in use as floats, so the greedy decoders can work without the
// backend. The other head was not bound, and its host vectors stay as they are.
ravlin_status build_host_decoder_weights(const GigaamWeights& w, const GigaamHParams& hp, HostDecoderWeights& host) {
    if (hp.head_kind == k_head_ctc) {
        readback_f32(w.ctc_w, host.ctc_w);
        readback_f32(w.ctc_b, host.ctc_b);
        return RAVLIN_OK;
    }
    readback_f32(w.pred_embed, host.pred_embed);
    const size_t n = w.lstm.size();
    // Starts from empty vectors, one per predictor layer, which readback_f32 then resizes.
    host.lstm_wx.assign(n, {});
    host.lstm_wh.assign(n, {});
    host.lstm_bias.assign(n, {});
    for (size_t l = 0; l < n; ++l) {
        readback_f32(w.lstm[l].wx, host.lstm_wx[l]);
        readback_f32(w.lstm[l].wh, host.lstm_wh[l]);
        readback_f32(w.lstm[l].bias, host.lstm_bias[l]);
    }
    readback_f32(w.joint_enc_w, host.joint_enc_w);
    readback_f32(w.joint_enc_b, host.joint_enc_b);
    readback_f32(w.joint_pred_w, host.joint_pred_w);
    readback_f32(w.joint_pred_b, host.joint_pred_b);
    readback_f32(w.joint_out_w, host.joint_out_w);
    readback_f32(w.joint_out_b, host.joint_out_b);
    return RAVLIN_OK;
}

// The weights are released before the ggml context that holds their tensors.
GigaamModel::~GigaamModel() {
    weights.reset();
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

// Frees large buffers between runs and keeps small ones for reuse. The limit of 4 MiB equals
// 1048576 floats per vector, and capacity is compared, not size, because it is what occupies
// memory.
void GigaamSession::on_scratch_released() {
    constexpr size_t k_keep_bytes = size_t{4} << 20;
    // Swapping with an empty temporary gives the memory back at once, whereas clear would keep the
    // capacity.
    for (std::vector<float>* v : {&mel, &window_mel, &enc_out})
        if (v->capacity() * sizeof(float) > k_keep_bytes) std::vector<float>().swap(*v);
}

// The entries build on each other: the header supplies the sizes for the weights, and a session
// works on a model whose weights are loaded.
const Arch arch = {
    .name = k_tag,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::gigaam
