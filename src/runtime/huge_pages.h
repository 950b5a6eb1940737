// Huge-page advice for large host memory the engine fills itself (copied
// weights, packed weights, caches): a decoder step reads every weight once, and
// on 4 KiB pages the page walks cost a sixth of its time on 8 threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml-backend.h"

namespace ravlin::huge_pages {

constexpr size_t k_size = size_t{2} << 20;

// The 2 MiB-aligned interior of [p, p + n): its first byte and length (0 when
// the range holds no whole aligned 2 MiB piece).
struct Span {
    uintptr_t begin = 0;
    size_t bytes = 0;
};
Span interior(const void* p, size_t n);

// Asks the kernel for huge pages over the aligned interior of [p, p + n).
// Call it before the memory is first written: pages fault in huge then. The
// bytes advised; 0 where nothing is aligned, the system has no such advice or
// refuses it (the memory stays as it was, only slower to read).
size_t advise(void* p, size_t n);

// `advise` over a host buffer's memory; 0 for null or device buffers.
size_t advise_buffer(ggml_backend_buffer_t buffer);

}  // namespace ravlin::huge_pages
