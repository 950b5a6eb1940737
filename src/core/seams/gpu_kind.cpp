// Forces the library's GPU-kind answers in test builds (the one seam every
// family's GPU-only path is tested through).
#include <atomic>

#include "core/seams/test_family.h"
#include "runtime/backend.h"

namespace ravlin {
namespace {
std::atomic<int> g_override{-1};
}

int gpu_kind_override() { return g_override.load(); }

namespace test_seams {
void set_gpu_kind_override(int mode) { g_override.store(mode < 0 ? -1 : (mode ? 1 : 0)); }
}  // namespace test_seams

}  // namespace ravlin
