// Backend and device selection. ggml here has no registration filter of its
// own: the mask freezes before the first registry access, and module scans are
// done here, asking the filter before each ggml_backend_load.
#include "runtime/backend.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "base/boundary.h"
#include "base/env.h"
#include "base/log.h"
#include "base/records.h"
#include "runtime/compute.h"

namespace ravlin {
namespace {

// The mask and its frozen flag share one 64-bit atomic: bits 0 to 31 hold the caller's mask and
// bit 32 the flag, so a single compare-exchange can judge a mask and fix it with no gap between. A
// cast to uint32_t drops the flag.
constexpr uint64_t k_frozen_bit = uint64_t(1) << 32;
// Starts with every class allowed and the frozen bit clear. This holds only the API mask; the
// environment mask and the implied CPU bit are applied on each read by effective().
std::atomic<uint64_t> s_backend_mask_state{0xffffffffu};
// Guards s_loaded_dirs and keeps module scans from overlapping. The mask state is atomic and does
// not need it.
std::mutex s_mutex;
std::set<std::string> s_loaded_dirs;

// The casts to unsigned char matter because std::tolower is undefined for negative char values.
bool iequals(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    // The loop stops at the end of the shorter string, so this is true only if both ended: "cpus"
    // against "cpu" compares 's' with the terminator and fails.
    return *a == *b;
}

// Maps a registry or module family name to its mask bit. A null name becomes the empty string,
// matches nothing and lands in OTHER, as do "rpc", "sycl" and "external". The ROCm bit answers to
// "hip" here, while the environment variable spells it "rocm".
uint32_t class_of(const char* name) {
    if (!name) name = "";
    if (iequals(name, "cpu") || iequals(name, "blas") || iequals(name, "zendnn")) return RAVLIN_BACKENDS_CPU;
    if (iequals(name, "metal")) return RAVLIN_BACKENDS_METAL;
    if (iequals(name, "vulkan")) return RAVLIN_BACKENDS_VULKAN;
    if (iequals(name, "cuda")) return RAVLIN_BACKENDS_CUDA;
    if (iequals(name, "hip")) return RAVLIN_BACKENDS_ROCM;
    return RAVLIN_BACKENDS_OTHER;
}

// The environment can only narrow the API mask, and the CPU bit is added last so that neither side
// can remove it. With an API mask of 0x2 and an environment mask of 0x1 the AND gives 0 and the
// result is 0x1.
uint32_t effective(uint32_t api_mask) { return (api_mask & env_backend_mask()) | RAVLIN_BACKENDS_CPU; }

// Messages that go only to a callback the caller installed.
void log_to_installed(ravlin_log_level level, const char* text) {
    if (log_callback_installed()) log_dispatch(level, text);
}

// Splits the value at spaces, tabs and commas and collects the bits of each known word, ignoring
// case. The result has the CPU bit only if a word gave it; effective() adds it later. For "metal
// bogus" the mask is 0x2, unknown is set, and the logged list reads "cpu,metal".
uint32_t parse_backend_mask(const char* value) {
    static const struct {
        const char* word;
        uint32_t bits;
    } words[] = {{"cpu", RAVLIN_BACKENDS_CPU},   {"metal", RAVLIN_BACKENDS_METAL}, {"vulkan", RAVLIN_BACKENDS_VULKAN},
                 {"cuda", RAVLIN_BACKENDS_CUDA}, {"rocm", RAVLIN_BACKENDS_ROCM},   {"other", RAVLIN_BACKENDS_OTHER},
                 {"all", RAVLIN_BACKENDS_ALL}};
    uint32_t mask = 0;
    bool unknown = false;
    std::string piece;
    auto flush = [&] {
        // Runs of separators, as in "Metal, CUDA", produce empty pieces, which must not count as
        // unknown words.
        if (piece.empty()) return;
        bool hit = false;
        for (const auto& w : words)
            if (iequals(piece.c_str(), w.word)) {
                mask |= w.bits;
                hit = true;
            }
        if (!hit) unknown = true;
        piece.clear();
    };
    for (const char* p = value; *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == ',')
            flush();
        else
            piece += *p;
    }
    // The last word has no separator after it, so it is still pending when the loop ends.
    flush();
    if (unknown) {
        char list[64];
        // CPU is implied, so a mask that lacks only the CPU bit reads as "all" too.
        if (mask == 0xfffffffeu || mask == 0xffffffffu) {
            std::snprintf(list, sizeof list, "all");
        } else {
            // The list starts with cpu whatever was named, to show what effective() will really
            // allow.
            std::string s = "cpu";
            const struct {
                uint32_t bit;
                const char* word;
            } order[] = {{RAVLIN_BACKENDS_METAL, "metal"}, {RAVLIN_BACKENDS_VULKAN, "vulkan"},
                         {RAVLIN_BACKENDS_CUDA, "cuda"},   {RAVLIN_BACKENDS_ROCM, "rocm"},
                         {RAVLIN_BACKENDS_OTHER, "other"}};
            for (const auto& o : order)
                if (mask & o.bit) s += std::string(",") + o.word;
            // The longest list, "cpu,metal,vulkan,cuda,rocm,other", has 32 characters and fits the
            // buffer. A new word in the table must keep it below 64.
            std::snprintf(list, sizeof list, "%s", s.c_str());
        }
        log_msg(RAVLIN_LOG_ERROR,
                "RAVLIN_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s (valid: cpu, metal, vulkan, "
                "cuda, rocm, other, all)",
                value, list);
    }
    return mask;
}

// Counting devices touches ggml's registry, so the mask is frozen first. Even a plain count
// therefore ends the time in which the mask can change.
size_t registered_device_count() {
    prepare_backend_registry();
    return ggml_backend_dev_count();
}

// Covers both a null device and a null name, so the result can go straight to a %s when the
// fallback is not null.
const char* dev_name_or(ggml_backend_dev_t dev, const char* fallback) {
    const char* n = dev ? ggml_backend_dev_name(dev) : nullptr;
    return n ? n : fallback;
}

// Turns an exception from a device's init into a null result, so that callers which probe several
// devices go on to the next one. Null without an exception is passed on unlogged.
ggml_backend_t dev_init_checked(ggml_backend_dev_t dev, const char* tag) {
    const char* name = dev_name_or(dev, "?");
    try {
        // Fault injection for tests: "*" hits each device, other text hits devices whose name
        // contains it. It throws inside the try so that it takes the same path as a real driver
        // exception.
        if (const char* inj = env::str("RAVLIN_TEST_DEV_INIT_THROW"); inj && (std::strcmp(inj, "*") == 0 || std::strstr(name, inj)))
            throw std::runtime_error("RAVLIN_TEST_DEV_INIT_THROW fault injection");
        return ggml_backend_dev_init(dev, nullptr);
    } catch (const std::exception& e) {
        log_msg(RAVLIN_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", tag, name, e.what());
    } catch (...) {
        log_msg(RAVLIN_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", tag, name);
    }
    return nullptr;
}

// Asks ggml by type and not by device handle, so the fault injection in dev_init_checked does not
// reach it.
ggml_backend_t init_cpu_backend(const char* tag) {
    ggml_backend_t b = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!b) log_msg(RAVLIN_LOG_ERROR, "%s: failed to initialize CPU backend", tag);
    return b;
}

// Adds each accelerator that initializes to the list, which then owns it. One that fails is left
// out and is no error for the plan. Callers run this before they append the CPU backend, because
// the CPU must stay last.
void append_accel_backends(std::vector<ggml_backend_t>& list, const char* tag) {
    const size_t n = registered_device_count();
    for (size_t i = 0; i < n; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        if (ggml_backend_t b = dev_init_checked(dev, tag)) {
            log_msg(RAVLIN_LOG_INFO, "%s: using accel backend: %s", tag, dev_name_or(dev, "?"));
            list.push_back(b);
        }
    }
}

// Initializes the first GPU device that fits. Here BackendKind::gpu is a wildcard for any GPU
// kind, while another value must match exactly. `chosen` is written only on success, and the
// caller owns the returned backend.
ggml_backend_t try_init_kind(BackendKind wanted, const char* tag, BackendKind& chosen) {
    const size_t n = registered_device_count();
    std::vector<int> types;
    // Position i holds the type of registry device i, so the indices from gpu_probe_order can be
    // passed straight back to ggml_backend_dev_get.
    for (size_t i = 0; i < n; ++i) types.push_back(static_cast<int>(ggml_backend_dev_type(ggml_backend_dev_get(i))));
    ggml_backend_t taken = nullptr;
    ggml_backend_dev_t taken_dev = nullptr;
    for (int idx : gpu_probe_order(types)) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(static_cast<size_t>(idx));
        const BackendKind kind = classify_device(dev);
        // The kind is checked before init, so devices of other kinds are not started at all.
        if (wanted != BackendKind::gpu && kind != wanted) continue;
        ggml_backend_t b = dev_init_checked(dev, tag);
        if (!b) continue;
        // The check takes an initialized backend, so it can only follow init. In a wildcard search
        // such a device is freed and the next one tried; if Metal was asked for by name, it is
        // kept with a warning.
        if (kind == BackendKind::metal && load_common::metal_backend_lacks_simdgroup_mm(b, dev)) {
            if (wanted == BackendKind::gpu) {
                log_msg(RAVLIN_LOG_WARN, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                        tag, dev_name_or(dev, "?"));
                safe_backend_free(b);
                continue;
            }
            log_msg(RAVLIN_LOG_WARN,
                    "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                    "incorrect and very slow",
                    tag, dev_name_or(dev, "?"));
        }
        taken = b;
        taken_dev = dev;
        chosen = kind;
        break;
    }
    if (taken)
        log_msg(RAVLIN_LOG_INFO, "%s: using %s backend: %s", tag, kind_name(chosen), dev_name_or(taken_dev, "?"));
    return taken;
}

// Picks one module of a family in `dir`: the plain name, else the best-scoring variant.
std::string pick_module(const std::filesystem::path& dir, const std::string& family) {
    const std::string plain = "libggml-" + family + ".so";
    const std::string variant_prefix = "libggml-" + family + "-";
    std::vector<std::string> variants;
    std::error_code ec;
    // The error_code overloads end the loop on an unreadable directory instead of throwing. The
    // plain name returns at once, whatever variants were seen before it.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == plain) return it->path().string();
        // The 3 stands for ".so", and the strict comparison demands at least one character of
        // variant name: "libggml-cpu-.so" has 15 characters against 12 + 3 and is refused,
        // "libggml-cpu-x.so" has 16 and is taken.
        if (name.size() > variant_prefix.size() + 3 && name.compare(0, variant_prefix.size(), variant_prefix) == 0 &&
            name.compare(name.size() - 3, 3, ".so") == 0)
            variants.push_back(it->path().string());
    }
    // Directory order is unspecified. Sorting, together with the strict comparison of scores
    // below, makes the first name win a tie on each run.
    std::sort(variants.begin(), variants.end());
    std::string best;
    // Starting at 0 means that a variant needs a positive score. One that lacks ggml_backend_score
    // or scores 0 is never picked, and if none qualifies the result is empty.
    int best_score = 0;
    for (const auto& v : variants) {
        // A trial load to ask for the score. RTLD_NOW makes a variant with unresolved symbols fail
        // here, and RTLD_LOCAL keeps its symbols out of the global scope.
        void* h = dlopen(v.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) continue;
        using ScoreFn = int (*)();
        auto score = reinterpret_cast<ScoreFn>(dlsym(h, "ggml_backend_score"));
        const int s = score ? score() : 0;
        // The score function lives in the module, so it must have run before this. The winner is
        // opened again later by ggml_backend_load.
        dlclose(h);
        if (s > best_score) {
            best_score = s;
            best = v;
        }
    }
    return best;
}

void scan_modules(const char* dir) {
    static const char* const k_families[] = {"blas",   "zendnn",  "zdnn",   "cann",    "cuda", "hip",
                                             "metal",  "rpc",     "sycl",   "vulkan",  "virtgpu", "opencl",
                                             "hexagon", "musa",   "openvino", "cpu"};
    for (const char* fam : k_families) {
        // The filter is asked before the directory is searched, so an excluded module is not even
        // opened for its score. The first call also freezes the mask if that has not happened yet.
        if (!backend_reg_filter(fam)) continue;
        const std::string path = pick_module(dir, fam);
        // The result of the load is not looked at here; init_backends_impl judges success by the
        // number of devices registered in the end.
        if (!path.empty()) ggml_backend_load(path.c_str());
    }
    // This path is used as given, outside the directory search. "external" matches no named class,
    // so it needs the OTHER bit.
    if (const char* ext = std::getenv("GGML_BACKEND_PATH"); ext && *ext && backend_reg_filter("external"))
        ggml_backend_load(ext);
}

ravlin_status init_backends_impl(const char* dir) {
    ensure_ggml_time_init();
    if (!dir || !*dir) return RAVLIN_ERR_INVALID_ARGUMENT;
    std::error_code ec;
    // Checked before the lock and before any registry access, so a bad path leaves the mask
    // unfrozen. status() follows symbolic links, so a link to a directory is accepted.
    if (std::filesystem::status(dir, ec).type() != std::filesystem::file_type::directory) {
        log_msg(RAVLIN_LOG_ERROR, "ravlin_init_backends: %s is not an existing directory", dir);
        return RAVLIN_ERR_FILE_NOT_FOUND;
    }
    // Held from the lookup to the insert, so two threads that pass the same directory cannot both
    // load its modules.
    std::lock_guard<std::mutex> lock(s_mutex);
    std::string key = dir;
    {
        // Different spellings of one directory, such as "d" and "d/./", should give one key. If
        // the path cannot be resolved, the text as given is the key.
        std::error_code cec;
        auto canon = std::filesystem::weakly_canonical(dir, cec);
        if (!cec) key = canon.string();
    }
    auto none_registered = [&] {
        log_msg(RAVLIN_LOG_ERROR,
                "ravlin_init_backends: no compute devices registered after loading %s (no usable ggml backend modules "
                "found there, and no backends are compiled in)",
                dir);
        return RAVLIN_ERR_BACKEND;
    };
    // A known directory is not scanned again. The answer follows the present device count, so a
    // repeated call after a fruitless scan fails again, unless devices have been registered since.
    if (s_loaded_dirs.count(key)) return registered_device_count() > 0 ? RAVLIN_OK : none_registered();
    prepare_backend_registry();
    scan_modules(dir);
    // Recorded even if the scan registered nothing, but not if it threw, so only a completed scan
    // is skipped next time.
    s_loaded_dirs.insert(key);
    const size_t n = ggml_backend_dev_count();
    std::string names;
    for (size_t i = 0; i < n; ++i) {
        std::string piece = i ? ", " : "";
        piece += dev_name_or(ggml_backend_dev_get(i), "?");
        // Stops before a name that would take the list past 255 bytes, so names are left out whole
        // and never cut. The count in the message still covers all devices.
        if (names.size() + piece.size() > 255) break;
        names += piece;
    }
    if (n == 0) names = "(none)";
    char msg[512];
    std::snprintf(msg, sizeof msg, "ravlin_init_backends: %zu compute device(s) registered after scanning %s: %s", n, dir,
                  names.c_str());
    log_to_installed(RAVLIN_LOG_INFO, msg);
    return n > 0 ? RAVLIN_OK : none_registered();
}

}  // namespace

// ---- Classification ---------------------------------------------------------

const char* kind_name(int kind) {
    // Indexed by the numeric values of BackendKind, so the order must follow the enum, and the
    // bound below must grow with it. Entry 0 is never read, because 0 already fails the range
    // test.
    static const char* const names[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu"};
    return kind >= 1 && kind <= 8 ? names[kind] : "unknown";
}
const char* kind_name(BackendKind kind) { return kind_name(static_cast<int>(kind)); }

// A case-sensitive prefix test: "MTL0" matches "MTL", but "cuda" does not match "CUDA". Null on
// either side is no match.
bool reg_name_is(const char* name, const char* prefix) {
    if (!name || !prefix) return false;
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The device type decides first, and the registry name only tells GPU devices apart. A CPU device
// with the registry name "Metal" is still cpu, and a GPU with an unknown or null name is the
// generic gpu kind.
BackendKind classify_backend_type(int dev_type, const char* reg) {
    switch (dev_type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU: return BackendKind::cpu;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL: return BackendKind::accel;
        case GGML_BACKEND_DEVICE_TYPE_GPU:
        case GGML_BACKEND_DEVICE_TYPE_IGPU:
            if (reg_name_is(reg, "MTL") || reg_name_is(reg, "Metal")) return BackendKind::metal;
            if (reg_name_is(reg, "Vulkan")) return BackendKind::vulkan;
            if (reg_name_is(reg, "CUDA")) return BackendKind::cuda;
            if (reg_name_is(reg, "ROCm")) return BackendKind::rocm;
            if (reg_name_is(reg, "SYCL")) return BackendKind::sycl;
            return BackendKind::gpu;
        default: return BackendKind::none;
    }
}

BackendKind classify_device(ggml_backend_dev_t dev) {
    if (!dev) return BackendKind::none;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    return classify_backend_type(static_cast<int>(ggml_backend_dev_type(dev)), reg ? ggml_backend_reg_name(reg) : nullptr);
}

// Both CPU requests give cpu, since they differ only in whether accelerators are appended. Auto
// gives none, so callers must treat request 0 on its own before they compare kinds.
BackendKind request_kind(uint32_t request) {
    switch (request) {
        case RAVLIN_BACKEND_CPU:
        case RAVLIN_BACKEND_CPU_ACCEL: return BackendKind::cpu;
        case RAVLIN_BACKEND_METAL: return BackendKind::metal;
        case RAVLIN_BACKEND_VULKAN: return BackendKind::vulkan;
        case RAVLIN_BACKEND_CUDA: return BackendKind::cuda;
        case RAVLIN_BACKEND_ROCM: return BackendKind::rocm;
        default: return BackendKind::none;
    }
}

std::vector<int> gpu_probe_order(const std::vector<int>& dev_types) {
    std::vector<int> order;
    // One pass per type puts discrete GPUs ahead of integrated ones and keeps registration order
    // within each. Types {IGPU, GPU, CPU, ACCEL, GPU} give {1, 4, 0}.
    for (int pass : {int(GGML_BACKEND_DEVICE_TYPE_GPU), int(GGML_BACKEND_DEVICE_TYPE_IGPU)})
        for (size_t i = 0; i < dev_types.size(); ++i)
            if (dev_types[i] == pass) order.push_back(static_cast<int>(i));
    return order;
}

// Test builds replace this to force the GPU-kind answers: -1 none, 0 no, 1 yes.
__attribute__((weak)) int gpu_kind_override() { return -1; }

bool device_is_gpu_kind(ggml_backend_dev_t dev) {
    // The forced answer comes before the null check, so a forced 1 makes even a null device count
    // as a GPU.
    if (const int forced = gpu_kind_override(); forced >= 0) return forced == 1;
    if (!dev) return false;
    const auto t = ggml_backend_dev_type(dev);
    return t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

bool is_gpu_kind(BackendKind kind) {
    if (const int forced = gpu_kind_override(); forced >= 0) return forced == 1;
    switch (kind) {
        case BackendKind::metal:
        case BackendKind::vulkan:
        case BackendKind::cuda:
        case BackendKind::rocm:
        case BackendKind::sycl:
        case BackendKind::gpu: return true;
        default: return false;
    }
}

bool is_cpu_like_kind(BackendKind kind) {
    // A forced GPU answer takes the GPU paths on any kind (the same test seam).
    if (gpu_kind_override() == 1) return false;
    // Only a forced 1 changes this test. With a forced 0, metal is neither GPU kind nor CPU-like,
    // so one answer is not always the opposite of the other.
    return kind == BackendKind::none || kind == BackendKind::cpu || kind == BackendKind::accel;
}

bool backend_is_gpu_kind(ggml_backend_t backend) {
    // A null backend is false before the override is asked, unlike a null device in
    // device_is_gpu_kind.
    return backend && device_is_gpu_kind(ggml_backend_get_device(backend));
}

// `primary` is also an element of `backends`, so it is only cleared here; freeing it separately
// would free it twice. `request` keeps its value, and calling this on an empty plan does nothing
// harmful.
void BackendPlan::release() {
    for (auto it = backends.rbegin(); it != backends.rend(); ++it) safe_backend_free(*it);
    backends.clear();
    primary = nullptr;
    primary_kind = BackendKind::none;
}

// ---- Mask, filter and registry ------------------------------------------------

void ensure_ggml_time_init() {
    static std::once_flag once;
    std::call_once(once, [] { ggml_time_init(); });
}

uint32_t env_backend_mask() {
    // Read and parsed once per process, so an unknown word is reported once and later changes to
    // the environment have no effect. An unset variable allows everything.
    static const uint32_t mask = [] {
        const char* v = env::str("RAVLIN_BACKENDS");
        return v ? parse_backend_mask(v) : 0xffffffffu;
    }();
    return mask;
}

bool backend_reg_filter(const char* name) {
    uint64_t old = s_backend_mask_state.load();
    // On failure the exchange reloads `old`, so the mask judged below is exactly the one that was
    // frozen. If the bit is already set, the exchange writes back the same value.
    while (!s_backend_mask_state.compare_exchange_weak(old, old | k_frozen_bit)) {
    }
    const uint32_t allowed = effective(static_cast<uint32_t>(old)) & class_of(name);
    if (!allowed) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "backend '%s' not registered: excluded by allowed-backend mask",
                      name ? name : "(null)");
        log_to_installed(RAVLIN_LOG_DEBUG, msg);
    }
    return allowed != 0;
}

void prepare_backend_registry() {
    // ggml builds its registry with the built-in CPU backend on first use.
    if (!(s_backend_mask_state.load() & k_frozen_bit)) backend_reg_filter("cpu");
}

// Compares handles only and never dereferences `dev`, so a pointer that did not come from ggml can
// be turned down here before it is used.
bool device_is_registered(ggml_backend_dev_t dev) {
    if (!dev) return false;
    const size_t n = registered_device_count();
    for (size_t i = 0; i < n; ++i)
        if (ggml_backend_dev_get(i) == dev) return true;
    return false;
}

namespace load_common {

// The answer comes from the variable alone: unset gives false, "*" gives true even for a null
// device, and other text must occur in the device name.
bool metal_backend_lacks_simdgroup_mm(ggml_backend_t, ggml_backend_dev_t device) {
    const char* inj = env::str("RAVLIN_TEST_METAL_NO_SIMDGROUP_MM");
    if (!inj) return false;
    if (std::strcmp(inj, "*") == 0) return true;
    const char* name = device ? ggml_backend_dev_name(device) : nullptr;
    return name && std::strstr(name, inj);
}

// Fills the plan for one model. `device` wins over a search, and `request` then only has to agree
// with it. Some errors, such as a failed CPU backend after a GPU was started, leave backends in
// the plan; they stay owned by it until release().
ravlin_status init_backends(uint32_t request, ggml_backend_dev_t device, const char* tag, BackendPlan& plan) {
    // Frees what a reused plan still holds, which would otherwise be lost when the fields are
    // overwritten.
    plan.release();
    plan.request = request >= 7 ? 0 : request;
    if (request >= 7) {
        log_msg(RAVLIN_LOG_ERROR, "%s: invalid ravlin_backend_request value %d", tag, int(request));
        return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    prepare_backend_registry();
    auto add_cpu = [&]() -> ggml_backend_t {
        ggml_backend_t cpu = init_cpu_backend(tag);
        if (cpu) plan.backends.push_back(cpu);
        return cpu;
    };
    if (device) {
        // Must come before the type query below, which would read through an unknown pointer.
        if (!device_is_registered(device)) {
            log_msg(RAVLIN_LOG_ERROR, "%s: device handle is not registered with this runtime", tag);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
        const char* dname = dev_name_or(device, "?");
        if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
            log_msg(RAVLIN_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", tag, dname);
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
        const BackendKind kind = classify_device(device);
        // Request 0 accepts any kind. Either CPU request accepts a CPU device, while a CUDA
        // request with a CPU device fails here, before anything is initialized.
        if (request != 0 && kind != request_kind(request)) {
            log_msg(RAVLIN_LOG_ERROR, "%s: selected %s device does not match requested %s backend", tag, kind_name(kind),
                    kind_name(request_kind(request)));
            return RAVLIN_ERR_INVALID_ARGUMENT;
        }
        ggml_backend_t b = dev_init_checked(device, tag);
        if (!b) {
            log_msg(RAVLIN_LOG_ERROR, "%s: failed to initialize selected device %s", tag, dname);
            return RAVLIN_ERR_BACKEND;
        }
        log_msg(RAVLIN_LOG_INFO, "%s: using selected %s device: %s", tag, kind_name(kind), dname);
        if (kind == BackendKind::metal && metal_backend_lacks_simdgroup_mm(b, device))
            log_msg(RAVLIN_LOG_WARN,
                    "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
                    "incorrect and very slow",
                    tag, dname);
        plan.primary = b;
        plan.primary_kind = kind;
        // The selected CPU backend is also the closing CPU entry, so no second one is made, and
        // accelerators go in front of it. The GPU test lets a forced answer send a CPU device down
        // the GPU path.
        if (kind == BackendKind::cpu && !device_is_gpu_kind(device)) {
            if (request == RAVLIN_BACKEND_CPU_ACCEL) append_accel_backends(plan.backends, tag);
            plan.backends.push_back(b);
            return RAVLIN_OK;
        }
        // Order matters: primary, then accelerators, then a separate CPU backend as the fallback
        // at the end.
        plan.backends.push_back(b);
        append_accel_backends(plan.backends, tag);
        return add_cpu() ? RAVLIN_OK : RAVLIN_ERR_BACKEND;
    }
    switch (request) {
        case RAVLIN_BACKEND_AUTO: {
            BackendKind kind = BackendKind::none;
            // Finding no GPU is no error in auto mode; the CPU takes over below.
            if (ggml_backend_t gpu = try_init_kind(BackendKind::gpu, tag, kind)) {
                plan.primary = gpu;
                plan.primary_kind = kind;
                plan.backends.push_back(gpu);
            }
            append_accel_backends(plan.backends, tag);
            ggml_backend_t cpu = add_cpu();
            if (!cpu) return RAVLIN_ERR_BACKEND;
            // The CPU was appended after any accelerators, so here the primary is the last entry
            // of the list and not the first.
            if (!plan.primary) {
                plan.primary = cpu;
                plan.primary_kind = BackendKind::cpu;
            }
            return RAVLIN_OK;
        }
        case RAVLIN_BACKEND_CPU:
        case RAVLIN_BACKEND_CPU_ACCEL: {
            // Initialized first, so that a failure ends the call before any accelerator starts,
            // but appended last to keep the order of the plan.
            ggml_backend_t cpu = init_cpu_backend(tag);
            if (!cpu) return RAVLIN_ERR_BACKEND;
            log_msg(RAVLIN_LOG_INFO, "%s: using cpu backend (%s)", tag,
                    request == RAVLIN_BACKEND_CPU_ACCEL ? "with accel" : "strict");
            plan.primary = cpu;
            plan.primary_kind = BackendKind::cpu;
            if (request == RAVLIN_BACKEND_CPU_ACCEL) append_accel_backends(plan.backends, tag);
            plan.backends.push_back(cpu);
            return RAVLIN_OK;
        }
        // Metal, Vulkan, CUDA and ROCm requests. A GPU named by kind does not fall back to the CPU
        // as primary; if none starts, the call fails.
        default: {
            BackendKind kind = BackendKind::none;
            ggml_backend_t b = try_init_kind(request_kind(request), tag, kind);
            if (!b) {
                log_msg(RAVLIN_LOG_ERROR, "%s: %s backend requested but not available", tag,
                        kind_name(request_kind(request)));
                return RAVLIN_ERR_BACKEND;
            }
            plan.primary = b;
            plan.primary_kind = kind;
            plan.backends.push_back(b);
            append_accel_backends(plan.backends, tag);
            return add_cpu() ? RAVLIN_OK : RAVLIN_ERR_BACKEND;
        }
    }
}

}  // namespace load_common
}  // namespace ravlin

// ---- C interface ---------------------------------------------------------------

extern "C" {

ravlin_status ravlin_init_backends(const char* dir) {
    return ravlin::guard("ravlin_init_backends", [&] { return ravlin::init_backends_impl(dir); });
}

// Starts the timer and nothing else. It loads no modules and does not touch the registry, so the
// mask can still be set afterwards.
ravlin_status ravlin_init_backends_default(void) {
    return ravlin::guard("ravlin_init_backends_default", [] {
        ravlin::ensure_ggml_time_init();
        return RAVLIN_OK;
    });
}

ravlin_status ravlin_init_backends_ex(const ravlin_backend_init_params* params) {
    return ravlin::guard("ravlin_init_backends_ex", [&]() -> ravlin_status {
        ravlin::ensure_ggml_time_init();
        ravlin_backend_init_params p;
        // Defaults go in first, so that fields the caller's struct does not supply keep them; a
        // null `params` means all defaults. The 20 is the smallest struct size accepted.
        ravlin_backend_init_params_init(&p);
        if (ravlin_status st = ravlin::read_params(params, p, 20); st != RAVLIN_OK) return st;
        const uint32_t requested = p.allowed_backends;
        uint64_t state = ravlin::s_backend_mask_state.load();
        // Stores the new mask with the frozen bit clear, so later calls may replace it until the
        // registry is first used. If another thread freezes it meanwhile, the failed exchange
        // reloads `state` and the loop ends.
        while (!(state & ravlin::k_frozen_bit)) {
            if (ravlin::s_backend_mask_state.compare_exchange_weak(state, requested)) {
                state = requested;
                break;
            }
        }
        if (state & ravlin::k_frozen_bit) {
            // Effective masks are compared, not raw ones, so a request that changes nothing in
            // practice succeeds: with 0x3 frozen, asking for 0x2 also gives 0x3.
            const uint32_t frozen = ravlin::effective(static_cast<uint32_t>(state));
            const uint32_t wanted = ravlin::effective(requested);
            if (frozen != wanted) {
                ravlin::log_msg(RAVLIN_LOG_ERROR,
                                "ravlin_init_backends_ex: allowed-backend mask is already fixed at 0x%08x (backends were "
                                "registered earlier in this process); cannot change it to 0x%08x",
                                frozen, wanted);
                return RAVLIN_ERR_BACKEND;
            }
        }
        // A null dir skips the scan, but an empty string is passed on and gives
        // RAVLIN_ERR_INVALID_ARGUMENT.
        if (p.dir) {
            if (ravlin_status st = ravlin::init_backends_impl(p.dir); st != RAVLIN_OK) return st;
        }
        // The count freezes the mask if the scan did not, so a call that gets this far always
        // leaves it fixed.
        if (ravlin::registered_device_count() > 0) return RAVLIN_OK;
        ravlin::log_msg(RAVLIN_LOG_ERROR, "ravlin_init_backends_ex: no compute devices registered (allowed-backend mask 0x%08x)",
                        ravlin_allowed_backends());
        return RAVLIN_ERR_BACKEND;
    });
}

// Reads the state without freezing it, so the answer can still change until the registry is first
// used.
uint32_t ravlin_allowed_backends(void) {
    return ravlin::guard_value("ravlin_allowed_backends", 1u, [] {
        return ravlin::effective(static_cast<uint32_t>(ravlin::s_backend_mask_state.load()));
    });
}

int ravlin_device_count(void) {
    return ravlin::guard_value("ravlin_device_count", 0, [] { return static_cast<int>(ravlin::registered_device_count()); });
}

ravlin_device ravlin_device_get(int index) {
    return ravlin::guard_value("ravlin_device_get", static_cast<ravlin_device>(nullptr), [&]() -> ravlin_device {
        if (index < 0 || static_cast<size_t>(index) >= ravlin::registered_device_count()) return nullptr;
        return ggml_backend_dev_get(static_cast<size_t>(index));
    });
}

ravlin_status ravlin_device_get_info(const struct ggml_backend_device* device, ravlin_device_info* out) {
    return ravlin::guard("ravlin_device_get_info", [&]() -> ravlin_status {
        // The output struct is checked before the device, and 32 is the smallest size accepted.
        if (ravlin_status st = ravlin::check_result(out, 32); st != RAVLIN_OK) return st;
        auto* dev = const_cast<ggml_backend_dev_t>(device);
        if (!dev || !ravlin::device_is_registered(dev)) return RAVLIN_ERR_INVALID_ARGUMENT;
        ggml_backend_dev_props props{};
        ggml_backend_dev_get_props(dev, &props);
        ravlin_device_info info;
        ravlin_device_info_init(&info);
        const char* kind = ravlin::kind_name(ravlin::classify_device(dev));
        const char* name = ggml_backend_dev_name(dev);
        // The name falls back from the device to its properties and then to the kind, so it is
        // never empty. These strings are borrowed pointers, not copies.
        if (!name || !*name) name = props.name;
        if (!name || !*name) name = kind;
        const char* desc = ggml_backend_dev_description(dev);
        if (!desc) desc = props.description;
        info.name = name;
        info.description = desc ? desc : "";
        info.kind = kind;
        info.id = props.device_id;
        info.memory_total = props.memory_total;
        info.memory_free = props.memory_free;
        // Types numbered above ACCEL, such as META, are reported as 1, the value for a GPU.
        info.type = props.type > GGML_BACKEND_DEVICE_TYPE_ACCEL ? 1u : static_cast<uint32_t>(props.type);
        info.uuid = nullptr;  // this ggml has no second identifier string
        // Copies no more than the size the caller declared, so a caller with a shorter struct
        // keeps the bytes behind it.
        return ravlin::write_result(out, info, 32);
    });
}

bool ravlin_backend_available(ravlin_backend_request request) {
    return ravlin::guard_value("ravlin_backend_available", false, [&] {
        const uint32_t r = static_cast<uint32_t>(request);
        // The cast turns negative values into large ones, so -1 is refused here as well.
        if (r >= 7) return false;
        const size_t n = ravlin::registered_device_count();
        if (r == 0) return n > 0;
        const ravlin::BackendKind want = ravlin::request_kind(r);
        // Looks only at what is registered and initializes nothing, so true does not promise that
        // the device will start.
        for (size_t i = 0; i < n; ++i)
            if (ravlin::classify_device(ggml_backend_dev_get(i)) == want) return true;
        return false;
    });
}

}  // extern "C"
