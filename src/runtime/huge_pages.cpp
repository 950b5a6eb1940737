/*
 * Shrinks a memory range to its whole 2 MiB pieces and hands those to madvise, so partial pieces
 * at either end are never advised.
 */
#include "runtime/huge_pages.h"

#include <sys/mman.h>

namespace ravlin::huge_pages {

Span interior(const void* p, size_t n) {
    const uintptr_t from = reinterpret_cast<uintptr_t>(p);
    if (!p || n < k_size || from > UINTPTR_MAX - n) return {};
    const uintptr_t end = (from + n) & ~uintptr_t{k_size - 1};
    // The checks above keep from at least 2 MiB below the top address, so rounding up cannot wrap:
    // 0x200001 becomes 0x3fffff, then 0x400000.
    const uintptr_t begin = from % k_size == 0 ? from : (from | (k_size - 1)) + 1;
    if (begin >= end) return {};
    return {begin, static_cast<size_t>(end - begin)};
}

size_t advise(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
    const Span s = interior(p, n);
    if (s.bytes == 0 || ::madvise(reinterpret_cast<void*>(s.begin), s.bytes, MADV_HUGEPAGE) != 0) return 0;
    return s.bytes;
#else
    (void)p;
    (void)n;
    return 0;
#endif
}

size_t advise_buffer(ggml_backend_buffer_t buffer) {
    if (!buffer || !ggml_backend_buffer_is_host(buffer)) return 0;
    return advise(ggml_backend_buffer_get_base(buffer), ggml_backend_buffer_get_size(buffer));
}

}  // namespace ravlin::huge_pages
