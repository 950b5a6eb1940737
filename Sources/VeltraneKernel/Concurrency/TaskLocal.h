#pragma once
// Call-scope values: a value bound for the duration of a call scope and read by code called inside
// it. Reading gives the value of the innermost enclosing binding, else the default. Inside tasks a
// binding travels with the task (withValue): the tasks it awaits and the child and top-level tasks it
// starts see it, on whichever thread they resume, and concurrent tasks bound elsewhere do not.
// Outside tasks a Scope binds a value for the calling thread until it is destroyed.
//
//   inline constexpr TaskLocal<std::optional<int>> attempt{};
//   { auto scope = attempt.bind(2); work(); }              // work() reads attempt.get() == 2
//   co_await attempt.withValue(3, retrying());             // retrying() and its children read 3

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "VeltraneKernel/Concurrency/Task.h"

namespace VeltraneKernel {

template <class T>
class TaskLocal {
public:
    constexpr TaskLocal() = default;
    constexpr explicit TaskLocal(T defaultValue) : default_(std::move(defaultValue)) {}
    TaskLocal(const TaskLocal&) = delete;
    TaskLocal& operator=(const TaskLocal&) = delete;

    // The innermost value bound on the calling thread (inside a task: the task's), else the default.
    T get() const {
        for (const detail::TaskBinding* b = detail::currentBindings(); b != nullptr; b = b->outer.get())
            if (b->key == this) return *static_cast<const T*>(b->value.get());
        return default_;
    }

    // Binds a value on the calling thread while it lives. For synchronous code: destroy scopes on the
    // thread that made them, innermost first, and never keep one across a suspension point.
    class [[nodiscard]] Scope {
    public:
        Scope(const TaskLocal& local, T value)
            : binding_(local.bound(std::move(value), detail::capturedBindings())),
              previous_(detail::exchangeCurrentBindings(binding_.get())) {}
        ~Scope() { detail::exchangeCurrentBindings(previous_); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        TaskBindings binding_;
        const detail::TaskBinding* previous_;
    };
    Scope bind(T value) const { return Scope(*this, std::move(value)); }

    // Runs `body` with `value` bound for it and everything it starts; the outer binding is back once
    // it ends, also when it throws.
    template <class R>
    Task<R> withValue(T value, Task<R> body) const {
        TaskContext& context = co_await this_task::context();
        TaskBindings outer = context.locals;
        context.locals = bound(std::move(value), outer);
        detail::exchangeCurrentBindings(context.locals.get());
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
        try {
            if constexpr (std::is_void_v<R>) {
                co_await body;
                result.emplace(true);
            } else {
                result.emplace(co_await body);
            }
        } catch (...) {
            error = std::current_exception();
        }
        detail::exchangeCurrentBindings(outer.get());
        context.locals = std::move(outer);
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) co_return std::move(*result);
    }

private:
    T default_{};

    TaskBindings bound(T value, TaskBindings outer) const {
        return std::make_shared<detail::TaskBinding>(this, std::make_shared<const T>(std::move(value)),
                                                     std::move(outer));
    }
};

}  // namespace VeltraneKernel
