// Nemotron-3 weights and loading: the tensor table with its checked lookup,
// the F32 copies of the matrices, the model slots and the family record.
#include "arch/nemotron3_diar/nemotron3_diar_model.h"
#include "core/slots.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "runtime/compute.h"
#include "runtime/promote_f32.h"
#include "runtime/weights.h"

namespace ravlin::nemotron3_diar {
namespace {

using weights::dim;
using weights::Fill;
using weights::Kinds;
using W = Nemotron3DiarWeights;
using Spec = weights::TensorSpec<W>;

// Describes the diarizer's weights once, as a table of names, shapes, types and destination slots,
// and loads a model through it. load_header fills the hyper-parameters first; load_weights then
// derives the table's extents from them, binds and checks the tensors, builds the mel front end,
// picks the backends, streams the data in and swaps chosen matrices for F32 copies. The checks run
// on tensor metadata before the weight buffer is allocated, so a malformed file is refused early.
// The enumerators index the extents that dims_of fills and the entries name through dim().
enum : int { kD, kD3, kF, kH, kHU, kN, kStack, kWin, kBins, kMels, kLayers };

// A negative hyper-parameter leaves its extents unchecked (-1).
int64_t or_unchecked(int64_t v) { return v < 0 ? -1 : v; }

weights::Dims dims_of(const Nemotron3DiarHParams& hp, int) {
    weights::Dims d{};
    // Widened to 64 bits so that the products below are not computed in int. With d_model 32, head
    // 16, U = S = 8 and feat_in 80 they are 3 * 32 = 96, 16 * 8 = 128 and 80 * 8 = 640. Each
    // factor's sign is tested by itself, because two negative factors would multiply to a
    // plausible extent.
    const int64_t dm = hp.d_model, h = hp.head_d_model;
    d[kD] = or_unchecked(dm), d[kD3] = dm < 0 ? -1 : 3 * dm, d[kF] = or_unchecked(hp.d_ff);
    d[kH] = or_unchecked(h), d[kHU] = h < 0 || hp.upsample_factor < 0 ? -1 : h * hp.upsample_factor;
    d[kN] = or_unchecked(hp.max_speakers);
    d[kStack] = hp.feat_in < 0 || hp.subsampling_factor < 0 ? -1 : int64_t{hp.feat_in} * hp.subsampling_factor;
    d[kWin] = or_unchecked(hp.win_length);
    d[kBins] = hp.n_fft / 2 + 1 < 0 ? -1 : hp.n_fft / 2 + 1;
    d[kMels] = or_unchecked(hp.num_mels);
    // A repeat count for the block group, not an extent, so a negative value becomes 0 blocks
    // instead of the unchecked mark.
    d[kLayers] = hp.n_layers < 0 ? 0 : hp.n_layers;
    return d;
}

// get_checked, then what the graph relies on beyond the three extents: no
// further extents, and a type the entry takes (a norm or bias in F32).
ggml_tensor* find_kinds(ggml_context* ctx, const std::string& name, const std::vector<int64_t>& ne, Kinds kinds) {
    const int64_t want[3] = {ne.empty() ? -1 : ne[0], ne.size() > 1 ? ne[1] : -1, ne.size() > 2 ? ne[2] : -1};
    ggml_tensor* t = get_checked(ctx, name.c_str(), want[0], want[1], want[2]);
    if (!t) return nullptr;
    int64_t count = 1;
    bool known = true;
    // An entry {32} met by a [32,2] tensor passes get_checked, whose second expectation is then
    // -1, but its 64 values differ from the count of 32. With an unchecked extent in the list the
    // product means nothing, so the counts are not compared.
    for (int64_t e : ne) known = known && e >= 0, count *= e;
    if (known && ggml_nelements(t) != count) {
        log_msg(RAVLIN_LOG_ERROR, "%s: tensor %s shape mismatch: have [%lld,%lld,%lld,%lld] want [%lld,%lld,%lld]",
                k_tag, name.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]), static_cast<long long>(want[0]),
                static_cast<long long>(want[1]), static_cast<long long>(want[2]));
        return nullptr;
    }
    return weights::kinds_checked(t, kinds, k_tag, name);
}

Spec entry(const char* name, std::initializer_list<weights::Extent> shape, Kinds kinds, Fill fill,
           ggml_tensor*& (*slot)(W&, int)) {
    Spec s{name, {}, static_cast<int>(shape.size()), kinds, fill, slot};
    int i = 0;
    for (const weights::Extent& e : shape) s.shape[size_t(i++)] = e;
    // The accepted kinds are a template argument, so the finder itself carries them. Whatever is
    // not Kinds::f32 gets the matrix finder; a further kind would need its own branch here.
    s.find = kinds == Kinds::f32 ? weights::find_as<find_kinds, Kinds::f32>
                                 : weights::find_as<find_kinds, Kinds::matrix>;
    return s;
}

#define WS(member) RAVLIN_SLOT(W, member)
// The subscript uses the name `block`, which has to be the index parameter of the function that
// RAVLIN_SLOT makes. That function returns a reference, so a found tensor can be stored straight
// into the weights.
#define BLK(member) RAVLIN_SLOT(W, blocks[static_cast<size_t>(block)].member)

// A group led by -1 is bound once; the one led by kLayers repeats per layer, with the layer number
// put in for %d. A new weight needs an entry here and a member in the weights struct, and a matrix
// that may be promoted also needs a place in promotion_slots.
Nemotron3DiarTensorTable make_table() {
    const auto D = dim(kD), F = dim(kF), H = dim(kH), N = dim(kN);
    Nemotron3DiarTensorTable t{k_tag, dims_of, {}};
    t.groups.push_back({-1,
                        {
                            entry("frontend.window", {dim(kWin)}, Kinds::f32, Fill::given, WS(window)),
                            entry("frontend.mel_filterbank", {dim(kBins), dim(kMels)}, Kinds::f32, Fill::given,
                                  WS(mel_filterbank)),
                            entry("enc.pre_encode.proj.weight", {dim(kStack), D}, Kinds::matrix, Fill::matrix,
                                  WS(pre_encode_proj_w)),
                            entry("enc.embed.norm.weight", {D}, Kinds::f32, Fill::ones, WS(embed_norm_w)),
                            entry("enc.embed.norm.bias", {D}, Kinds::f32, Fill::zeros, WS(embed_norm_b)),
                        }});
    // The slots of this group subscript w.blocks, so it carries a callback that first gives the
    // vector one block of null pointers per layer; without it the subscripts would be out of
    // range.
    t.groups.push_back({kLayers,
                        {
                            entry("enc.blocks.%d.norm_1.weight", {D}, Kinds::f32, Fill::ones, BLK(norm1_w)),
                            entry("enc.blocks.%d.norm_1.bias", {D}, Kinds::f32, Fill::zeros, BLK(norm1_b)),
                            entry("enc.blocks.%d.attn.qkv.weight", {D, dim(kD3)}, Kinds::matrix, Fill::matrix,
                                  BLK(qkv_w)),
                            entry("enc.blocks.%d.attn.out.weight", {D, D}, Kinds::matrix, Fill::matrix,
                                  BLK(attn_out_w)),
                            entry("enc.blocks.%d.attn.out.bias", {D}, Kinds::f32, Fill::bias, BLK(attn_out_b)),
                            entry("enc.blocks.%d.norm_2.weight", {D}, Kinds::f32, Fill::ones, BLK(norm2_w)),
                            entry("enc.blocks.%d.norm_2.bias", {D}, Kinds::f32, Fill::zeros, BLK(norm2_b)),
                            entry("enc.blocks.%d.ff.in.weight", {D, F}, Kinds::matrix, Fill::matrix, BLK(ff_in_w)),
                            entry("enc.blocks.%d.ff.in.bias", {F}, Kinds::f32, Fill::bias, BLK(ff_in_b)),
                            entry("enc.blocks.%d.ff.out.weight", {F, D}, Kinds::matrix, Fill::matrix, BLK(ff_out_w)),
                            entry("enc.blocks.%d.ff.out.bias", {D}, Kinds::f32, Fill::bias, BLK(ff_out_b)),
                        },
                        [](W& w, int n) { w.blocks.assign(static_cast<size_t>(std::max(n, 0)), Nemotron3DiarBlock{}); }});
    t.groups.push_back({-1,
                        {
                            entry("enc.final_norm.weight", {D}, Kinds::f32, Fill::ones, WS(final_norm_w)),
                            entry("enc.final_norm.bias", {D}, Kinds::f32, Fill::zeros, WS(final_norm_b)),
                            entry("diar.encoder_proj.weight", {D, H}, Kinds::matrix, Fill::matrix, WS(encoder_proj_w)),
                            entry("diar.encoder_proj.bias", {H}, Kinds::f32, Fill::bias, WS(encoder_proj_b)),
                            // Any matrix type: the kernel is held in F32 on the CPU.
                            entry("diar.upsample.conv.weight", {weights::fixed(3), H, dim(kHU)}, Kinds::matrix,
                                  Fill::kernel, WS(upsample_conv_w)),
                            entry("diar.upsample.conv.bias", {dim(kHU)}, Kinds::f32, Fill::bias, WS(upsample_conv_b)),
                            entry("diar.fc1.weight", {H, H}, Kinds::matrix, Fill::matrix, WS(fc1_w)),
                            entry("diar.fc1.bias", {H}, Kinds::f32, Fill::bias, WS(fc1_b)),
                            entry("diar.single_spk_head.weight", {H, N}, Kinds::matrix, Fill::matrix, WS(spk_head_w)),
                            entry("diar.single_spk_head.bias", {N}, Kinds::f32, Fill::bias, WS(spk_head_b)),
                            entry("diar.sil_emb", {D}, Kinds::f32, Fill::bias, WS(sil_emb)),
                        }});
    return t;
}

#undef WS
#undef BLK

}  // namespace

const Nemotron3DiarTensorTable& nemotron3_diar_tensor_table() {
    // Built on the first call and shared afterwards; initialization of a function-local static is
    // thread-safe, so concurrent loads see one finished table.
    static const Nemotron3DiarTensorTable table = make_table();
    return table;
}

ggml_tensor* get_checked(ggml_context* ctx, const char* name, int64_t ne0, int64_t ne1, int64_t ne2) {
    ggml_tensor* t = ctx ? ggml_get_tensor(ctx, name) : nullptr;
    if (!t) {
        log_msg(RAVLIN_LOG_ERROR, "%s: missing tensor %s", k_tag, name);
        return nullptr;
    }
    const int64_t want[3] = {ne0, ne1, ne2};
    // Only non-negative expectations are compared: [32,64,1] against [32,96,-1] fails on the
    // second extent. A fourth extent is not looked at here; find_kinds covers it through the
    // element count.
    for (int i = 0; i < 3; ++i)
        if (want[i] >= 0 && t->ne[i] != want[i]) {
            log_msg(RAVLIN_LOG_ERROR, "%s: tensor %s shape mismatch: have [%lld,%lld,%lld] want [%lld,%lld,%lld]",
                    k_tag, name, static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                    static_cast<long long>(t->ne[2]), static_cast<long long>(ne0), static_cast<long long>(ne1),
                    static_cast<long long>(ne2));
            return nullptr;
        }
    return t;
}

ravlin_status build_weights(ggml_context* ctx, const Nemotron3DiarHParams& hp, Nemotron3DiarWeights& w) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    // The silence embedding among the F32 entries: its bytes are read as d_model floats.
    return weights::bind_tensors(ctx, nemotron3_diar_tensor_table(), hp, w);
}

std::vector<ggml_tensor**> promotion_slots(Nemotron3DiarWeights& w) {
    // The order is a contract with choose_f32_promotion, which sees only the types and the layer
    // count. With 3 layers there are 1 + 3 * 4 + 4 = 17 slots, the upsampling kernel at index 14.
    // The entries point into w, so resizing w.blocks afterwards would leave them dangling.
    std::vector<ggml_tensor**> s{&w.pre_encode_proj_w};
    for (Nemotron3DiarBlock& b : w.blocks) {
        s.push_back(&b.qkv_w);
        s.push_back(&b.attn_out_w);
        s.push_back(&b.ff_in_w);
        s.push_back(&b.ff_out_w);
    }
    for (ggml_tensor** p : {&w.encoder_proj_w, &w.upsample_conv_w, &w.fc1_w, &w.spk_head_w}) s.push_back(p);
    return s;
}

ravlin_status promote_to_f32(const std::vector<ggml_tensor**>& slots, ggml_backend_t backend, ggml_context** out_ctx,
                             ggml_backend_buffer_t* out_buf) {
    load_common::PromoteMessages msg;
    msg.cannot_convert = "nemotron3_diar: cannot upcast %s (%s)";
    msg.failed = RAVLIN_ERR_BACKEND;
    return load_common::promote_to_f32(backend, load_common::k_any_type, slots, msg, out_ctx, out_buf);
}

// After promotion some slots in `tensors` point into f32_ctx and the rest into weights_ctx, so
// both contexts must live as long as the model. Either may still be null when loading stopped
// halfway. The base's `weights` storage outlives this body, since base members are destroyed after
// it.
Nemotron3DiarModel::~Nemotron3DiarModel() {
    if (f32_ctx) ggml_free(f32_ctx);
    f32_ctx = nullptr;
    safe_buffer_free(f32_buf);
    f32_buf = nullptr;
    if (weights_ctx) ggml_free(weights_ctx);
    weights_ctx = nullptr;
}

namespace {

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return new_model<Nemotron3DiarModel>(
        arch, out, [&loader](Nemotron3DiarModel& m) { return read_nemotron3_header(loader, m, m.hparams); });
}

ravlin_status load_front_end(const Loader& loader, Nemotron3DiarModel& m) {
    const Nemotron3DiarHParams& hp = m.hparams;
    std::vector<float> window, filterbank;
    // Both tables are read from the file by name, because the bound tensors hold no streamed data
    // yet. The filterbank has num_mels * (n_fft / 2 + 1) floats: 80 * 257 = 20560 for 80 mels and
    // an n_fft of 512.
    if (load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.window",
                                             size_t(hp.win_length), k_tag, window) != 0 ||
        load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), "frontend.mel_filterbank",
                                             size_t(hp.num_mels) * size_t(hp.n_fft / 2 + 1), k_tag, filterbank) != 0)
        return RAVLIN_ERR_GGUF_LOAD;
    // If the exception comes from mel_config, emplace has not run yet, so it is this reset that
    // leaves the optional empty after a refusal.
    m.mel.reset();
    try {
        m.mel.emplace(mel_config(hp, std::move(window), std::move(filterbank)));
    } catch (const std::invalid_argument& e) {
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: front-end settings refused (%s)", k_tag, e.what());
    }
    return RAVLIN_OK;
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* base) {
    auto* m = static_cast<Nemotron3DiarModel*>(base);
    // The model takes the tensor context before the checks run, so its destructor frees it after
    // an early return below.
    m->weights_ctx = loader.take_tensors();
    if (!m->weights_ctx) return RAVLIN_ERR_GGUF_LOAD;
    RAVLIN_TRY(build_weights(m->weights_ctx, m->hparams, m->tensors));
    RAVLIN_TRY(load_front_end(loader, *m));
    RAVLIN_TRY(load_common::init_backends(params.backend, params.device, k_tag, m->plan));
    m->adopt_primary_backend_name();
    // The backend kind is known only once init_backends has run. Flash attention starts on for CPU
    // and Metal and off elsewhere, then the environment may change it; the second flag only fills
    // the helper's other parameter and is dropped.
    bool flash = m->plan.primary_kind == BackendKind::cpu || m->plan.primary_kind == BackendKind::metal;
    bool unused = flash;
    flash::apply_env_overrides(flash, unused);
    m->flash_attn = flash;
    // Always copied: the promoted matrices replace their sources.
    RAVLIN_TRY(load_common::allocate_copied_weights(m->weights_ctx, m->plan, k_tag, m->weights));
    RAVLIN_TRY(load_common::stream_tensor_data(loader.path.c_str(), loader.gguf, m->weights_ctx, k_tag, &m->weights));
    // This has to follow the streaming. The table has already ensured that sil_emb is F32 with
    // exactly d_model values, so the byte count fits the tensor.
    m->sil_emb_host.resize(size_t(m->hparams.d_model));
    ggml_backend_tensor_get(m->tensors.sil_emb, m->sil_emb_host.data(), 0, m->sil_emb_host.size() * sizeof(float));

    const std::vector<ggml_tensor**> slots = promotion_slots(m->tensors);
    std::vector<ggml_type> types;
    // types runs parallel to slots, so an index returned by the chooser names the slot at the same
    // place. Each slot can be dereferenced because build_weights has succeeded, and the values to
    // copy are already in the buffers.
    for (ggml_tensor** s : slots) types.push_back((*s)->type);
    std::vector<ggml_tensor**> chosen;
    for (size_t i : choose_f32_promotion(types, PromotionOrder{m->hparams.n_layers}, m->plan.primary_kind))
        chosen.push_back(slots[i]);
    return promote_to_f32(chosen, m->plan.primary, &m->f32_ctx, &m->f32_buf);
}

}  // namespace

// The header declares this constant extern, which gives it external linkage and a single address,
// so a model's arch pointer can be compared with it.
const Arch arch = {
    .name = "nemotron3_diar",
    .load_header = load_header,
    .load_weights = load_weights,
    .accepts_ext_kind = accepts_ext_kind,
    .diarize_ops = &k_diarize_ops,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::nemotron3_diar
