/*
 * Holds the shared steps around running a graph: choosing a thread count, allocating the graph on
 * its scheduler, filling padded inputs and masks, and freeing everything afterwards. Two pieces of
 * process-wide state sit behind this, each under its own mutex. One remembers the last logged
 * buffer sizes of each scheduler, written on allocation and dropped when the scheduler is freed
 * here. The other remembers which threads recently picked a default thread count, so that runs
 * starting together divide the CPUs between them.
 */
#include "runtime/compute.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/env.h"
#include "base/log.h"
#include "ggml-cpu.h"
#include "runtime/cpu_budget.h"
#include "runtime/debug_dump.h"
#include "runtime/fork_guard.h"

namespace ravlin {

namespace flash {
// The order decides ties: with both variables set, the second line overwrites the first and both
// switches end up on.
void apply_env_overrides(bool& use_flash, bool& use_flash_alt) {
    if (env::flag("RAVLIN_NO_FLASH")) use_flash = use_flash_alt = false;
    if (env::flag("RAVLIN_FORCE_FLASH")) use_flash = use_flash_alt = true;
}
}  // namespace flash

namespace {

// Differs from any real buffer size, so the first allocation on a scheduler reports each backend,
// even one whose size is 0.
constexpr uint64_t k_never_logged = std::numeric_limits<uint64_t>::max();

std::mutex t_scratch_mutex;
// Keyed by scheduler address, with one last seen size per backend index. The address serves only
// as a key and is not dereferenced through this map.
std::unordered_map<const void*, std::vector<uint64_t>> t_scratch_high_water;
// Initialising this flag is what runs hold_across_fork on the mutex, once during static
// initialisation. The value carries no information.
[[maybe_unused]] const bool t_scratch_held = (hold_across_fork(t_scratch_mutex), true);

// Runs a free and turns any exception into a warning, since the callers are noexcept and an
// escaping exception would end the process. The injected fault is thrown after the real free, so a
// test of this path still releases its resource.
template <typename Free>
void contained_free(const char* name, Free&& free_fn) noexcept {
    try {
        free_fn();
        if (env::str("RAVLIN_TEST_TEARDOWN_THROW")) throw std::runtime_error("RAVLIN_TEST_TEARDOWN_THROW fault injection");
    } catch (const std::exception& e) {
        log_msg(RAVLIN_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", name, e.what());
    } catch (...) {
        log_msg(RAVLIN_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)", name);
    }
}

}  // namespace

void safe_backend_free(ggml_backend_t backend) noexcept {
    if (!backend) return;
    contained_free("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer_t buffer) noexcept {
    if (!buffer) return;
    contained_free("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched_t sched) noexcept {
    if (!sched) return;
    contained_free("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
    // A later scheduler may get the same address and would inherit these sizes, which would hide
    // its first log lines. Locking a mutex can throw, hence the catch inside a noexcept function.
    try {
        std::lock_guard<std::mutex> lock(t_scratch_mutex);
        t_scratch_high_water.erase(sched);
    } catch (...) {
    }
}

// Both handles are taken by reference and set to null, so a second call finds nothing to free.
void release_compute_scratch(ggml_backend_sched_t& sched, ggml_context*& ctx) noexcept {
    safe_sched_free(sched);
    sched = nullptr;
    if (ctx) {
        ggml_free(ctx);
        ctx = nullptr;
    }
}

// Returns false for a null argument or a failed allocation, before any size is recorded. Sizes are
// compared under the lock but logged after it is released, so slow log output does not hold up
// other schedulers.
bool alloc_sched_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* tag, int site, int64_t extent) {
    if (!sched || !graph) return false;
    debug::prepare_graph(sched, graph);
    if (!ggml_backend_sched_alloc_graph(sched, graph)) return false;
    // Kept per thread to reuse its capacity between calls, so it must be cleared of the previous
    // call's entries first.
    thread_local std::vector<std::pair<std::string, uint64_t>> risen;
    risen.clear();
    {
        std::lock_guard<std::mutex> lock(t_scratch_mutex);
        const int n = ggml_backend_sched_get_n_backends(sched);
        auto& sizes = t_scratch_high_water[sched];
        // A new map entry is empty, so it is filled with the sentinel here. A changed backend
        // count also starts over.
        if (sizes.size() != static_cast<size_t>(n)) sizes.assign(static_cast<size_t>(n), k_never_logged);
        for (int i = 0; i < n; ++i) {
            ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
            const uint64_t size = ggml_backend_sched_get_buffer_size(sched, b);
            // Any difference counts, a smaller size as well as a larger one.
            if (size == sizes[static_cast<size_t>(i)]) continue;
            sizes[static_cast<size_t>(i)] = size;
            const char* name = ggml_backend_name(b);
            risen.emplace_back(name ? name : "?", size);
        }
    }
    for (const auto& [name, size] : risen) {
        const double mb = static_cast<double>(size) / 1e6;
        if (extent < 0)
            log_msg(RAVLIN_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB", tag, site, name.c_str(), mb);
        else
            log_msg(RAVLIN_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB (extent %lld)", tag, site, name.c_str(), mb,
                    static_cast<long long>(extent));
    }
    return true;
}

int hardware_threads() { return cpu_budget::allowed_cpus(); }

// A request outside 1 to hw falls back to all allowed CPUs. With 8 allowed, 3 gives 3, while 0, -3
// and 9 give 8.
int default_n_threads(int requested) {
    const int hw = hardware_threads();
    return requested >= 1 && requested <= hw ? requested : hw;
}

namespace {

// Runs of this process that picked their threads lately, by calling thread: a
// run counts as holding its threads for k_claim_hold after its pick, so that
// runs starting together see each other before their graphs start.
constexpr auto k_claim_hold = std::chrono::seconds(1);

struct Claim {
    int threads = 0;
    std::chrono::steady_clock::time_point at{};
};

struct Claims {
    std::mutex mutex;
    std::unordered_map<std::thread::id, Claim> by_thread;
};

// Built on first use and never deleted, so threads still running during process exit can use it.
Claims& claims() {
    static Claims* c = [] {
        auto* made = new Claims;
        hold_across_fork(made->mutex);
        return made;
    }();
    return *c;
}

}  // namespace

int compute_threads(int requested) {
    // An explicit request is returned as it is, without a cap at the allowed CPUs and without
    // recording a claim.
    if (requested >= 1) return requested;
    const int allowed = hardware_threads();
    const double others = cpu_budget::others_load();
    // What this process's other runs hold: the graph threads computing now, or
    // the threads the runs picked lately when that is more. The process's own
    // CPU time is left out of `others`, so each thread counts once.
    Claims& c = claims();
    const auto now = std::chrono::steady_clock::now();
    const std::thread::id self = std::this_thread::get_id();
    int n = 0;
    {
        // Expiry, sum and the new claim share one lock. Otherwise two runs starting together could
        // both read the table before either had written to it, and both would pick as if alone.
        std::lock_guard<std::mutex> lock(c.mutex);
        int picked = 0;
        for (auto it = c.by_thread.begin(); it != c.by_thread.end();) {
            if (now - it->second.at >= k_claim_hold) {
                it = c.by_thread.erase(it);
                continue;
            }
            // The caller's own earlier claim is left out because the pick below replaces it.
            if (it->first != self) picked += it->second.threads;
            ++it;
        }
        n = cpu_budget::share_threads(allowed, others, std::max(ggml_cpu_graph_threads_busy(), picked), 8);
        c.by_thread[self] = Claim{n, now};
    }
    static std::atomic<int> last_logged{0};
    // Logs only when the count differs from the last pick of any thread, so repeated equal picks
    // stay quiet.
    if (last_logged.exchange(n) != n)
        log_msg(RAVLIN_LOG_DEBUG, "compute threads: %d (%d CPUs allowed, other work on %.1f)", n, allowed, others);
    return n;
}

int configure_sched_n_threads(ggml_backend_sched_t sched, int requested) {
    const int n = compute_threads(requested);
    // A null scheduler is allowed and simply yields the count.
    if (!sched) return n;
    const int nb = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < nb; ++i) {
        ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t dev = b ? ggml_backend_get_device(b) : nullptr;
        ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
        if (!reg) continue;
        // The setter is looked up by name in each backend's registry; a backend that does not
        // offer it is skipped.
        auto set_threads =
            reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        if (set_threads) set_threads(b, n);
    }
    return n;
}

ravlin_status pack_pad_channel_major(std::vector<float>& out, const std::vector<std::vector<float>>& feats,
                                     const std::vector<int>& lengths, int C, int T) {
    const size_t U = feats.size();
    if (C < 0 || T < 0 || lengths.size() < U) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Every utterance is checked before `out` is touched, so a rejected call leaves the old
    // contents in place.
    for (size_t u = 0; u < U; ++u) {
        const int len = lengths[u];
        if (len < 0 || len > T) return RAVLIN_ERR_INVALID_ARGUMENT;
        if (feats[u].size() < static_cast<size_t>(C) * static_cast<size_t>(len)) return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    out.assign(U * static_cast<size_t>(C) * static_cast<size_t>(T), 0.0f);
    if (U < 1 || C < 1) return RAVLIN_OK;
    for (size_t u = 0; u < U; ++u) {
        const size_t len = static_cast<size_t>(lengths[u]);
        for (size_t c = 0; c < static_cast<size_t>(C); ++c) {
            // The source is packed without padding, so its channels lie len apart while the
            // output's lie T apart. With C=2, T=3 and len=2, channel 1 is read from offset 2 and,
            // for utterance 0, written at offset 3.
            const float* src = feats[u].data() + c * len;
            std::copy(src, src + len, out.begin() + static_cast<std::ptrdiff_t>((u * C + c) * T));
        }
    }
    return RAVLIN_OK;
}

namespace {

ravlin_status fill_mask(ggml_tensor* t, const std::vector<int>& lengths, int T, int B, float valid, float invalid) {
    // A null tensor counts as success, so callers need not test whether their graph has this mask.
    if (!t) return RAVLIN_OK;
    const size_t rows = B > 0 ? static_cast<size_t>(B) : 0;
    const size_t cols = T > 0 ? static_cast<size_t>(T) : 0;
    std::vector<float> buf(rows * cols, 0.0f);
    if (rows > 0 && cols > 0) {
        if (lengths.size() < rows) return RAVLIN_ERR_INVALID_ARGUMENT;
        // A length above T marks the whole row valid, and a negative one marks none, because the
        // comparison is signed.
        for (size_t b = 0; b < rows; ++b)
            for (size_t k = 0; k < cols; ++k)
                buf[b * cols + k] = static_cast<int64_t>(k) < lengths[b] ? valid : invalid;
    }
    const size_t bytes = buf.size() * sizeof(float);
    if (bytes == 0) return RAVLIN_OK;
    // A tensor larger than B x T is accepted and its tail keeps its old values. One without a
    // buffer has nowhere to write to and is refused.
    if (ggml_nbytes(t) < bytes || !t->buffer) return RAVLIN_ERR_INVALID_ARGUMENT;
    ggml_backend_tensor_set(t, buf.data(), 0, bytes);
    return RAVLIN_OK;
}

}  // namespace

ravlin_status fill_keypad_mask(ggml_tensor* t, const std::vector<int>& lengths, int T, int B) {
    return fill_mask(t, lengths, T, B, 0.0f, -1e30f);
}

ravlin_status fill_valid_frame_mask(ggml_tensor* t, const std::vector<int>& lengths, int T, int B) {
    return fill_mask(t, lengths, T, B, 1.0f, 0.0f);
}

}  // namespace ravlin
