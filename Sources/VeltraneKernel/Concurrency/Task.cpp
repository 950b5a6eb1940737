/*
 * Publishes a task's result and done flag under one lock, then wakes blocked threads and runs the
 * registered waiters. Sleeps and first-of-two waits lock their shared state on resuming. A resume
 * on another thread can overtake await_suspend, and the lock holds it until the timer and waiter
 * ids are stored.
 */
#include "VeltraneKernel/Concurrency/Task.h"

namespace VeltraneKernel {
namespace detail {

bool JoinStateBase::isDone() const {
    std::lock_guard<std::mutex> guard(lock_);
    return done_;
}

void JoinStateBase::wait() const {
    std::unique_lock<std::mutex> guard(lock_);
    ended_.wait(guard, [this] { return done_; });
}

std::uint64_t JoinStateBase::onComplete(std::function<void()> fn) {
    std::lock_guard<std::mutex> guard(lock_);
    // Ids start at 1, so 0 can only mean that the callback was not kept.
    if (done_) return 0;
    std::uint64_t id = nextWaiter_++;
    waiters_.emplace(id, std::move(fn));
    return id;
}

void JoinStateBase::removeWaiter(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> guard(lock_);
    auto found = waiters_.find(id);
    if (found == waiters_.end()) return;
    dropped = std::move(found->second);
    waiters_.erase(found);
}

void JoinStateBase::finish(const std::function<void()>& store) {
    std::map<std::uint64_t, std::function<void()>> waiters;
    {
        std::lock_guard<std::mutex> guard(lock_);
        store();
        done_ = true;
        // Emptied under the lock but run outside it, so a waiter may call back into this object
        // without deadlock.
        waiters.swap(waiters_);
    }
    ended_.notify_all();
    for (auto& [id, fn] : waiters) fn();
}

}  // namespace detail

void this_task::SleepAwaiter::await_resume() {
    if (!state_) return;
    std::unique_ptr<std::stop_callback<Fire>> onCancel;
    MonotonicClock::TimerID timer;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        onCancel = std::move(state_->onCancel);
        timer = state_->timer;
    }
    // Waits for a cancel callback running on another thread; it holds a raw pointer to the state,
    // so state_ goes last.
    onCancel.reset();
    if (timer != 0) clock_->removeTimer(timer);
    state_.reset();
}

int FirstOf::await_resume() {
    std::uint64_t loser;
    int winner;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        winner = shared_->winner;
        loser = winner == 0 ? shared_->waiterB : shared_->waiterA;
    }
    // The loser's completion has nothing left to resume.
    if (loser != 0) (winner == 0 ? b_ : a_)->removeWaiter(loser);
    return winner;
}

}  // namespace VeltraneKernel
