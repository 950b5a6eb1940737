/*
 * Compares whole Result and Intent values, so a key that also turns up in a second set fails the
 * test.
 */
#include "VeltraneModels/Library/FeedURLSyncPlan.h"

#include <gtest/gtest.h>

namespace VeltraneModels {
namespace {

using FeedURLSyncPlan::Intent;
using FeedURLSyncPlan::Keys;
using FeedURLSyncPlan::Result;

// Results list pull, removeLocal, upload, deleteRemote, nextKnown. A key that is only known leaves
// every set and is so forgotten. In "exact strings" the host's letter case makes two keys: one is
// pulled, the other removed here.
TEST(FeedURLSyncPlan, Reconcile) {
    struct Case {
        const char* name;
        Keys local, remote, known;
        Result result;
    } cases[] = {
        {"nothing anywhere", {}, {}, {}, {}},
        {"first run", {"a", "both"}, {"b", "both"}, {}, {{"b"}, {}, {"a"}, {}, {"both"}}},
        {"in all three", {"k"}, {"k"}, {"k"}, {{}, {}, {}, {}, {"k"}}},
        {"only known", {}, {}, {"k"}, {}},
        {"removed on the other side", {"k"}, {}, {"k"}, {{}, {"k"}, {}, {}, {}}},
        {"removed on this device", {}, {"k"}, {"k"}, {{}, {}, {}, {"k"}, {}}},
        {"exact strings",
         {"https://a.example/feed"},
         {"https://A.example/feed"},
         {"https://a.example/feed"},
         {{"https://A.example/feed"}, {"https://a.example/feed"}, {}, {}, {}}},
    };
    for (const Case& c : cases) EXPECT_EQ(FeedURLSyncPlan::reconcile(c.local, c.remote, c.known), c.result) << c.name;
}

TEST(FeedURLSyncPlan, IntentSplitsEveryPlannedDeletion) {
    // "pulled" sits outside deleteRemote and must be ignored, as must "elsewhere" and "other",
    // which were never planned. "servedPending" is in both arguments and must land in prune alone.
    const Result planned{{"pulled"}, {}, {}, {"pending", "lost", "served", "servedPending"}, {}};
    const Intent intent = FeedURLSyncPlan::applyIntent(planned, {"pending", "servedPending", "elsewhere"},
                                                       {"served", "servedPending", "other"});
    EXPECT_EQ(intent, (Intent{{"pending"}, {"lost"}, {"served", "servedPending"}}));
    EXPECT_EQ(FeedURLSyncPlan::applyIntent(Result{}, {"a"}, {"b"}), Intent{});
}

}  // namespace
}  // namespace VeltraneModels
