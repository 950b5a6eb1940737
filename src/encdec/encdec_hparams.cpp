/*
 * Turns the metadata of a GGUF model file into encoder, decoder and frontend settings, refuses
 * values the code cannot run, and derives the limits a session works with. The read functions fill
 * the structs and the check functions then judge them, so reading has to come first. What is
 * derived afterwards, such as the mel configuration and the longest audio, relies on values that
 * passed. The families differ through FamilyKeys, which supplies key names, defaults and message
 * wording.
 */
#include "encdec/encdec_hparams.h"

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/gguf_keys.h"
#include "core/key_ceilings.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::encdec {
namespace {

// Logs the message and yields the load error as a value, so a check can refuse with a single
// return.
#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

// The sizes start at 0 where the checks below refuse the value with the
// family's own message. A log-mel maximum is a log10 level.
constexpr FloatRange k_log_mel = closed(-1.0e4, 1.0e4);

}  // namespace

// A size of zero is left for check_encoder to refuse. That check does not cover pos_emb_max_len,
// where zero means no limit to check_audio_window. A file without the bias key gets the family's
// default.
ravlin_status read_encoder_keys(const gguf_context* ctx, const FamilyKeys& fam, EncoderHParams& e) {
    return KeyReader(ctx, fam.tag, fam.prefix)
        .u32("encoder.n_layers", ceiling::layers(), e.n_layers)
        .u32("encoder.d_model", ceiling::width(), e.d_model)
        .u32("encoder.n_heads", ceiling::heads(), e.n_heads)
        .u32("encoder.d_ff", ceiling::ff_width(), e.d_ff)
        .u32("encoder.conv_kernel", ceiling::kernel(), e.conv_kernel)
        .u32("encoder.subsampling_factor", ceiling::subsampling(), e.subsampling_factor)
        .u32("encoder.subsampling_channels", ceiling::width(), e.subsampling_channels)
        .u32("encoder.pos_emb_max_len", ceiling::positions(), e.pos_emb_max_len)
        .opt_bool("encoder.use_bias", fam.use_bias_default, e.use_bias)
        .status();
}

// decoder_keys must list its names in this order: layers, width, heads, feed-forward width,
// positions. The activation is not read here, yet check_decoder tests it, so the caller has to set
// it in between.
ravlin_status read_decoder_sizes(const gguf_context* ctx, const FamilyKeys& fam, DecoderHParams& d) {
    return KeyReader(ctx, fam.tag, fam.prefix)
        .u32(fam.decoder_keys[0], ceiling::layers(), d.n_layers)
        .u32(fam.decoder_keys[1], ceiling::width(), d.d_model)
        .u32(fam.decoder_keys[2], ceiling::heads(), d.n_heads)
        .u32(fam.decoder_keys[3], ceiling::ff_width(), d.d_ff)
        .u32(fam.decoder_keys[4], ceiling::positions(), d.max_positions)
        .status();
}

ravlin_status read_frontend_hparams(const gguf_context* ctx, const FamilyKeys& fam, FrontendHParams& f) {
    return read_frontend_hparams(ctx, fam.tag, f);
}

// The keys sit under "stt.frontend." and not under the family prefix, so this overload needs no
// more than a tag for its messages.
ravlin_status read_frontend_hparams(const gguf_context* ctx, const char* tag, FrontendHParams& f,
                                    float* global_log_mel_max) {
    KeyReader r(ctx, tag, "stt.frontend.");
    r.str("type", k_any, f.type)
        .u32("num_mels", ceiling::mel_bins(), f.num_mels)
        .u32("sample_rate", ceiling::sample_rate(), f.sample_rate)
        .u32("n_fft", ceiling::frontend_samples(), f.n_fft)
        .u32("win_length", ceiling::frontend_samples(), f.win_length)
        .u32("hop_length", ceiling::frontend_samples(), f.hop_length)
        .str("window", k_any, f.window)
        .str("normalize", k_any, f.normalize);
    // The key is asked for only when the caller passes a place for it, so other models need not
    // have it.
    if (global_log_mel_max) r.f32("global_log_mel_max", k_log_mel, *global_log_mel_max);
    return r.f32("dither", ceiling::unit(), f.dither)
        .f32("pre_emphasis", ceiling::unit(), f.pre_emphasis)
        .f32("f_min", ceiling::hertz(), f.f_min)
        .f32("f_max", ceiling::hertz(), f.f_max)
        .opt_str("pad_mode", "reflect", k_any, f.pad_mode)
        .status();
}

ravlin_status check_encoder(const FamilyKeys& fam, const EncoderHParams& e) {
    if (e.n_layers <= 0 || e.d_model <= 0 || e.n_heads <= 0 || e.d_ff <= 0 || e.conv_kernel <= 0 ||
        e.subsampling_factor <= 0 || e.subsampling_channels <= 0)
        return fail("%s: encoder hparams must be positive", fam.tag);
    // The heads split the width evenly. The test above has already ruled out zero heads, which
    // would make this a division by zero.
    if (e.d_model % e.n_heads != 0)
        return fail("%s: encoder d_model (%d) not divisible by n_heads (%d)", fam.tag, e.d_model, e.n_heads);
    return RAVLIN_OK;
}

// also_positive is one further family value that shares the refusal; a caller without one must
// pass a positive number.
ravlin_status check_decoder(const FamilyKeys& fam, const DecoderHParams& d, int32_t also_positive) {
    if (d.n_layers <= 0 || d.d_model <= 0 || d.n_heads <= 0 || d.d_ff <= 0 || d.max_positions <= 0 ||
        also_positive <= 0)
        return fail("%s: decoder hparams must be positive", fam.tag);
    if (d.d_model % d.n_heads != 0)
        return fail("%s: decoder %s (%d) not divisible by n_heads (%d)", fam.tag, fam.decoder_width_name, d.d_model,
                    d.n_heads);
    // "silu" and "swish" are two names for the same function.
    if (d.activation != "relu" && d.activation != "silu" && d.activation != "swish")
        return fail("%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)", fam.tag,
                    d.activation.c_str());
    return RAVLIN_OK;
}

ravlin_status check_frontend(const FamilyKeys& fam, const FrontendHParams& f) {
    const char* tag = fam.tag;
    // This has to come before the power-of-two test, which an n_fft of 0 would pass.
    if (f.num_mels < 1 || f.sample_rate < 1 || f.n_fft < 1 || f.win_length < 1 || f.hop_length < 1)
        return fail("%s: frontend dimensions must be positive", tag);
    if (f.win_length > f.n_fft) return fail("%s: frontend win_length (%d) > n_fft (%d)", tag, f.win_length, f.n_fft);
    // Written so that a NaN edge is refused too.
    if (fam.check_mel_band && !(f.f_min >= 0.0f && f.f_min < f.f_max))
        return fail("%s: frontend mel band invalid: f_min=%f f_max=%f", tag, static_cast<double>(f.f_min),
                    static_cast<double>(f.f_max));
    if (f.type != "mel") return fail("%s: unsupported frontend type \"%s\" (only \"mel\")", tag, f.type.c_str());
    if (f.window != "hann")
        return fail("%s: unsupported frontend window \"%s\"%s", tag, f.window.c_str(), fam.window_note);
    // Only one window and one normalization get through, which is why mel_config can write both as
    // constants.
    if (f.normalize != "per_feature")
        return fail("%s: unsupported frontend normalize \"%s\"%s", tag, f.normalize.c_str(), fam.normalize_note);
    // A power of two has a single bit set: 512 & 511 is 0, while 400 & 399 is 384.
    if ((f.n_fft & (f.n_fft - 1)) != 0) return fail("%s: frontend n_fft (%d) must be a power of 2", tag, f.n_fft);
    if (f.pad_mode != "reflect" && f.pad_mode != "constant")
        return fail("%s: unsupported frontend pad_mode \"%s\"%s", tag, f.pad_mode.c_str(), fam.pad_mode_note);
    return RAVLIN_OK;
}

// Run this after the other checks, because max_audio_ms returns 0 for bad sizes and the message
// would then blame the position count. With a hop of 160 at 16000 Hz and a factor of 8, a position
// holds 80 ms: 12 positions (960 ms) are refused and 13 (1040 ms) pass.
ravlin_status check_audio_window(const FamilyKeys& fam, const EncoderHParams& e, const FrontendHParams& f) {
    if (e.pos_emb_max_len == 0) return RAVLIN_OK;
    const int64_t ms = max_audio_ms(e, f);
    if (ms >= 1000) return RAVLIN_OK;
    return fail("%s: %sencoder.pos_emb_max_len = %d holds %lld ms of audio, less than one second", fam.tag, fam.prefix,
                e.pos_emb_max_len, static_cast<long long>(ms));
}

MelConfig mel_config(const FrontendHParams& f) {
    MelConfig c;
    c.sample_rate = f.sample_rate;
    c.num_mels = f.num_mels;
    c.n_fft = f.n_fft;
    c.win_length = f.win_length;
    c.hop_length = f.hop_length;
    c.pre_emphasis = f.pre_emphasis;
    c.f_min = f.f_min;
    c.f_max = f.f_max;
    c.pad_mode = f.pad_mode;
    // The file says "hann"; the mel code is given the symmetric variant by name.
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    return c;
}

ravlin_status read_common_header(const gguf_context* ctx, ravlin_model& model, Tokenizer& tokenizer,
                                 const char* tag) {
    RAVLIN_TRY(read_capability_kv(ctx, model.caps, tag));
    RAVLIN_TRY(read_languages_kv(ctx, model, tag));
    return tokenizer.load(ctx, tag);
}

int64_t max_audio_ms(const EncoderHParams& e, const FrontendHParams& f) {
    if (e.pos_emb_max_len <= 0 || e.subsampling_factor <= 0 || f.hop_length <= 0 || f.sample_rate <= 0) return 0;
    // The first factor is widened so that the whole product is 64-bit. 5000 positions * 8 * 160 *
    // 1000 is 6.4e9, beyond 32 bits, and divided by 16000 gives 400000 ms. Dividing last loses
    // less than one millisecond.
    return int64_t{e.pos_emb_max_len} * e.subsampling_factor * f.hop_length * 1000 / f.sample_rate;
}

double encoder_frame_ms(const EncoderHParams& e, const FrontendHParams& f) {
    if (e.subsampling_factor <= 0 || f.hop_length <= 0 || f.sample_rate <= 0) return 0.0;
    // Kept as a double so that fractions survive; 160 * 8 * 1000 / 16000 gives 80.0 ms.
    return static_cast<double>(f.hop_length) * e.subsampling_factor * 1000.0 / f.sample_rate;
}

void set_session_limits(ravlin_model& model, const EncoderHParams& enc, const DecoderHParams& dec,
                        const FrontendHParams& fe, int32_t prompt_reserve, int32_t reserve) {
    model.caps.max_audio_ms = max_audio_ms(enc, fe);
    model.context_limited = true;
    model.fixed_max_audio = true;
    model.max_context = dec.max_positions;
    model.prompt_tokens = prompt_reserve;
    model.reserve_tokens = reserve;
    model.ms_per_context_token = encoder_frame_ms(enc, fe);
    // One key and one value vector per layer, hence the 2: width 1024 with 8 layers stores 16384
    // values per token.
    model.kv_values_per_token = int64_t{2} * dec.d_model * dec.n_layers;
}

// Predicts the encoder frame count for n mel frames. A power-of-two factor rounds up, as repeated
// halving with rounding up does; other factors round down, so 17 frames at factor 3 give 5.
int32_t predict_t_enc(int32_t n, int32_t f) {
    if (n < 1 || f < 1) return 0;
    if (f == 1) return n;
    if ((f & (f - 1)) == 0) {
        int shift = 0;
        while ((1 << shift) < f) ++shift;
        // This is n / f rounded up: at factor 8 the shift is 3, so 17 frames give (16 >> 3) + 1 =
        // 3 and 16 frames give 2.
        return ((n - 1) >> shift) + 1;
    }
    return n / f;
}

// A session can lower the model's cap but not raise it. With a cap of 1024, a request of 256 gives
// 256, while 4096, zero or a negative number gives 1024.
int32_t decoder_context(int32_t cap, int32_t session_n_ctx) {
    return session_n_ctx > 0 && session_n_ctx < cap ? session_n_ctx : cap;
}

}  // namespace ravlin::encdec
