/*
 * Carries stored front-end settings from a KeyReader to a constructed KaldiFbankFrontend. The
 * reading step bounds sizes from above but lets zero through, so the positivity check belongs
 * between it and the later steps. The parameter step copies the sizes and derives the output row
 * width, and the last step turns a refusal thrown by the constructor into a logged status.
 */
#include "frontend/kaldi_fbank_keys.h"

#include <stdexcept>
#include <utility>

#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"

namespace ravlin {

namespace {

// Frames stacked into one low-frame-rate frame, and its step.
constexpr Bounds k_stacking{0, 64, "the stacking ceiling"};
// Stored only; Kaldi's own default is 1.
constexpr FloatRange k_dither = closed(0.0, 100.0);

}  // namespace

void read_kaldi_frontend_keys(KeyReader& r, const std::string& prefix_after, KaldiFrontendKeys& out) {
    r.prefix("stt.frontend.")
        .str("type", k_any, out.type)
        .u32("num_mels", ceiling::mel_bins(), out.num_mels)
        .u32("sample_rate", ceiling::sample_rate(), out.sample_rate)
        .u32("n_fft", ceiling::frontend_samples(), out.n_fft)
        .u32("win_length", ceiling::frontend_samples(), out.win_length)
        .u32("hop_length", ceiling::frontend_samples(), out.hop_length)
        .str("window", k_any, out.window)
        .str("normalize", k_any, out.normalize)
        .str("fbank_style", k_any, out.fbank_style)
        .f32("dither", k_dither, out.dither)
        .opt_bool("upscale_samples", true, out.upscale_samples)
        .opt_bool("snip_edges", true, out.snip_edges)
        .u32("lfr_m", k_stacking, out.lfr_m)
        .u32("lfr_n", k_stacking, out.lfr_n)
        .prefix(prefix_after);
}

// n_fft is not tested because kaldi_fbank_params does not pass it on.
bool kaldi_frontend_sizes_positive(const KaldiFrontendKeys& k) {
    return k.num_mels > 0 && k.sample_rate > 0 && k.win_length > 0 && k.hop_length > 0 && k.lfr_m > 0 &&
           k.lfr_n > 0;
}

KaldiFbankParams kaldi_fbank_params(const KaldiFrontendKeys& keys, bool apply_cmvn, std::vector<float> cmvn_shift,
                                    std::vector<float> cmvn_scale) {
    // The type, window, normalize, fbank_style, dither and snip_edges keys have no effect here; a
    // caller that cares about their values must check them itself.
    KaldiFbankParams p;
    p.num_mels = keys.num_mels;
    p.sample_rate = keys.sample_rate;
    p.win_length = keys.win_length;
    p.hop_length = keys.hop_length;
    p.lfr_m = keys.lfr_m;
    p.lfr_n = keys.lfr_n;
    const int64_t width = int64_t{keys.num_mels} * keys.lfr_m;
    // 80 mels x 7 stacked frames give 560. A product that does not survive the round trip through
    // int32 becomes -1, which matches no positive width, instead of a wrapped number.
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
    // Only std::invalid_argument becomes a status; other exceptions, such as a failed allocation,
    // reach the caller.
    try {
        out = std::make_unique<KaldiFbankFrontend>(std::move(params));
    } catch (const std::invalid_argument& e) {
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: front-end settings refused (%s)", family, e.what());
    }
    return RAVLIN_OK;
}

}  // namespace ravlin
