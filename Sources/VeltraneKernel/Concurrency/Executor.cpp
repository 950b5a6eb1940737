/*
 * Queues jobs and runs them either in order on one driving thread or on a set of pool workers. In
 * both cases `post` appends under `lock_` and wakes one waiter, and jobs run with that lock
 * released so that they can post more. A job must not drive its own serial executor, because
 * `driving_` is already held.
 */
#include "VeltraneKernel/Concurrency/Executor.h"

namespace VeltraneKernel {

void SerialExecutor::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

std::size_t SerialExecutor::drain(std::unique_lock<std::mutex>& guard) {
    std::size_t ran = 0;
    while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        job();
        // Destroys the job's captures while the lock is free, since a destructor that posts would
        // otherwise block on it.
        job = nullptr;
        ++ran;
        guard.lock();
    }
    return ran;
}

std::size_t SerialExecutor::runUntilIdle() {
    std::lock_guard<std::mutex> driving(driving_);
    std::unique_lock<std::mutex> guard(lock_);
    return drain(guard);
}

void SerialExecutor::run(std::stop_token stop) {
    std::lock_guard<std::mutex> driving(driving_);
    std::unique_lock<std::mutex> guard(lock_);
    while (!stop.stop_requested()) {
        drain(guard);
        ready_.wait(guard, stop, [this] { return !jobs_.empty(); });
    }
}

ThreadPool::ThreadPool(unsigned threads) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([this](std::stop_token stop) {
            std::unique_lock<std::mutex> guard(lock_);
            while (true) {
                ready_.wait(guard, stop, [this] { return !jobs_.empty(); });
                // The wait can end on stop with jobs still queued, so a worker leaves only once
                // the queue is empty.
                if (jobs_.empty()) return;  // stopping with nothing left
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                // Counted under the same lock as the pop, so `isIdle` cannot miss a job between
                // queue and execution.
                ++active_;
                guard.unlock();
                job();
                job = nullptr;
                guard.lock();
                --active_;
            }
        });
    }
}

ThreadPool::~ThreadPool() {
    for (auto& worker : workers_) worker.request_stop();
    ready_.notify_all();
    workers_.clear();  // joins
}

bool ThreadPool::isIdle() const {
    std::lock_guard<std::mutex> guard(lock_);
    return jobs_.empty() && active_ == 0;
}

void ThreadPool::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

}  // namespace VeltraneKernel
