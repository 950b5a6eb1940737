// Backend and device selection: the allowed-backend mask, device classification
// and the per-model backend plan.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ravlin.h"

namespace ravlin {

enum class BackendKind : int { none = 0, cpu = 1, metal = 2, vulkan = 3, cuda = 4, rocm = 5, sycl = 6, accel = 7, gpu = 8 };

const char* kind_name(BackendKind kind);
const char* kind_name(int kind);
bool reg_name_is(const char* name, const char* prefix);
BackendKind classify_backend_type(int dev_type, const char* reg_name);
BackendKind classify_device(ggml_backend_dev_t dev);
// Kind a backend request must match; none for auto (and for invalid values).
BackendKind request_kind(uint32_t request);
// Indices of GPU devices, then of integrated-GPU devices, each in registration order.
std::vector<int> gpu_probe_order(const std::vector<int>& dev_types);

// Whether a kind, backend or device is of the GPU kind (metal, vulkan, cuda,
// rocm, sycl, gpu). Code that is only for GPU backends asks this; test builds
// can force the answer (gpu_kind_override).
bool is_gpu_kind(BackendKind kind);
bool backend_is_gpu_kind(ggml_backend_t backend);
bool device_is_gpu_kind(ggml_backend_dev_t dev);
// Kinds that compute on the host processor: none, cpu and accel. Code that
// takes a host path for them asks this; a forced GPU answer (gpu_kind_override
// 1) makes every kind take the other path.
bool is_cpu_like_kind(BackendKind kind);
// -1, or the forced answer of the GPU-kind tests (0 no, 1 yes): the test seam.
int gpu_kind_override();

struct BackendPlan {
    uint32_t request = 0;
    ggml_backend_t primary = nullptr;
    BackendKind primary_kind = BackendKind::none;
    std::vector<ggml_backend_t> backends;  // primary first, CPU last; owned

    // Frees the backends last to first and clears the plan; never throws.
    void release();
};

// Starts ggml's timer once per process.
void ensure_ggml_time_init();
// Freezes the allowed-backend mask; called before any use of ggml's registry.
void prepare_backend_registry();
// Registration filter: whether a registry or module family may register.
bool backend_reg_filter(const char* name);
uint32_t env_backend_mask();
// Whether `dev` is one of the registered devices.
bool device_is_registered(ggml_backend_dev_t dev);

namespace load_common {
ravlin_status init_backends(uint32_t request, ggml_backend_dev_t device, const char* tag, BackendPlan& plan);
bool metal_backend_lacks_simdgroup_mm(ggml_backend_t backend, ggml_backend_dev_t device);
}  // namespace load_common

}  // namespace ravlin
