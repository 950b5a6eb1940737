#include "encdec/encdec_hparams.h"

#include "base/gguf_read.h"
#include "base/log.h"
#include "core/model.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::encdec {
namespace {

#define fail(...) log_error_status(RAVLIN_ERR_GGUF_LOAD, __VA_ARGS__)

ravlin_status required_u32(const gguf_context* ctx, const FamilyKeys& fam, const char* suffix, int32_t& out) {
    const std::string key = std::string(fam.prefix) + suffix;
    return read_required_u32_kv(ctx, key.c_str(), fam.tag, out);
}

}  // namespace

ravlin_status read_encoder_keys(const gguf_context* ctx, const FamilyKeys& fam, EncoderHParams& e) {
    RAVLIN_TRY(required_u32(ctx, fam, "encoder.n_layers", e.n_layers));
    RAVLIN_TRY(required_u32(ctx, fam, "encoder.d_model", e.d_model));
    RAVLIN_TRY(required_u32(ctx, fam, "encoder.n_heads", e.n_heads));
    RAVLIN_TRY(required_u32(ctx, fam, "encoder.d_ff", e.d_ff));
    RAVLIN_TRY(required_u32(ctx, fam, "encoder.conv_kernel", e.conv_kernel));
    RAVLIN_TRY(required_u32(ctx, fam, "encoder.subsampling_factor", e.subsampling_factor));
    RAVLIN_TRY(required_u32(ctx, fam, "encoder.subsampling_channels", e.subsampling_channels));
    RAVLIN_TRY(required_u32(ctx, fam, "encoder.pos_emb_max_len", e.pos_emb_max_len));
    const std::string bias_key = std::string(fam.prefix) + "encoder.use_bias";
    return read_optional_bool_kv(ctx, bias_key.c_str(), fam.tag, fam.use_bias_default, e.use_bias);
}

ravlin_status read_decoder_sizes(const gguf_context* ctx, const FamilyKeys& fam, DecoderHParams& d) {
    int32_t* fields[5] = {&d.n_layers, &d.d_model, &d.n_heads, &d.d_ff, &d.max_positions};
    for (int i = 0; i < 5; ++i) RAVLIN_TRY(required_u32(ctx, fam, fam.decoder_keys[i], *fields[i]));
    return RAVLIN_OK;
}

ravlin_status read_frontend_hparams(const gguf_context* ctx, const FamilyKeys& fam, FrontendHParams& f) {
    return read_frontend_hparams(ctx, fam.tag, f);
}

ravlin_status read_frontend_hparams(const gguf_context* ctx, const char* tag, FrontendHParams& f,
                                    float* global_log_mel_max) {
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.type", tag, f.type));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.num_mels", tag, f.num_mels));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.sample_rate", tag, f.sample_rate));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.n_fft", tag, f.n_fft));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.win_length", tag, f.win_length));
    RAVLIN_TRY(read_required_u32_kv(ctx, "stt.frontend.hop_length", tag, f.hop_length));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.window", tag, f.window));
    RAVLIN_TRY(read_required_string_kv(ctx, "stt.frontend.normalize", tag, f.normalize));
    if (global_log_mel_max)
        RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.global_log_mel_max", tag, *global_log_mel_max));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.dither", tag, f.dither));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.pre_emphasis", tag, f.pre_emphasis));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.f_min", tag, f.f_min));
    RAVLIN_TRY(read_required_f32_kv(ctx, "stt.frontend.f_max", tag, f.f_max));
    return read_optional_string_kv(ctx, "stt.frontend.pad_mode", tag, "reflect", f.pad_mode);
}

ravlin_status check_encoder(const FamilyKeys& fam, const EncoderHParams& e) {
    if (e.n_layers <= 0 || e.d_model <= 0 || e.n_heads <= 0 || e.d_ff <= 0 || e.conv_kernel <= 0 ||
        e.subsampling_factor <= 0 || e.subsampling_channels <= 0)
        return fail("%s: encoder hparams must be positive", fam.tag);
    if (e.d_model % e.n_heads != 0)
        return fail("%s: encoder d_model (%d) not divisible by n_heads (%d)", fam.tag, e.d_model, e.n_heads);
    return RAVLIN_OK;
}

ravlin_status check_decoder(const FamilyKeys& fam, const DecoderHParams& d, int32_t also_positive) {
    if (d.n_layers <= 0 || d.d_model <= 0 || d.n_heads <= 0 || d.d_ff <= 0 || d.max_positions <= 0 ||
        also_positive <= 0)
        return fail("%s: decoder hparams must be positive", fam.tag);
    if (d.d_model % d.n_heads != 0)
        return fail("%s: decoder %s (%d) not divisible by n_heads (%d)", fam.tag, fam.decoder_width_name, d.d_model,
                    d.n_heads);
    if (d.activation != "relu" && d.activation != "silu" && d.activation != "swish")
        return fail("%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)", fam.tag,
                    d.activation.c_str());
    return RAVLIN_OK;
}

ravlin_status check_frontend(const FamilyKeys& fam, const FrontendHParams& f) {
    const char* tag = fam.tag;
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
    if (f.normalize != "per_feature")
        return fail("%s: unsupported frontend normalize \"%s\"%s", tag, f.normalize.c_str(), fam.normalize_note);
    if ((f.n_fft & (f.n_fft - 1)) != 0) return fail("%s: frontend n_fft (%d) must be a power of 2", tag, f.n_fft);
    if (f.pad_mode != "reflect" && f.pad_mode != "constant")
        return fail("%s: unsupported frontend pad_mode \"%s\"%s", tag, f.pad_mode.c_str(), fam.pad_mode_note);
    return RAVLIN_OK;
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
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    return c;
}

ravlin_status read_common_header(const gguf_context* ctx, ravlin_model& model, Tokenizer& tokenizer) {
    RAVLIN_TRY(read_capability_kv(ctx, model.caps));
    RAVLIN_TRY(read_languages_kv(ctx, model));
    return tokenizer.load(ctx);
}

int64_t max_audio_ms(const EncoderHParams& e, const FrontendHParams& f) {
    if (e.pos_emb_max_len <= 0 || e.subsampling_factor <= 0 || f.hop_length <= 0 || f.sample_rate <= 0) return 0;
    return int64_t{e.pos_emb_max_len} * e.subsampling_factor * f.hop_length * 1000 / f.sample_rate;
}

double encoder_frame_ms(const EncoderHParams& e, const FrontendHParams& f) {
    if (e.subsampling_factor <= 0 || f.hop_length <= 0 || f.sample_rate <= 0) return 0.0;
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
    model.kv_values_per_token = int64_t{2} * dec.d_model * dec.n_layers;
}

int32_t predict_t_enc(int32_t n, int32_t f) {
    if (n < 1 || f < 1) return 0;
    if (f == 1) return n;
    if ((f & (f - 1)) == 0) {
        int shift = 0;
        while ((1 << shift) < f) ++shift;
        return ((n - 1) >> shift) + 1;
    }
    return n / f;
}

int32_t decoder_context(int32_t cap, int32_t session_n_ctx) {
    return session_n_ctx > 0 && session_n_ctx < cap ? session_n_ctx : cap;
}

}  // namespace ravlin::encdec
