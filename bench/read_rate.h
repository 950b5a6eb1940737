// The read probe the decode benchmarks print beside their own rates: the GB/s
// a parallel sum in 32-byte lanes reads from 1 GiB on a thread count, on 4 KiB
// and on huge pages where the system gives them (the best this machine reads).
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/huge_pages.h"

namespace ravlin::bench {

// kB the process holds under `key` in /proc/self/smaps_rollup (0 where absent).
inline long smaps_kb(const char* key) {
    std::ifstream f("/proc/self/smaps_rollup");
    const size_t n = std::strlen(key);
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
    return 0;
}

// MiB of this process's memory in huge pages: anonymous and mapped from files.
inline double huge_mib() { return (smaps_kb("AnonHugePages:") + smaps_kb("FilePmdMapped:")) / 1024.0; }

// The sum of p[from, to) in four 32-byte lanes (AVX2 where the processor has
// it: a scalar loop reads 15-30% slower than this machine can).
using Lanes = uint64_t __attribute__((vector_size(32)));
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
static uint64_t lane_sum(const uint64_t* p, size_t from, size_t to) {
    Lanes s[4]{};  // four independent sums, so that loads need not wait on adds
    size_t i = from;
    for (; i + 16 <= to; i += 16)
        for (int k = 0; k < 4; ++k) {
            Lanes a;
            std::memcpy(&a, p + i + 4 * k, sizeof a);
            s[k] += a;
        }
    const Lanes t = s[0] + s[1] + s[2] + s[3];
    uint64_t r = t[0] + t[1] + t[2] + t[3];
    for (; i < to; ++i) r += p[i];
    return r;
}

// GB/s of `threads` threads summing their slices of a 1 GiB buffer (written by
// the same slices first, so that its pages lie where they are read): the best
// of `rounds` passes. With `huge`, the buffer is advised huge pages before it
// is written; `huge_share` gets the share of it the kernel gave them.
inline double read_bandwidth(int threads, bool huge, double* huge_share = nullptr, int rounds = 5) {
    const size_t bytes = size_t{1} << 30, n = bytes / sizeof(uint64_t);
    void* region = ::mmap(nullptr, bytes + ravlin::huge_pages::k_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
    if (region == MAP_FAILED) return 0;
    const ravlin::huge_pages::Span span = ravlin::huge_pages::interior(region, bytes + ravlin::huge_pages::k_size);
    auto* buf = reinterpret_cast<uint64_t*>(span.begin);
    if (!huge) ::madvise(buf, bytes, MADV_NOHUGEPAGE);  // 4 KiB pages even where the system gives huge ones unasked
    if (huge) ravlin::huge_pages::advise(buf, bytes);
    const double huge_before = huge_mib();
    std::atomic<uint64_t> sink{0};
    auto pass = [&](bool write) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                const size_t from = n * t / threads, to = n * (t + 1) / threads;
                if (write) {
                    for (size_t i = from; i < to; ++i) buf[i] = i;
                    return;
                }
                sink += lane_sum(buf, from, to);
            });
        for (auto& th : pool) th.join();
    };
    pass(true);
    if (huge_share) *huge_share = std::clamp((huge_mib() - huge_before) / 1024.0, 0.0, 1.0);
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        pass(false);
        best = std::max(best, static_cast<double>(bytes) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e-9);
    }
    ::munmap(region, bytes + ravlin::huge_pages::k_size);
    return best;
}

// The read probe: the best of 4 KiB and huge pages, and what each gave.
struct ReadRate {
    double small = 0, huge = 0, huge_share = 0;
    double best() const { return std::max(small, huge); }
    void update(int threads) {
        small = std::max(small, read_bandwidth(threads, false));
        double share = 0;
        const double h = read_bandwidth(threads, true, &share);
        if (h > huge) huge = h, huge_share = share;
    }
};

}  // namespace ravlin::bench
