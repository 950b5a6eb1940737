#include "frontend/kaldi_fbank_keys.h"

#include <stdexcept>
#include <utility>

#include "base/gguf_read.h"
#include "base/log.h"

namespace ravlin {

ravlin_status read_kaldi_frontend_keys(const gguf_context* ctx, const char* family, KaldiFrontendKeys& out) {
    const char* f = family;
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.type", f, out.type));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.num_mels", f, out.num_mels));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.sample_rate", f, out.sample_rate));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.n_fft", f, out.n_fft));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.win_length", f, out.win_length));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.hop_length", f, out.hop_length));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.window", f, out.window));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.normalize", f, out.normalize));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.fbank_style", f, out.fbank_style));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.dither", f, out.dither));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.frontend.upscale_samples", f, true, out.upscale_samples));
    RAVLIN_TRY(read_optional_bool_kv(ctx, "stt.frontend.snip_edges", f, true, out.snip_edges));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.lfr_m", f, out.lfr_m));
    return read_required_u32_kv(ctx, "stt.frontend.lfr_n", f, out.lfr_n);
}

bool kaldi_frontend_sizes_positive(const KaldiFrontendKeys& k) {
    return k.num_mels > 0 && k.sample_rate > 0 && k.win_length > 0 && k.hop_length > 0 && k.lfr_m > 0 &&
           k.lfr_n > 0;
}

KaldiFbankParams kaldi_fbank_params(const KaldiFrontendKeys& keys, bool apply_cmvn, std::vector<float> cmvn_shift,
                                    std::vector<float> cmvn_scale) {
    KaldiFbankParams p;
    p.num_mels = keys.num_mels;
    p.sample_rate = keys.sample_rate;
    p.win_length = keys.win_length;
    p.hop_length = keys.hop_length;
    p.lfr_m = keys.lfr_m;
    p.lfr_n = keys.lfr_n;
    const int64_t width = int64_t{keys.num_mels} * keys.lfr_m;
    p.feat_dim = width == static_cast<int32_t>(width) ? static_cast<int32_t>(width) : -1;
    p.upscale_samples = keys.upscale_samples;
    p.apply_cmvn = apply_cmvn;
    p.cmvn_shift = std::move(cmvn_shift);
    p.cmvn_scale = std::move(cmvn_scale);
    return p;
}

ravlin_status make_kaldi_frontend(KaldiFbankParams params, const char* family,
                                  std::unique_ptr<KaldiFbankFrontend>& out) {
    out.reset();
    try {
        out = std::make_unique<KaldiFbankFrontend>(std::move(params));
    } catch (const std::invalid_argument& e) {
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: front-end settings refused (%s)", family, e.what());
    }
    return RAVLIN_OK;
}

}  // namespace ravlin
