// SenseVoice weights: the tensor table, the load slots and the family record.
#include <memory>

#include "arch/sensevoice/sensevoice.h"
#include "core/slots.h"
#include "base/log.h"
#include "ggml-backend.h"
#include "runtime/weights.h"

namespace ravlin::sensevoice {
namespace {

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using Spec = weights::TensorSpec<SenseVoiceWeights>;

// These are positions in the Dims array, not sizes. k_dims hands the same positions to the shared
// encoder groups, so sensevoice_dims must fill each slot named there.
enum : int { kDin, kD, kFF, kK, kBlocks, kTp, kVocab };
constexpr sanm::SanmDims k_dims{kDin, kD, kFF, kK, kBlocks, kTp};

// Turns the hyperparameters into sizes for the table. The kBlocks slot holds one less than
// n_blocks, so a 50-block encoder stores 49. The unnamed int is ignored, so the sizes do not
// depend on it.
weights::Dims sensevoice_dims(const SenseVoiceHParams& hp, int) {
    weights::Dims d{};
    d[kDin] = hp.enc.d_input, d[kD] = hp.enc.d_model, d[kFF] = hp.enc.d_ff, d[kK] = hp.enc.kernel_size;
    d[kBlocks] = hp.enc.n_blocks - 1, d[kTp] = hp.enc.tp_blocks, d[kVocab] = hp.vocab_size;
    return d;
}

#define W(member) RAVLIN_SLOT(SenseVoiceWeights, member)

weights::TensorTable<SenseVoiceWeights, SenseVoiceHParams> make_table() {
    weights::TensorTable<SenseVoiceWeights, SenseVoiceHParams> t{k_tag, sensevoice_dims, {}};
    t.groups.push_back({-1,
                        {Spec{"frontend.cmvn.shift", {dim(kDin)}, 1, Kinds::f32, Fill::zeros, W(cmvn_shift)},
                         Spec{"frontend.cmvn.scale", {dim(kDin)}, 1, Kinds::f32, Fill::ones, W(cmvn_scale)},
                         Spec{"enc.embed.weight", {dim(kDin), fixed(k_query_rows)}, 2, Kinds::f32, Fill::table,
                              W(embed)}}});
    // The encoder tensors come from the shared builder, which reaches them through the enc member
    // and sizes them by the positions in k_dims.
    sanm::add_sanm_encoder_groups<SenseVoiceWeights, SenseVoiceHParams, &SenseVoiceWeights::enc, k_dims>(t);
    // The head's shape depends on vocab_size, which is why the header phase has to come before the
    // weights.
    t.groups.push_back({-1,
                        {Spec{"ctc.head.weight", {dim(kD), dim(kVocab)}, 2, Kinds::matrix, Fill::matrix, W(ctc_w)},
                         Spec{"ctc.head.bias", {dim(kVocab)}, 1, Kinds::f32, Fill::bias, W(ctc_b)}}});
    return t;
}

#undef W

constexpr auto* read_f32 = &load_common::loaded_f32_values;

// Creates the model, then fills its tokenizer and hyperparameters through the callback.
// load_weights depends on both steps having succeeded.
ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return new_model<SenseVoiceModel>(arch, out, [&loader](SenseVoiceModel& m) {
        return read_model_header(loader, m, m.tok, m.hp);
    });
}

// The cast relies on the model having been created by load_header. A failed table load returns at
// once, before the frontend is touched.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    auto& m = static_cast<SenseVoiceModel&>(*model);
    if (m.hp.vocab_size < 1)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                                m.hp.vocab_size);
    RAVLIN_TRY(load_table_weights(
        loader, params, m, k_tag, m.ctx,
        [&m](ggml_context* ctx) { return weights::bind_tensors(ctx, sensevoice_tensor_table(), m.hp, m.w); },
        [&m] { return weights::batched_matrices(sensevoice_tensor_table(), m.hp, m.w); }));
    // The CMVN shift and scale are read back from loaded tensors, so the frontend can be built
    // only after the weight load.
    m.frontend.reset();
    return make_frontend(m.hp, read_f32(m.w.cmvn_shift), read_f32(m.w.cmvn_scale), m.frontend);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    return new_plain_session<SenseVoiceSession>(arch, model, params, out, nullptr);
}

}  // namespace

// Built on first use and then shared by reference, so binding and batching walk the same table.
const weights::TensorTable<SenseVoiceWeights, SenseVoiceHParams>& sensevoice_tensor_table() {
    static const weights::TensorTable<SenseVoiceWeights, SenseVoiceHParams> table = make_table();
    return table;
}

// Members are destroyed after this body, so without the explicit reset the weights would outlive
// the context freed here. The context may still be null, for example when no weights were loaded.
SenseVoiceModel::~SenseVoiceModel() {
    weights.reset();
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

// The family's entry points: load_header creates the model, load_weights completes it and
// init_context opens a session on it.
const Arch arch = {
    .name = k_tag,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::sensevoice
