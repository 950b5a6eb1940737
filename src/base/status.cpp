/*
 * Answers questions a caller can ask about the library's binary interface: the text for a status,
 * the version, the size and alignment of each public record, and whether an extension record is
 * acceptable. The lookups are bounds-checked tables that return a fixed answer for an unknown
 * index, and they keep no state.
 */
#include <cstdint>

#include "base/records.h"
#include "ravlin.h"

extern "C" const char* ravlin_status_string(int status) {
    // The position is the status number, so the order must follow ravlin_status. A text inserted
    // in the middle would shift the meaning of those after it.
    static const char* const kTexts[] = {
        "ok",
        "invalid argument",
        "not implemented",
        "file not found",
        "gguf load error",
        "unsupported architecture",
        "unsupported variant",
        "out of memory",
        "backend error",
        "sample rate mismatch",
        "unsupported language",
        "unsupported task",
        "unsupported timestamp granularity",
        "aborted by callback",
        "caller-owned struct missing or has bad struct_size",
        "model does not support runtime PNC control (reserved; not currently returned)",
        "model does not support runtime ITN control (reserved; not currently returned)",
        "input audio too long for model context",
        "output truncated: decode hit the context/generation cap before end-of-stream",
        "output repetition: decode stopped when the output began repeating itself",
        "model does not serve the requested role",
        "input audio too short",
    };
    // The table has 22 texts, so 21 is the last known status, and 22 or -1 gives "unknown status".
    // The cast keeps the comparison signed.
    if (status < 0 || status >= static_cast<int>(sizeof kTexts / sizeof kTexts[0])) return "unknown status";
    return kTexts[status];
}

extern "C" const char* ravlin_version(void) { return "0.6.0"; }
extern "C" const char* ravlin_version_commit(void) { return "fcdf11c"; }

namespace {
// The index of a record is part of the interface: index 2 is ravlin_run_params with 112 bytes,
// index 12 is ravlin_ext_header with 16. c_header_test.c compares these numbers with sizeof.
constexpr uint64_t kStructSizes[34] = {32, 24, 112, 24, 56, 24, 56, 48, 48, 48, 64, 32, 16, 72, 32, 24, 24,
                                       16, 16, 24, 16, 24, 16, 40, 16, 16, 40, 32, 24, 32, 16, 16, 48, 24};
}

extern "C" uint64_t ravlin_abi_struct_size(unsigned index) { return index < 34 ? kStructSizes[index] : 0; }
extern "C" uint64_t ravlin_abi_struct_align(unsigned index) { return index < 34 ? 8 : 0; }

extern "C" ravlin_status ravlin_ext_check(const void* ext, uint32_t expected_kind, uint64_t min_size) {
    // Extensions are optional, so null passes.
    if (!ext) return RAVLIN_OK;
    ravlin_ext_header h;
    const auto* hdr = static_cast<const ravlin_ext_header*>(ext);
    // The size is read first because `kind` may be read only once the record is known to span a
    // whole header.
    h.struct_size = hdr->struct_size;
    if (h.struct_size < sizeof(ravlin_ext_header)) return RAVLIN_ERR_STRUCT_SIZE;
    h.kind = hdr->kind;
    // The kind is checked before the minimum size, so a short record of another kind reports an
    // invalid argument. One of the right kind with 16 bytes where 24 are needed reports a bad
    // size.
    if (h.kind != expected_kind) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (h.struct_size < min_size) return RAVLIN_ERR_STRUCT_SIZE;
    return RAVLIN_OK;
}
