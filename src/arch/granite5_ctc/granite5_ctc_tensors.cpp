// Granite Speech 5 CTC tensor table, weight load, sessions and the family record.
#include <array>
#include <memory>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "base/log.h"
#include "core/model.h"
#include "core/slots.h"
#include "ggml-backend.h"
#include "runtime/weights.h"
#include "arch/granite/granite_tensor_rows.h"

namespace ravlin::granite5_ctc {
namespace {

using W = Granite5CtcWeights;
using Spec = weights::TensorSpec<W>;
using weights::dim;
using weights::fixed;
using weights::Fill;
using weights::Kinds;

// Describes the model's tensors in one table and supplies the load and session functions of the
// family record. This enum indexes the sizes that dims_of computes from the hyper-parameters, and
// make_table states each tensor's name, shape and slot in terms of those indexes. A load runs in a
// fixed order: load_header fills the hyper-parameters and tokenizer, then load_weights builds the
// front end, binds and reads the tensors, and folds the batch norms last. init_context opens
// sessions on the finished model.
enum : int { kD, kF, kC, kC2, kK, kHh, kHh2, kHd, kPos, kIn, kOut, kLayers, kBins, kMels, kWin };

weights::Dims dims_of(const Granite5CtcHParams& hp, int) {
    weights::Dims x{};
    x[kD] = hp.hidden, x[kF] = hp.intermediate;
    // The comma steps run left to right, so kC is set before kC2 doubles it: hidden 4 with
    // expansion 2 gives 8 and 16. The factor is widened to 64 bits before multiplying.
    x[kC] = int64_t{hp.hidden} * hp.conv_expansion, x[kC2] = 2 * x[kC], x[kK] = hp.conv_kernel_size;
    x[kHh] = int64_t{hp.n_heads} * hp.head_dim, x[kHh2] = 2 * x[kHh], x[kHd] = hp.head_dim;
    // One row for each clipped relative distance from -max_pos_emb to +max_pos_emb, zero included:
    // a reach of 4 needs 9 rows.
    x[kPos] = 2 * int64_t{hp.max_pos_emb} + 1, x[kIn] = hp.input_dim, x[kOut] = hp.output_dim;
    x[kLayers] = hp.n_layers;
    // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins, so 512 gives 257.
    x[kBins] = hp.n_fft / 2 + 1, x[kMels] = hp.num_mels, x[kWin] = hp.win_length;
    return x;
}

#define WS(member) RAVLIN_SLOT(W, member)
// Uses a variable called block that this macro does not declare, so it fits only where the slot
// expansion provides one, as in the per-block group.
#define BLK(member) RAVLIN_SLOT(W, blocks[static_cast<size_t>(block)].member)
using granite_conformer::mat;
using granite_conformer::vec;

weights::TensorTable<W, Granite5CtcHParams> make_table() {
    const auto D = dim(kD), F = dim(kF), C = dim(kC), Hh = dim(kHh);
    weights::TensorTable<W, Granite5CtcHParams> t{k_tag, dims_of, {}};
    // A group with -1 is bound once; a group with a size index, as the next one, is repeated that
    // many times.
    t.groups.push_back({-1,
                        {
                            GRANITE_CTC_ENCODER_IO(WS, dim(kIn), D, dim(kOut)),
                        }});
    // Repeated for each of the kLayers blocks, with the block number in place of %d. The function
    // at the end of the group sizes w.blocks, and that must happen before a BLK slot indexes into
    // it. Shapes are in ggml order, the input width first.
    t.groups.push_back(
        {kLayers,
         {
             NORM(BLK, "enc.blocks.%d.norm_ff1", norm_ff1_w, norm_ff1_b, D),
             LINEAR(BLK, "enc.blocks.%d.ff1.linear1", ff1_linear1_w, ff1_linear1_b, D, F),
             LINEAR(BLK, "enc.blocks.%d.ff1.linear2", ff1_linear2_w, ff1_linear2_b, F, D),
             NORM(BLK, "enc.blocks.%d.norm_attn", norm_attn_w, norm_attn_b, D),
             Spec{"enc.blocks.%d.attn.q.weight", mat(D, Hh), 2, Kinds::matrix, Fill::matrix, BLK(attn_q_w)},
             Spec{"enc.blocks.%d.attn.kv.weight", mat(D, dim(kHh2)), 2, Kinds::matrix, Fill::matrix, BLK(attn_kv_w)},
             LINEAR(BLK, "enc.blocks.%d.attn.out", attn_out_w, attn_out_b, Hh, D),
             Spec{"enc.blocks.%d.attn.rel_pos_emb.weight", mat(dim(kHd), dim(kPos)), 2, Kinds::matrix, Fill::matrix,
                  BLK(rel_pos_emb)},
             NORM(BLK, "enc.blocks.%d.norm_conv", norm_conv_w, norm_conv_b, D),
             LINEAR(BLK, "enc.blocks.%d.conv.pointwise1", pw1_w, pw1_b, D, dim(kC2)),
             Spec{"enc.blocks.%d.conv.depthwise.weight", {dim(kK), fixed(1), C}, 3, Kinds::kernel, Fill::kernel,
                  BLK(dw_w)},
             GRANITE_BATCH_NORM_SPECS(BLK, "enc.blocks.%d.conv.bn", C),
             LINEAR(BLK, "enc.blocks.%d.conv.pointwise2", pw2_w, pw2_b, C, D),
             NORM(BLK, "enc.blocks.%d.norm_ff2", norm_ff2_w, norm_ff2_b, D),
             LINEAR(BLK, "enc.blocks.%d.ff2.linear1", ff2_linear1_w, ff2_linear1_b, D, F),
             LINEAR(BLK, "enc.blocks.%d.ff2.linear2", ff2_linear2_w, ff2_linear2_b, F, D),
             NORM(BLK, "enc.blocks.%d.norm_out", norm_out_w, norm_out_b, D),
         },
         [](W& w, int n) { w.blocks.assign(static_cast<size_t>(n), Granite5CtcEncBlock{}); }});
    // The filterbank and window are listed as tensors too, so their type and shape are checked
    // like those of the weights.
    t.groups.push_back({-1,
                        {
                            Spec{"frontend.mel_filterbank", mat(dim(kBins), dim(kMels)), 2, Kinds::f32, Fill::ones,
                                 WS(mel_filterbank)},
                            Spec{"frontend.window", vec(dim(kWin)), 1, Kinds::f32, Fill::ones, WS(window)},
                        }});
    return t;
}

#undef VEC
#undef NORM
#undef LINEAR
#undef BLK
#undef WS

// Computes from the batch-norm values themselves, so the weight data must already be loaded; the
// results go to the last backend of the plan.
ravlin_status fuse_batch_norm(Granite5CtcModel& m) {
    return granite_conformer::fuse_block_batch_norms(k_tag, m.w.blocks, m.plan.backends.back(), m.bn);
}

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return new_model<Granite5CtcModel>(
        arch, out, [&](Granite5CtcModel& m) { return read_granite5_ctc_header(loader, m, m.tok, m.hp); });
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    auto& m = static_cast<Granite5CtcModel&>(*model);
    const auto& hp = m.hp;
    // The settings are matched by position. Neighbouring integers such as n_fft, win_length and
    // hop_length could be swapped without a compile error, so keep the order of the target struct.
    RAVLIN_TRY(granite_conformer::build_log_mel_frontend(
        loader, {hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length, hp.pad_mode, hp.window, hp.normalize},
        k_tag, true, m.mel));
    // The callback binds the table once the tensor context exists. It holds m by reference and
    // reads m.hp, which load_header must have filled.
    RAVLIN_TRY(load_table_weights(loader, params, m, k_tag, m.ctx,
                                  [&m](ggml_context* ctx) { return build_granite5_ctc_weights(ctx, m.hp, m.w); }));
    return fuse_batch_norm(m);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    return new_plain_session<Granite5CtcSession>(arch, model, params, out, nullptr);
}

}  // namespace

const weights::TensorTable<Granite5CtcWeights, Granite5CtcHParams>& granite5_ctc_tensor_table() {
    // Built on the first call and kept for the life of the program, so callers may hold the
    // reference; C++ guarantees a single initialization even with several threads.
    static const weights::TensorTable<Granite5CtcWeights, Granite5CtcHParams> table = make_table();
    return table;
}

ravlin_status build_granite5_ctc_weights(ggml_context* ctx, const Granite5CtcHParams& hp, Granite5CtcWeights& w) {
    return weights::bind_cleared(ctx, granite5_ctc_tensor_table(), hp, w);
}

Granite5CtcModel::~Granite5CtcModel() {
    // The weight storage is released before the context whose tensor headers refer to it. ctx may
    // still be null when a load stopped early.
    weights.reset();
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

const Arch arch = {
    .name = "granite_speech5_ctc",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::granite5_ctc
