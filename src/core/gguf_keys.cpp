#include "core/gguf_keys.h"

#include "base/gguf_read.h"
#include "base/log.h"

namespace ravlin {

ravlin_status KeyRead::read(const gguf_context* ctx, const char* family) const {
    struct Visit {
        const gguf_context* ctx;
        const char* key;
        const char* family;
        ravlin_status operator()(int32_t* out) const { return read_required_u32_kv(ctx, key, family, *out); }
        ravlin_status operator()(float* out) const { return read_required_f32_kv(ctx, key, family, *out); }
        ravlin_status operator()(std::string* out) const { return read_required_string_kv(ctx, key, family, *out); }
        ravlin_status operator()(const OptString& t) const {
            return read_optional_string_kv(ctx, key, family, t.def, *t.out);
        }
        ravlin_status operator()(const OptBool& t) const {
            return read_optional_bool_kv(ctx, key, family, t.def, *t.out);
        }
    };
    return std::visit(Visit{ctx, key_, family}, target_);
}

ravlin_status read_key_table(const gguf_context* ctx, const char* family, std::initializer_list<KeyRead> keys) {
    for (const KeyRead& k : keys) RAVLIN_TRY(k.read(ctx, family));
    return RAVLIN_OK;
}

ravlin_status check_row_id(const char* family, const char* key, int64_t id, int64_t rows, const char* table,
                           bool none_ok) {
    if ((id >= 0 && id < rows) || (none_ok && id == -1)) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: %s = %lld lies outside the %lld rows of the %s%s", family, key,
                            static_cast<long long>(id), static_cast<long long>(rows), table,
                            none_ok ? " (and is not -1)" : "");
}

ravlin_status check_count(const char* family, const char* key, int64_t count, int64_t lo, int64_t hi,
                          const char* limit) {
    if (count >= lo && count <= hi) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: %s = %lld lies outside [%lld, %lld] (%s)", family, key,
                            static_cast<long long>(count), static_cast<long long>(lo), static_cast<long long>(hi),
                            limit);
}

ravlin_status check_window_frames(const char* family, const char* key, int64_t frames, int64_t max_audio_ms,
                                  int64_t sample_rate, int64_t hop) {
    constexpr int64_t k_ceiling = 1 << 16;
    const bool known = max_audio_ms > 0 && sample_rate > 0 && hop > 0;
    return check_count(family, key, frames, 0, known ? max_audio_ms * sample_rate / (1000 * hop) + 1 : k_ceiling,
                       known ? "the frames of the longest audio" : "the window ceiling");
}

}  // namespace ravlin
