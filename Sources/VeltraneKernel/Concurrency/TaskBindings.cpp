/*
 * Keeps one non-owning chain pointer per thread; whoever installs a chain keeps it alive and later
 * puts the returned one back.
 */
#include "VeltraneKernel/Concurrency/TaskBindings.h"

namespace VeltraneKernel::detail {

namespace {
thread_local const TaskBinding* current = nullptr;
}  // namespace

const TaskBinding* currentBindings() noexcept { return current; }

const TaskBinding* exchangeCurrentBindings(const TaskBinding* bindings) noexcept {
    const TaskBinding* previous = current;
    current = bindings;
    return previous;
}

}  // namespace VeltraneKernel::detail
