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
enum : int { kH, kF2, kFfn, kSsmIn, kK, kConv, kQ, kD, kLayers, kMamba, kAttn, kQkv, kNd, kHd };

weights::Dims orvik_dims(const HParams& hp, int block) {
    weights::Dims d{};
    const AttnHParams& a = hp.attention;
    d[kH] = hp.hidden_size, d[kF2] = 2 * hp.frame_input_size, d[kFfn] = hp.ffn_size;
    d[kSsmIn] = hp.ssm_in_size(), d[kK] = hp.mamba.conv_kernel, d[kConv] = hp.conv_dim;
    d[kQ] = hp.n_ssm_heads, d[kD] = hp.d_inner, d[kLayers] = hp.n_layers();
    d[kMamba] = block >= 0 && hp.is_mamba(block) ? 1 : 0;
    d[kAttn] = block >= 0 && !hp.is_mamba(block) ? 1 : 0;
    d[kQkv] = int64_t{a.num_heads + 2 * a.num_kv_heads} * a.head_dim, d[kNd] = int64_t{a.num_heads} * a.head_dim;
    d[kHd] = a.head_dim;
    return d;
}

using weights::dim;
using weights::Fill;
using weights::Kinds;
using Spec = weights::TensorSpec<Weights>;
using Group = weights::TensorGroup<Weights>;

weights::TensorTable<Weights, HParams> make_table() {
    weights::TensorTable<Weights, HParams> t{k_family, orvik_dims, {}};
    const auto resize = [](Weights& w, int n) { w.blocks.resize(static_cast<size_t>(n)); };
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
          Spec{"trunk.%d.ssm.d", {dim(kQ)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(Weights, blocks[block].d)},
          Spec{"trunk.%d.ssm.norm_gated.weight", {dim(kD)}, 1, Kinds::f32, Fill::ones,
               RAVLIN_SLOT(Weights, blocks[block].norm_gated)},
          Spec{"trunk.%d.ssm.out.weight", {dim(kD), dim(kH)}, 2, Kinds::matrix, Fill::matrix,
               RAVLIN_SLOT(Weights, blocks[block].ssm_out)}},
         resize, kMamba});
    t.groups.push_back(
        {kLayers,
         {Spec{"trunk.%d.norm_attn.weight", {dim(kH)}, 1, Kinds::f32, Fill::ones, RAVLIN_SLOT(Weights, blocks[block].attn.norm)},
          Spec{"trunk.%d.attn.qkv.weight", {dim(kH), dim(kQkv)}, 2, Kinds::matrix, Fill::matrix,
               RAVLIN_SLOT(Weights, blocks[block].attn.qkv)},
          Spec{"trunk.%d.attn.q_norm.weight", {dim(kHd)}, 1, Kinds::f32, Fill::ones,
               RAVLIN_SLOT(Weights, blocks[block].attn.q_norm)},
          Spec{"trunk.%d.attn.k_norm.weight", {dim(kHd)}, 1, Kinds::f32, Fill::ones,
               RAVLIN_SLOT(Weights, blocks[block].attn.k_norm)},
          Spec{"trunk.%d.attn.out.weight", {dim(kNd), dim(kH)}, 2, Kinds::matrix, Fill::matrix,
               RAVLIN_SLOT(Weights, blocks[block].attn.out)}},
         resize, kAttn});
    t.groups.push_back(
        {kLayers,
         {Spec{"trunk.%d.norm_mlp.weight", {dim(kH)}, 1, Kinds::f32, Fill::ones, RAVLIN_SLOT(Weights, blocks[block].mlp.norm)},
          Spec{"trunk.%d.mlp.gate.weight", {dim(kH), dim(kFfn)}, 2, Kinds::matrix, Fill::matrix,
               RAVLIN_SLOT(Weights, blocks[block].mlp.gate)},
          Spec{"trunk.%d.mlp.up.weight", {dim(kH), dim(kFfn)}, 2, Kinds::matrix, Fill::matrix,
               RAVLIN_SLOT(Weights, blocks[block].mlp.up)},
          Spec{"trunk.%d.mlp.down.weight", {dim(kFfn), dim(kH)}, 2, Kinds::matrix, Fill::matrix,
               RAVLIN_SLOT(Weights, blocks[block].mlp.down)}},
         resize});
    return t;
}

// The branch tensors depend on the branch records, which the symbol table
// above does not carry: they are bound by name below.
ravlin_status bind_attn(ggml_context* ctx, const std::string& p, int64_t width, const AttnHParams& r, AttnWeights& w) {
    const int64_t n = r.num_heads, k = r.num_kv_heads, d = r.head_dim;
    const auto& f32 = weights::types_of(Kinds::f32);
    const auto& mat = weights::types_of(Kinds::matrix);
    w.norm = weights::find_tensor(ctx, (p + ".norm_attn.weight").c_str(), f32, {width}, k_family);
    if (!w.norm) return RAVLIN_ERR_GGUF_LOAD;
    w.qkv = weights::find_tensor(ctx, (p + ".attn.qkv.weight").c_str(), mat, {width, (n + 2 * k) * d}, k_family);
    if (!w.qkv) return RAVLIN_ERR_GGUF_LOAD;
    w.q_norm = weights::find_tensor(ctx, (p + ".attn.q_norm.weight").c_str(), f32, {d}, k_family);
    if (!w.q_norm) return RAVLIN_ERR_GGUF_LOAD;
    w.k_norm = weights::find_tensor(ctx, (p + ".attn.k_norm.weight").c_str(), f32, {d}, k_family);
    if (!w.k_norm) return RAVLIN_ERR_GGUF_LOAD;
    w.out = weights::find_tensor(ctx, (p + ".attn.out.weight").c_str(), mat, {n * d, width}, k_family);
    return w.out ? RAVLIN_OK : RAVLIN_ERR_GGUF_LOAD;
}

ravlin_status bind_mlp(ggml_context* ctx, const std::string& p, int64_t width, int64_t ffn, MlpWeights& w) {
    const auto& mat = weights::types_of(Kinds::matrix);
    w.norm = weights::find_tensor(ctx, (p + ".norm_mlp.weight").c_str(), weights::types_of(Kinds::f32), {width}, k_family);
    if (!w.norm) return RAVLIN_ERR_GGUF_LOAD;
    w.gate = weights::find_tensor(ctx, (p + ".mlp.gate.weight").c_str(), mat, {width, ffn}, k_family);
    if (!w.gate) return RAVLIN_ERR_GGUF_LOAD;
    w.up = weights::find_tensor(ctx, (p + ".mlp.up.weight").c_str(), mat, {width, ffn}, k_family);
    if (!w.up) return RAVLIN_ERR_GGUF_LOAD;
    w.down = weights::find_tensor(ctx, (p + ".mlp.down.weight").c_str(), mat, {ffn, width}, k_family);
    return w.down ? RAVLIN_OK : RAVLIN_ERR_GGUF_LOAD;
}

// The tail after the trunk: norms, heads and readouts, in file order.
ravlin_status bind_heads(ggml_context* ctx, const HParams& hp, Weights& w) {
    const int64_t H = hp.hidden_size, V = hp.vad_branch.hidden_size, U = hp.turn_branch.hidden_size,
                  E = hp.vad_embed_size, R = hp.n_horizons;
    const auto& f32 = weights::types_of(Kinds::f32);
    const auto& mat = weights::types_of(Kinds::matrix);
    struct One {
        const char* name;
        ggml_tensor** slot;
        const std::vector<ggml_type>* types;
        std::vector<int64_t> ne;
    };
    const auto bind_list = [&](std::initializer_list<One> list) {
        for (const One& o : list)
            if (!(*o.slot = weights::find_tensor(ctx, o.name, *o.types, o.ne, k_family))) return false;
        return true;
    };
    if (!bind_list({{"trunk.norm_out.weight", &w.trunk_norm, &f32, {H}},
                    {"head.vad.norm_in.weight", &w.vad_norm_in, &f32, {H}},
                    {"head.vad.down.weight", &w.vad_down, &mat, {H, V}}}))
        return RAVLIN_ERR_GGUF_LOAD;
    if (ravlin_status st = bind_attn(ctx, "head.vad.blk", V, hp.vad_branch.attention, w.vad_attn)) return st;
    if (ravlin_status st = bind_mlp(ctx, "head.vad.blk", V, hp.vad_branch.ffn_size, w.vad_mlp)) return st;
    if (!bind_list({{"head.vad.norm_out.weight", &w.vad_norm_out, &f32, {V}},
                    {"head.vad.readout.weight", &w.vad_readout_w, &mat, {V, 1}},
                    {"head.vad.readout.bias", &w.vad_readout_b, &f32, {1}},
                    {"head.vad.readout_la.weight", &w.vad_la_w, &mat, {V, 1}},
                    {"head.vad.readout_la.bias", &w.vad_la_b, &f32, {1}},
                    {"head.turn.norm_in.weight", &w.turn_norm_in, &f32, {H}},
                    {"head.turn.speech_embed.weight", &w.turn_embed_w, &f32, {E}},
                    {"head.turn.speech_embed.bias", &w.turn_embed_b, &f32, {E}},
                    {"head.turn.down.weight", &w.turn_down, &mat, {H + E, U}}}))
        return RAVLIN_ERR_GGUF_LOAD;
    if (ravlin_status st = bind_attn(ctx, "head.turn.blk", U, hp.turn_branch.attention, w.turn_attn)) return st;
    if (ravlin_status st = bind_mlp(ctx, "head.turn.blk", U, hp.turn_branch.ffn_size, w.turn_mlp)) return st;
    if (!bind_list({{"head.turn.norm_out.weight", &w.turn_norm_out, &f32, {U}},
                    {"head.turn.readout.weight", &w.turn_readout_w, &mat, {U, R}},
                    {"head.turn.readout.bias", &w.turn_readout_b, &f32, {R}}}))
        return RAVLIN_ERR_GGUF_LOAD;
    return RAVLIN_OK;
}

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    auto m = std::make_unique<Model>();
    m->arch = &arch;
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

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    auto& m = static_cast<Model&>(*model);
    const char* path = loader.path.c_str();
    if (ravlin_status st = read_host_tables(loader.gguf, path, m.hparams, m.tables)) return st;
    m.weight_ctx = loader.take_tensors();
    if (!m.weight_ctx || !loader.gguf) {
        log_msg(RAVLIN_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", k_family, path);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    if (ravlin_status st = bind_weights(m.weight_ctx, m.hparams, m.tensors)) return st;
    uint32_t request = params.backend;
    ggml_backend_dev_t device = params.device;
    if (request == RAVLIN_BACKEND_AUTO && !device) request = RAVLIN_BACKEND_CPU;
    if (ravlin_status st = load_common::init_backends(request, device, k_family, m.plan)) return st;
    m.adopt_primary_backend_name();
    return load_common::load_weights(path, loader.gguf, m.weight_ctx, m.plan, &params, k_family, m.weights);
}

}  // namespace

const weights::TensorTable<Weights, HParams>& tensor_table() {
    static const weights::TensorTable<Weights, HParams> t = make_table();
    return t;
}

ravlin_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
    if (ravlin_status st = weights::bind_tensors(ctx, tensor_table(), hp, w)) return st;
    for (int i = 0; i < hp.n_layers(); ++i) w.blocks[static_cast<size_t>(i)].is_mamba = hp.is_mamba(i);
    return bind_heads(ctx, hp, w);
}

Model::~Model() {
    if (weight_ctx) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    weights.reset();
    plan.release();
}

const Arch arch = {
    .name = k_family,
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = nullptr,
    .run = nullptr,
    .run_batch = nullptr,
    .stream_validate = nullptr,
    .stream_begin = nullptr,
    .stream_feed = nullptr,
    .stream_finalize = nullptr,
    .stream_reset = nullptr,
    .accepts_ext_kind = nullptr,
    .run_validate = nullptr,
    .diarize_ops = nullptr,
    .langid_ops = nullptr,
    .vad_ops = &k_vad_ops,
    .turn_ops = &k_turn_ops,
};

RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::orvik
