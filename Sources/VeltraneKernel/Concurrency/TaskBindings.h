#pragma once
// The call-scope values a task carries (Concurrency/TaskLocal.h): an immutable chain of bindings,
// innermost first, shared by the scopes and tasks that see it. While a piece of a task runs, its
// chain is the running thread's current one; outside tasks, scope objects set the current chain.

#include <memory>

namespace VeltraneKernel {

namespace detail {

struct TaskBinding : std::enable_shared_from_this<TaskBinding> {
    TaskBinding(const void* key, std::shared_ptr<const void> value, std::shared_ptr<const TaskBinding> outer)
        : key(key), value(std::move(value)), outer(std::move(outer)) {}
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const TaskBinding> outer;
};

// The chain bound on the calling thread; nullptr when nothing is bound.
const TaskBinding* currentBindings() noexcept;
// Makes `bindings` the calling thread's chain and returns the one it replaces.
const TaskBinding* exchangeCurrentBindings(const TaskBinding* bindings) noexcept;

}  // namespace detail

using TaskBindings = std::shared_ptr<const detail::TaskBinding>;

namespace detail {

// The calling thread's chain, shared: what a task started here inherits.
inline TaskBindings capturedBindings() {
    const TaskBinding* current = currentBindings();
    return current ? current->shared_from_this() : nullptr;
}

// Installs a chain on the calling thread for one piece of work and puts the previous one back.
class InstalledBindings {
public:
    explicit InstalledBindings(TaskBindings bindings)
        : bindings_(std::move(bindings)), previous_(exchangeCurrentBindings(bindings_.get())) {}
    ~InstalledBindings() { exchangeCurrentBindings(previous_); }
    InstalledBindings(const InstalledBindings&) = delete;
    InstalledBindings& operator=(const InstalledBindings&) = delete;

private:
    TaskBindings bindings_;
    const TaskBinding* previous_;
};

}  // namespace detail

}  // namespace VeltraneKernel
