// Granite Speech NAR tensor table, weight load, sessions and the family record.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "arch/granite/granite_context.h"
#include "arch/granite_nar/granite_nar.h"
#include "base/log.h"
#include "core/model.h"
#include "core/slots.h"
#include "ggml-backend.h"
#include "runtime/compute.h"
#include "runtime/weights.h"
#include "arch/granite/granite_tensor_rows.h"

namespace ravlin::granite_nar {
namespace {

using W = GraniteNarWeights;
using Spec = weights::TensorSpec<W>;
using weights::dim;
using weights::fixed;
using weights::Fill;
using weights::Kinds;

// Indices into the size array that dims_of fills. The table refers to sizes by these names, so a
// new entry also needs its value set there. The layer and tap counts serve as repeat counts of
// tensor groups.
enum : int {
    kH, kF, kC, kC2, kK, kA, kA2, kHd, kPos, kIn, kOut, kBpe, kLayers,
    kP, kPr, kE, kTaps, kTapW, kBlock, kQ, kLlm, kPrjLayers,
    kD, kI, kAq, kAkv, kTextHd, kVocab, kTextLayers,
};

// Computes the sizes that the table's shapes refer to. Products are widened to 64 bits before
// multiplying, so large header values do not overflow int32.
weights::Dims dims_of(const GraniteNarHParams& hp, int) {
    const GraniteNarEncoderHParams& e = hp.encoder;
    const GraniteNarProjectorHParams& p = hp.projector;
    const GraniteNarTextHParams& t = hp.text;
    weights::Dims x{};
    x[kH] = e.hidden, x[kF] = int64_t{e.hidden} * e.feedforward_mult;
    // kC2 uses the kC set just before it; the comma operator guarantees that order, which a
    // rearrangement must keep.
    x[kC] = int64_t{e.hidden} * e.conv_expansion, x[kC2] = 2 * x[kC], x[kK] = e.conv_kernel_size;
    x[kA] = int64_t{e.n_heads} * e.head_dim, x[kA2] = 2 * x[kA], x[kHd] = e.head_dim;
    // One row for each relative offset from -max_pos_emb to +max_pos_emb, zero included: 512 gives
    // 1025.
    x[kPos] = 2 * int64_t{e.max_pos_emb} + 1, x[kIn] = e.input_dim, x[kOut] = e.output_dim;
    // A negative output size becomes 0, the value that stands for a model without the BPE head.
    x[kBpe] = std::max(e.bpe_output_dim, 0), x[kLayers] = e.n_layers;
    x[kP] = p.hidden, x[kPr] = int64_t{p.hidden} * p.mlp_ratio, x[kE] = p.encoder_dim;
    // The projector's input is the tapped layers side by side, so four taps of width 1024 make
    // 4096.
    x[kTaps] = p.num_encoder_layers, x[kTapW] = int64_t{p.encoder_dim} * p.num_encoder_layers;
    x[kBlock] = p.block_size, x[kQ] = granite_context::queries_per_window(p.block_size, p.downsample_rate);
    x[kLlm] = p.llm_dim, x[kPrjLayers] = p.n_layers;
    x[kD] = t.hidden, x[kI] = t.intermediate;
    x[kAq] = int64_t{t.n_heads} * t.head_dim, x[kAkv] = int64_t{t.n_kv_heads} * t.head_dim;
    x[kTextHd] = t.head_dim, x[kVocab] = t.vocab_size, x[kTextLayers] = t.n_layers;
    return x;
}

#define WS(member) RAVLIN_SLOT(W, member)
// The name block comes from the expansion of RAVLIN_SLOT, so these macros make sense only as slot
// arguments inside a repeated group.
#define ENC(member) RAVLIN_SLOT(W, enc[static_cast<size_t>(block)].member)
#define PRJ(member) RAVLIN_SLOT(W, proj[static_cast<size_t>(block)].member)
// Unlike ENC and PRJ, this indexes a plain list of tensors, because the tap norms are kept as two
// parallel vectors and not as block structs.
#define TAP(member) RAVLIN_SLOT(W, member[static_cast<size_t>(block)])
using granite_conformer::mat;
using granite_conformer::vec;

// Each group starts with the size index that gives its repeat count, or -1 for tensors that occur
// once. Repeated groups whose storage lives here also carry a function that sizes it.
weights::TensorTable<W, GraniteNarHParams> make_table() {
    const auto H = dim(kH), F = dim(kF), C = dim(kC), A = dim(kA), P = dim(kP), D = dim(kD);
    weights::TensorTable<W, GraniteNarHParams> t{k_tag, dims_of, {}};
    Spec bpe_w{"enc.ctc_bpe.weight", mat(H, dim(kBpe)), 2, Kinds::matrix, Fill::matrix, WS(ctc_bpe_w)};
    Spec bpe_b{"enc.ctc_bpe.bias", vec(dim(kBpe)), 1, Kinds::f32, Fill::bias, WS(ctc_bpe_b)};
    // Weight and bias hang on the same size, so they are present or absent together.
    bpe_w.when = bpe_b.when = kBpe;
    t.groups.push_back({-1,
                        {
                            GRANITE_CTC_ENCODER_IO(WS, dim(kIn), H, dim(kOut)),
                            bpe_w,
                            bpe_b,
                        }});
    // The vector must have its n entries before a slot can refer to enc[block]; assigning fresh
    // blocks also clears pointers left by an earlier binding.
    t.groups.push_back({kLayers,
                        {GRANITE_ENCODER_BLOCK_SPECS(ENC, "_", H, F, C, A, dim(kA2), dim(kHd), dim(kPos), dim(kC2),
                                                     dim(kK))},
                        [](W& w, int n) { w.enc.assign(static_cast<size_t>(n), GraniteNarEncBlock{}); }});
    // The learned query and window positions are F32, F16 or BF16 in files; the
    // matrix kinds admit them (and the quantized types the graph converts).
    t.groups.push_back({-1,
                        {
                            LINEAR(WS, "prj.layer_projector", layer_proj_w, layer_proj_b, dim(kTapW), P),
                            NORM(WS, "prj.out_norm", out_norm_w, out_norm_b, P),
                            LINEAR(WS, "prj.out_linear", out_linear_w, out_linear_b, P, dim(kLlm)),
                            Spec{"prj.query", {P, dim(kQ), fixed(1)}, 3, Kinds::matrix, Fill::matrix, WS(query)},
                            Spec{"prj.window_positions", {P, dim(kBlock), fixed(1)}, 3, Kinds::matrix, Fill::matrix,
                                 WS(window_positions)},
                        }});
    // Both lists are resized together, as the weight and bias of a tap share one index.
    t.groups.push_back({kTaps,
                        {
                            VEC(TAP, "prj.layer_norms.%d.weight", tap_norm_w, dim(kE), Fill::ones),
                            VEC(TAP, "prj.layer_norms.%d.bias", tap_norm_b, dim(kE), Fill::bias),
                        },
                        [](W& w, int n) {
                            w.tap_norm_w.assign(static_cast<size_t>(n), nullptr);
                            w.tap_norm_b.assign(static_cast<size_t>(n), nullptr);
                        }});
    t.groups.push_back({kPrjLayers,
                        {
                            NORM(PRJ, "prj.blocks.%d.norm_attn", norm_attn_w, norm_attn_b, P),
                            LINEAR(PRJ, "prj.blocks.%d.cross_attn_q", q_w, q_b, P, P),
                            LINEAR(PRJ, "prj.blocks.%d.cross_attn_k", k_w, k_b, P, P),
                            LINEAR(PRJ, "prj.blocks.%d.cross_attn_v", v_w, v_b, P, P),
                            LINEAR(PRJ, "prj.blocks.%d.cross_attn_o", o_w, o_b, P, P),
                            NORM(PRJ, "prj.blocks.%d.norm_ffn", norm_ffn_w, norm_ffn_b, P),
                            LINEAR(PRJ, "prj.blocks.%d.ffn_fc1", fc1_w, fc1_b, P, dim(kPr)),
                            LINEAR(PRJ, "prj.blocks.%d.ffn_fc2", fc2_w, fc2_b, dim(kPr), P),
                        },
                        [](W& w, int n) { w.proj.assign(static_cast<size_t>(n), GraniteNarProjBlock{}); }});
    t.groups.push_back({-1, {Spec{"dec.token_embd.weight", mat(D, dim(kVocab)), 2, Kinds::matrix, Fill::matrix,
                                  WS(dec.token_embd)}}});
    // The shared decoder group takes size indices, not sizes, and tells them apart by position:
    // hidden, query width, key/value width, head size, intermediate, layer count.
    t.groups.push_back(audio_llm::decoder_block_group<W>({kD, kAq, kAkv, kTextHd, kI, kTextLayers}, false));
    t.groups.push_back({-1, {VEC(WS, "dec.output_norm.weight", dec.output_norm, D, Fill::ones)}});
    return t;
}

#undef VEC
#undef NORM
#undef LINEAR
#undef TAP
#undef PRJ
#undef ENC
#undef WS

// The unique_ptr frees the model when the header is refused; out is written on success alone, and
// the caller then owns the model.
ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    auto m = std::make_unique<GraniteNarModel>();
    // init_context compares this pointer to recognise its own models before casting them.
    m->arch = &arch;
    RAVLIN_TRY(read_granite_nar_header(loader, *m, m->tok, m->hp));
    const GraniteNarTextHParams& t = m->hp.text;
    // A copy of the text parameters in the shared decoder's form. decoder() hands out a pointer to
    // it, so a later change to hp.text does not reach the decoder keys.
    audio_llm::DecoderKeys& k = m->dec_keys;
    k.n_layers = t.n_layers, k.hidden_size = t.hidden, k.intermediate_size = t.intermediate;
    k.n_heads = t.n_heads, k.n_kv_heads = t.n_kv_heads, k.head_dim = t.head_dim, k.hidden_act = t.hidden_act;
    k.rms_norm_eps = t.rms_norm_eps, k.rope_theta = t.rope_theta;
    k.max_position_embeddings = t.max_position_embeddings, k.vocab_size = t.vocab_size;
    *out = m.release();
    return RAVLIN_OK;
}

// The order matters: geometry is checked first, the tensors are loaded next, and the batch-norm
// fusion and gate/up packing work on the loaded tensors. Any failing step ends the load with its
// status.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    auto& m = static_cast<GraniteNarModel&>(*model);
    // Counts the binding and the graphs divide by are refused before either sees them.
    RAVLIN_TRY(check_weight_geometry(m.hp));
    const auto& f = m.hp.frontend;
    RAVLIN_TRY(granite_conformer::build_log_mel_frontend(
        loader, {f.sample_rate, f.num_mels, f.n_fft, f.win_length, f.hop_length, f.pad_mode, f.window, f.normalize},
        k_tag, false, m.mel));
    RAVLIN_TRY(load_table_weights(loader, params, m, k_tag, m.ctx,
                                  [&m](ggml_context* ctx) { return build_granite_nar_weights(ctx, m.hp, m.w); }));
    RAVLIN_TRY(fuse_batch_norm(m));
    // Gate and up matrices are packed in pairs, so differing types are refused before the packing
    // starts.
    RAVLIN_TRY(audio_llm::check_gate_up_types(m.w.dec, "granite_nar: ffn gate/up dtype mismatch at dec layer %d"));
    std::vector<causal_lm::GateUpEntry> entries;
    // Each entry points at the block's own gate_up field for the result, so the block vector must
    // not be resized until pack_gate_up has returned.
    for (audio_llm::DecoderBlock& b : m.w.dec.blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    return causal_lm::pack_gate_up(m.plan.primary, m.hp.text.hidden, m.hp.text.intermediate, entries, m.packed,
                                   k_tag);
}

// The session keeps a plain pointer to the model, so the model must outlive it. A model of another
// family is refused before anything is allocated.
ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    if (!model || model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<GraniteNarSession>();
    s->model = model;
    s->threads = params.n_threads;
    s->kv_type = params.kv_type;
    // Applied at run time by decoder_context_limit, not here.
    s->n_ctx_cap = params.n_ctx;
    // The override call takes two flags, but this session has a setting for the decoder alone; the
    // other one is discarded.
    bool unused = true;
    flash::apply_env_overrides(s->dec_use_flash, unused);
    *out = s.release();
    return RAVLIN_OK;
}

}  // namespace

// Built on the first call and shared by all models afterwards; initialisation of a function-local
// static is thread-safe.
const weights::TensorTable<GraniteNarWeights, GraniteNarHParams>& granite_nar_tensor_table() {
    static const weights::TensorTable<GraniteNarWeights, GraniteNarHParams> table = make_table();
    return table;
}

ravlin_status build_granite_nar_weights(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights& w) {
    return weights::bind_cleared(ctx, granite_nar_tensor_table(), hp, w);
}

// Needs the encoder tensors loaded and at least one backend in the plan, since back() on an empty
// list is undefined.
ravlin_status fuse_batch_norm(GraniteNarModel& m) {
    return granite_conformer::fuse_block_batch_norms(k_tag, m.w.enc, m.plan.backends.back(), m.bn);
}

// A light view holding pointers into this model, so it must not outlive it. The embedding
// multiplier set here is the one unscale_audio_embeddings divides by beforehand.
audio_llm::Decoder GraniteNarModel::decoder() const {
    audio_llm::Decoder d;
    d.keys = &dec_keys;
    d.w = &w.dec;
    d.embedding_scale = hp.text.embedding_multiplier;
    d.attention_scale = hp.text.attention_multiplier;
    d.residual_scale = hp.text.residual_multiplier;
    return d;
}

// Members are destroyed only after this body, so the release order is spelled out: packed
// matrices, weights, then the tensor context. The context may be null if the load stopped early.
GraniteNarModel::~GraniteNarModel() {
    packed.free();
    weights.reset();
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

// The address of this object is the family's identity: load_header stores it and init_context
// compares against it.
const Arch arch = {
    .name = "granite_speech_nar",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::granite_nar
