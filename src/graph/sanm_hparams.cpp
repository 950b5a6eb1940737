/*
 * Reads the encoder's sizes from a model file through a KeyReader and then tests whether they fit
 * together. Reading applies upper bounds only, so check_sanm_encoder has to run before the values
 * are used as divisors or extents. The input width has a separate check because it needs two
 * front-end numbers that are not part of the struct.
 */
#include "graph/sanm_hparams.h"

#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"

namespace ravlin::sanm {

void read_sanm_encoder_keys(KeyReader& r, SanmEncoderHParams& out) {
    r.u32("encoder.n_blocks", ceiling::layers(), out.n_blocks)
        .u32("encoder.tp_blocks", ceiling::layers(), out.tp_blocks)
        .u32("encoder.d_model", ceiling::width(), out.d_model)
        .u32("encoder.d_input", ceiling::width(), out.d_input)
        .u32("encoder.n_heads", ceiling::heads(), out.n_heads)
        .u32("encoder.d_ff", ceiling::ff_width(), out.d_ff)
        .u32("encoder.kernel_size", ceiling::kernel(), out.kernel_size)
        .u32("encoder.sanm_shift", ceiling::kernel(), out.sanm_shift)
        .str("encoder.attention_type", k_any, out.attention_type)
        .opt_bool("encoder.normalize_before", true, out.normalize_before);
}

ravlin_status check_sanm_encoder(const SanmEncoderHParams& hp, const char* family) {
    // At least two blocks are needed because the first is the projecting one, which leaves one or
    // more for the main stack; the second stack may be empty.
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.n_heads <= 0 ||
        hp.d_ff <= 0 || hp.kernel_size <= 0 || hp.kernel_size % 2 == 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "%s: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                                "n_heads=%d d_ff=%d kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
                                family, hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff,
                                hp.kernel_size);
    // Comes after the range test, which has already excluded n_heads = 0 as a divisor.
    if (hp.d_model % hp.n_heads != 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: encoder d_model (%d) not divisible by n_heads (%d)",
                                family, hp.d_model, hp.n_heads);
    return RAVLIN_OK;
}

ravlin_status check_sanm_input_width(const SanmEncoderHParams& hp, int32_t num_mels, int32_t lfr_m,
                                     const char* family) {
    // Widened before multiplying so that two large int32 values cannot overflow; 80 mels x 7
    // frames gives 560.
    const long long width = static_cast<long long>(num_mels) * lfr_m;
    if (hp.d_input != width)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "%s: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld", family,
                                hp.d_input, num_mels, lfr_m, width);
    return RAVLIN_OK;
}

}  // namespace ravlin::sanm
