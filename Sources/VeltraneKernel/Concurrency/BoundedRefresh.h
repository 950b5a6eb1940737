#pragma once
// One asynchronous fetch per key of an ordered list, with at most `concurrency` fetches in flight, a
// timeout per fetch and an overall deadline after which no further fetch starts. `run` waits for every
// started key and returns their outcomes; `stream` hands out each key's result as soon as it is done.
// Fetches run on the runtime's concurrent executor and must return soon after they are cancelled.

#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VeltraneKernel/Concurrency/Task.h"
#include "VeltraneKernel/Time/Clock.h"

namespace VeltraneKernel::BoundedRefresh {

enum class Outcome { completed, timedOut };

template <class Value>
class Settled {
public:
    static Settled completed(Value value) { return Settled(std::move(value)); }
    static Settled timedOut() { return Settled(); }

    bool isCompleted() const { return value_.has_value(); }
    // The fetched value, when completed.
    const Value* value() const { return value_ ? &*value_ : nullptr; }
    bool operator==(const Settled&) const = default;

private:
    Settled() = default;
    explicit Settled(Value value) : value_(std::move(value)) {}
    std::optional<Value> value_;
};

// Zero and negative concurrency mean one at a time.
inline std::size_t slotLimit(int concurrency) { return concurrency >= 2 ? static_cast<std::size_t>(concurrency) : 1; }

namespace detail {

template <class Result>
Result timedOutResult() {
    if constexpr (std::is_same_v<Result, Outcome>) {
        return Outcome::timedOut;
    } else {
        return Result::timedOut();
    }
}

template <class Result, class Key, class Fetch>
Task<Result> fetchChild(Fetch fetch, Key key) {
    if constexpr (std::is_same_v<Result, Outcome>) {
        co_await fetch(std::move(key));
        co_return Outcome::completed;
    } else {
        co_return Result::completed(co_await fetch(std::move(key)));
    }
}

template <class Result>
Task<Result> timerChild(Duration timeout) {
    co_await this_task::sleep(timeout);  // cancelled or elapsed alike
    co_return timedOutResult<Result>();
}

// The fetch against its timer: the first to finish decides; the other is cancelled and awaited.
template <class Result, class Key, class Fetch>
Task<std::pair<Key, Result>> race(Key key, Duration timeout, Fetch fetch) {
    TaskGroup<Result> group(co_await this_task::context());
    group.add(fetchChild<Result, Key>(std::move(fetch), key));
    group.add(timerChild<Result>(timeout));
    std::optional<Result> first = co_await group.next();
    group.cancelAll();
    while (co_await group.next()) {
    }
    co_return std::pair<Key, Result>(std::move(key), first ? std::move(*first) : timedOutResult<Result>());
}

// Starts keys while slots are free, the deadline has not passed and the task is not cancelled, and
// hands each finished pair to `report`.
template <class Result, class Key, class Fetch, class Report>
Task<void> refresh(std::vector<Key> order, int concurrency, Duration timeout, double overallDeadline, Date startedAt,
                   Fetch fetch, Report report) {
    TaskContext& context = co_await this_task::context();
    TaskGroup<std::pair<Key, Result>> group(context);
    std::size_t next = 0;
    auto startNext = [&] {
        if (next >= order.size()) return;
        // Once the consumer has stopped, nothing more is fetched.
        if (context.stop.stop_requested()) return;
        const double elapsed = context.runtime->wall->now() - startedAt;
        if (!(overallDeadline > elapsed)) return;
        group.add(race<Result, Key>(order[next++], timeout, fetch), context.runtime->concurrent);
    };
    for (std::size_t i = 0; i < slotLimit(concurrency); ++i) startNext();
    while (auto finished = co_await group.next()) {
        report(std::move(*finished));
        startNext();
    }
}

}  // namespace detail

// Fetches every key it gets to and returns the outcome per key (a key listed twice keeps the outcome
// reported last). Keys not started before the deadline are absent. A timeout that is not a finite
// number throws std::invalid_argument; a fetch that throws ends the run with its exception (and
// finishes a stream early).
template <class Key, class Hash = std::hash<Key>>
Task<std::unordered_map<Key, Outcome, Hash>> run(std::vector<Key> order, int concurrency, double perItemTimeout,
                                                 double overallDeadline, Date startedAt,
                                                 std::function<Task<void>(Key)> fetch) {
    const Duration timeout = durationFromSeconds(perItemTimeout);
    std::unordered_map<Key, Outcome, Hash> outcomes;
    if (order.empty()) co_return outcomes;
    co_await detail::refresh<Outcome, Key>(std::move(order), concurrency, timeout, overallDeadline, startedAt,
                                           std::move(fetch), [&](std::pair<Key, Outcome> finished) {
                                               outcomes.insert_or_assign(std::move(finished.first), finished.second);
                                           });
    co_return outcomes;
}

template <class Key, class Value>
using StreamOf = AsyncStream<std::pair<Key, Settled<Value>>>;

namespace detail {
template <class Key, class Value>
Task<void> produce(std::vector<Key> order, int concurrency, Duration timeout, double overallDeadline, Date startedAt,
                   std::function<Task<Value>(Key)> fetch, typename StreamOf<Key, Value>::Continuation out) {
    try {
        co_await refresh<Settled<Value>, Key>(
            std::move(order), concurrency, timeout, overallDeadline, startedAt, std::move(fetch),
            [&](std::pair<Key, Settled<Value>> finished) { out.yield(std::move(finished)); });
    } catch (...) {
        out.finish();  // the consumer is not left waiting
        throw;
    }
    out.finish();
}
}  // namespace detail

// Returns at once; the work starts now, on a task of its own. Pairs come in the order the keys finish.
// Cancelling or dropping the stream cancels the work: in-flight fetches see cancellation and no
// further key is started.
template <class Key, class Value>
StreamOf<Key, Value> stream(const Runtime& runtime, std::vector<Key> order, int concurrency, double perItemTimeout,
                            double overallDeadline, Date startedAt, std::function<Task<Value>(Key)> fetch) {
    const Duration timeout = durationFromSeconds(perItemTimeout);
    auto made = StreamOf<Key, Value>::make();
    if (order.empty()) {
        made.second.finish();
        return std::move(made.first);
    }
    auto producer = spawn(runtime, *runtime.concurrent,
                          detail::produce<Key, Value>(std::move(order), concurrency, timeout, overallDeadline,
                                                      startedAt, std::move(fetch), made.second));
    made.second.onTermination([producer] { producer.cancel(); });
    return std::move(made.first);
}

// Returns when the watched task has ended or the timeout has passed, whichever comes first. The
// watched task is never cancelled; the timer is, when the task ends first.
Task<void> firstToFinish(JoinHandle<void> watched, double timeout);

}  // namespace VeltraneKernel::BoundedRefresh
