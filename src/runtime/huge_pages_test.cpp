/*
 * Checks the range arithmetic and the advice separately. The first test runs interior over made-up
 * addresses, which works because it only computes with them and never dereferences them. The
 * second advises real memory, once from mmap and once from a ggml CPU buffer, and compares every
 * byte afterwards. It bounds the advised size instead of fixing it, since the kernel may refuse.
 */
#include "runtime/huge_pages.h"

#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gtest/gtest.h"

namespace ravlin::huge_pages {
namespace {

constexpr uintptr_t M2 = k_size;

TEST(HugePages, InteriorIsTheAlignedWholePiecesOfTheRange) {
    struct Case {
        uintptr_t from;
        size_t n;
        uintptr_t begin;
        size_t bytes;
    };
    // In the fifth row the end, 19 * M2 + 4096, rounds down to 19 * M2 and the begin rounds up to
    // 17 * M2, leaving two pieces.
    const Case cases[] = {
        {0, 8 * M2, 0, 0},                     // null
        {16 * M2, M2 - 1, 0, 0},               // shorter than one piece
        {16 * M2, M2, 16 * M2, M2},            // exactly one aligned piece
        {16 * M2 + 1, M2, 0, 0},               // one piece's length, not aligned
        {16 * M2 + 4096, 3 * M2, 17 * M2, 2 * M2},  // head and tail cut
        {16 * M2, 3 * M2 + 5, 16 * M2, 3 * M2},
        {16 * M2 - 1, 2 * M2 + 2, 16 * M2, 2 * M2},
        {UINTPTR_MAX - M2 + 1, 4 * M2, 0, 0},  // wraps around
    };
    for (const Case& c : cases) {
        const Span s = interior(reinterpret_cast<const void*>(c.from), c.n);
        EXPECT_EQ(s.begin, c.begin) << c.from << " + " << c.n;
        EXPECT_EQ(s.bytes, c.bytes) << c.from << " + " << c.n;
    }
}

// Advice never changes what the memory holds, before or after it is written.
TEST(HugePages, AdvisedMemoryKeepsItsContents) {
    const size_t n = 5 * k_size;
    void* region = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto* bytes = static_cast<unsigned char*>(region);
    for (size_t i = 0; i < n / 2; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    // Half the region is already written here and half is not. The offset of 3 costs a piece: in
    // an aligned region 4 of the 5 remain.
    const size_t advised = advise(bytes + 3, n - 3);
    EXPECT_LE(advised, n - 3);
    EXPECT_EQ(advised % k_size, 0u);
    for (size_t i = n / 2; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i) wrong += bytes[i] != static_cast<unsigned char>(i * 7);
    EXPECT_EQ(wrong, 0u);
    ::munmap(region, n);

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_buffer_t buf = ggml_backend_alloc_buffer(cpu, 3 * k_size);
    ASSERT_NE(buf, nullptr);
    EXPECT_LE(advise_buffer(buf), 3 * k_size);
    std::vector<unsigned char> in(3 * k_size), out(in.size());
    // Mixing in i >> 11 makes neighbouring 2 KiB stretches differ, so a misplaced page shows: byte
    // 0 holds 0, byte 2048 holds 1.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i ^ (i >> 11));
    std::memcpy(ggml_backend_buffer_get_base(buf), in.data(), in.size());
    std::memcpy(out.data(), ggml_backend_buffer_get_base(buf), out.size());
    EXPECT_EQ(in, out);
    EXPECT_EQ(advise_buffer(nullptr), 0u);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
}

}  // namespace
}  // namespace ravlin::huge_pages
