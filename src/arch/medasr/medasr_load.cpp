// MedASR hyper-parameters: keys, checks, capabilities, the header load, the
// front end and the batch-norm folding.
#include <cmath>
#include <stdexcept>

#include "arch/medasr/medasr.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::medasr {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

ravlin_status read_encoder_keys(const gguf_context* ctx, MedAsrHParams& hp) {
    const char* t = k_tag;
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.encoder.n_layers", t, hp.n_layers));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.encoder.hidden", t, hp.hidden));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.encoder.n_heads", t, hp.n_heads));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.encoder.n_kv_heads", t, hp.n_kv_heads));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.encoder.head_dim", t, hp.head_dim));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.encoder.intermediate", t, hp.intermediate));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.medasr.encoder.hidden_act", t, hp.hidden_act));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.encoder.conv_kernel", t, hp.conv_kernel));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.medasr.encoder.conv_residual_w0", t, hp.conv_residual_w0));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.medasr.encoder.conv_residual_w1", t, hp.conv_residual_w1));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.medasr.encoder.ff_residual_w0", t, hp.ff_residual_w0));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.medasr.encoder.ff_residual_w1", t, hp.ff_residual_w1));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.medasr.encoder.layer_norm_eps", t, hp.layer_norm_eps));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.encoder.max_pos_emb", t, hp.max_pos_emb));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.medasr.encoder.batch_norm_momentum", t, hp.batch_norm_momentum));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.medasr.encoder.rope_theta", t, hp.rope_theta));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.medasr.encoder.rope_type", t, hp.rope_type));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.encoder.num_mel_bins", t, hp.num_mel_bins));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.encoder.sub_kernel", t, hp.sub_kernel));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.encoder.sub_stride", t, hp.sub_stride));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.encoder.sub_channels", t, hp.sub_channels));
    return read_required_u32_kv(ctx, "stt.medasr.encoder.sub_n_layers", t, hp.sub_n_layers);
}

ravlin_status check_encoder(const MedAsrHParams& hp) {
    if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0)
        return fail("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2)
        return fail("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) \xE2\x80\x94 only 2 stride-2 convs "
                    "implemented",
                    hp.sub_n_layers, hp.sub_stride);
    if (hp.rope_type != "default") return fail("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
    return RAVLIN_OK;
}

ravlin_status read_ctc_and_frontend_keys(const gguf_context* ctx, MedAsrHParams& hp) {
    const char* t = k_tag;
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.ctc.vocab_size", t, hp.vocab_size));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.medasr.ctc.blank_id", t, hp.blank_id));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.type", t, hp.frontend_type));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.sample_rate", t, hp.sample_rate));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.num_mels", t, hp.num_mels));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.n_fft", t, hp.n_fft));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.win_length", t, hp.win_length));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.hop_length", t, hp.hop_length));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.window", t, hp.window));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.normalize", t, hp.normalize));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.pad_mode", t, hp.pad_mode));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.mel_norm", t, hp.mel_norm));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.log_clamp_min", t, hp.log_clamp_min));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.mel_lower_hz", t, hp.mel_lower_hz));
    return read_required_f32_kv(ctx, "stt.frontend.mel_upper_hz", t, hp.mel_upper_hz);
}

}  // namespace

ravlin_status read_medasr_hparams(const gguf_context* ctx, MedAsrHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    RAVLIN_TRY(read_encoder_keys(ctx, hp));
    RAVLIN_TRY(check_encoder(hp));
    RAVLIN_TRY(read_ctc_and_frontend_keys(ctx, hp));
    // The first dense layer takes one row per mel band.
    if (hp.num_mel_bins != hp.num_mels)
        return fail("medasr: stt.medasr.encoder.num_mel_bins=%d differs from stt.frontend.num_mels=%d",
                    hp.num_mel_bins, hp.num_mels);
    return RAVLIN_OK;
}

void apply_family_invariants(ravlin_model& model) {
    set_fixed_capabilities(model, RAVLIN_TIMESTAMPS_TOKEN);
    model.caps.supports_lang_detect = 0;
    model.caps.supports_streaming = 0;
}

int32_t medasr_ms_per_encoder_frame(const MedAsrHParams& hp) {
    if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    int64_t factor = 4;
    if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
        factor = 1;
        for (int32_t i = 0; i < hp.sub_n_layers && factor <= INT32_MAX; ++i) factor *= hp.sub_stride;
    }
    const int64_t ms = int64_t{hp.hop_length} * factor * 1000 / hp.sample_rate;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

int64_t medasr_max_audio_ms(const MedAsrHParams& hp) {
    const int32_t frame_ms = medasr_ms_per_encoder_frame(hp);
    return hp.max_pos_emb >= 1 && frame_ms >= 1 ? int64_t{hp.max_pos_emb} * frame_ms : 0;
}

ravlin_status read_model_header(const Loader& loader, ravlin_model& model, Tokenizer& tokenizer, MedAsrHParams& hp) {
    RAVLIN_TRY(read_recognition_header(loader, model, tokenizer, k_default_variant, apply_family_invariants));
    RAVLIN_TRY(read_medasr_hparams(loader.gguf, hp));
    model.caps.max_audio_ms = medasr_max_audio_ms(hp);
    return RAVLIN_OK;
}

ravlin_status make_frontend(const MedAsrHParams& hp, std::vector<float> window, const std::vector<float>& filterbank,
                            std::unique_ptr<MelFrontend>& out) {
    MelConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.num_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = hp.mel_lower_hz;
    cfg.f_max = hp.mel_upper_hz;
    cfg.pad_mode = "none";
    cfg.window = "hann_symmetric";
    cfg.normalize = "none";
    cfg.log_clamp_min = hp.log_clamp_min;
    cfg.window_values = std::move(window);
    const size_t mels = hp.num_mels > 0 ? static_cast<size_t>(hp.num_mels) : 0;
    const size_t bins = hp.n_fft > 0 ? static_cast<size_t>(hp.n_fft / 2 + 1) : 0;
    if (filterbank.size() == mels * bins && mels > 0) {
        cfg.mel_filterbank.resize(filterbank.size());
        for (size_t b = 0; b < bins; ++b)
            for (size_t m = 0; m < mels; ++m) cfg.mel_filterbank[m * bins + b] = filterbank[b * mels + m];
    } else {
        cfg.mel_filterbank = filterbank;  // the front end refuses a table of the wrong size
    }
    out.reset();
    try {
        out = std::make_unique<MelFrontend>(cfg);
    } catch (const std::invalid_argument& e) {
        return fail("medasr: front-end settings refused (%s)", e.what());
    }
    return RAVLIN_OK;
}

ravlin_status fold_batch_norm(const std::vector<RawBatchNorm>& raw, int32_t n_layers, int32_t hidden,
                              FoldedBatchNorm& out) {
    if (n_layers <= 0 || hidden <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (raw.size() != static_cast<size_t>(n_layers))
        return fail("medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", raw.size(), n_layers);
    const size_t h = static_cast<size_t>(hidden);
    out.scale.assign(static_cast<size_t>(n_layers) * h, 0.0f);
    out.shift.assign(static_cast<size_t>(n_layers) * h, 0.0f);
    for (int32_t j = 0; j < n_layers; ++j) {
        const RawBatchNorm& bn = raw[static_cast<size_t>(j)];
        if (bn.weight.size() != h || bn.bias.size() != h || bn.running_mean.size() != h || bn.running_var.size() != h)
            return fail("medasr fuse_batch_norm: missing raw BN tensor at layer %d", j);
        float* scale = out.scale.data() + static_cast<size_t>(j) * h;
        float* shift = out.shift.data() + static_cast<size_t>(j) * h;
        for (size_t c = 0; c < h; ++c) {
            const double s = bn.weight[c] / std::sqrt(static_cast<double>(bn.running_var[c]) + double{k_bn_eps});
            scale[c] = static_cast<float>(s);
            shift[c] = static_cast<float>(bn.bias[c] - double{bn.running_mean[c]} * s);
        }
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::medasr
