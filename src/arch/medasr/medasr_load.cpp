// MedASR hyper-parameters: keys, checks, capabilities, the header load, the
// front end and the batch-norm folding.
#include <cmath>
#include <stdexcept>

#include "arch/medasr/medasr.h"
#include "base/gguf_read.h"
#include "base/log.h"
#include "causal_lm/causal_lm.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::medasr {
namespace {

// Logs the message and yields the load error as a value, so a check can write return refuse(...).
// The text is a printf format, in which a literal percent sign is doubled.
#define refuse(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// Weights of the residual sums.
constexpr FloatRange k_weight = closed(-1.0e4, 1.0e4);
// Stored only.
constexpr Bounds k_kept{0, 1 << 20, "ceiling"};
// The log floor before the logarithm and the band edges.
constexpr FloatRange k_floor = positive(1.0);

// Reads only. The outcome gathers in the reader, and the caller must ask r.status() before it
// relies on any field.
void read_encoder_keys(KeyReader& r, MedAsrHParams& hp) {
    // A graph without blocks would leave its inputs unused; heads and the
    // subsampling shape are refused below in the family's words.
    r.u32("encoder.n_layers", ceiling::layers(1), hp.n_layers)
        .u32("encoder.hidden", ceiling::width(), hp.hidden)
        .u32("encoder.n_heads", ceiling::heads(), hp.n_heads)
        .u32("encoder.n_kv_heads", k_kept, hp.n_kv_heads)
        .u32("encoder.head_dim", k_kept, hp.head_dim)
        .u32("encoder.intermediate", ceiling::ff_width(1), hp.intermediate)
        .str("encoder.hidden_act", k_any, hp.hidden_act)
        .u32("encoder.conv_kernel", ceiling::kernel(1), hp.conv_kernel)
        .f32("encoder.conv_residual_w0", k_weight, hp.conv_residual_w0)
        .f32("encoder.conv_residual_w1", k_weight, hp.conv_residual_w1)
        .f32("encoder.ff_residual_w0", k_weight, hp.ff_residual_w0)
        .f32("encoder.ff_residual_w1", k_weight, hp.ff_residual_w1)
        .f32("encoder.layer_norm_eps", ceiling::epsilon(), hp.layer_norm_eps)
        .u32("encoder.max_pos_emb", ceiling::positions(), hp.max_pos_emb)
        .f32("encoder.batch_norm_momentum", ceiling::unit(), hp.batch_norm_momentum)
        .f32("encoder.rope_theta", ceiling::rope_base(), hp.rope_theta)
        .str("encoder.rope_type", k_any, hp.rope_type)
        .u32("encoder.num_mel_bins", ceiling::mel_bins(1), hp.num_mel_bins)
        .u32("encoder.sub_kernel", ceiling::kernel(1), hp.sub_kernel)
        .u32("encoder.sub_stride", ceiling::subsampling(), hp.sub_stride)
        .u32("encoder.sub_channels", ceiling::width(1), hp.sub_channels)
        .u32("encoder.sub_n_layers", ceiling::subsampling(), hp.sub_n_layers);
}

ravlin_status check_encoder(const MedAsrHParams& hp) {
    // The test for n_heads comes first, so the remainder is never taken by zero. A hidden size of
    // 512 passes with 8 heads, 64 channels each, and is refused with 7, which leaves a remainder
    // of 1.
    if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0)
        return refuse("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
    // The rotary embedding turns pairs of each head's channels.
    RAVLIN_TRY(causal_lm::check_rope_head_dim(k_tag, "stt.medasr.encoder.hidden / n_heads", hp.hidden / hp.n_heads));
    // build_encoder_graph has exactly two convolutions written out, with one weight each, so
    // another layer count could not be honoured there.
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2)
        return refuse("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) \xE2\x80\x94 only 2 stride-2 "
                      "convs implemented",
                      hp.sub_n_layers, hp.sub_stride);
    // The graph passes ggml_rope_ext a frequency scale of 1 and no table of factors, so a scaled
    // variant would run with the wrong angles.
    if (hp.rope_type != "default")
        return refuse("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
    return RAVLIN_OK;
}

// Switches the reader's key prefix to the front end and back again at the end, so that a later
// read with the same reader finds the model's keys. Like the encoder keys, errors wait in the
// reader.
void read_ctc_and_frontend_keys(KeyReader& r, MedAsrHParams& hp) {
    // The blank is checked against the classes below.
    r.u32("ctc.vocab_size", ceiling::vocabulary(1), hp.vocab_size)
        .u32("ctc.blank_id", ceiling::token_id(0), hp.blank_id)
        .prefix("stt.frontend.")
        .str("type", k_any, hp.frontend_type)
        .u32("sample_rate", ceiling::sample_rate(1), hp.sample_rate)
        .u32("num_mels", ceiling::mel_bins(1), hp.num_mels)
        .u32("n_fft", ceiling::frontend_samples(1), hp.n_fft)
        .u32("win_length", ceiling::frontend_samples(1), hp.win_length)
        .u32("hop_length", ceiling::frontend_samples(1), hp.hop_length)
        .str("window", k_any, hp.window)
        .str("normalize", k_any, hp.normalize)
        .str("pad_mode", k_any, hp.pad_mode)
        .str("mel_norm", k_any, hp.mel_norm)
        .f32("log_clamp_min", k_floor, hp.log_clamp_min)
        .f32("mel_lower_hz", ceiling::hertz(), hp.mel_lower_hz)
        .f32("mel_upper_hz", ceiling::hertz(), hp.mel_upper_hz)
        .prefix("stt.medasr.");
}

}  // namespace

// Works in stages: each group of keys is read, its status is taken, and only then are the values
// checked against each other. An error leaves hp partly filled, so callers should use it only
// after RAVLIN_OK.
ravlin_status read_medasr_hparams(const gguf_context* ctx, MedAsrHParams& hp) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    KeyReader r(ctx, k_tag, "stt.medasr.");
    read_encoder_keys(r, hp);
    // Comes before check_encoder, so a missing or out-of-range key is reported as itself and not
    // as a broken relation between two fields.
    RAVLIN_TRY(r.status());
    RAVLIN_TRY(check_encoder(hp));
    read_ctc_and_frontend_keys(r, hp);
    // The blank and the class count come from the same chain, so both must have been read without
    // error before one is checked against the other.
    RAVLIN_TRY(r.status());
    RAVLIN_TRY(check_row_id(k_tag, "stt.medasr.ctc.blank_id", hp.blank_id, hp.vocab_size, "CTC classes"));
    // The first dense layer takes one row per mel band.
    if (hp.num_mel_bins != hp.num_mels)
        return refuse("medasr: stt.medasr.encoder.num_mel_bins=%d differs from stt.frontend.num_mels=%d",
                      hp.num_mel_bins, hp.num_mels);
    return RAVLIN_OK;
}

// Handed to read_recognition_header as a callback. The two zeros are written after the fixed
// capabilities, so they stand whatever that call has set.
void apply_family_invariants(ravlin_model& model) {
    set_fixed_capabilities(model, RAVLIN_TIMESTAMPS_TOKEN);
    model.caps.supports_lang_detect = 0;
    model.caps.supports_streaming = 0;
}

// Duration of one encoder frame in whole milliseconds, rounded down, or 0 when hop or rate is
// unknown. A hop of 160 at 16000 Hz with two stride-2 layers gives 160 * 4 * 1000 / 16000 = 40.
int32_t medasr_ms_per_encoder_frame(const MedAsrHParams& hp) {
    if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
    // Used when stride or layer count is not set: 4 is the product of the two stride-2
    // convolutions the graph builds.
    int64_t factor = 4;
    if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
        factor = 1;
        // The product is stopped once it passes INT32_MAX. The last step multiplies two values
        // that each fit in 32 bits, so factor itself cannot overflow its 64 bits.
        for (int32_t i = 0; i < hp.sub_n_layers && factor <= INT32_MAX; ++i) factor *= hp.sub_stride;
    }
    const int64_t ms = int64_t{hp.hop_length} * factor * 1000 / hp.sample_rate;
    // Caps the result, as a bare cast of a larger value would not keep it.
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

// Longest audio whose frames still have a position: 1000 positions of 40 ms make 40000 ms. A
// result of 0 means that the limit is not known.
int64_t medasr_max_audio_ms(const MedAsrHParams& hp) {
    const int32_t frame_ms = medasr_ms_per_encoder_frame(hp);
    // Widened before the multiplication, since two 32-bit factors can exceed 32 bits.
    return hp.max_pos_emb >= 1 && frame_ms >= 1 ? int64_t{hp.max_pos_emb} * frame_ms : 0;
}

// The order matters: the limit on audio length is derived from the hyper-parameters, so it is set
// last and only once they have been read and checked.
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
    // Zero turns pre-emphasis off. Padding and normalisation are likewise set to none, so the
    // features depend on the window, the filterbank and the log floor.
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = hp.mel_lower_hz;
    cfg.f_max = hp.mel_upper_hz;
    cfg.pad_mode = "none";
    cfg.window = "hann_symmetric";
    cfg.normalize = "none";
    cfg.log_clamp_min = hp.log_clamp_min;
    // The window arrives by value and is moved on, so the samples are not copied a second time
    // here.
    cfg.window_values = std::move(window);
    // A count of zero or below becomes 0 instead of wrapping to a huge size_t. An n_fft of 512
    // gives 257 bins, from zero frequency up to half the sample rate.
    const size_t mels = hp.num_mels > 0 ? static_cast<size_t>(hp.num_mels) : 0;
    const size_t bins = hp.n_fft > 0 ? static_cast<size_t>(hp.n_fft / 2 + 1) : 0;
    if (filterbank.size() == mels * bins && mels > 0) {
        cfg.mel_filterbank.resize(filterbank.size());
        // The given table has a row per frequency bin, the front end's a row per mel band, so it
        // is transposed. With 2 bands and 3 bins, the weight of bin 2 in band 0 moves from index 4
        // to index 2.
        for (size_t b = 0; b < bins; ++b)
            for (size_t m = 0; m < mels; ++m) cfg.mel_filterbank[m * bins + b] = filterbank[b * mels + m];
    } else {
        cfg.mel_filterbank = filterbank;  // the front end refuses a table of the wrong size
    }
    // Cleared first, so after a refusal the caller holds no front end from an earlier call.
    out.reset();
    try {
        // The constructor reports bad settings by throwing std::invalid_argument, which is turned
        // into a status here. Other exceptions, such as running out of memory, pass through.
        out = std::make_unique<MelFrontend>(cfg);
    } catch (const std::invalid_argument& e) {
        return refuse("medasr: front-end settings refused (%s)", e.what());
    }
    return RAVLIN_OK;
}

// Rewrites weight * (x - mean) / sqrt(var + eps) + bias as x * scale + shift. With weight 2, mean
// 3, variance 4, bias 0.5 and eps left aside, scale is 1 and shift is -2.5: x = 5 gives 2.5 either
// way.
ravlin_status fold_batch_norm(const std::vector<RawBatchNorm>& raw, int32_t n_layers, int32_t hidden,
                              FoldedBatchNorm& out) {
    if (n_layers <= 0 || hidden <= 0) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (raw.size() != static_cast<size_t>(n_layers))
        return refuse("medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", raw.size(), n_layers);
    const size_t h = static_cast<size_t>(hidden);
    // One flat table with hidden values per layer, so channel c of layer j is at j * h + c. Both
    // size checks above leave out untouched; a refusal inside the loop leaves it with the earlier
    // layers filled and the rest zero.
    out.scale.assign(static_cast<size_t>(n_layers) * h, 0.0f);
    out.shift.assign(static_cast<size_t>(n_layers) * h, 0.0f);
    for (int32_t j = 0; j < n_layers; ++j) {
        const RawBatchNorm& bn = raw[static_cast<size_t>(j)];
        // All four vectors must have exactly h entries, as the inner loop indexes them without a
        // further test. An absent tensor, left as an empty vector, is caught here too.
        if (bn.weight.size() != h || bn.bias.size() != h || bn.running_mean.size() != h || bn.running_var.size() != h)
            return refuse("medasr fuse_batch_norm: missing raw BN tensor at layer %d", j);
        float* scale = out.scale.data() + static_cast<size_t>(j) * h;
        float* shift = out.shift.data() + static_cast<size_t>(j) * h;
        for (size_t c = 0; c < h; ++c) {
            // Computed in double, and the shift uses this s and not the rounded scale[c], so each
            // stored value is rounded to float just once.
            const double s = bn.weight[c] / std::sqrt(static_cast<double>(bn.running_var[c]) + double{k_bn_eps});
            scale[c] = static_cast<float>(s);
            shift[c] = static_cast<float>(bn.bias[c] - double{bn.running_mean[c]} * s);
        }
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::medasr
