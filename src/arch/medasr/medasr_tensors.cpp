// MedASR weights: the tensor table, batch norm folded per load, the load slots
// and the family record.
#include <memory>

#include "arch/medasr/medasr.h"
#include "core/slots.h"
#include "base/log.h"
#include "ggml-backend.h"
#include "runtime/backend.h"
#include "runtime/compute.h"
#include "runtime/weights.h"

namespace ravlin::medasr {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using Spec = weights::TensorSpec<MedAsrWeights>;

// Indices into the size list. The table below refers to a size by its index, so it can be built
// before any model is known; a new entry also needs its value set in medasr_dims.
enum : int { kH, kI, kK, kSK, kSC, kMelBins, kMels, kBins, kWin, kVocab, kLayers };

// Turns the hyperparameters into the sizes that the table's shapes are checked against. An n_fft
// of 512 gives 257 bins, and the unnamed int plays no part.
weights::Dims medasr_dims(const MedAsrHParams& hp, int) {
    weights::Dims d{};
    d[kH] = hp.hidden, d[kI] = hp.intermediate, d[kK] = hp.conv_kernel, d[kSK] = hp.sub_kernel;
    d[kSC] = hp.sub_channels, d[kMelBins] = hp.num_mel_bins, d[kMels] = hp.num_mels;
    d[kBins] = hp.n_fft / 2 + 1, d[kWin] = hp.win_length, d[kVocab] = hp.vocab_size, d[kLayers] = hp.n_layers;
    return d;
}

// Extents that are not listed are value-initialised, so each entry also states its number of
// dimensions separately.
constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
constexpr std::array<weights::Extent, 4> mat(weights::Extent a, weights::Extent b) { return {a, b}; }
constexpr std::array<weights::Extent, 4> cube(weights::Extent a, weights::Extent b, weights::Extent c) {
    return {a, b, c};
}

#define W(member) RAVLIN_SLOT(MedAsrWeights, member)
// The name block is not a parameter of this macro: it has to be in scope where RAVLIN_SLOT expands
// its argument.
#define B(member) RAVLIN_SLOT(MedAsrWeights, blocks[block].member)
// The %d stands for the block number, so one entry describes this tensor in every block. These
// norms have a weight and no bias.
#define NORM(name, field) Spec{"enc.blocks.%d." name ".weight", vec(dim(kH)), 1, Kinds::f32, Fill::ones, B(field)}
#define PROJ(name, in, out, field) Spec{"enc.blocks.%d." name ".weight", mat(in, out), 2, Kinds::matrix, Fill::matrix, B(field)}
#define BN(name, fill, field) Spec{"enc.blocks.%d.conv_bn." name, vec(dim(kH)), 1, Kinds::f32, fill, B(field)}

// Shapes are in ggml order, fastest dimension first, so a dense weight reads {inputs, outputs}.
// Groups marked -1 hold tensors that occur once, and the middle group is repeated for each block.
weights::TensorTable<MedAsrWeights, MedAsrHParams> make_table() {
    const auto h = dim(kH), i = dim(kI), one = fixed(1);
    weights::TensorTable<MedAsrWeights, MedAsrHParams> t{k_tag, medasr_dims, {}};
    t.groups.push_back(
        {-1,
         {Spec{"frontend.mel_filterbank", mat(dim(kMels), dim(kBins)), 2, Kinds::f32, Fill::given, W(mel_filterbank)},
          Spec{"frontend.window", vec(dim(kWin)), 1, Kinds::f32, Fill::given, W(window)},
          Spec{"enc.subsampling.dense_0.weight", mat(dim(kMelBins), h), 2, Kinds::matrix, Fill::matrix, W(dense0_w)},
          Spec{"enc.subsampling.dense_0.bias", vec(h), 1, Kinds::f32, Fill::bias, W(dense0_b)},
          Spec{"enc.subsampling.conv_0.weight", cube(dim(kSK), h, h), 3, Kinds::kernel, Fill::kernel, W(conv0_w)},
          Spec{"enc.subsampling.conv_0.bias", vec(h), 1, Kinds::f32, Fill::bias, W(conv0_b)},
          Spec{"enc.subsampling.conv_1.weight", cube(dim(kSK), h, dim(kSC)), 3, Kinds::kernel, Fill::kernel,
               W(conv1_w)},
          Spec{"enc.subsampling.conv_1.bias", vec(dim(kSC)), 1, Kinds::f32, Fill::bias, W(conv1_b)},
          Spec{"enc.subsampling.dense_1.weight", mat(dim(kSC), h), 2, Kinds::matrix, Fill::matrix, W(dense1_w)},
          Spec{"enc.subsampling.dense_1.bias", vec(h), 1, Kinds::f32, Fill::bias, W(dense1_b)}}});
    // The closing lambda sizes w.blocks, which must happen before a slot indexes into it.
    // conv_pointwise1 puts out twice the hidden width and conv_pointwise2 takes the plain width,
    // so the channels are halved in between.
    t.groups.push_back({kLayers,
                        {NORM("norm_ff1", norm_ff1), PROJ("ff1_up", h, i, ff1_up), PROJ("ff1_down", i, h, ff1_down),
                         NORM("norm_attn", norm_attn), PROJ("attn_q", h, h, attn_q), PROJ("attn_k", h, h, attn_k),
                         PROJ("attn_v", h, h, attn_v), PROJ("attn_o", h, h, attn_o), NORM("norm_conv", norm_conv),
                         Spec{"enc.blocks.%d.conv_pointwise1.weight", cube(one, h, dim(kH, 2)), 3, Kinds::kernel,
                              Fill::kernel, B(pw1)},
                         Spec{"enc.blocks.%d.conv_depthwise.weight", cube(dim(kK), one, h), 3, Kinds::kernel,
                              Fill::kernel, B(dw)},
                         Spec{"enc.blocks.%d.conv_pointwise2.weight", cube(one, h, h), 3, Kinds::kernel, Fill::kernel,
                              B(pw2)},
                         BN("weight", Fill::ones, bn_weight), BN("bias", Fill::bias, bn_bias),
                         BN("running_mean", Fill::bias, bn_mean), BN("running_var", Fill::ones, bn_var),
                         NORM("norm_ff2", norm_ff2), PROJ("ff2_up", h, i, ff2_up), PROJ("ff2_down", i, h, ff2_down),
                         NORM("norm_post", norm_post)},
                        [](MedAsrWeights& w, int n) { w.blocks.resize(static_cast<size_t>(n)); }});
    // The CTC projection is stored as a convolution of width 1, which is why it has three
    // dimensions and not two.
    t.groups.push_back({-1,
                        {Spec{"enc.out_norm.weight", vec(h), 1, Kinds::f32, Fill::ones, W(out_norm)},
                         Spec{"ctc.proj.weight", cube(one, h, dim(kVocab)), 3, Kinds::kernel, Fill::matrix, W(ctc_w)},
                         Spec{"ctc.proj.bias", vec(dim(kVocab)), 1, Kinds::f32, Fill::bias, W(ctc_b)}}});
    return t;
}

#undef W
#undef B
#undef NORM
#undef PROJ
#undef BN

constexpr auto* read_f32 = &load_common::loaded_f32_values;

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return new_model<MedAsrModel>(arch, out, [&loader](MedAsrModel& m) {
        return read_model_header(loader, m, m.tok, m.hp);
    });
}

// The order matters: binding takes its shapes and block count from the m.hp that load_header
// filled, and folding and the front end read tensor values that must be loaded by then. The first
// failing step ends the load with its status.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    auto& m = static_cast<MedAsrModel&>(*model);
    RAVLIN_TRY(load_table_weights(loader, params, m, k_tag, m.ctx, [&m](ggml_context* ctx) {
        return weights::bind_tensors(ctx, medasr_tensor_table(), m.hp, m.w);
    }));
    // The folded values go to the model's own m.bn, so loads running at the same time do not share
    // them.
    RAVLIN_TRY(fold_batch_norm(read_raw_batch_norm(m.w), m.hp.n_layers, m.hp.hidden, m.bn));
    bool unused = false;
    flash::apply_env_overrides(m.flash, unused);
    return make_frontend(m.hp, read_f32(m.w.window), read_f32(m.w.mel_filterbank), m.mel);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    return new_plain_session<MedAsrSession>(arch, model, params, out, "medasr encoder");
}

}  // namespace

// Built on the first call and then shared by all models. C++ guarantees that a local static is
// initialised once, even if several threads arrive together.
const weights::TensorTable<MedAsrWeights, MedAsrHParams>& medasr_tensor_table() {
    static const weights::TensorTable<MedAsrWeights, MedAsrHParams> table = make_table();
    return table;
}

std::vector<RawBatchNorm> read_raw_batch_norm(const MedAsrWeights& w) {
    std::vector<RawBatchNorm> raw(w.blocks.size());
    for (size_t j = 0; j < w.blocks.size(); ++j) {
        const MedAsrBlock& b = w.blocks[j];
        // The order must match the fields of RawBatchNorm: weight, bias, mean, variance. All four
        // are float vectors, so swapping two would still compile and give wrong scales.
        raw[j] = {read_f32(b.bn_weight), read_f32(b.bn_bias), read_f32(b.bn_mean), read_f32(b.bn_var)};
    }
    return raw;
}

// The weights are dropped by hand because members are destroyed only after this body, which would
// free the context and its tensor records first.
MedAsrModel::~MedAsrModel() {
    weights.reset();
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

// The entry points of the family. load_header creates the model and has to come before
// load_weights, which casts the same object and needs its hyperparameters.
const Arch arch = {
    .name = k_tag,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::medasr
