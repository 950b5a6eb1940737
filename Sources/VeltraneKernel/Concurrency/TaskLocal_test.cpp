/*
 * Checks which value a task-local yields inside tasks, in nested scopes of the calling code and
 * after a body throws. The helper coroutines sleep briefly before they read an optional text and a
 * number, so the values have to survive a suspension. The tests spawn them on a ManualRuntime,
 * advance its time by hand and compare the "text/number" strings that come back.
 */
#include "VeltraneKernel/Concurrency/TaskLocal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "VeltraneKernel/Concurrency/Runtime.h"

using namespace VeltraneKernel;
using namespace std::chrono_literals;

namespace {

inline constexpr TaskLocal<std::optional<std::string>> who{};
inline constexpr TaskLocal<int> depth{7};

// With nothing bound the result is "-/7". A log, when given, is written after the sleep and so
// must outlive the task.
Task<std::string> seen(std::vector<std::string>* log = nullptr) {
    co_await this_task::sleep(1ms);
    std::string text = who.get().value_or("-") + "/" + std::to_string(depth.get());
    if (log) log->push_back(text);
    co_return text;
}

// Reads before, inside and after two stacked bindings; under "task" the three parts are "task/7",
// "inner/2" and "task/7".
Task<std::string> nested() {
    std::string outer = co_await seen();
    std::string inner = co_await depth.withValue(2, who.withValue("inner", seen()));
    std::string after = co_await seen();
    co_return outer + " " + inner + " " + after;
}

Task<int> failing() {
    co_await this_task::sleep(1ms);
    throw std::runtime_error("boom");
}

Task<std::string> afterFailure() {
    try {
        co_await who.withValue("failing", failing());
    } catch (const std::runtime_error&) {
    }
    co_return co_await seen();
}

}  // namespace

TEST(TaskLocal, InnermostBindingWinsAndEndsWithItsScope) {
    ManualRuntime rt;
    EXPECT_EQ(who.get(), std::nullopt);
    EXPECT_EQ(depth.get(), 7);
    {
        auto outer = who.bind("outer");
        {
            // A bound nullopt is a value of its own: it hides "outer" instead of falling through
            // to it.
            auto inner = who.bind(std::nullopt);
            EXPECT_EQ(who.get(), std::nullopt);
        }
        EXPECT_EQ(who.get(), "outer");
        // A task started inside a scope inherits it; the withValue binding holds only for its body.
        auto h = rt.spawn(who.withValue("task", nested()));
        auto plain = rt.spawn(nested());
        rt.advance(10ms);
        EXPECT_EQ(h.take(), "task/7 inner/2 task/7");
        EXPECT_EQ(plain.take(), "outer/7 inner/2 outer/7");
    }
    EXPECT_EQ(who.get(), std::nullopt);
    // Work resumed later by the executor sees its task's values, not the calling thread's.
    auto late = rt.spawn(seen());
    // Bound only after the spawn, yet still in force while advance runs the task on this thread.
    auto scope = who.bind("caller");
    rt.advance(10ms);
    EXPECT_EQ(late.take(), "-/7");
}

TEST(TaskLocal, ThrowingBodyRestoresTheOuterBinding) {
    ManualRuntime rt;
    // The exception leaves the "failing" scope inside afterFailure, so the read that follows has
    // to find "outer" again.
    auto h = rt.spawn(who.withValue("outer", afterFailure()));
    rt.advance(10ms);
    EXPECT_EQ(h.take(), "outer/7");
}

TEST(TaskLocal, GroupChildrenInheritTheBindingAtTheirStart) {
    ManualRuntime rt;
    auto parent = [](std::vector<std::string>* log) -> Task<void> {
        TaskContext& context = co_await this_task::context();
        TaskGroup<std::string> group(context);
        group.add(seen(log));
        // This body ends as soon as it has added the child, so the child wakes and reads after the
        // scope is over and must still report "second".
        co_await who.withValue("second", [](TaskGroup<std::string>* g, std::vector<std::string>* l) -> Task<void> {
            g->add(seen(l));
            co_return;
        }(&group, log));
        while (co_await group.next()) {
        }
    };
    std::vector<std::string> log;
    auto h = rt.spawn(who.withValue("first", parent(&log)));
    rt.advance(10ms);
    h.take();
    // Both children sleep for the same 1 ms, and their order is not what is tested here.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"first/7", "second/7"}));
}
