#include "graph/sanm_hparams.h"

#include "base/gguf_read.h"
#include "base/log.h"

namespace ravlin::sanm {

ravlin_status read_sanm_encoder_keys(const gguf_context* ctx, const std::string& prefix, const char* family,
                                     SanmEncoderHParams& out) {
    const std::string p = prefix + "encoder.";
    const char* f = family;
    RAVLIN_TRY(read_required_u32_kv(ctx, (p + "n_blocks").c_str(), f, out.n_blocks));
    RAVLIN_TRY(read_required_u32_kv(ctx, (p + "tp_blocks").c_str(), f, out.tp_blocks));
    RAVLIN_TRY(read_required_u32_kv(ctx, (p + "d_model").c_str(), f, out.d_model));
    RAVLIN_TRY(read_required_u32_kv(ctx, (p + "d_input").c_str(), f, out.d_input));
    RAVLIN_TRY(read_required_u32_kv(ctx, (p + "n_heads").c_str(), f, out.n_heads));
    RAVLIN_TRY(read_required_u32_kv(ctx, (p + "d_ff").c_str(), f, out.d_ff));
    RAVLIN_TRY(read_required_u32_kv(ctx, (p + "kernel_size").c_str(), f, out.kernel_size));
    RAVLIN_TRY(read_required_u32_kv(ctx, (p + "sanm_shift").c_str(), f, out.sanm_shift));
    RAVLIN_TRY(read_required_string_kv(ctx, (p + "attention_type").c_str(), f, out.attention_type));
    return read_optional_bool_kv(ctx, (p + "normalize_before").c_str(), f, true, out.normalize_before);
}

ravlin_status check_sanm_encoder(const SanmEncoderHParams& hp, const char* family) {
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.n_heads <= 0 ||
        hp.d_ff <= 0 || hp.kernel_size <= 0 || hp.kernel_size % 2 == 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "%s: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                                "n_heads=%d d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
                                family, hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff,
                                hp.kernel_size);
    if (hp.d_model % hp.n_heads != 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: encoder d_model (%d) not divisible by n_heads (%d)",
                                family, hp.d_model, hp.n_heads);
    return RAVLIN_OK;
}

ravlin_status check_sanm_input_width(const SanmEncoderHParams& hp, int32_t num_mels, int32_t lfr_m,
                                     const char* family) {
    const long long width = static_cast<long long>(num_mels) * lfr_m;
    if (hp.d_input != width)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "%s: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld", family,
                                hp.d_input, num_mels, lfr_m, width);
    return RAVLIN_OK;
}

}  // namespace ravlin::sanm
