/*
 * Reads environment variables as text, switches or integers, with an empty value counted as unset
 * throughout.
 */
#include "base/env.h"

#include <cstdlib>

namespace ravlin::env {

const char* str(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

bool flag(const char* name) {
    const char* v = str(name);
    return v && v[0] != '0';
}

bool int32_prefix(const char* name, int32_t& out) {
    const char* v = str(name);
    if (!v) return false;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end == v) return false;  // no digit read
    // Going through unsigned types keeps the low 32 bits: 4294967297 becomes 1 and 4294967295
    // becomes -1.
    out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(n)));
    return true;
}

}  // namespace ravlin::env
