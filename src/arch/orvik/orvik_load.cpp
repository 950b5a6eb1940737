/*
 * Loads a model in two steps and describes its tensors in one table. load_header creates the Model
 * and fills its hparams; load_weights then reads the host tables, binds tensors by name, picks the
 * backends, loads the data and builds the packed matrices and norm tables from it. The table gives
 * shapes as indices into a list of dimensions that orvik_dims computes from the hparams for each
 * block, so one table serves any geometry. The Model owns the results of both steps and its
 * destructor frees them in a set order.
 */
#include <deque>
#include <memory>
#include <string>

#include "arch/orvik/orvik.h"
#include "base/log.h"
#include "runtime/backend.h"
#include "runtime/weights.h"

namespace ravlin::orvik {

namespace {

constexpr uint64_t k_feature_bit3 = 1ull << 3;

// The table's dimensions; kMamba and kAttn say what a trunk block holds.
enum : int {
    // These are indices into the Dims array, not sizes. A new one needs an assignment in
    // orvik_dims, or it stays 0 there.
    kH, kF2, kFfn, kSsmIn, kK, kConv, kQ, kD, kLayers, kMamba, kAttn, kQkv, kNd, kHd,  // trunk
    kV, kFv, kQkvV, kNdV, kU, kFu, kQkvU, kNdU, kE, kHE, kR                           // heads
};

// Output width of the joint q, k and v projection: queries for each head, keys and values for each
// key head. With 2 heads, 1 key head and head_dim 4 it is (2 + 2 x 1) x 4 = 16. The product is
// formed in 64 bits.
int64_t qkv_rows(const AttnHParams& a) { return int64_t{a.num_heads + 2 * a.num_kv_heads} * a.head_dim; }
// Input width of the output projection, query heads only: 2 x 4 = 8 for the same sizes.
int64_t out_cols(const AttnHParams& a) { return int64_t{a.num_heads} * a.head_dim; }

// Computes the dimensions for one trunk block, or for the tensors outside the trunk when block is
// negative.
weights::Dims orvik_dims(const HParams& hp, int block) {
    weights::Dims d{};
    // The mixer joins two frames, so its input is twice the frame input: 2 x 9 = 18 for a frame
    // input of 9.
    d[kH] = hp.hidden_size, d[kF2] = 2 * hp.frame_input_size, d[kFfn] = hp.ffn_size;
    d[kSsmIn] = hp.ssm_in_size(), d[kK] = hp.mamba.conv_kernel, d[kConv] = hp.conv_dim;
    d[kQ] = hp.n_ssm_heads, d[kD] = hp.d_inner, d[kLayers] = hp.n_layers();
    // For a trunk block exactly one of the two flags is 1. With a negative block both are 0, and
    // the guard keeps is_mamba from being asked about such an index.
    d[kMamba] = block >= 0 && hp.is_mamba(block) ? 1 : 0;
    d[kAttn] = block >= 0 && !hp.is_mamba(block) ? 1 : 0;
    d[kQkv] = qkv_rows(hp.attention), d[kNd] = out_cols(hp.attention), d[kHd] = hp.attention.head_dim;
    d[kV] = hp.vad_branch.hidden_size, d[kFv] = hp.vad_branch.ffn_size;
    d[kQkvV] = qkv_rows(hp.vad_branch.attention), d[kNdV] = out_cols(hp.vad_branch.attention);
    d[kU] = hp.turn_branch.hidden_size, d[kFu] = hp.turn_branch.ffn_size;
    d[kQkvU] = qkv_rows(hp.turn_branch.attention), d[kNdU] = out_cols(hp.turn_branch.attention);
    // kHE is the input of the turn head's down projection: the trunk's hidden values joined with
    // the speech embedding.
    d[kE] = hp.vad_embed_size, d[kHE] = int64_t{hp.hidden_size} + hp.vad_embed_size, d[kR] = hp.n_horizons;
    return d;
}

using weights::dim;
using weights::Fill;
using weights::Kinds;
using Spec = weights::TensorSpec<Weights>;
using Slot = ggml_tensor*& (*)(Weights&, int);

// Names of one attention or MLP set under a prefix ("%d" for trunk blocks).
struct AttnSlots {
    // Each slot is a function that returns a reference to a tensor pointer inside Weights, so
    // binding can write the pointer through it. Captureless functions suit the trunk too, as the
    // block index comes in as an argument.
    Slot norm, qkv, q_norm, k_norm, out;
};
struct MlpSlots {
    Slot norm, gate, up, down;
};

// Specs for one attention set. width, qkv and nd are dimension indices such as kV, not sizes. The
// q and k norms use kHd, the trunk's head_dim, for the branches as well; that holds because the
// hparams are refused unless the attention layers share one head_dim.
std::vector<Spec> attn_specs(const std::string& p, int width, int qkv, int nd, const AttnSlots& s,
                             std::deque<std::string>& names) {
    // The spec keeps a bare pointer to the name. A deque does not move its elements on push_back,
    // so earlier pointers stay valid; in a vector, growth would leave them dangling.
    const auto name = [&names, &p](const char* suffix) {
        names.push_back(p + suffix);
        return names.back().c_str();
    };
    return {Spec{name(".norm_attn.weight"), {dim(width)}, 1, Kinds::f32, Fill::ones, s.norm},
            Spec{name(".attn.qkv.weight"), {dim(width), dim(qkv)}, 2, Kinds::matrix, Fill::matrix, s.qkv},
            Spec{name(".attn.q_norm.weight"), {dim(kHd)}, 1, Kinds::f32, Fill::ones, s.q_norm},
            Spec{name(".attn.k_norm.weight"), {dim(kHd)}, 1, Kinds::f32, Fill::ones, s.k_norm},
            Spec{name(".attn.out.weight"), {dim(nd), dim(width)}, 2, Kinds::matrix, Fill::matrix, s.out}};
}

// Specs for one feed-forward set. Gate and up have the same shape, which lets pack_gate_up put
// them into one matrix later.
std::vector<Spec> mlp_specs(const std::string& p, int width, int ffn, const MlpSlots& s,
                            std::deque<std::string>& names) {
    const auto name = [&names, &p](const char* suffix) {
        names.push_back(p + suffix);
        return names.back().c_str();
    };
    return {Spec{name(".norm_mlp.weight"), {dim(width)}, 1, Kinds::f32, Fill::ones, s.norm},
            Spec{name(".mlp.gate.weight"), {dim(width), dim(ffn)}, 2, Kinds::matrix, Fill::matrix, s.gate},
            Spec{name(".mlp.up.weight"), {dim(width), dim(ffn)}, 2, Kinds::matrix, Fill::matrix, s.up},
            Spec{name(".mlp.down.weight"), {dim(ffn), dim(width)}, 2, Kinds::matrix, Fill::matrix, s.down}};
}

// One group per tensor set, so that a trunk block binds its state-space or its
// attention set and always its MLP. Spec names point into `names`, which lives
// as long as the table.
weights::TensorTable<Weights, HParams> make_table(std::deque<std::string>& names) {
    weights::TensorTable<Weights, HParams> t{k_family, orvik_dims, {}};
    // The trunk slots index w.blocks, so the vector must have its full size before any of them is
    // used.
    const auto resize = [](Weights& w, int n) { w.blocks.resize(static_cast<size_t>(n)); };
    // -1 marks a group that does not repeat. The groups given kLayers repeat for each trunk block,
    // whose number replaces the %d in the names.
    t.groups.push_back({-1,
                        {Spec{"mixer.proj.weight", {dim(kF2), dim(kH)}, 2, Kinds::matrix, Fill::matrix,
                              RAVLIN_SLOT(Weights, mixer_proj)},
                         Spec{"mixer.norm_out.weight", {dim(kH)}, 1, Kinds::f32, Fill::ones,
                              RAVLIN_SLOT(Weights, mixer_norm)}}});
    t.groups.push_back(
        {kLayers,
         {Spec{"trunk.%d.norm_mix.weight", {dim(kH)}, 1, Kinds::f32, Fill::ones, RAVLIN_SLOT(Weights, blocks[block].norm_mix)},
          Spec{"trunk.%d.ssm.in.weight", {dim(kH), dim(kSsmIn)}, 2, Kinds::matrix, Fill::matrix,
               RAVLIN_SLOT(Weights, blocks[block].ssm_in)},
          Spec{"trunk.%d.ssm.conv1d.weight", {dim(kK), dim(kConv)}, 2, Kinds::f32, Fill::kernel,
               RAVLIN_SLOT(Weights, blocks[block].conv_w)},
          Spec{"trunk.%d.ssm.conv1d.bias", {dim(kConv)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(Weights, blocks[block].conv_b)},
          Spec{"trunk.%d.ssm.dt.bias", {dim(kQ)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(Weights, blocks[block].dt_bias)},
          Spec{"trunk.%d.ssm.a", {weights::fixed(1), dim(kQ)}, 2, Kinds::f32, Fill::given, RAVLIN_SLOT(Weights, blocks[block].a)},
          Spec{"trunk.%d.ssm.d", {dim(kQ)}, 1, Kinds::f32, Fill::kernel, RAVLIN_SLOT(Weights, blocks[block].d)},
          Spec{"trunk.%d.ssm.norm_gated.weight", {dim(kD)}, 1, Kinds::f32, Fill::ones,
               RAVLIN_SLOT(Weights, blocks[block].norm_gated)},
          Spec{"trunk.%d.ssm.out.weight", {dim(kD), dim(kH)}, 2, Kinds::matrix, Fill::matrix,
               RAVLIN_SLOT(Weights, blocks[block].ssm_out)}},
         resize});
    // Ties these specs to the kMamba flag, so they apply only to blocks where orvik_dims sets it
    // to 1.
    for (Spec& s : t.groups.back().specs) s.when = kMamba;
    t.groups.push_back({kLayers,
                        attn_specs("trunk.%d", kH, kQkv, kNd,
                                   {RAVLIN_SLOT(Weights, blocks[block].attn.norm), RAVLIN_SLOT(Weights, blocks[block].attn.qkv),
                                    RAVLIN_SLOT(Weights, blocks[block].attn.q_norm),
                                    RAVLIN_SLOT(Weights, blocks[block].attn.k_norm), RAVLIN_SLOT(Weights, blocks[block].attn.out)},
                                   names),
                        resize});
    // Set here and not in attn_specs, because the two heads use the same specs without a
    // condition. The MLP group that follows gets none either, as each block has an MLP.
    for (Spec& s : t.groups.back().specs) s.when = kAttn;
    t.groups.push_back({kLayers,
                        mlp_specs("trunk.%d", kH, kFfn,
                                  {RAVLIN_SLOT(Weights, blocks[block].mlp.norm), RAVLIN_SLOT(Weights, blocks[block].mlp.gate),
                                   RAVLIN_SLOT(Weights, blocks[block].mlp.up), RAVLIN_SLOT(Weights, blocks[block].mlp.down)},
                                  names),
                        resize});
    std::vector<Spec> heads = {
        Spec{"trunk.norm_out.weight", {dim(kH)}, 1, Kinds::f32, Fill::ones, RAVLIN_SLOT(Weights, trunk_norm)},
        Spec{"head.vad.norm_in.weight", {dim(kH)}, 1, Kinds::f32, Fill::ones, RAVLIN_SLOT(Weights, vad_norm_in)},
        Spec{"head.vad.down.weight", {dim(kH), dim(kV)}, 2, Kinds::matrix, Fill::matrix, RAVLIN_SLOT(Weights, vad_down)}};
    const auto add = [&heads](const std::vector<Spec>& more) { heads.insert(heads.end(), more.begin(), more.end()); };
    add(attn_specs("head.vad.blk", kV, kQkvV, kNdV,
                   {RAVLIN_SLOT(Weights, vad_attn.norm), RAVLIN_SLOT(Weights, vad_attn.qkv),
                    RAVLIN_SLOT(Weights, vad_attn.q_norm), RAVLIN_SLOT(Weights, vad_attn.k_norm),
                    RAVLIN_SLOT(Weights, vad_attn.out)},
                   names));
    add(mlp_specs("head.vad.blk", kV, kFv,
                  {RAVLIN_SLOT(Weights, vad_mlp.norm), RAVLIN_SLOT(Weights, vad_mlp.gate), RAVLIN_SLOT(Weights, vad_mlp.up),
                   RAVLIN_SLOT(Weights, vad_mlp.down)},
                  names));
    // The vad readouts give a single value each, while the turn readout gives kR values, one per
    // horizon.
    add({Spec{"head.vad.norm_out.weight", {dim(kV)}, 1, Kinds::f32, Fill::ones, RAVLIN_SLOT(Weights, vad_norm_out)},
         Spec{"head.vad.readout.weight", {dim(kV), weights::fixed(1)}, 2, Kinds::matrix, Fill::matrix,
              RAVLIN_SLOT(Weights, vad_readout_w)},
         Spec{"head.vad.readout.bias", {weights::fixed(1)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(Weights, vad_readout_b)},
         Spec{"head.vad.readout_la.weight", {dim(kV), weights::fixed(1)}, 2, Kinds::matrix, Fill::matrix,
              RAVLIN_SLOT(Weights, vad_la_w)},
         Spec{"head.vad.readout_la.bias", {weights::fixed(1)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(Weights, vad_la_b)},
         Spec{"head.turn.norm_in.weight", {dim(kH)}, 1, Kinds::f32, Fill::ones, RAVLIN_SLOT(Weights, turn_norm_in)},
         Spec{"head.turn.speech_embed.weight", {dim(kE)}, 1, Kinds::f32, Fill::kernel, RAVLIN_SLOT(Weights, turn_embed_w)},
         Spec{"head.turn.speech_embed.bias", {dim(kE)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(Weights, turn_embed_b)},
         Spec{"head.turn.down.weight", {dim(kHE), dim(kU)}, 2, Kinds::matrix, Fill::matrix, RAVLIN_SLOT(Weights, turn_down)}});
    add(attn_specs("head.turn.blk", kU, kQkvU, kNdU,
                   {RAVLIN_SLOT(Weights, turn_attn.norm), RAVLIN_SLOT(Weights, turn_attn.qkv),
                    RAVLIN_SLOT(Weights, turn_attn.q_norm), RAVLIN_SLOT(Weights, turn_attn.k_norm),
                    RAVLIN_SLOT(Weights, turn_attn.out)},
                   names));
    add(mlp_specs("head.turn.blk", kU, kFu,
                  {RAVLIN_SLOT(Weights, turn_mlp.norm), RAVLIN_SLOT(Weights, turn_mlp.gate), RAVLIN_SLOT(Weights, turn_mlp.up),
                   RAVLIN_SLOT(Weights, turn_mlp.down)},
                  names));
    add({Spec{"head.turn.norm_out.weight", {dim(kU)}, 1, Kinds::f32, Fill::ones, RAVLIN_SLOT(Weights, turn_norm_out)},
         Spec{"head.turn.readout.weight", {dim(kU), dim(kR)}, 2, Kinds::matrix, Fill::matrix,
              RAVLIN_SLOT(Weights, turn_readout_w)},
         Spec{"head.turn.readout.bias", {dim(kR)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(Weights, turn_readout_b)}});
    t.groups.push_back({-1, heads});
    return t;
}

// First step: builds a Model from the metadata alone. Until the release at the end the unique_ptr
// owns it, so a failed read_hparams frees it and leaves *out untouched.
ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    auto m = std::make_unique<Model>();
    m->arch = &arch;
    // A file that names no variant goes by the family name.
    m->variant = loader.variant.empty() ? k_family : loader.variant;
    if (ravlin_status st = read_hparams(loader.gguf, m->hparams)) return st;
    const HParams& hp = m->hparams;
    m->info.max_audio_samples = 0;
    m->info.frame_samples = hp.frame_samples;
    m->info.has_speech_probs = true;
    m->info.speech_lookahead_frames = hp.lookahead_frames;
    m->info.threshold = hp.threshold;
    m->roles = RAVLIN_ROLE_VAD | RAVLIN_ROLE_TURN;
    m->features |= k_feature_bit3;
    *out = m.release();
    return RAVLIN_OK;
}

// Each attention's q and k norms as one table over its query and key heads.
ravlin_status make_qk_norms(Model& m) {
    // Must run after bind_weights, which sets is_mamba; a mamba block has no q and k norms bound
    // and is passed over.
    const HParams& hp = m.hparams;
    std::vector<std::pair<AttnWeights*, const AttnHParams*>> attns;
    for (Block& b : m.tensors.blocks)
        if (!b.is_mamba) attns.push_back({&b.attn, &hp.attention});
    attns.push_back({&m.tensors.vad_attn, &hp.vad_branch.attention});
    attns.push_back({&m.tensors.turn_attn, &hp.turn_branch.attention});
    std::vector<causal_lm::QkNormEntry> entries;
    // The entry holds the address of qk_norm inside m.tensors, so the blocks must not be resized
    // or moved while the entries are in use.
    for (auto& [a, r] : attns) entries.push_back({a->q_norm, a->k_norm, r->num_heads, r->num_kv_heads, &a->qk_norm});
    return causal_lm::make_qk_norm_tables(m.plan.primary, entries, m.qk_norms, k_family);
}

// Gate and up of every feed-forward block in one matrix (trunk, then each branch).
ravlin_status pack_gate_up(Model& m) {
    // Works through three groups because the trunk and each branch can differ in hidden and ffn
    // size, and one packed matrix takes a single pair of sizes.
    const HParams& hp = m.hparams;
    struct Group {
        std::vector<MlpWeights*> mlps;
        int hidden, ffn;
    };
    // The position here is also the index into m.gate_up. The trunk's list starts empty and is
    // filled from the blocks below.
    Group groups[3] = {{{}, hp.hidden_size, hp.ffn_size},
                       {{&m.tensors.vad_mlp}, hp.vad_branch.hidden_size, hp.vad_branch.ffn_size},
                       {{&m.tensors.turn_mlp}, hp.turn_branch.hidden_size, hp.turn_branch.ffn_size}};
    for (Block& b : m.tensors.blocks) groups[0].mlps.push_back(&b.mlp);
    for (int g = 0; g < 3; ++g) {
        std::vector<causal_lm::GateUpEntry> entries;
        for (MlpWeights* w : groups[g].mlps) {
            // Cleared first, so a null gate_up afterwards means that this block's gate and up stay
            // separate.
            w->gate_up = nullptr;
            // One matrix has one element type, so a pair stored in two different types is left
            // unpacked.
            if (w->gate->type == w->up->type) entries.push_back({w->gate, w->up, &w->gate_up});
        }
        // With no matching pair in the group there is nothing to pack, and m.gate_up[g] stays as
        // it was.
        if (entries.empty()) continue;
        RAVLIN_TRY(causal_lm::pack_gate_up(m.plan.primary, groups[g].hidden, groups[g].ffn, entries, m.gate_up[g],
                                           k_family));
    }
    return RAVLIN_OK;
}

// Second step, on the Model that load_header made, which is what makes the static_cast valid. On
// an error it returns at once; what was already stored in the Model is left for the destructor to
// free.
ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    auto& m = static_cast<Model&>(*model);
    const char* path = loader.path.c_str();
    if (ravlin_status st = read_host_tables(loader.gguf, path, m.hparams, m.tables)) return st;
    // From here the Model owns the tensor context and frees it in its destructor. loader.gguf is
    // checked together with it because the data load below reads through both.
    m.weight_ctx = loader.take_tensors();
    if (!m.weight_ctx || !loader.gguf) {
        log_msg(RAVLIN_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", k_family, path);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    // Binding only connects names to tensors in the context, so a wrong or absent tensor is
    // reported before any backend is started.
    if (ravlin_status st = bind_weights(m.weight_ctx, m.hparams, m.tensors)) return st;
    uint32_t request = params.backend;
    ggml_backend_dev_t device = params.device;
    // Without a named device, an automatic choice means the CPU. If the caller names a device, the
    // request goes through unchanged.
    if (request == RAVLIN_BACKEND_AUTO && !device) request = RAVLIN_BACKEND_CPU;
    if (ravlin_status st = load_common::init_backends(request, device, k_family, m.plan)) return st;
    m.adopt_primary_backend_name();
    RAVLIN_TRY(load_common::load_weights(path, loader.gguf, m.weight_ctx, m.plan, &params, k_family, m.weights));
    // Packing and the norm tables take the loaded tensors as their source and are placed on the
    // primary backend, so both come after the backends and the data.
    RAVLIN_TRY(pack_gate_up(m));
    return make_qk_norms(m);
}

}  // namespace

// Built once, on first use. names is declared first because make_table fills it, and since statics
// are destroyed in reverse order, it also outlives the table that points into it.
const weights::TensorTable<Weights, HParams>& tensor_table() {
    static std::deque<std::string> names;
    static const weights::TensorTable<Weights, HParams> t = make_table(names);
    return t;
}

ravlin_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
    if (ravlin_status st = weights::bind_tensors(ctx, tensor_table(), hp, w)) return st;
    // Comes after the binding, as that is what gives w.blocks its size.
    for (int i = 0; i < hp.n_layers(); ++i) w.blocks[static_cast<size_t>(i)].is_mamba = hp.is_mamba(i);
    return RAVLIN_OK;
}

// Whatever was allocated on a backend has to go before the backend does, so the plan is released
// last. This also runs when load_header fails, with nothing bound or loaded yet.
Model::~Model() {
    for (causal_lm::PackedGateUpHandles& h : gate_up) h.free();
    qk_norms.free();
    if (weight_ctx) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    weights.reset();
    plan.release();
}

// load_header has to run before load_weights, which expects the Model and the hparams that it
// leaves behind.
const Arch arch = {
    .name = k_family,
    .load_header = load_header,
    .load_weights = load_weights,
    .vad_ops = &k_vad_ops,
    .turn_ops = &k_turn_ops,
};

RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::orvik
