// Typed readers of GGUF key-value metadata. Each checks the stored type exactly
// before calling ggml's getter (ggml aborts on a mismatch) and never converts,
// except the token-id reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "ravlin.h"

namespace ravlin {

enum class KvResult : int { absent = 0, found = 1, wrong_type = 2 };

// Called with the key of every lookup the plain readers below make on this
// thread (null: none); the header schema's log uses it to find keys read
// without a declared rule.
using KvReadHook = void (*)(const char* key);
void set_kv_read_hook(KvReadHook hook);

KvResult read_string_kv(const gguf_context* ctx, const char* key, std::string& out);
KvResult read_bool_kv(const gguf_context* ctx, const char* key, bool& out);
KvResult read_uint32_kv(const gguf_context* ctx, const char* key, uint32_t& out);
KvResult read_int32_kv(const gguf_context* ctx, const char* key, int32_t& out);
KvResult read_float32_kv(const gguf_context* ctx, const char* key, float& out);
KvResult read_float64_kv(const gguf_context* ctx, const char* key, double& out);
// Signed or unsigned 32-bit; an unsigned value keeps its bits.
KvResult read_token_id_kv(const gguf_context* ctx, const char* key, int32_t& out);
KvResult read_string_array_kv(const gguf_context* ctx, const char* key, std::vector<std::string>& out);
KvResult read_int32_array_kv(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);
KvResult read_float32_array_kv(const gguf_context* ctx, const char* key, std::vector<float>& out);

// Checked readers: log "<family>: ..." and return 0 or 4.
ravlin_status read_required_u32_kv(const gguf_context* ctx, const char* key, const char* family, int32_t& out);
ravlin_status read_required_f32_kv(const gguf_context* ctx, const char* key, const char* family, float& out);
ravlin_status read_required_string_kv(const gguf_context* ctx, const char* key, const char* family, std::string& out);
ravlin_status read_optional_bool_kv(const gguf_context* ctx, const char* key, const char* family, bool def, bool& out);
ravlin_status read_optional_string_kv(const gguf_context* ctx, const char* key, const char* family, const std::string& def,
                                      std::string& out);
ravlin_status read_optional_int32_kv(const gguf_context* ctx, const char* key, const char* family, int32_t def,
                                     int32_t& out);

// Required keys whose absence and another stored type are one refusal:
// "<family>: missing KV <key>" and 4. An unsigned value above 2^31 - 1, which
// no int32 field holds, is refused with 4 and its own line.
ravlin_status read_u32_kv_or_missing(const gguf_context* ctx, const char* key, const char* family, int32_t& out);
ravlin_status read_f32_kv_or_missing(const gguf_context* ctx, const char* key, const char* family, float& out);
ravlin_status read_string_kv_or_missing(const gguf_context* ctx, const char* key, const char* family,
                                        std::string& out);

}  // namespace ravlin
