// Moonshine hyper-parameters: key readers, checks, capabilities and the header load.
#include "arch/moonshine/moonshine.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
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
    return RAVLIN_OK;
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

}  // namespace ravlin::moonshine
