// Moonshine Streaming hyper-parameters: keys, checks, capabilities and the header load.
#include <memory>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "base/gguf_read.h"
#include "core/gguf_keys.h"
#include "base/log.h"
#include "core/model.h"
#include "runtime/compute.h"
#include "runtime/weights.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::moonshine_streaming {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

using moonshine::read_optional_f32_kv;
using moonshine::read_optional_u32_kv;
using moonshine::read_required_u32_array_kv;

ravlin_status read_keys(const gguf_context* ctx, MoonshineStreamingHParams& hp) {
    const char* t = k_tag;
    const auto key = [](const char* name) { return std::string("stt.moonshine_streaming.") + name; };
    const auto req = [&](const char* name, int32_t& out) {
        return read_required_u32_kv(ctx, key(name).c_str(), t, out);
    };
    const auto opt_u32 = [&](const char* name, int32_t def, int32_t& out) {
        return read_optional_u32_kv(ctx, key(name).c_str(), t, def, out);
    };
    const auto opt_f32 = [&](const char* name, float def, float& out) {
        return read_optional_f32_kv(ctx, key(name).c_str(), t, def, out);
    };
    const auto opt_bool = [&](const std::string& full, bool def, bool& out) {
        return read_optional_bool_kv(ctx, full.c_str(), t, def, out);
    };
    const auto req_str = [&](const std::string& full, std::string& out) {
        return read_required_string_kv(ctx, full.c_str(), t, out);
    };

    RAVLIN_TRY(req("encoder.n_layers", hp.enc_n_layers));
    RAVLIN_TRY(req("encoder.d_model", hp.enc_d_model));
    RAVLIN_TRY(req("encoder.n_heads", hp.enc_n_heads));
    RAVLIN_TRY(opt_u32("encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads));
    RAVLIN_TRY(req("encoder.head_dim", hp.enc_head_dim));
    RAVLIN_TRY(req("encoder.ffn_dim", hp.enc_ffn_dim));
    RAVLIN_TRY(req_str(key("encoder.activation"), hp.enc_activation));
    RAVLIN_TRY(read_required_f32_kv(ctx, key("encoder.frame_ms").c_str(), t, hp.frame_ms));
    RAVLIN_TRY(req("encoder.frame_len", hp.frame_len));
    RAVLIN_TRY(read_required_u32_array_kv(ctx, key("encoder.sliding_windows").c_str(), t, hp.sliding_windows));
    RAVLIN_TRY(req("decoder.n_layers", hp.dec_n_layers));
    RAVLIN_TRY(req("decoder.d_model", hp.dec_d_model));
    RAVLIN_TRY(req("decoder.n_heads", hp.dec_n_heads));
    RAVLIN_TRY(opt_u32("decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads));
    RAVLIN_TRY(req("decoder.head_dim", hp.dec_head_dim));
    RAVLIN_TRY(req("decoder.ffn_dim", hp.dec_ffn_dim));
    RAVLIN_TRY(req_str(key("decoder.activation"), hp.dec_activation));
    RAVLIN_TRY(req("decoder.vocab_size", hp.vocab_size));
    RAVLIN_TRY(req("decoder.max_position_embeddings", hp.max_position_embeddings));
    RAVLIN_TRY(opt_bool(key("decoder.tie_word_embeddings"), false, hp.tie_word_embeddings));
    RAVLIN_TRY(req("bos_token_id", hp.bos_token_id));
    RAVLIN_TRY(req("eos_token_id", hp.eos_token_id));
    RAVLIN_TRY(req("pad_token_id", hp.pad_token_id));
    RAVLIN_TRY(req("decoder_start_token_id", hp.decoder_start_token_id));
    RAVLIN_TRY(opt_f32("partial_rotary_factor", 0.8f, hp.partial_rotary_factor));
    RAVLIN_TRY(opt_f32("rope_theta", 10000.0f, hp.rope_theta));
    RAVLIN_TRY(opt_bool(key("attention_bias"), false, hp.attention_bias));
    RAVLIN_TRY(opt_u32("pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of));
    RAVLIN_TRY(opt_f32("cmvn_eps", 1e-6f, hp.cmvn_eps));
    RAVLIN_TRY(opt_u32("encoder_hidden_size", hp.enc_d_model, hp.encoder_hidden_size));
    RAVLIN_TRY(opt_bool(key("adapter_has_proj"), false, hp.adapter_has_proj));
    RAVLIN_TRY(req_str("stt.frontend.type", hp.frontend_type));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.sample_rate", t, hp.sample_rate));
    RAVLIN_TRY(opt_bool("stt.capability.lang_detect", false, hp.lang_detect));
    RAVLIN_TRY(opt_bool("stt.capability.translate", false, hp.translate));
    RAVLIN_TRY(opt_bool("stt.capability.timestamps", false, hp.timestamps));
    return opt_bool("stt.capability.streaming", true, hp.streaming);
}

ravlin_status check(const MoonshineStreamingHParams& hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
        hp.enc_ffn_dim <= 0)
        return fail("moonshine_streaming: encoder hparams must be positive");
    if (int64_t{hp.enc_d_model} < int64_t{hp.enc_n_heads} * hp.enc_head_dim)
        return fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                    hp.enc_n_heads, hp.enc_head_dim);
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_head_dim <= 0 ||
        hp.dec_ffn_dim <= 0 || hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
        return fail("moonshine_streaming: decoder hparams must be positive");
    if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim)
        return fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                    hp.dec_n_heads, hp.dec_head_dim);
    if (hp.enc_activation != "gelu")
        return fail("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                    hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return fail("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                    hp.dec_activation.c_str());
    if (hp.tie_word_embeddings)
        return fail("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
                    "separate proj_out.weight)");
    if (hp.attention_bias) return fail("moonshine_streaming: attention_bias=true is not supported");
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return fail("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                    static_cast<double>(hp.partial_rotary_factor));
    if (hp.frontend_type != "raw")
        return fail("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    if (hp.sample_rate != 16000)
        return fail("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    if (hp.frame_len < 1) return fail("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
        return fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                    hp.sliding_windows.size(), hp.enc_n_layers);
    if (hp.encoder_hidden_size != hp.enc_d_model)
        return fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                    hp.encoder_hidden_size, hp.enc_d_model);
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
        return fail("moonshine_streaming: special token IDs must be set");
    // The start token is the decoder's first input; finished rows of a batched
    // decode feed the end token.
    RAVLIN_TRY(check_row_id(k_tag, "stt.moonshine_streaming.decoder_start_token_id", hp.decoder_start_token_id, hp.vocab_size,
                            "token embedding"));
    return check_row_id(k_tag, "stt.moonshine_streaming.eos_token_id", hp.eos_token_id, hp.vocab_size, "token embedding");
}

}  // namespace

ravlin_status read_moonshine_streaming_hparams(const gguf_context* ctx, MoonshineStreamingHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    return check(hp);
}

void apply_family_invariants(ravlin_model& model) {
    moonshine::apply_family_invariants(model);
    model.caps.supports_streaming = 1;
}

ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                MoonshineStreamingHParams& hp) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_moonshine_streaming_hparams(loader.gguf, hp));
    model.caps.max_audio_ms = moonshine_streaming_max_audio_ms(hp);
    return RAVLIN_OK;
}

int32_t adapter_max_frames(const MoonshineStreamingHParams& hp) { return hp.max_position_embeddings; }

int64_t moonshine_streaming_max_audio_ms(const MoonshineStreamingHParams& hp) {
    if (hp.max_position_embeddings <= 0 || hp.frame_len <= 0) return 0;
    const uint64_t p = static_cast<uint64_t>(hp.max_position_embeddings);
    const uint64_t by_samples = p * static_cast<uint64_t>(hp.frame_len) * 4 / 16;
    const uint64_t by_positions = p * 250;
    return static_cast<int64_t>(by_samples < by_positions ? by_samples : by_positions);
}

// ---- tensor table ---------------------------------------------------------------

namespace {

using weights::dim;
using weights::Fill;
using weights::fixed;
using weights::Kinds;
using W = MoonshineStreamingWeights;
using Spec = weights::TensorSpec<W>;

enum : int { kE, kD, kFrame, kAttn, kFe, kFd, kVocab, kPos, kEncLayers, kDecLayers, kProj };

weights::Dims streaming_dims(const MoonshineStreamingHParams& hp, int) {
    weights::Dims d{};
    d[kE] = hp.enc_d_model, d[kD] = hp.dec_d_model, d[kFrame] = hp.frame_len;
    d[kAttn] = int64_t{hp.enc_n_heads} * hp.enc_head_dim, d[kFe] = hp.enc_ffn_dim, d[kFd] = hp.dec_ffn_dim;
    d[kVocab] = hp.vocab_size, d[kPos] = hp.max_position_embeddings;
    d[kEncLayers] = hp.enc_n_layers, d[kDecLayers] = hp.dec_n_layers;
    d[kProj] = hp.adapter_has_proj ? 1 : 0;  // the projection is a group of one tensor, or of none
    return d;
}

constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

#define WS(member) RAVLIN_SLOT(W, member)
#define ENC(member) RAVLIN_SLOT(W, enc_blocks[static_cast<size_t>(block)].member)

weights::TensorTable<W, MoonshineStreamingHParams> make_table() {
    const auto E = dim(kE), D = dim(kD), A = dim(kAttn), Fe = dim(kFe);
    weights::TensorTable<W, MoonshineStreamingHParams> t{k_tag, streaming_dims, {}};
    t.groups.push_back(
        {-1,
         {
             Spec{"enc.embedder.comp.log_k", vec(fixed(1)), 1, Kinds::f32, Fill::zeros, WS(comp_log_k)},
             Spec{"enc.embedder.linear.weight", mat(dim(kFrame), E), 2, Kinds::matrix, Fill::matrix, WS(emb_linear_w)},
             Spec{"enc.embedder.conv1.weight", {fixed(5), E, dim(kE, 2)}, 3, Kinds::kernel, Fill::kernel,
                  WS(emb_conv1_w)},
             Spec{"enc.embedder.conv1.bias", vec(dim(kE, 2)), 1, Kinds::f32, Fill::bias, WS(emb_conv1_b)},
             Spec{"enc.embedder.conv2.weight", {fixed(5), dim(kE, 2), E}, 3, Kinds::kernel, Fill::kernel,
                  WS(emb_conv2_w)},
             Spec{"enc.embedder.conv2.bias", vec(E), 1, Kinds::f32, Fill::bias, WS(emb_conv2_b)},
             Spec{"enc.final_norm.weight", vec(E), 1, Kinds::f32, Fill::ones, WS(enc_final_norm_w)},
         }});
    t.groups.push_back(
        {kEncLayers,
         {
             Spec{"enc.blocks.%d.norm_attn.weight", vec(E), 1, Kinds::f32, Fill::ones, ENC(norm_attn_w)},
             Spec{"enc.blocks.%d.attn.q.weight", mat(E, A), 2, Kinds::matrix, Fill::matrix, ENC(attn.q_w)},
             Spec{"enc.blocks.%d.attn.k.weight", mat(E, A), 2, Kinds::matrix, Fill::matrix, ENC(attn.k_w)},
             Spec{"enc.blocks.%d.attn.v.weight", mat(E, A), 2, Kinds::matrix, Fill::matrix, ENC(attn.v_w)},
             Spec{"enc.blocks.%d.attn.out.weight", mat(A, E), 2, Kinds::matrix, Fill::matrix, ENC(attn.out_w)},
             Spec{"enc.blocks.%d.norm_ffn.weight", vec(E), 1, Kinds::f32, Fill::ones, ENC(norm_ffn_w)},
             Spec{"enc.blocks.%d.ffn.fc1.weight", mat(E, Fe), 2, Kinds::matrix, Fill::matrix, ENC(fc1_w)},
             Spec{"enc.blocks.%d.ffn.fc1.bias", vec(Fe), 1, Kinds::f32, Fill::bias, ENC(fc1_b)},
             Spec{"enc.blocks.%d.ffn.fc2.weight", mat(Fe, E), 2, Kinds::matrix, Fill::matrix, ENC(fc2_w)},
             Spec{"enc.blocks.%d.ffn.fc2.bias", vec(E), 1, Kinds::f32, Fill::bias, ENC(fc2_b)},
         },
         [](W& w, int n) { w.enc_blocks.assign(static_cast<size_t>(n), MoonshineStreamingEncBlock{}); }});
    t.groups.push_back({-1,
                        {Spec{"adapter.pos_emb.weight", mat(E, dim(kPos)), 2, Kinds::matrix, Fill::table,
                              WS(adapter_pos_emb)}}});
    t.groups.push_back(
        {kProj, {Spec{"adapter.proj.weight", mat(E, D), 2, Kinds::matrix, Fill::matrix, WS(adapter_proj)}}});
    t.groups.push_back({-1,
                        {
                            Spec{"dec.token_embd.weight", mat(D, dim(kVocab)), 2, Kinds::matrix, Fill::matrix,
                                 WS(token_embd)},
                            Spec{"dec.final_norm.weight", vec(D), 1, Kinds::f32, Fill::ones, WS(dec_final_norm_w)},
                            Spec{"dec.lm_head.weight", mat(D, dim(kVocab)), 2, Kinds::matrix, Fill::matrix,
                                 WS(lm_head)},
                        }});
    t.groups.push_back({kDecLayers, moonshine::decoder_block_specs<W>(kD, kFd),
                        [](W& w, int n) { w.dec_blocks.assign(static_cast<size_t>(n), MoonshineStreamingDecBlock{}); }});
    return t;
}

#undef WS
#undef ENC

}  // namespace

const weights::TensorTable<MoonshineStreamingWeights, MoonshineStreamingHParams>& moonshine_streaming_tensor_table() {
    static const weights::TensorTable<MoonshineStreamingWeights, MoonshineStreamingHParams> table = make_table();
    return table;
}

ravlin_status build_moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                                MoonshineStreamingWeights& w) {
    w.adapter_proj = nullptr;
    return weights::bind_tensors(ctx, moonshine_streaming_tensor_table(), hp, w);
}

// ---- model, session and the family record ----------------------------------------

MoonshineStreamingModel::~MoonshineStreamingModel() {
    tensors.enc_heads.free();
    if (tensors.ctx) ggml_free(tensors.ctx);
    tensors.ctx = nullptr;
}

MoonshineStreamingSession::~MoonshineStreamingSession() { kv.free(); }

ravlin_status session_of(ravlin_session* session, MoonshineStreamingSession*& s, MoonshineStreamingModel*& m) {
    s = dynamic_cast<MoonshineStreamingSession*>(session);
    if (!s || !s->model || s->model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    m = static_cast<MoonshineStreamingModel*>(s->model);
    return m->plan.backends.empty() ? RAVLIN_ERR_INVALID_ARGUMENT : RAVLIN_OK;
}

namespace {

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return moonshine::load_family_header<MoonshineStreamingModel>(loader, arch, read_model_header, out);
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    RAVLIN_TRY(moonshine::load_family_weights<MoonshineStreamingModel>(loader, params, model, k_tag,
                                                                       build_moonshine_streaming_weights));
    auto* m = static_cast<MoonshineStreamingModel*>(model);
    const MoonshineStreamingHParams& hp = m->hparams;
    std::vector<const graph::AttnWeights*> attn;
    for (const MoonshineStreamingEncBlock& b : m->tensors.enc_blocks) attn.push_back(&b.attn);
    return graph::stack_heads(
        m->plan.primary, attn, hp.enc_n_heads, hp.enc_head_dim,
        moonshine::encoder_head_width(hp.enc_head_dim, hp.pad_head_dim_to_multiple_of), m->tensors.enc_heads, k_tag);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    if (!model || model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<MoonshineStreamingSession>();
    s->flash_encoder = s->flash_decoder = true;
    flash::apply_env_overrides(s->flash_encoder, s->flash_decoder);
    const int32_t layers = static_cast<MoonshineStreamingModel*>(model)->hparams.dec_n_layers;
    s->cross_k_host.assign(static_cast<size_t>(layers), {});
    s->cross_v_host.assign(static_cast<size_t>(layers), {});
    RAVLIN_TRY(moonshine::open_session(*s, model, params, k_tag));
    *out = s.release();
    return RAVLIN_OK;
}

}  // namespace

const Arch arch = {
    .name = "moonshine_streaming",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = moonshine_streaming_run,
    .run_batch = moonshine_streaming_run_batch,
    .stream_validate = stream_validate,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_finalize = stream_finalize,
    .stream_reset = stream_reset,
    .accepts_ext_kind = accepts_ext_kind,
    .stable_prefix = StablePrefix::common_beginning,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::moonshine_streaming
