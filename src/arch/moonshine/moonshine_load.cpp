// Moonshine hyper-parameters: key readers, checks, capabilities and the header load.
#include <cstring>
#include <memory>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "base/gguf_read.h"
#include "core/gguf_keys.h"
#include "base/log.h"
#include "core/model.h"
#include "runtime/compute.h"
#include "runtime/weights.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::moonshine {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// The feature bit every recognition family of this kind sets.
constexpr int k_feature_bit3 = 3;

ravlin_status wrong_type(const char* family, const char* key) {
    return fail("%s: KV %s has wrong type", family, key);
}

bool in_unit_interval(float f) { return f > 0.0f && f <= 1.0f; }  // false for NaN

ravlin_status read_keys(const gguf_context* ctx, MoonshineHParams& hp) {
    const char* t = k_tag;
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.encoder.n_layers", t, hp.enc_n_layers));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.encoder.d_model", t, hp.enc_d_model));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.encoder.n_heads", t, hp.enc_n_heads));
    RAVLIN_TRY(read_optional_u32_kv(ctx, "stt.moonshine.encoder.n_kv_heads", t, hp.enc_n_heads, hp.enc_n_kv_heads));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.encoder.ffn_dim", t, hp.enc_ffn_dim));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.moonshine.encoder.activation", t, hp.enc_activation));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.decoder.n_layers", t, hp.dec_n_layers));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.decoder.d_model", t, hp.dec_d_model));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.decoder.n_heads", t, hp.dec_n_heads));
    RAVLIN_TRY(read_optional_u32_kv(ctx, "stt.moonshine.decoder.n_kv_heads", t, hp.dec_n_heads, hp.dec_n_kv_heads));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.decoder.ffn_dim", t, hp.dec_ffn_dim));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.moonshine.decoder.activation", t, hp.dec_activation));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.decoder.vocab_size", t, hp.vocab_size));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.decoder.max_position_embeddings", t,
                                    hp.max_position_embeddings));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.moonshine.decoder.tie_word_embeddings", t, true,
                                     hp.tie_word_embeddings));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.bos_token_id", t, hp.bos_token_id));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.eos_token_id", t, hp.eos_token_id));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.pad_token_id", t, hp.pad_token_id));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.moonshine.decoder_start_token_id", t, hp.decoder_start_token_id));
    RAVLIN_TRY(read_optional_f32_kv(ctx, "stt.moonshine.partial_rotary_factor", t, 0.9f, hp.partial_rotary_factor));
    RAVLIN_TRY(read_optional_f32_kv(ctx, "stt.moonshine.rope_theta", t, 10000.0f, hp.rope_theta));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.moonshine.attention_bias", t, false, hp.attention_bias));
    RAVLIN_TRY(read_optional_u32_kv(ctx, "stt.moonshine.pad_head_dim_to_multiple_of", t, 0,
                                    hp.pad_head_dim_to_multiple_of));
    RAVLIN_TRY(read_required_u32_array_kv(ctx, "stt.moonshine.conv_stem.channels", t, hp.conv_channels));
    RAVLIN_TRY(read_required_u32_array_kv(ctx, "stt.moonshine.conv_stem.kernel_sizes", t, hp.conv_kernel_sizes));
    RAVLIN_TRY(read_required_u32_array_kv(ctx, "stt.moonshine.conv_stem.strides", t, hp.conv_strides));
    RAVLIN_TRY(read_optional_u32_kv(ctx, "stt.moonshine.conv_stem.groupnorm_num_groups", t, 1,
                                    hp.groupnorm_num_groups));
    RAVLIN_TRY(read_optional_f32_kv(ctx, "stt.moonshine.conv_stem.groupnorm_eps", t, 1e-5f, hp.groupnorm_eps));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.type", t, hp.frontend_type));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.sample_rate", t, hp.sample_rate));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.capability.lang_detect", t, false, hp.lang_detect));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.capability.translate", t, false, hp.translate));
    return read_optional_bool_kv(ctx, "stt.capability.timestamps", t, false, hp.timestamps);
}

ravlin_status check(const MoonshineHParams& hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0)
        return fail("moonshine: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return fail("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
        hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
        return fail("moonshine: decoder hparams must be positive");
    // Rotary positions: nothing in the file bounds the cache the cap sizes.
    RAVLIN_TRY(check_count("moonshine", "stt.moonshine.decoder.max_position_embeddings", hp.max_position_embeddings, 1,
                           k_max_decoder_positions, "the position ceiling"));
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return fail("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    if (hp.enc_d_model != hp.dec_d_model)
        return fail("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    if (hp.enc_activation != "gelu")
        return fail("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                    hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return fail("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                    hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return fail("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
                    "lm_head tensor)");
    if (hp.attention_bias)
        return fail("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    if (!in_unit_interval(hp.partial_rotary_factor))
        return fail("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                    static_cast<double>(hp.partial_rotary_factor));
    if (hp.frontend_type != "raw")
        return fail("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    if (hp.sample_rate != 16000)
        return fail("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
        return fail("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                    hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    if (hp.conv_channels[0] != hp.enc_d_model || hp.conv_channels[2] != hp.enc_d_model)
        return fail("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", hp.conv_channels[0],
                    hp.conv_channels[1], hp.conv_channels[2], hp.enc_d_model);
    if (hp.groupnorm_num_groups != 1)
        return fail("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
        return fail("moonshine: special token IDs must be set");
    // The start token is the decoder's first input; finished rows of a batched
    // decode feed the end token.
    RAVLIN_TRY(check_row_id(k_tag, "stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id, hp.vocab_size,
                            "token embedding"));
    return check_row_id(k_tag, "stt.moonshine.eos_token_id", hp.eos_token_id, hp.vocab_size, "token embedding");
}

}  // namespace

ravlin_status read_optional_u32_kv(const gguf_context* ctx, const char* key, const char* family, int32_t def,
                                   int32_t& out) {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
        case KvResult::absent: out = def; return RAVLIN_OK;
        case KvResult::found: out = static_cast<int32_t>(v); return RAVLIN_OK;
        default: return wrong_type(family, key);
    }
}

ravlin_status read_optional_f32_kv(const gguf_context* ctx, const char* key, const char* family, float def,
                                   float& out) {
    switch (read_float32_kv(ctx, key, out)) {
        case KvResult::absent: out = def; return RAVLIN_OK;
        case KvResult::found: return RAVLIN_OK;
        default: return wrong_type(family, key);
    }
}

ravlin_status read_required_u32_array_kv(const gguf_context* ctx, const char* key, const char* family,
                                         std::vector<int32_t>& out) {
    const int64_t id = ctx ? gguf_find_key(ctx, key) : -1;
    if (id < 0) return fail("%s: missing required KV %s", family, key);
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return fail("%s: KV %s is not an array", family, key);
    const gguf_type elem = gguf_get_arr_type(ctx, id);
    if (elem != GGUF_TYPE_UINT32 && elem != GGUF_TYPE_INT32)
        return fail("%s: KV %s array element type is not u32/i32 (got %d)", family, key, static_cast<int>(elem));
    const size_t n = gguf_get_arr_n(ctx, id);
    out.resize(n);
    // Both element types are four bytes; an unsigned value keeps its bits.
    if (n > 0) {
        const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
        out.assign(data, data + n);
    }
    return RAVLIN_OK;
}

ravlin_status read_moonshine_hparams(const gguf_context* ctx, MoonshineHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_keys(ctx, hp));
    return check(hp);
}

void apply_family_invariants(ravlin_model& model) {
    model.caps.sample_rate = 16000;
    model.caps.supports_translate = 0;
    model.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_NONE;
    model.features |= uint64_t{1} << k_feature_bit3;
}

int64_t moonshine_max_audio_ms(const MoonshineHParams& hp) {
    return hp.max_position_embeddings >= 1 ? int64_t{hp.max_position_embeddings} * 250 : 0;
}

ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer,
                                MoonshineHParams& hp) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_moonshine_hparams(loader.gguf, hp));
    model.caps.max_audio_ms = moonshine_max_audio_ms(hp);
    return RAVLIN_OK;
}

// ---- tensor table ---------------------------------------------------------------

namespace {

using weights::dim;
using weights::Fill;
using weights::Kinds;
using W = MoonshineWeights;
using Spec = weights::TensorSpec<W>;

enum : int { kD, kC1, kK0, kK1, kK2, kFe, kFd, kVocab, kEncLayers, kDecLayers };

weights::Dims moonshine_dims(const MoonshineHParams& hp, int) {
    weights::Dims d{};
    auto at = [](const std::vector<int32_t>& v, size_t i) { return i < v.size() ? int64_t{v[i]} : int64_t{0}; };
    d[kD] = hp.enc_d_model, d[kC1] = at(hp.conv_channels, 1);
    d[kK0] = at(hp.conv_kernel_sizes, 0), d[kK1] = at(hp.conv_kernel_sizes, 1), d[kK2] = at(hp.conv_kernel_sizes, 2);
    d[kFe] = hp.enc_ffn_dim, d[kFd] = hp.dec_ffn_dim, d[kVocab] = hp.vocab_size;
    d[kEncLayers] = hp.enc_n_layers, d[kDecLayers] = hp.dec_n_layers;
    return d;
}

constexpr std::array<weights::Extent, 4> vec(weights::Extent n) { return {n}; }
constexpr std::array<weights::Extent, 4> mat(weights::Extent in, weights::Extent out) { return {in, out}; }

#define WS(member) RAVLIN_SLOT(W, member)
#define ENC(member) RAVLIN_SLOT(W, enc_blocks[static_cast<size_t>(block)].member)
#define DEC(member) RAVLIN_SLOT(W, dec_blocks[static_cast<size_t>(block)].member)
#define NORM(SLOT, field, name) Spec{name, vec(dim(kD)), 1, Kinds::f32, Fill::ones, SLOT(field)}
#define MAT(SLOT, field, name, in, out) Spec{name, mat(in, out), 2, Kinds::matrix, Fill::matrix, SLOT(field)}
#define BIAS(SLOT, field, name, n) Spec{name, vec(n), 1, Kinds::f32, Fill::bias, SLOT(field)}
#define ATTN(SLOT, field, p)                                                            \
    MAT(SLOT, field.q_w, p ".q.weight", dim(kD), dim(kD)),                              \
        MAT(SLOT, field.k_w, p ".k.weight", dim(kD), dim(kD)),                          \
        MAT(SLOT, field.v_w, p ".v.weight", dim(kD), dim(kD)),                          \
        MAT(SLOT, field.out_w, p ".out.weight", dim(kD), dim(kD))

weights::TensorTable<W, MoonshineHParams> make_table() {
    const auto D = dim(kD), C1 = dim(kC1);
    weights::TensorTable<W, MoonshineHParams> t{k_tag, moonshine_dims, {}};
    t.groups.push_back(
        {-1,
         {
             Spec{"enc.conv.0.weight", {dim(kK0), weights::fixed(1), D}, 3, Kinds::kernel, Fill::kernel, WS(conv0_w)},
             Spec{"enc.conv.1.weight", {dim(kK1), D, C1}, 3, Kinds::kernel, Fill::kernel, WS(conv1_w)},
             BIAS(WS, conv1_b, "enc.conv.1.bias", C1),
             Spec{"enc.conv.2.weight", {dim(kK2), C1, D}, 3, Kinds::kernel, Fill::kernel, WS(conv2_w)},
             BIAS(WS, conv2_b, "enc.conv.2.bias", D),
             NORM(WS, conv_norm_w, "enc.conv.norm.weight"),
             Spec{"enc.conv.norm.bias", vec(D), 1, Kinds::f32, Fill::zeros, WS(conv_norm_b)},
             NORM(WS, enc_final_norm_w, "enc.final_norm.weight"),
         }});
    t.groups.push_back({kEncLayers,
                        {
                            NORM(ENC, norm_attn_w, "enc.blocks.%d.norm_attn.weight"),
                            ATTN(ENC, attn, "enc.blocks.%d.attn"),
                            NORM(ENC, norm_ffn_w, "enc.blocks.%d.norm_ffn.weight"),
                            MAT(ENC, fc1_w, "enc.blocks.%d.ffn.fc1.weight", D, dim(kFe)),
                            BIAS(ENC, fc1_b, "enc.blocks.%d.ffn.fc1.bias", dim(kFe)),
                            MAT(ENC, fc2_w, "enc.blocks.%d.ffn.fc2.weight", dim(kFe), D),
                            BIAS(ENC, fc2_b, "enc.blocks.%d.ffn.fc2.bias", D),
                        },
                        [](W& w, int n) { w.enc_blocks.assign(static_cast<size_t>(n), MoonshineEncBlock{}); }});
    t.groups.push_back({-1,
                        {
                            MAT(WS, token_embd, "dec.token_embd.weight", D, dim(kVocab)),
                            NORM(WS, dec_final_norm_w, "dec.final_norm.weight"),
                        }});
    t.groups.push_back({kDecLayers, decoder_block_specs<W>(kD, kFd),
                        [](W& w, int n) { w.dec_blocks.assign(static_cast<size_t>(n), MoonshineDecBlock{}); }});
    return t;
}

#undef WS
#undef ENC
#undef DEC
#undef NORM
#undef MAT
#undef BIAS
#undef ATTN

}  // namespace

const weights::TensorTable<MoonshineWeights, MoonshineHParams>& moonshine_tensor_table() {
    static const weights::TensorTable<MoonshineWeights, MoonshineHParams> table = make_table();
    return table;
}

ravlin_status build_moonshine_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w) {
    return weights::bind_tensors(ctx, moonshine_tensor_table(), hp, w);
}

// ---- caches -----------------------------------------------------------------------

namespace {

bool init_cache(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                int32_t layers, int32_t rows, ggml_type type, const char* tag) {
    const std::string batched = std::string(tag) + "(batched)";
    graph::KvSpec s;
    s.tag = rows > 1 ? batched.c_str() : tag;
    s.n_ctx = n_ctx;
    s.width = d;
    s.n_layers = layers;
    s.n_rows = rows;
    s.type = type;
    s.n_enc = n_cross;
    return graph::kv_cache_init(cache, backend, s);
}

}  // namespace

bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d,
                   int32_t layers, ggml_type type, const char* tag) {
    return init_cache(cache, backend, n_ctx, n_cross, d, layers, 1, type, tag);
}

bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d, int32_t layers, int32_t n_batch, ggml_type type, const char* tag) {
    return init_cache(cache, backend, n_ctx, n_cross, d, layers, n_batch > 1 ? n_batch : 1, type, tag);
}

ggml_type kv_element_type(int32_t kv_type) { return kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

bool ensure_compute_ctx(SessionCore& session, size_t bytes) { return session.runner.renew(bytes) != nullptr; }

// ---- the stem's kernels -----------------------------------------------------------

int64_t stem_taps(int64_t taps) { return (taps + 7) / 8 * 8; }

void MoonshineStem::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    conv0_w = conv1_w = conv2_w = nullptr;
}

namespace {

// Kernel [K, C, C'] (taps innermost, F16 or F32) as [rows, C'] with element
// (k, c) at c + C·k, zeros after C·K.
std::vector<char> channels_innermost(const ggml_tensor* kernel, int64_t rows) {
    const int64_t taps = kernel->ne[0], c = kernel->ne[1], outs = kernel->ne[2];
    const size_t es = ggml_type_size(kernel->type);
    std::vector<char> src(ggml_nbytes(kernel)), dst(static_cast<size_t>(rows * outs) * es, 0);
    ggml_backend_tensor_get(kernel, src.data(), 0, src.size());
    for (int64_t o = 0; o < outs; ++o)
        for (int64_t i = 0; i < c; ++i)
            for (int64_t k = 0; k < taps; ++k)
                std::memcpy(dst.data() + (o * rows + k * c + i) * es, src.data() + ((o * c + i) * taps + k) * es, es);
    return dst;
}

ravlin_status build_stem(ggml_backend_t backend, const MoonshineWeights& w, MoonshineStem& out) {
    out.free();
    ggml_init_params ip{3 * ggml_tensor_overhead() + 256, nullptr, true};
    out.ctx = ggml_init(ip);
    if (!out.ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
    const ggml_tensor* kernels[3] = {w.conv0_w, w.conv1_w, w.conv2_w};
    ggml_tensor** laid[3] = {&out.conv0_w, &out.conv1_w, &out.conv2_w};
    int64_t rows[3];
    for (int i = 0; i < 3; ++i) {
        const ggml_tensor* k = kernels[i];
        rows[i] = i == 0 ? stem_taps(k->ne[0]) * k->ne[1] : k->ne[0] * k->ne[1];
        *laid[i] = ggml_new_tensor_2d(out.ctx, k->type, rows[i], k->ne[2]);
    }
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (!out.buffer) {
        log_msg(RAVLIN_LOG_ERROR, "%s: cannot allocate the stem's kernels", k_tag);
        out.free();
        return RAVLIN_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (int i = 0; i < 3; ++i) {
        const std::vector<char> host = channels_innermost(kernels[i], rows[i]);
        ggml_backend_tensor_set(*laid[i], host.data(), 0, host.size());
    }
    return RAVLIN_OK;
}

}  // namespace

// ---- model, session and the family record ----------------------------------------

MoonshineModel::~MoonshineModel() {
    tensors.stem.free();
    tensors.enc_heads.free();
    if (tensors.ctx) ggml_free(tensors.ctx);
    tensors.ctx = nullptr;
}

MoonshineSession::~MoonshineSession() {
    kv.free();
    std::vector<float>().swap(enc_out);
}

ravlin_status open_session(ravlin_session& s, ravlin_model* model, const ravlin_session_params& params,
                           const char* tag) {
    s.model = model;
    s.threads = params.n_threads;
    s.kv_type = params.kv_type;
    return model->plan.backends.empty() ? RAVLIN_OK : s.runner.ensure(model->plan.backends, s.threads, tag);
}

namespace {

ravlin_status load_header(Loader& loader, const ravlin_model_load_params&, ravlin_model** out) {
    return load_family_header<MoonshineModel>(loader, arch, read_model_header, out);
}

ravlin_status load_weights(Loader& loader, const ravlin_model_load_params& params, ravlin_model* model) {
    RAVLIN_TRY(load_family_weights<MoonshineModel>(loader, params, model, k_tag, build_moonshine_weights));
    auto* m = static_cast<MoonshineModel*>(model);
    const MoonshineHParams& hp = m->hparams;
    std::vector<const graph::AttnWeights*> attn;
    for (const MoonshineEncBlock& b : m->tensors.enc_blocks) attn.push_back(&b.attn);
    const int32_t head = hp.enc_n_heads > 0 ? hp.enc_d_model / hp.enc_n_heads : 0;
    RAVLIN_TRY(build_stem(m->plan.primary, m->tensors, m->tensors.stem));
    return graph::stack_heads(m->plan.primary, attn, hp.enc_n_heads, head,
                                encoder_head_width(head, hp.pad_head_dim_to_multiple_of), m->tensors.enc_heads, k_tag);
}

ravlin_status init_context(ravlin_model* model, const ravlin_session_params& params, ravlin_session** out) {
    if (!model || model->arch != &arch) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<MoonshineSession>();
    s->flash_enc = true;
    s->flash_dec = model->plan.primary_kind != BackendKind::metal;
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    RAVLIN_TRY(open_session(*s, model, params, "moonshine run"));
    *out = s.release();
    return RAVLIN_OK;
}

}  // namespace

const Arch arch = {
    .name = "moonshine",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = moonshine_run,
    .run_batch = moonshine_run_batch,
};
RAVLIN_REGISTER_ARCH(arch);

}  // namespace ravlin::moonshine
