// Replaces the library's GPU-kind decision in test builds.
#include <atomic>

#include "core/seams/test_family.h"
#include "runtime/backend.h"

namespace ravlin {
namespace {
std::atomic<int> g_override{-1};
}

bool device_is_gpu_kind(ggml_backend_dev_t dev) {
    const int mode = g_override.load();
    if (mode >= 0) return mode == 1;
    if (!dev) return false;
    const auto t = ggml_backend_dev_type(dev);
    return t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

namespace test_seams {
void set_gpu_kind_override(int mode) { g_override.store(mode < 0 ? -1 : (mode ? 1 : 0)); }
}  // namespace test_seams

}  // namespace ravlin
