#pragma once
// Where the pieces of asynchronous work run: a serial executor (one job at a time, in order) and a
// pool of threads for concurrent work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace VeltraneKernel {

class Executor {
public:
    virtual ~Executor() = default;
    // Queues a job; never runs it on the calling thread before returning.
    virtual void post(std::function<void()> job) = 0;
};

// Runs its jobs one at a time in the order they were posted, on whichever thread drives it.
class SerialExecutor final : public Executor {
public:
    void post(std::function<void()> job) override;
    // Runs jobs until none is queued; returns how many ran.
    std::size_t runUntilIdle();
    // Runs jobs as they come until stop is requested.
    void run(std::stop_token stop);

private:
    std::size_t drain(std::unique_lock<std::mutex>& guard);

    std::mutex lock_;
    std::mutex driving_;  // held by the one thread running jobs
    std::condition_variable_any ready_;
    std::deque<std::function<void()>> jobs_;
};

// A fixed number of threads taking jobs from one queue. Destruction runs the queued jobs first.
class ThreadPool final : public Executor {
public:
    explicit ThreadPool(unsigned threads);
    ~ThreadPool() override;
    void post(std::function<void()> job) override;
    // No job queued or running.
    bool isIdle() const;

private:
    mutable std::mutex lock_;
    std::condition_variable_any ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t active_ = 0;
    std::vector<std::jthread> workers_;
};

}  // namespace VeltraneKernel
