/*
 * Waits for a task or a timer, whichever ends first, and cancels just the timer when the task wins
 * the wait.
 */
#include "VeltraneKernel/Concurrency/BoundedRefresh.h"

namespace VeltraneKernel::BoundedRefresh {

Task<void> firstToFinish(JoinHandle<void> watched, double timeout) {
    const Duration span = durationFromSeconds(timeout);
    TaskContext& context = co_await this_task::context();
    auto timer = spawn(*context.runtime, *context.executor, sleeping(span));
    if (co_await firstOf(watched, timer) == 0) timer.cancel();
}

}  // namespace VeltraneKernel::BoundedRefresh
