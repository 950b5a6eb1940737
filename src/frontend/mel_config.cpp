#include "frontend/mel_config.h"

#include "base/gguf_read.h"
#include "base/log.h"

namespace ravlin {

namespace {

ravlin_status optional_u32(const gguf_context* ctx, const char* key, const char* tag, int32_t& out) {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
        case KvResult::absent: return RAVLIN_OK;
        case KvResult::found: out = static_cast<int32_t>(v); return RAVLIN_OK;
        default: return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: KV %s has wrong type", tag, key);
    }
}

ravlin_status optional_f32(const gguf_context* ctx, const char* key, const char* tag, float& out) {
    if (read_float32_kv(ctx, key, out) == KvResult::wrong_type)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: KV %s has wrong type", tag, key);
    return RAVLIN_OK;
}

}  // namespace

ravlin_status read_frontend_keys(const gguf_context* ctx, const char* tag, FrontendKeys& k) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    ravlin_status st = RAVLIN_OK;
    auto failed = [&st](ravlin_status s) { return (st = s) != RAVLIN_OK; };
    if (failed(read_required_string_kv(ctx, "stt.frontend.type", tag, k.type)) ||
        failed(read_required_u32_kv(ctx, "stt.frontend.num_mels", tag, k.num_mels)) ||
        failed(read_required_u32_kv(ctx, "stt.frontend.sample_rate", tag, k.sample_rate)) ||
        failed(read_required_u32_kv(ctx, "stt.frontend.n_fft", tag, k.n_fft)) ||
        failed(read_required_u32_kv(ctx, "stt.frontend.win_length", tag, k.win_length)) ||
        failed(read_required_u32_kv(ctx, "stt.frontend.hop_length", tag, k.hop_length)) ||
        failed(read_required_string_kv(ctx, "stt.frontend.window", tag, k.window)) ||
        failed(read_required_string_kv(ctx, "stt.frontend.normalize", tag, k.normalize)) ||
        failed(optional_f32(ctx, "stt.frontend.dither", tag, k.dither)) ||
        failed(optional_f32(ctx, "stt.frontend.pre_emphasis", tag, k.pre_emphasis)) ||
        failed(optional_f32(ctx, "stt.frontend.f_min", tag, k.f_min)) ||
        failed(optional_f32(ctx, "stt.frontend.f_max", tag, k.f_max)) ||
        failed(read_optional_string_kv(ctx, "stt.frontend.pad_mode", tag, "reflect", k.pad_mode)) ||
        failed(read_optional_bool_kv(ctx, "stt.frontend.center", tag, true, k.center)) ||
        failed(read_optional_string_kv(ctx, "stt.frontend.mel_norm", tag, "slaney", k.mel_norm)) ||
        failed(optional_u32(ctx, "stt.frontend.chunk_length", tag, k.chunk_length)) ||
        failed(optional_u32(ctx, "stt.frontend.n_samples", tag, k.n_samples)) ||
        failed(optional_u32(ctx, "stt.frontend.nb_max_frames", tag, k.nb_max_frames)))
        return st;
    if (k.num_mels <= 0 || k.sample_rate <= 0 || k.n_fft <= 0 || k.win_length <= 0 || k.hop_length <= 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: frontend dimensions must be positive", tag);
    return RAVLIN_OK;
}

MelConfig mel_config_of(const FrontendKeys& k) {
    MelConfig c;
    c.sample_rate = k.sample_rate;
    c.num_mels = k.num_mels;
    c.n_fft = k.n_fft;
    c.win_length = k.win_length;
    c.hop_length = k.hop_length;
    c.pre_emphasis = k.pre_emphasis;
    c.f_min = k.f_min;
    c.f_max = k.f_max;
    c.pad_mode = k.pad_mode;
    c.window = k.window;
    return c;
}

ravlin_status read_mel_config(const gguf_context* ctx, const char* tag, FrontendKeys& keys, MelConfig& out) {
    if (ravlin_status st = read_frontend_keys(ctx, tag, keys); st != RAVLIN_OK) return st;
    out = mel_config_of(keys);
    return RAVLIN_OK;
}

}  // namespace ravlin
