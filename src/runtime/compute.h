// Compute helpers: safe frees, scheduler graph allocation, thread counts,
// index-parallel work and host-side fillers for batched graphs.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "ravlin.h"

namespace ravlin {

// "Automatic" in fields that otherwise hold a ggml type (for example the type
// attention caches are cast to): far outside the range of ggml types.
constexpr int32_t k_ggml_type_auto = 1 << 20;

namespace flash {
// RAVLIN_NO_FLASH turns both switches off, then RAVLIN_FORCE_FLASH turns both on.
void apply_env_overrides(bool& use_flash, bool& use_flash_alt);
}  // namespace flash

// Frees that never throw; failures are logged as warnings.
void safe_backend_free(ggml_backend_t backend) noexcept;
void safe_buffer_free(ggml_backend_buffer_t buffer) noexcept;
void safe_sched_free(ggml_backend_sched_t sched) noexcept;
void release_compute_scratch(ggml_backend_sched_t& sched, ggml_context*& ctx) noexcept;

// Allocates `graph` on `sched`; logs each backend whose buffer size changed.
bool alloc_sched_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* tag, int site, int64_t extent);

// The CPUs this process may run on: its affinity mask, capped by its cgroup CPU quota.
int hardware_threads();
int default_n_threads(int requested);
// The compute threads of a request: the request when at least 1, else the
// default: a fair share of the hardware threads beside other work, at most 8
// (graph threads claim their nodes' work in chunks, so a thread that shares its
// CPU holds up one chunk rather than every node). Every "0 = default" resolves here.
int compute_threads(int requested);
int configure_sched_n_threads(ggml_backend_sched_t sched, int requested);

// Runs body(t) once for each t in [0, n_threads) with the calling thread as t = 0.
// Rethrows a failure to start a thread first, else the exception of the lowest
// thread index.
template <typename Body>
void run_on_threads(int n_threads, Body&& body) {
    if (n_threads < 1) n_threads = 1;
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n_threads) + 1);
    std::exception_ptr& start_error = errors.back();
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(n_threads) - 1);
    for (int t = 1; t < n_threads; ++t) {
        try {
            threads.emplace_back([&errors, &body, t] {
                try {
                    body(t);
                } catch (...) {
                    errors[static_cast<size_t>(t)] = std::current_exception();
                }
            });
        } catch (...) {
            start_error = std::current_exception();
            break;
        }
    }
    if (!start_error) {
        try {
            body(0);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }
    for (auto& th : threads) th.join();
    if (start_error) std::rethrow_exception(start_error);
    for (int t = 0; t < n_threads; ++t)
        if (errors[static_cast<size_t>(t)]) std::rethrow_exception(errors[static_cast<size_t>(t)]);
}

// Calls fn(i) for every i in [0, n) on min(threads, n) workers; true when every
// call returned true. Exceptions are rethrown after all workers stopped.
template <typename Fn>
bool parallel_for_all(int n, int threads, Fn&& fn) {
    if (n < 1) return true;
    if (threads < 1) threads = hardware_threads();
    const int workers = threads < n ? threads : n;
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    auto worker = [&](int) {
        for (;;) {
            const int i = next.fetch_add(1);
            if (i >= n) return;
            if (!fn(i)) ok.store(false);
        }
    };
    if (workers == 1) {
        worker(0);
    } else {
        run_on_threads(workers, worker);
    }
    return ok.load();
}

// out = U*C*T zero-padded floats, utterance u's channel c at (u*C + c)*T.
// Status 1 when a length is negative or above T, or a feature array is too short.
ravlin_status pack_pad_channel_major(std::vector<float>& out, const std::vector<std::vector<float>>& feats,
                                     const std::vector<int>& lengths, int C, int T);
// B rows of T floats written into `t`: 0 / -1e30 (key padding), 1 / 0 (valid frames).
// Status 1 when lengths has fewer than B entries or the tensor is too small.
ravlin_status fill_keypad_mask(ggml_tensor* t, const std::vector<int>& lengths, int T, int B);
ravlin_status fill_valid_frame_mask(ggml_tensor* t, const std::vector<int>& lengths, int T, int B);

}  // namespace ravlin
