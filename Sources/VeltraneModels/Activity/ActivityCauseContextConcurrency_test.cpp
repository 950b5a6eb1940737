// The call-scope values seen from tasks that hop between threads. These tests also make up a second
// test program built with ThreadSanitizer.

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "VeltraneKernel/Concurrency/Runtime.h"
#include "VeltraneModels/Activity/ActivityCauseContext.h"

namespace VeltraneModels {
namespace {

using namespace std::chrono_literals;
using VeltraneKernel::Runtime;
using VeltraneKernel::Task;
using VeltraneKernel::TaskContext;
using VeltraneKernel::TaskGroup;
using RefreshKind = ActivityCauseContext::RefreshKind;
using Source = PlaybackCause::Source;
using Seen = std::pair<std::optional<Source>, std::optional<RefreshKind>>;

// An empty half of the pair means that no enclosing scope binds that value.
Seen seenHere() { return {ActivityCauseContext::source.get(), ActivityCauseContext::refresh.get()}; }

// Reads the values on pool threads and on the main executor, with sleeps between.
Task<std::set<Seen>> child(const Runtime* runtime, int hops) {
    // The set folds equal readings together, so a result with a single element proves that every
    // reading agreed.
    std::set<Seen> seen;
    for (int i = 0; i < hops; ++i) {
        co_await VeltraneKernel::this_task::switchTo(*runtime->concurrent);
        seen.insert(seenHere());
        // After the sleep the task may resume on another pool thread, where a value kept per
        // thread instead of per task would show up as a second element.
        co_await VeltraneKernel::this_task::sleep(100us);
        seen.insert(seenHere());
        co_await VeltraneKernel::this_task::switchTo(*runtime->main);
        seen.insert(seenHere());
    }
    co_return seen;
}

Task<std::set<Seen>> parent(const Runtime* runtime) {
    TaskContext& context = co_await VeltraneKernel::this_task::context();
    TaskGroup<std::set<Seen>> group(context);
    // Four children with 15 rounds of three readings give 180 readings for each parent, besides
    // the parent's own.
    for (int i = 0; i < 4; ++i) group.add(child(runtime, 15), runtime->concurrent);
    std::set<Seen> seen{seenHere()};
    while (auto one = co_await group.next()) seen.insert(one->begin(), one->end());
    co_return seen;
}

TEST(ActivityCauseContext, ChildTasksOnAThreadPoolSeeOnlyTheirOwnScope) {
    VeltraneKernel::SystemRuntime rt(4);
    const Runtime* runtime = &rt.runtime();
    using namespace ActivityCauseContext;
    // Both values are bound around parent, and its children are expected to inherit them, although
    // they are added to the group without a binding of their own.
    auto siri = rt.spawn(source.withValue(Source::siri, refresh.withValue(RefreshKind::push, parent(runtime))));
    auto remote = rt.spawn(source.withValue(Source::remote, parent(runtime)));
    // Declared outside the block so that the handle outlives the scope that the task was spawned
    // in.
    std::optional<VeltraneKernel::JoinHandle<std::set<Seen>>> inherited;
    {
        auto scope = refresh.bind(RefreshKind::manual);
        EXPECT_EQ(seenHere(), (Seen{std::nullopt, RefreshKind::manual}));
        // The binding may end while this task still runs, so the task has to keep the values it
        // was spawned with instead of looking at the spawning thread later.
        inherited = rt.spawn(parent(runtime));
    }
    // Spawned after the scope has closed, so it must see neither value, even with the other three
    // tasks running beside it.
    auto none = rt.spawn(parent(runtime));
    EXPECT_EQ(siri.get(), (std::set<Seen>{{Source::siri, RefreshKind::push}}));
    EXPECT_EQ(remote.get(), (std::set<Seen>{{Source::remote, std::nullopt}}));
    EXPECT_EQ(inherited->get(), (std::set<Seen>{{std::nullopt, RefreshKind::manual}}));
    EXPECT_EQ(none.get(), (std::set<Seen>{{std::nullopt, std::nullopt}}));
    // The bindings given to the spawned tasks must not leak into the test's own thread.
    EXPECT_EQ(seenHere(), (Seen{std::nullopt, std::nullopt}));
}

TEST(ActivityCauseContext, RefreshKindTexts) {
    using ActivityCauseContext::refreshKindTexts;
    EXPECT_EQ(refreshKindTexts.cases(),
              (std::array{RefreshKind::scheduled, RefreshKind::foreground, RefreshKind::push, RefreshKind::manual}));
    EXPECT_EQ(VeltraneKernel::rawValue(RefreshKind::foreground), "foreground");
    // Raw texts are matched with their case: "push" is a kind, "Push" is not.
    EXPECT_EQ(VeltraneKernel::fromRawValue<RefreshKind>("Push"), std::nullopt);
}

}  // namespace
}  // namespace VeltraneModels
