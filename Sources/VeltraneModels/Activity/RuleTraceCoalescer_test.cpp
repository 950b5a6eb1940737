/*
 * Drives the coalescer through its public calls: registerEntry opens a slot, then admit is asked
 * at chosen offsets from t. The order of calls matters, because a repeat moves the slot's time and
 * each registration may evict another fingerprint.
 */
#include "VeltraneModels/Activity/RuleTraceCoalescer.h"

#include <gtest/gtest.h>

#include <ostream>

#include "VeltraneModels/Activity/RuleEvaluationTrace.h"

namespace VeltraneModels {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Admission and not in the unnamed one below.
void PrintTo(const RuleTraceCoalescer::Admission& a, std::ostream* os) {
    if (a.isNew()) {
        *os << "new";
    } else {
        *os << "repeatOf(" << a.id() << ", " << a.count() << ")";
    }
}

namespace {

using VeltraneKernel::Date;
using Admission = RuleTraceCoalescer::Admission;

constexpr Date t{700000000};

TEST(RuleTraceCoalescer, FoldsWithinTheWindowOfTheLatestOccurrence) {
    // The edge is inclusive: 300 folds and 300.001 does not. In {200, 400} the second is 400 from
    // the registration but 200 from the latest occurrence, so it folds. In {301, 250, 550} the 550
    // folds because 250 moved the slot.
    struct Case {
        std::vector<double> admitsAfter;  // seconds after the registration, in order
        std::vector<Admission> expected;
    } cases[] = {
        {{300}, {Admission::repeatOf("row-1", 2)}},
        {{300.001}, {Admission::newEntry()}},
        {{200, 400}, {Admission::repeatOf("row-1", 2), Admission::repeatOf("row-1", 3)}},
        {{-300}, {Admission::repeatOf("row-1", 2)}},
        {{-300.001, 0}, {Admission::newEntry(), Admission::repeatOf("row-1", 2)}},
        // A stale occurrence changes nothing: the slot still measures from the registration.
        {{301, 250, 550}, {Admission::newEntry(), Admission::repeatOf("row-1", 2), Admission::repeatOf("row-1", 3)}},
    };
    for (const Case& c : cases) {
        RuleTraceCoalescer coalescer(RuleTraceLimits::coalesceWindow, 8);
        coalescer.registerEntry("fp", "row-1", t);
        std::vector<Admission> got;
        for (double after : c.admitsAfter) got.push_back(coalescer.admit("fp", t + after));
        EXPECT_EQ(got, c.expected) << c.admitsAfter.front();
    }
    RuleTraceCoalescer coalescer(300, 8);
    EXPECT_TRUE(coalescer.admit("never registered", t).isNew());
}

TEST(RuleTraceCoalescer, RemembersAtMostCapacityFingerprints) {
    RuleTraceCoalescer two(300, 2);
    two.registerEntry("a", "row-a", t);
    two.registerEntry("b", "row-b", t);
    two.registerEntry("c", "row-c", t);
    EXPECT_EQ(two.trackedCount(), 2u);
    EXPECT_TRUE(two.admit("a", t).isNew());
    EXPECT_EQ(two.admit("b", t), Admission::repeatOf("row-b", 2));
    // Back at the end of the order: b, the oldest, goes next.
    two.registerEntry("a", "row-a2", t);
    // Registering "a" again already pushed out "b", turning [b, c] into [c, a]; this one pushes
    // out "c" and leaves [a, d].
    two.registerEntry("d", "row-d", t);
    EXPECT_TRUE(two.admit("b", t).isNew());
    EXPECT_EQ(two.admit("a", t), Admission::repeatOf("row-a2", 2));

    // With nothing to keep, registerEntry evicts the entry it has just added, before it returns.
    for (std::int64_t capacity : {0, -3}) {
        RuleTraceCoalescer none(300, capacity);
        none.registerEntry("a", "row-a", t);
        EXPECT_EQ(none.trackedCount(), 0u);
        EXPECT_TRUE(none.admit("a", t).isNew());
        EXPECT_EQ(none.capacity(), capacity);
    }
}

TEST(RuleTraceCoalescer, RegisteringAgainRestartsTheCountInPlace) {
    RuleTraceCoalescer coalescer(300, 2);
    coalescer.registerEntry("a", "row-1", t);
    coalescer.registerEntry("b", "row-b", t);
    EXPECT_EQ(coalescer.admit("a", t + 10), Admission::repeatOf("row-1", 2));
    // Registration never looks at the window: it replaces the row id, count and time, while order_
    // stays [a, b].
    coalescer.registerEntry("a", "row-2", t + 1000);
    EXPECT_EQ(coalescer.admit("a", t + 1100), Admission::repeatOf("row-2", 2));
    // "a" kept its first place, so it leaves before "b".
    coalescer.registerEntry("c", "row-c", t);
    EXPECT_TRUE(coalescer.admit("a", t + 1100).isNew());
    EXPECT_EQ(coalescer.admit("b", t), Admission::repeatOf("row-b", 2));
}

}  // namespace
}  // namespace VeltraneModels
