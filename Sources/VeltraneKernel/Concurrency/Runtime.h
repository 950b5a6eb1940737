#pragma once
// Ready-made runtimes: the system one (a main serial executor on its own thread, a thread pool, the
// boot-time clock and the wall clock) and a manual one for tests, whose clocks move only when told.

#include <thread>

#include "VeltraneKernel/Concurrency/Task.h"
#include "VeltraneKernel/Time/Clock.h"

namespace VeltraneKernel {

class SystemRuntime {
public:
    // `concurrentThreads` 0 takes the number of cores.
    explicit SystemRuntime(unsigned concurrentThreads = 0);
    // Runs what is left to do on either executor first; tasks still waiting for a timer stay behind.
    ~SystemRuntime();
    SystemRuntime(const SystemRuntime&) = delete;
    SystemRuntime& operator=(const SystemRuntime&) = delete;

    const Runtime& runtime() const { return runtime_; }
    template <class T>
    JoinHandle<T> spawn(Task<T> task) {
        return VeltraneKernel::spawn(runtime_, main_, std::move(task));
    }

private:
    SerialExecutor main_;
    ThreadPool pool_;
    SystemClock wall_;
    Runtime runtime_;
    std::jthread mainThread_;
};

// Everything runs on the thread that calls runUntilIdle or advance; concurrent work shares the one
// serial executor, so runs are repeatable.
class ManualRuntime {
public:
    explicit ManualRuntime(Date wallStart = Date{0});
    ManualRuntime(const ManualRuntime&) = delete;
    ManualRuntime& operator=(const ManualRuntime&) = delete;

    const Runtime& runtime() const { return runtime_; }
    SerialExecutor& executor() { return executor_; }
    ManualMonotonicClock& monotonic() { return monotonic_; }
    ManualClock& wall() { return wall_; }

    template <class T>
    JoinHandle<T> spawn(Task<T> task, std::stop_token parent = {}) {
        return VeltraneKernel::spawn(runtime_, executor_, std::move(task), parent);
    }
    std::size_t runUntilIdle() { return executor_.runUntilIdle(); }
    // Moves both clocks forward, stopping at every timer deadline on the way to run what it woke.
    void advance(Duration by);
    // Milliseconds since the runtime was made, on the monotonic clock.
    std::int64_t elapsedMilliseconds() const;

private:
    SerialExecutor executor_;
    ManualMonotonicClock monotonic_;
    ManualClock wall_;
    Runtime runtime_;
};

}  // namespace VeltraneKernel
