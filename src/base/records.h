// Caller-owned records: each begins with its size; the engine reads or writes
// at most min(caller's size, engine's size) bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ravlin.h"

namespace ravlin {

// Reads a parameter record into `out`, which the caller has filled with the
// defaults. A null record keeps the defaults when `null_ok`, else is status 1.
template <typename T>
ravlin_status read_params(const T* caller, T& out, uint64_t min_size, bool null_ok = true) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!caller) return null_ok ? RAVLIN_OK : RAVLIN_ERR_INVALID_ARGUMENT;
    const uint64_t size = caller->struct_size;
    if (size < min_size) return RAVLIN_ERR_STRUCT_SIZE;
    const uint64_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(static_cast<void*>(&out), caller, n);
    out.struct_size = sizeof(T);
    return RAVLIN_OK;
}

// Checks a result record before anything is computed into it.
template <typename T>
ravlin_status check_result(const T* caller, uint64_t min_size) {
    if (!caller) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (caller->struct_size < min_size) return RAVLIN_ERR_STRUCT_SIZE;
    return RAVLIN_OK;
}

// Writes `value` into the caller's record, at most its struct_size bytes,
// keeping the caller's struct_size.
template <typename T>
ravlin_status write_result(T* caller, const T& value, uint64_t min_size) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (ravlin_status st = check_result(caller, min_size); st != RAVLIN_OK) return st;
    const uint64_t size = caller->struct_size;
    const uint64_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(static_cast<void*>(caller), &value, n);
    caller->struct_size = size;
    return RAVLIN_OK;
}

// Fills a record with its defaults (zero) and its own size; a null pointer does nothing.
template <typename T>
void init_record(T* p) {
    if (!p) return;
    std::memset(static_cast<void*>(p), 0, sizeof(T));
    p->struct_size = sizeof(T);
}

// Fills an extension record: zero, its own size and its four-character tag.
template <typename T>
void init_ext(T* p, uint32_t kind) {
    if (!p) return;
    init_record(p);
    p->kind = kind;
}

}  // namespace ravlin
