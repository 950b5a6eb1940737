// Sortformer weights and loading: the head table, the encoder binding over the
// Parakeet table, the head graph, the model slots and the family record.
#include "arch/sortformer/sortformer_model.h"
#include "core/slots.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "graph/graph_ops.h"
#include "runtime/compute.h"
#include "runtime/weights.h"

namespace ravlin::sortformer {
namespace {

using weights::dim;
using weights::Fill;
using weights::Kinds;
using W = SortformerWeights;
using Spec = weights::TensorSpec<W>;

// Indexes into the extents head_dims fills. The table names extents by index, so one table serves
// every model size. kLayers is not a tensor extent but the repeat count of the block group.
enum : int { kD, kH, kH2, kF, kS, kLayers };

// kH2 is twice the head width, the input of spk_head: width 16 gives 32. The width is made 64-bit
// before doubling, so the product cannot overflow, and a negative layer count becomes 0, an empty
// block group.
weights::Dims head_dims(const SortformerHParams& hp, int) {
    weights::Dims d{};
    d[kD] = hp.d_model, d[kH] = hp.tf_d_model, d[kH2] = 2 * int64_t{hp.tf_d_model};
    d[kF] = hp.tf_d_ff, d[kS] = hp.max_speakers, d[kLayers] = std::max(hp.tf_n_layers, 0);
    return d;
}

// The head's lookup: absent, of a type the entry does not take, or of other
// extents (reported as the first two, -1 wanted for a vector's second).
ggml_tensor* find_head(ggml_context* ctx, const std::string& name, const std::vector<int64_t>& ne, Kinds kinds) {
    ggml_tensor* t = ggml_get_tensor(ctx, name.c_str());
    if (!t) {
        log_msg(RAVLIN_LOG_ERROR, "%s: missing tensor %s", k_tag, name.c_str());
        return nullptr;
    }
    const long long want1 = ne.size() > 1 ? static_cast<long long>(ne[1]) : -1;
    // ggml sets unused extents to 1, so a vector matches only with ne[1] of 1. The last two are
    // pinned as well: a [16,32,2] tensor is refused where [16,32] is wanted.
    const bool shape_ok = t->ne[0] == ne[0] && t->ne[1] == (ne.size() > 1 ? ne[1] : 1) && t->ne[2] == 1 &&
                          t->ne[3] == 1;
    if (!shape_ok) {
        log_msg(RAVLIN_LOG_ERROR, "%s: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]", k_tag,
                name.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                static_cast<long long>(ne[0]), want1);
        return nullptr;
    }
    // The type is checked last, so a tensor wrong in both shape and type is reported for its
    // shape.
    return weights::kinds_checked(t, kinds, k_tag, name);
}


// Extents are in ggml order, input width first, output width second. The find hook sends the
// lookup through find_head, which logs faults under this family's tag.
Spec matrix(const char* name, weights::Extent in, weights::Extent out, ggml_tensor*& (*slot)(W&, int)) {
    Spec s{name, {in, out}, 2, Kinds::matrix, Fill::matrix, slot};
    s.find = weights::find_as<find_head, Kinds::matrix>;
    return s;
}
// Biases and norm weights are taken as F32 only. The caller picks the fill, because norm scales,
// norm offsets and biases each use another one.
Spec vector_of(const char* name, weights::Extent n, Fill fill, ggml_tensor*& (*slot)(W&, int)) {
    Spec s{name, {n}, 1, Kinds::f32, fill, slot};
    s.find = weights::find_as<find_head, Kinds::f32>;
    return s;
}

// A slot is a plain function pointer that returns a reference to the member to fill. `block` in
// BLK is no macro parameter: the name has to exist inside the function RAVLIN_SLOT expands to.
#define WS(member) RAVLIN_SLOT(W, member)
#define BLK(member) RAVLIN_SLOT(W, blocks[static_cast<size_t>(block)].member)

// A group marked -1 belongs to the model once; the kLayers group repeats per block, with the block
// number in place of %d. The lambda at its end sizes w.blocks, which must happen before a BLK slot
// indexes into it.
SortformerTensorTable make_table() {
    const auto D = dim(kD), H = dim(kH), F = dim(kF), S = dim(kS);
    SortformerTensorTable t{k_tag, head_dims, {}};
    t.groups.push_back({-1,
                        {matrix("diar.encoder_proj.weight", D, H, WS(encoder_proj_w)),
                         vector_of("diar.encoder_proj.bias", H, Fill::bias, WS(encoder_proj_b))}});
    t.groups.push_back({kLayers,
                        {
                            vector_of("tf.blocks.%d.norm_1.weight", H, Fill::ones, BLK(norm_1_w)),
                            vector_of("tf.blocks.%d.norm_1.bias", H, Fill::zeros, BLK(norm_1_b)),
                            matrix("tf.blocks.%d.attn.q.weight", H, H, BLK(q_w)),
                            vector_of("tf.blocks.%d.attn.q.bias", H, Fill::bias, BLK(q_b)),
                            matrix("tf.blocks.%d.attn.k.weight", H, H, BLK(k_w)),
                            vector_of("tf.blocks.%d.attn.k.bias", H, Fill::bias, BLK(k_b)),
                            matrix("tf.blocks.%d.attn.v.weight", H, H, BLK(v_w)),
                            vector_of("tf.blocks.%d.attn.v.bias", H, Fill::bias, BLK(v_b)),
                            matrix("tf.blocks.%d.attn.out.weight", H, H, BLK(out_w)),
                            vector_of("tf.blocks.%d.attn.out.bias", H, Fill::bias, BLK(out_b)),
                            vector_of("tf.blocks.%d.norm_2.weight", H, Fill::ones, BLK(norm_2_w)),
                            vector_of("tf.blocks.%d.norm_2.bias", H, Fill::zeros, BLK(norm_2_b)),
                            matrix("tf.blocks.%d.ff.in.weight", H, F, BLK(ff_in_w)),
                            vector_of("tf.blocks.%d.ff.in.bias", F, Fill::bias, BLK(ff_in_b)),
                            matrix("tf.blocks.%d.ff.out.weight", F, H, BLK(ff_out_w)),
                            vector_of("tf.blocks.%d.ff.out.bias", H, Fill::bias, BLK(ff_out_b)),
                        },
                        [](W& w, int n) { w.blocks.assign(static_cast<size_t>(std::max(n, 0)), SortformerTfBlock{}); }});
    t.groups.push_back({-1,
                        {
                            matrix("diar.fc1.weight", H, H, WS(fc1_w)),
                            vector_of("diar.fc1.bias", H, Fill::bias, WS(fc1_b)),
                            matrix("diar.single_spk_head.weight", H, S, WS(single_spk_head_w)),
                            vector_of("diar.single_spk_head.bias", S, Fill::bias, WS(single_spk_head_b)),
                            matrix("diar.spk_head.weight", dim(kH2), S, WS(spk_head_w)),
                            vector_of("diar.spk_head.bias", S, Fill::bias, WS(spk_head_b)),
                        }});
    return t;
}

#undef WS
#undef BLK

}  // namespace

// Built on the first call and kept until the program ends, so the reference may be held. C++ makes
// the initialisation of a local static thread-safe.
const SortformerTensorTable& sortformer_tensor_table() {
    static const SortformerTensorTable table = make_table();
    return table;
}

// Works in two passes: the first only looks for names, so an incomplete file is reported by its
// first missing tensor before anything is bound. A null prefix counts as empty.
ravlin_status load_conformer_weights(ggml_context* ctx, const parakeet::ParakeetHParams& enc,
                                     parakeet::ParakeetWeights& w, const char* prefix) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    const std::string pre = prefix ? prefix : "";
    std::string missing;
    weights::for_each_tensor_in(parakeet::parakeet_tensor_table(), enc, 0, parakeet::k_encoder_groups,
                                [&](const auto&, const std::string& name, const std::vector<int64_t>&, int) {
                                    // The walk cannot be stopped from here, so the empty test
                                    // keeps the first missing name and ignores later ones.
                                    if (missing.empty() && !ggml_get_tensor(ctx, (pre + name).c_str()))
                                        missing = pre + name;
                                });
    if (!missing.empty())
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: missing conformer tensor %s", k_tag, missing.c_str());
    // Types and shapes as the Parakeet table takes them (folding reads d_model F32
    // values), refused in this family's name.
    return parakeet::bind_encoder_weights(ctx, enc, w, prefix, k_tag);
}

// The slots end up pointing at tensors owned by ctx, so w is usable only while ctx lives.
ravlin_status build_sortformer_weights(ggml_context* ctx, const SortformerHParams& hp, SortformerWeights& w,
                                       const char* prefix) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    return weights::bind_tensors(ctx, sortformer_tensor_table(), hp, w, prefix);
}

// One post-LN block: self-attention, add the input, norm_1, ReLU feed-forward, add, norm_2. Input
// and output are both tf_d_model wide with T frames, so blocks can be chained.
ggml_tensor* tf_block(ggml_context* ctx, const SortformerTfBlock& b, ggml_tensor* x, int32_t tf_d_model,
                      int32_t tf_n_heads, int64_t T) {
    // Exact, since the reader refused widths the heads do not divide: 16 / 2 gives heads of 8.
    const int64_t hd = tf_d_model / tf_n_heads;
    bool flash = true, unused = true;
    // The environment can switch flash attention off. The helper adjusts two flags, and only the
    // first matters to this block.
    flash::apply_env_overrides(flash, unused);
    ggml_tensor* a = nullptr;
    // Stacked weights serve the flash path only. Without flash, or when stacking left the block
    // empty, the separate q, k and v tensors are used; they stay bound either way.
    if (flash && b.stacked.qkv_w) {
        // No out_w is applied in this branch: the output projection was handed over when the heads
        // were stacked.
        a = graph::stacked_self_attention(ctx, x, b.stacked, tf_n_heads, hd, hd, graph::AttnShape{}, nullptr);
    } else {
        auto heads = [&](ggml_tensor* w, ggml_tensor* bias) {
            ggml_tensor* t = graph::linear(ctx, w, x, bias);
            return flash ? graph::heads_view(ctx, t, hd, tf_n_heads) : graph::split_heads(ctx, t, hd, tf_n_heads);
        };
        // q and k each scaled by hd^-1/4: one 1/sqrt(hd) on the scores.
        a = graph::attention(ctx, heads(b.q_w, b.q_b), heads(b.k_w, b.k_b), heads(b.v_w, b.v_b), {}, flash,
                             1.0f / std::sqrt(static_cast<float>(hd)));
        // Joins the heads of each frame before the output projection, so 2 heads of 8 become one
        // row of 16.
        a = graph::linear(ctx, b.out_w, ggml_reshape_2d(ctx, a, tf_d_model, T), b.out_b);
    }
    // Brings both branches to the same two-dimensional shape, which the residual sum with x needs.
    a = ggml_reshape_2d(ctx, a, tf_d_model, T);
    graph::Affine res;
    res.residual = x;
    // The norm is applied to the sum of attention and input, not to the input. This order is why
    // the reader refuses pre_ln.
    ggml_tensor* y = graph::fused_layer_norm(ctx, graph::affine(ctx, a, res), b.norm_1_w, b.norm_1_b, 1e-5f);
    ggml_tensor* f = graph::linear_act(ctx, b.ff_in_w, y, b.ff_in_b, graph::Act::relu);
    return graph::fused_layer_norm(ctx, graph::add_linear(ctx, y, b.ff_out_w, f, b.ff_out_b), b.norm_2_w, b.norm_2_b,
                                   1e-5f);
}

// Packs the q, k, v and output weights of all blocks for the stacked attention path. `out` holds
// the stacked tensors the blocks refer to, so it must live as long as w is in use.
ravlin_status stack_head_attention(ggml_backend_t backend, const SortformerHParams& hp, SortformerWeights& w,
                                   graph::StackedHeads& out) {
    // Clearing first means that a block never keeps a reference to an earlier stack when one of
    // the returns below is taken.
    for (SortformerTfBlock& b : w.blocks) b.stacked = {};
    // Nothing to stack, or heads that do not divide the width, is no error: the blocks simply stay
    // on the separate path. The test for n_heads also guards the modulo and the division below.
    if (w.blocks.empty() || hp.tf_n_heads < 1 || hp.tf_d_model % hp.tf_n_heads != 0) return RAVLIN_OK;
    std::vector<graph::AttnWeights> attn;
    for (const SortformerTfBlock& b : w.blocks)
        attn.push_back({b.q_w, b.q_b, b.k_w, b.k_b, b.v_w, b.v_b, b.out_w, b.out_b});
    // Pointers are taken only after attn is complete, because a push_back may move its elements
    // and leave earlier pointers dangling.
    std::vector<const graph::AttnWeights*> ptrs;
    for (const graph::AttnWeights& a : attn) ptrs.push_back(&a);
    const int64_t hd = hp.tf_d_model / hp.tf_n_heads;
    RAVLIN_TRY(graph::stack_heads(backend, ptrs, hp.tf_n_heads, hd, hd, out, k_tag));
    // Assigned for all blocks or for none. If the counts differ, every block keeps the separate
    // path.
    if (out.blocks.size() == w.blocks.size())
        for (size_t i = 0; i < w.blocks.size(); ++i) w.blocks[i].stacked = out.blocks[i];
    return RAVLIN_OK;
}

// Maps encoder output, d_model wide with T frames, to one value per speaker and frame. The sigmoid
// treats speakers independently: the values need not sum to 1, so two speakers can be active in
// the same frame.
ggml_tensor* build_head(ggml_context* ctx, const SortformerWeights& w, const SortformerHParams& hp, ggml_tensor* x) {
    const int64_t T = x->ne[1];
    ggml_tensor* h = graph::named(graph::linear(ctx, w.encoder_proj_w, x, w.encoder_proj_b), "enc.encoder_proj.out");
    for (const SortformerTfBlock& b : w.blocks) h = tf_block(ctx, b, h, hp.tf_d_model, hp.tf_n_heads, T);
    graph::named(h, "enc.transformer.out");
    // ReLU acts on both sides of fc1, on the transformer output going in and on the result coming
    // out.
    h = graph::linear_act(ctx, w.fc1_w, ggml_relu(ctx, h), w.fc1_b, graph::Act::relu);
    return graph::named(graph::linear_act(ctx, w.single_spk_head_w, h, w.single_spk_head_b, graph::Act::sigmoid),
                        "diar.preds");
}

// The null tests allow destroying a model whose loading stopped half way. The weight records hold
// pointers into these contexts and must not be used afterwards.
SortformerModel::~SortformerModel() {
    head_stacked.free();
    if (bn_ctx) ggml_free(bn_ctx);
    bn_ctx = nullptr;
    safe_buffer_free(bn_buffer);
    bn_buffer = nullptr;
    if (weight_ctx) ggml_free(weight_ctx);
    weight_ctx = nullptr;
}

// The keys come first because they give the sizes both binding steps check against. Encoder and
// head share one prefix, and w keeps pointers into `weights`, which stays with the caller.
ravlin_status init_embedded_diarizer(const gguf_context* gguf, ggml_context* weights, const char* prefix,
                                     SortformerEmbedded& emb, EmbeddedWeights& w) {
    if (!gguf || !weights) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_embedded_diarizer_hparams(gguf, emb));
    RAVLIN_TRY(load_conformer_weights(weights, emb.encoder, w.encoder, prefix));
    return build_sortformer_weights(weights, emb.hparams, w.head, prefix);
}

// Call it after the tensor data is loaded, as folding reads weight values. The context and buffer
// passed out must be kept while w is in use, as SortformerModel does with bn_ctx and bn_buffer.
ravlin_status fuse_embedded_diar_bn(const SortformerEmbedded& emb, EmbeddedWeights& w, ggml_backend_t backend,
                                    ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer) {
    return parakeet::fold_block_batch_norm(w.encoder.blocks, emb.hparams.d_model, backend, out_ctx, out_buffer);
}

namespace {

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return new_model<SortformerModel>(arch, out, [&loader](SortformerModel& m) {
        return read_sortformer_header(loader, m, m.hparams, m.encoder);
    });
}

// Relies on load_header: the cast needs the SortformerModel created there, and the steps below use
// the hparams and encoder it filled. Names and shapes are bound before a backend is started, so an
// unsuitable file fails early.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    auto* m = static_cast<SortformerModel*>(base);
    m->frontend.reset();
    // Tried before the tensors are taken. The front end rejects bad settings by throwing, which is
    // turned into a load status here so that it does not leave the loader.
    try {
        m->frontend.emplace(mel_config(m->hparams));
    } catch (const std::invalid_argument& e) {
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: front-end settings refused (%s)", k_tag, e.what());
    }
    // From here the model owns the tensor context and its destructor frees it, also when a later
    // step fails.
    m->weight_ctx = loader.take_tensors();
    if (!m->weight_ctx) return RAVLIN_ERR_GGUF_LOAD;
    RAVLIN_TRY(load_conformer_weights(m->weight_ctx, m->encoder, m->encoder_weights));
    RAVLIN_TRY(build_sortformer_weights(m->weight_ctx, m->hparams, m->head));
    RAVLIN_TRY(load_common::init_backends(params.backend, params.device, k_tag, m->plan));
    m->adopt_primary_backend_name();
    RAVLIN_TRY(load_common::load_weights(loader.path.c_str(), loader.gguf, m->weight_ctx, m->plan, &params, k_tag,
                                         m->weights));
    // The folding below calls back() on this list, which would be undefined on an empty one.
    if (m->plan.backends.empty()) return RAVLIN_ERR_OUT_OF_MEMORY;
    // Stacking and folding come last because both work on weight values, which are there only
    // after load_weights has read them.
    RAVLIN_TRY(stack_head_attention(m->plan.primary, m->hparams, m->head, m->head_stacked));
    return parakeet::fold_block_batch_norm(m->encoder_weights.blocks, m->hparams.d_model, m->plan.backends.back(),
                                           &m->bn_ctx, &m->bn_buffer);
}

}  // namespace

const Arch arch = {
    .name = "sortformer",
    .load_header = load_header,
    .load_weights = load_weights,
    .accepts_ext_kind = accepts_ext_kind,
    .diarize_ops = &k_diarize_ops,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::sortformer
