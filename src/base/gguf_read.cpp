/*
 * Looks up GGUF metadata by key and copies a value out only when its stored type is the expected
 * one. The lookups go through locate, which tells the thread's hook about the key and sorts the
 * outcome into absent, wrong_type or found; ggml's value getters run only after found. The readers
 * ending in `_kv` that return a KvResult leave the judgement to the caller, while those returning
 * a ravlin_status build on them, add a default or a logged refusal, and take `family` as the log
 * prefix.
 */
#include "base/gguf_read.h"

#include <limits>

#include "base/log.h"

namespace ravlin {
namespace {

// Per thread, so a hook set on one thread does not see lookups made on another.
thread_local KvReadHook t_hook = nullptr;

// Finds `key` and checks its stored type; arrays also check the element type.
KvResult locate(const gguf_context* ctx, const char* key, gguf_type type, int64_t& id,
                gguf_type elem = GGUF_TYPE_COUNT) {
    if (!ctx || !key) return KvResult::absent;
    // Called before the search, so keys the file does not have are reported too.
    if (t_hook) t_hook(key);
    id = gguf_find_key(ctx, key);
    if (id < 0) return KvResult::absent;
    if (gguf_get_kv_type(ctx, id) != type) return KvResult::wrong_type;
    // The element type is asked for only once the key is known to hold an array. The default
    // `elem` is no real element type, so an array lookup that forgets to name one ends in
    // wrong_type.
    if (type == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, id) != elem) return KvResult::wrong_type;
    return KvResult::found;
}

// `T` must have the memory layout of `elem`, because the stored data is reinterpreted as `T`
// without conversion. The values are copied, so `out` does not depend on the context afterwards.
template <typename T>
KvResult read_number_array(const gguf_context* ctx, const char* key, gguf_type elem, std::vector<T>& out) {
    int64_t id = -1;
    if (KvResult r = locate(ctx, key, GGUF_TYPE_ARRAY, id, elem); r != KvResult::found) return r;
    const size_t n = gguf_get_arr_n(ctx, id);
    // Handled before the data pointer is looked at, so an empty array is found and clears `out`,
    // whatever that pointer is.
    if (n == 0) {
        out.clear();
        return KvResult::found;
    }
    const auto* data = static_cast<const T*>(gguf_get_arr_data(ctx, id));
    if (!data) return KvResult::wrong_type;
    out.assign(data, data + n);
    return KvResult::found;
}

// Absence and a wrong type share this message, so the log does not tell them apart.
ravlin_status required_failure(const char* family, const char* key) {
    log_msg(RAVLIN_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", family, key);
    return RAVLIN_ERR_GGUF_LOAD;
}

ravlin_status missing(const char* family, const char* key) {
    log_msg(RAVLIN_LOG_ERROR, "%s: missing KV %s", family, key);
    return RAVLIN_ERR_GGUF_LOAD;
}

ravlin_status optional_failure(const char* family, const char* key) {
    log_msg(RAVLIN_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", family, key);
    return RAVLIN_ERR_GGUF_LOAD;
}

}  // namespace

// Replaces the previous hook instead of chaining to it.
void set_kv_read_hook(KvReadHook hook) { t_hook = hook; }

KvResult read_string_kv(const gguf_context* ctx, const char* key, std::string& out) {
    int64_t id = -1;
    if (KvResult r = locate(ctx, key, GGUF_TYPE_STRING, id); r != KvResult::found) return r;
    const char* v = gguf_get_val_str(ctx, id);
    if (!v) return KvResult::wrong_type;
    // Copies up to the first zero byte. On any other result `out` keeps what it held, which the
    // optional readers rely on when they fill in a default.
    out = v;
    return KvResult::found;
}

KvResult read_bool_kv(const gguf_context* ctx, const char* key, bool& out) {
    int64_t id = -1;
    if (KvResult r = locate(ctx, key, GGUF_TYPE_BOOL, id); r != KvResult::found) return r;
    out = gguf_get_val_bool(ctx, id);
    return KvResult::found;
}

KvResult read_uint32_kv(const gguf_context* ctx, const char* key, uint32_t& out) {
    int64_t id = -1;
    if (KvResult r = locate(ctx, key, GGUF_TYPE_UINT32, id); r != KvResult::found) return r;
    out = gguf_get_val_u32(ctx, id);
    return KvResult::found;
}

KvResult read_int32_kv(const gguf_context* ctx, const char* key, int32_t& out) {
    int64_t id = -1;
    if (KvResult r = locate(ctx, key, GGUF_TYPE_INT32, id); r != KvResult::found) return r;
    out = gguf_get_val_i32(ctx, id);
    return KvResult::found;
}

KvResult read_float32_kv(const gguf_context* ctx, const char* key, float& out) {
    int64_t id = -1;
    if (KvResult r = locate(ctx, key, GGUF_TYPE_FLOAT32, id); r != KvResult::found) return r;
    out = gguf_get_val_f32(ctx, id);
    return KvResult::found;
}

KvResult read_float64_kv(const gguf_context* ctx, const char* key, double& out) {
    int64_t id = -1;
    if (KvResult r = locate(ctx, key, GGUF_TYPE_FLOAT64, id); r != KvResult::found) return r;
    out = gguf_get_val_f64(ctx, id);
    return KvResult::found;
}

// Tries the signed type first and then the unsigned one, so a key that is not stored as signed
// reaches the hook twice. The second lookup decides between absent and wrong_type. A stored
// 4294967295 comes out as -1.
KvResult read_token_id_kv(const gguf_context* ctx, const char* key, int32_t& out) {
    int64_t id = -1;
    if (locate(ctx, key, GGUF_TYPE_INT32, id) == KvResult::found) {
        out = gguf_get_val_i32(ctx, id);
        return KvResult::found;
    }
    if (KvResult r = locate(ctx, key, GGUF_TYPE_UINT32, id); r != KvResult::found) return r;
    out = static_cast<int32_t>(gguf_get_val_u32(ctx, id));
    return KvResult::found;
}

KvResult read_string_array_kv(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
    int64_t id = -1;
    if (KvResult r = locate(ctx, key, GGUF_TYPE_ARRAY, id, GGUF_TYPE_STRING); r != KvResult::found) return r;
    const size_t n = gguf_get_arr_n(ctx, id);
    // Collected aside and moved at the end, so a null element halfway leaves `out` as it was
    // rather than half filled.
    std::vector<std::string> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char* s = gguf_get_arr_str(ctx, id, i);
        if (!s) return KvResult::wrong_type;
        list.emplace_back(s);
    }
    out = std::move(list);
    return KvResult::found;
}

KvResult read_int32_array_kv(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    return read_number_array(ctx, key, GGUF_TYPE_INT32, out);
}

KvResult read_float32_array_kv(const gguf_context* ctx, const char* key, std::vector<float>& out) {
    return read_number_array(ctx, key, GGUF_TYPE_FLOAT32, out);
}

ravlin_status read_required_u32_kv(const gguf_context* ctx, const char* key, const char* family, int32_t& out) {
    // Read into a local of the stored type, so `out` changes only on success.
    uint32_t v = 0;
    if (read_uint32_kv(ctx, key, v) != KvResult::found) return required_failure(family, key);
    out = static_cast<int32_t>(v);
    return RAVLIN_OK;
}

ravlin_status read_required_f32_kv(const gguf_context* ctx, const char* key, const char* family, float& out) {
    if (read_float32_kv(ctx, key, out) != KvResult::found) return required_failure(family, key);
    return RAVLIN_OK;
}

ravlin_status read_required_string_kv(const gguf_context* ctx, const char* key, const char* family,
                                      std::string& out) {
    if (read_string_kv(ctx, key, out) != KvResult::found) return required_failure(family, key);
    return RAVLIN_OK;
}

// The default stands in for an absent key only. A key stored with another type is an error, so a
// mistyped file is not silently read as the default, and `out` is then left alone.
ravlin_status read_optional_bool_kv(const gguf_context* ctx, const char* key, const char* family, bool def,
                                    bool& out) {
    switch (read_bool_kv(ctx, key, out)) {
        case KvResult::absent: out = def; return RAVLIN_OK;
        case KvResult::found: return RAVLIN_OK;
        default: return optional_failure(family, key);
    }
}

ravlin_status read_optional_string_kv(const gguf_context* ctx, const char* key, const char* family,
                                      const std::string& def, std::string& out) {
    switch (read_string_kv(ctx, key, out)) {
        case KvResult::absent: out = def; return RAVLIN_OK;
        case KvResult::found: return RAVLIN_OK;
        default: return optional_failure(family, key);
    }
}

// Accepts only a signed 32-bit value; a key stored as unsigned is a wrong type here, unlike in the
// token-id reader.
ravlin_status read_optional_int32_kv(const gguf_context* ctx, const char* key, const char* family, int32_t def,
                                     int32_t& out) {
    switch (read_int32_kv(ctx, key, out)) {
        case KvResult::absent: out = def; return RAVLIN_OK;
        case KvResult::found: return RAVLIN_OK;
        default: return optional_failure(family, key);
    }
}

ravlin_status read_u32_kv_or_missing(const gguf_context* ctx, const char* key, const char* family, int32_t& out) {
    uint32_t v = 0;
    if (read_uint32_kv(ctx, key, v) != KvResult::found) return missing(family, key);
    // Checked before the cast: 2147483647 passes, while 2147483648 would turn negative and is
    // refused.
    if (v > uint32_t{std::numeric_limits<int32_t>::max()}) {
        log_msg(RAVLIN_LOG_ERROR, "%s: KV %s = %u is out of range", family, key, v);
        return RAVLIN_ERR_GGUF_LOAD;
    }
    out = static_cast<int32_t>(v);
    return RAVLIN_OK;
}

ravlin_status read_f32_kv_or_missing(const gguf_context* ctx, const char* key, const char* family, float& out) {
    // On failure `out` keeps its earlier value, since the plain reader writes only when it finds
    // the key with the right type.
    return read_float32_kv(ctx, key, out) == KvResult::found ? RAVLIN_OK : missing(family, key);
}

ravlin_status read_string_kv_or_missing(const gguf_context* ctx, const char* key, const char* family,
                                        std::string& out) {
    return read_string_kv(ctx, key, out) == KvResult::found ? RAVLIN_OK : missing(family, key);
}

}  // namespace ravlin
