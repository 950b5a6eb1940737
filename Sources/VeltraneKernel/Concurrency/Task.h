#pragma once
// A small task runtime on C++20 coroutines: lazily started tasks, top-level tasks with join handles,
// task groups, cooperative cancellation through std::stop_token, sleeping on a monotonic clock and
// asynchronous streams. Each task carries a context (its runtime, the executor it runs on, its
// cancellation and its call-scope values) into the work it awaits; child and top-level tasks inherit
// the call-scope values of the code that starts them. Every wake-up is posted to the executor of the
// task that waits, so a serial executor runs a task's pieces one at a time, each with the task's
// call-scope values installed on the thread that runs it.

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "VeltraneKernel/Concurrency/Executor.h"
#include "VeltraneKernel/Concurrency/TaskBindings.h"
#include "VeltraneKernel/Time/MonotonicClock.h"

namespace VeltraneKernel {

class Clock;

// What tasks run on: the main serial executor, an executor for concurrent work (it may be the main
// one), the monotonic clock behind sleeps and timeouts, and the wall clock.
struct Runtime {
    Executor* main = nullptr;
    Executor* concurrent = nullptr;
    MonotonicClock* monotonic = nullptr;
    const Clock* wall = nullptr;
};

// What a task carries: its runtime, the executor its pieces run on, its cancellation and its
// call-scope values (Concurrency/TaskLocal.h).
struct TaskContext {
    const Runtime* runtime = nullptr;
    Executor* executor = nullptr;
    std::stop_token stop;
    TaskBindings locals;
};

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
    TaskContext* context = nullptr;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            auto next = self.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object();
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object();
    void return_void() {}
};

template <class P>
TaskContext& contextOf(std::coroutine_handle<P> h) {
    return *h.promise().context;
}

// Resumes the task waiting in `h`, whose context is `context`, as one job of `executor`.
inline void resumeOn(Executor& executor, std::coroutine_handle<> h, const TaskContext& context) {
    executor.post([h, context = &context] {
        InstalledBindings bindings(context->locals);
        h.resume();
    });
}

}  // namespace detail

// A coroutine that starts when awaited and resumes its awaiter when it ends. Awaiting it returns its
// value or rethrows what it threw.
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    explicit Task(Handle h) : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept {
        handle_.promise().context = caller.promise().context;
        handle_.promise().continuation = caller;
        return handle_;
    }
    T await_resume() {
        auto& promise = handle_.promise();
        if (promise.error) std::rethrow_exception(promise.error);
        if constexpr (!std::is_void_v<T>) return std::move(*promise.value);
    }

private:
    void reset() {
        if (handle_) handle_.destroy();
        handle_ = {};
    }
    Handle handle_;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// The frame that drives a started task to its end; it frees itself.
struct Detached {
    struct promise_type {
        TaskContext* context = nullptr;
        Detached get_return_object() { return Detached{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T>
struct Result {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct Result<void> {
    bool value = false;
    std::exception_ptr error;
};

struct RequestStop {
    mutable std::stop_source source;
    void operator()() const noexcept { source.request_stop(); }
};

// A started task's context, and the link that passes its parent's cancellation on.
struct Anchor {
    std::stop_source source;
    TaskContext context;
    std::optional<std::stop_callback<RequestStop>> link;
};

template <class T, class Done>
Detached drive([[maybe_unused]] std::unique_ptr<Anchor> anchor, Task<T> task, Done done) {
    Result<T> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            result.value = true;
        } else {
            result.value.emplace(co_await task);
        }
    } catch (...) {
        result.error = std::current_exception();
    }
    done(std::move(result));
}

// Starts `task` on `executor` with its own cancellation `source`, linked to `parent` when given;
// `done` receives the result on the executor.
template <class T, class Done>
void start(const Runtime& runtime, Executor& executor, std::stop_token parent, Task<T> task, Done done,
           std::stop_source source) {
    auto anchor = std::make_unique<Anchor>();
    anchor->source = std::move(source);
    anchor->context = TaskContext{&runtime, &executor, anchor->source.get_token(), capturedBindings()};
    if (parent.stop_possible()) anchor->link.emplace(parent, RequestStop{anchor->source});
    TaskContext* context = &anchor->context;
    auto driver = drive<T>(std::move(anchor), std::move(task), std::move(done));
    driver.handle.promise().context = context;
    resumeOn(executor, driver.handle, *context);
}

// The shared end of a top-level task.
class JoinStateBase {
public:
    std::stop_source source;

    bool isDone() const;
    void wait() const;
    // Registers `fn` to run once the task has ended; returns 0, without keeping `fn`, when it already has.
    std::uint64_t onComplete(std::function<void()> fn);
    void removeWaiter(std::uint64_t id);

protected:
    // Runs `store` under the lock, marks the task ended and runs the waiters outside the lock.
    void finish(const std::function<void()>& store);
    mutable std::mutex lock_;

private:
    mutable std::condition_variable ended_;
    bool done_ = false;
    std::uint64_t nextWaiter_ = 1;
    std::map<std::uint64_t, std::function<void()>> waiters_;
};

template <class T>
class JoinState final : public JoinStateBase {
public:
    void complete(Result<T> r) {
        finish([&] { result_ = std::move(r); });
    }
    Result<T> take() {
        std::lock_guard<std::mutex> guard(lock_);
        if constexpr (std::is_void_v<T>) {
            return result_;
        } else {
            return std::exchange(result_, Result<T>{});
        }
    }

private:
    Result<T> result_;
};

// Resumes a waiting caller exactly once although several offers race to resume it.
class ResumeOnce {
public:
    bool claim() {
        std::lock_guard<std::mutex> guard(lock_);
        if (fired_) return false;
        fired_ = true;
        return true;
    }

private:
    std::mutex lock_;
    bool fired_ = false;
};

}  // namespace detail

// The handle of a top-level task: cancel it, wait for it, read its result.
template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

    bool isDone() const { return state_->isDone(); }
    void cancel() const { state_->source.request_stop(); }
    bool isCancelled() const { return state_->source.stop_requested(); }
    // Blocks the calling thread until the task has ended.
    void wait() const { state_->wait(); }
    // Once the task has ended: its value (taken out, so once), or what it threw.
    T take() const {
        auto result = state_->take();
        if (result.error) std::rethrow_exception(result.error);
        if (!result.value) throw std::logic_error("task result taken twice or before the task ended");
        if constexpr (!std::is_void_v<T>) return std::move(*result.value);
    }
    // Blocks until the task has ended and takes its result.
    T get() const {
        wait();
        return take();
    }
    const std::shared_ptr<detail::JoinState<T>>& state() const { return state_; }

    struct Awaiter {
        const JoinHandle* handle;
        bool await_ready() const { return handle->isDone(); }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> h) {
            const TaskContext* context = &detail::contextOf(h);
            Executor* executor = context->executor;
            return handle->state_->onComplete([executor, h, context] { detail::resumeOn(*executor, h, *context); }) !=
                   0;
        }
        T await_resume() const { return handle->take(); }
    };
    // Awaiting the handle suspends until the task has ended and takes its result.
    Awaiter operator co_await() const { return Awaiter{this}; }

private:
    std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts a top-level task on `executor`. Cancelling `parent`, when given, cancels the task.
template <class T>
JoinHandle<T> spawn(const Runtime& runtime, Executor& executor, Task<T> task, std::stop_token parent = {}) {
    auto state = std::make_shared<detail::JoinState<T>>();
    detail::start(
        runtime, executor, parent, std::move(task), [state](detail::Result<T> r) { state->complete(std::move(r)); },
        state->source);
    return JoinHandle<T>(state);
}

namespace this_task {

namespace detail_ {
template <class F>
struct Peek {
    F read;
    TaskContext* context = nullptr;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        context = h.promise().context;
        return false;
    }
    decltype(auto) await_resume() { return read(*context); }
};
template <class F>
Peek<F> peek(F f) {
    return Peek<F>{std::move(f)};
}
}  // namespace detail_

// The running task's context (not a suspension point).
inline auto context() {
    return detail_::peek([](TaskContext& c) -> TaskContext& { return c; });
}
// Whether the running task has been cancelled (not a suspension point).
inline auto isCancelled() {
    return detail_::peek([](TaskContext& c) { return c.stop.stop_requested(); });
}

struct SwitchAwaiter {
    Executor* target;
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) {
        detail::contextOf(h).executor = target;
        detail::resumeOn(*target, h, detail::contextOf(h));
    }
    void await_resume() const noexcept {}
};
// Moves the rest of the running task onto `executor`.
inline SwitchAwaiter switchTo(Executor& executor) { return SwitchAwaiter{&executor}; }

class SleepAwaiter {
public:
    explicit SleepAwaiter(Duration span) : span_(span) {}
    bool await_ready() const noexcept { return span_ <= Duration::zero(); }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        TaskContext& context = detail::contextOf(h);
        if (context.stop.stop_requested()) return false;
        clock_ = context.runtime->monotonic;
        auto state = std::make_shared<State>();
        state->handle = h;
        state->executor = context.executor;
        state->context = &context;
        state_ = state;
        std::lock_guard<std::mutex> guard(state->lock);
        state->onCancel = std::make_unique<std::stop_callback<Fire>>(context.stop, Fire{state.get()});
        state->timer = clock_->addTimer(clock_->now() + span_, [state] { state->fire(); });
        return true;
    }
    void await_resume();

private:
    struct State;
    struct Fire {
        State* state;
        void operator()() const noexcept;
    };
    struct State {
        std::coroutine_handle<> handle;
        Executor* executor = nullptr;
        const TaskContext* context = nullptr;
        std::atomic<bool> fired{false};
        std::mutex lock;  // held while the wake sources are set up and taken down
        MonotonicClock::TimerID timer = 0;
        std::unique_ptr<std::stop_callback<Fire>> onCancel;
        void fire() {
            if (!fired.exchange(true)) detail::resumeOn(*executor, handle, *context);
        }
    };

    Duration span_;
    MonotonicClock* clock_ = nullptr;
    std::shared_ptr<State> state_;
};

inline void SleepAwaiter::Fire::operator()() const noexcept { state->fire(); }

// Sleeps for `span` on the runtime's monotonic clock. Cancellation of the task ends the sleep early,
// without an error; a span of zero or less does not suspend.
inline SleepAwaiter sleep(Duration span) { return SleepAwaiter(span); }

}  // namespace this_task

namespace this_task {
// Runs `task` on `executor`, then comes back to the executor the caller was on.
template <class T>
Task<T> runOn(Executor& executor, Task<T> task) {
    TaskContext& context = co_await this_task::context();
    Executor* back = context.executor;
    if (back != &executor) co_await switchTo(executor);
    if constexpr (std::is_void_v<T>) {
        co_await task;
        if (back != &executor) co_await switchTo(*back);
    } else {
        T value = co_await task;
        if (back != &executor) co_await switchTo(*back);
        co_return value;
    }
}
}  // namespace this_task

// A task that sleeps for `span` (see this_task::sleep).
inline Task<void> sleeping(Duration span) { co_await this_task::sleep(span); }

// Suspends until the first of two top-level tasks has ended; returns 0 or 1 for the one that did. The
// other one is left running; its completion no longer reaches the caller.
class FirstOf {
public:
    FirstOf(std::shared_ptr<detail::JoinStateBase> a, std::shared_ptr<detail::JoinStateBase> b)
        : a_(std::move(a)), b_(std::move(b)) {}
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        const TaskContext* context = &detail::contextOf(h);
        Executor* executor = context->executor;
        auto shared = std::make_shared<Shared>();
        shared_ = shared;
        std::lock_guard<std::mutex> guard(shared->lock);
        auto offer = [shared, executor, context, h](int which) {
            if (!shared->once.claim()) return;
            shared->winner = which;
            detail::resumeOn(*executor, h, *context);
        };
        shared->waiterA = a_->onComplete([offer] { offer(0); });
        if (shared->waiterA == 0) offer(0);
        shared->waiterB = b_->onComplete([offer] { offer(1); });
        if (shared->waiterB == 0) offer(1);
        return true;
    }
    int await_resume();

private:
    struct Shared {
        detail::ResumeOnce once;
        int winner = -1;
        std::mutex lock;
        std::uint64_t waiterA = 0, waiterB = 0;
    };
    std::shared_ptr<detail::JoinStateBase> a_, b_;
    std::shared_ptr<Shared> shared_;
};

template <class A, class B>
FirstOf firstOf(const JoinHandle<A>& a, const JoinHandle<B>& b) {
    return FirstOf(a.state(), b.state());
}

// Child tasks started by one owner; cancelling the owner cancels them. The owner takes their results
// in the order they finish and should drain the group before leaving it; a group left with children
// still running cancels them.
template <class T>
class TaskGroup {
    static_assert(!std::is_void_v<T>, "a task group's children produce a value");

    struct State {
        std::mutex lock;
        std::deque<detail::Result<T>> finished;
        std::size_t running = 0;
        std::coroutine_handle<> waiter;
        Executor* waiterExecutor = nullptr;
        const TaskContext* waiterContext = nullptr;
    };

public:
    explicit TaskGroup(const TaskContext& owner)
        : runtime_(owner.runtime), executor_(owner.executor), state_(std::make_shared<State>()) {
        if (owner.stop.stop_possible()) link_.emplace(owner.stop, detail::RequestStop{source_});
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() {
        if (!isEmpty()) cancelAll();
    }

    // Starts a child on the owner's executor, or on `on`.
    void add(Task<T> task, Executor* on = nullptr) {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            ++state_->running;
        }
        detail::start(
            *runtime_, on ? *on : *executor_, source_.get_token(), std::move(task),
            [state = state_](detail::Result<T> r) {
                std::coroutine_handle<> waiter;
                Executor* executor = nullptr;
                const TaskContext* context = nullptr;
                {
                    std::lock_guard<std::mutex> guard(state->lock);
                    --state->running;
                    state->finished.push_back(std::move(r));
                    waiter = std::exchange(state->waiter, {});
                    executor = state->waiterExecutor;
                    context = state->waiterContext;
                }
                if (waiter) detail::resumeOn(*executor, waiter, *context);
            },
            std::stop_source());
    }
    void cancelAll() { source_.request_stop(); }
    bool isCancelled() const { return source_.stop_requested(); }
    bool isEmpty() const {
        std::lock_guard<std::mutex> guard(state_->lock);
        return state_->running == 0 && state_->finished.empty();
    }

    struct Awaiter {
        State* state;
        bool await_ready() const noexcept { return false; }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> h) {
            std::lock_guard<std::mutex> guard(state->lock);
            if (!state->finished.empty() || state->running == 0) return false;
            state->waiter = h;
            state->waiterExecutor = detail::contextOf(h).executor;
            state->waiterContext = &detail::contextOf(h);
            return true;
        }
        std::optional<T> await_resume() {
            detail::Result<T> r;
            {
                std::lock_guard<std::mutex> guard(state->lock);
                if (state->finished.empty()) return std::nullopt;
                r = std::move(state->finished.front());
                state->finished.pop_front();
            }
            if (r.error) std::rethrow_exception(r.error);
            return std::move(r.value);
        }
    };
    // The next child's result, in finishing order; nullopt once no child is left.
    Awaiter next() { return Awaiter{state_.get()}; }

private:
    const Runtime* runtime_;
    Executor* executor_;
    std::shared_ptr<State> state_;
    std::stop_source source_;
    std::optional<std::stop_callback<detail::RequestStop>> link_;
};

// A stream of values with an unbounded buffer: the producer yields and finishes through its
// Continuation, the consumer awaits next(). The termination handler runs once, when the consumer
// cancels or drops the stream or after the producer finished it.
template <class T>
class AsyncStream {
    struct State {
        std::mutex lock;
        std::deque<T> buffer;
        bool finished = false;
        bool cancelled = false;
        bool terminated = false;
        std::coroutine_handle<> waiter;
        Executor* waiterExecutor = nullptr;
        const TaskContext* waiterContext = nullptr;
        std::function<void()> onTermination;

        void terminate() {
            std::function<void()> handler;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (terminated) return;
                terminated = true;
                handler = std::move(onTermination);
            }
            if (handler) handler();
        }
        struct Waiter {
            std::coroutine_handle<> handle;
            Executor* executor = nullptr;
            const TaskContext* context = nullptr;
            void resume() const {
                if (handle) detail::resumeOn(*executor, handle, *context);
            }
        };
        // Under the lock: the waiting consumer, taken out.
        Waiter takeWaiter() { return {std::exchange(waiter, {}), waiterExecutor, waiterContext}; }
    };

public:
    class Continuation {
    public:
        // False, dropping the value, once the consumer has stopped or the stream has finished.
        bool yield(T value) const {
            typename State::Waiter waiter;
            {
                std::lock_guard<std::mutex> guard(state_->lock);
                if (state_->cancelled || state_->finished) return false;
                state_->buffer.push_back(std::move(value));
                waiter = state_->takeWaiter();
            }
            waiter.resume();
            return true;
        }
        void finish() const {
            typename State::Waiter waiter;
            {
                std::lock_guard<std::mutex> guard(state_->lock);
                if (state_->finished) return;
                state_->finished = true;
                waiter = state_->takeWaiter();
            }
            waiter.resume();
            state_->terminate();
        }
        // Runs at once when the stream has already terminated.
        void onTermination(std::function<void()> handler) const {
            {
                std::lock_guard<std::mutex> guard(state_->lock);
                if (!state_->terminated) {
                    state_->onTermination = std::move(handler);
                    return;
                }
            }
            handler();
        }
        bool isCancelled() const {
            std::lock_guard<std::mutex> guard(state_->lock);
            return state_->cancelled;
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<AsyncStream, Continuation> make() {
        auto state = std::make_shared<State>();
        return {AsyncStream(state), Continuation(state)};
    }

    AsyncStream(AsyncStream&& other) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            if (state_) cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~AsyncStream() {
        if (state_) cancel();
    }

    // The consumer stops: buffered and later values are dropped.
    void cancel() {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->cancelled = true;
            state_->buffer.clear();
        }
        state_->terminate();
    }

    struct Awaiter {
        State* state;
        bool await_ready() const noexcept { return false; }
        template <class P>
        bool await_suspend(std::coroutine_handle<P> h) {
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->cancelled || state->finished || !state->buffer.empty()) return false;
            state->waiter = h;
            state->waiterExecutor = detail::contextOf(h).executor;
            state->waiterContext = &detail::contextOf(h);
            return true;
        }
        std::optional<T> await_resume() {
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->cancelled || state->buffer.empty()) return std::nullopt;
            T value = std::move(state->buffer.front());
            state->buffer.pop_front();
            return value;
        }
    };
    // The next value; nullopt once the stream has finished and its buffer is read, or was cancelled.
    Awaiter next() { return Awaiter{state_.get()}; }

private:
    explicit AsyncStream(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace VeltraneKernel
