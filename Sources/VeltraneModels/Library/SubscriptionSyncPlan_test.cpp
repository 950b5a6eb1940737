/*
 * Runs both reconcile overloads and needsUpload over tables of small cases, each labelled with a
 * name that a failure prints. The reconcile tests compare whole result structs, so a list or set
 * that a case leaves out must come back empty. The needsUpload test starts from one row that
 * matches a remote subscription and changes one field at a time.
 */
#include "VeltraneModels/Library/SubscriptionSyncPlan.h"

#include <gtest/gtest.h>

#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels {
namespace {

using SubscriptionSyncPlan::IDList;
using SubscriptionSyncPlan::IDs;
using SubscriptionSyncPlan::IntentResult;
using SubscriptionSyncPlan::Result;
using SubscriptionSyncPlan::RowFields;
using VeltraneKernel::Date;

TEST(SubscriptionSyncPlan, ThreeWay) {
    // The last case fills the result by position and mixes all outcomes: k2 is local and known but
    // not remote, so it is unsubscribed locally, while k1 is remote and known but not local, so it
    // is unsubscribed remotely. Neither stays in the next known set.
    struct Case {
        const char* name;
        IDs local, remote, known;
        Result result;
    } cases[] = {
        {"empty", {}, {}, {}, {}},
        {"everywhere", {"a"}, {"a"}, {"a"}, {.nextKnownSyncedIDs = {"a"}}},
        {"both sides, not known yet", {"a"}, {"a"}, {}, {.nextKnownSyncedIDs = {"a"}}},
        {"only known", {}, {}, {"a"}, {}},
        {"new here", {"a"}, {}, {}, {.toSubscribeRemotely = {"a"}, .nextKnownSyncedIDs = {"a"}}},
        {"new there", {}, {"a"}, {}, {.toSubscribeLocally = {"a"}}},
        {"removed there", {"a"}, {}, {"a"}, {.toUnsubscribeLocally = {"a"}}},
        {"removed here", {}, {"a"}, {"a"}, {.toUnsubscribeRemotely = {"a"}}},
        {"lists ascend",
         {"c", "a", "both", "k2"},
         {"d", "b", "both", "k1"},
         {"k1", "k2"},
         {{"b", "d"}, {"k2"}, {"a", "c"}, {"k1"}, {"a", "both", "c"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SubscriptionSyncPlan::reconcile(c.local, c.remote, c.known), c.result) << c.name;
}

TEST(SubscriptionSyncPlan, Intent) {
    // The sets stand in the order of the parameters: local shows, documents, remote, known,
    // pending. Swapping two of them still compiles, as they share one type. One case can fill
    // several lists: l1 and l2 are known and local only, without documents, so both are
    // unsubscribed locally and listed for document repair.
    struct Case {
        const char* name;
        IDs local, documents, remote, known, pending;
        IntentResult result;
    } cases[] = {
        {"empty", {}, {}, {}, {}, {}, {}},
        {"pulls ascend", {}, {}, {"b", "a"}, {}, {}, {.toPullLocally = {"a", "b"}}},
        {"local without document", {"a"}, {}, {"a"}, {}, {}, {.repairDocuments = {"a"}, .nextKnownSyncedIDs = {"a"}}},
        {"missing locally is pulled, not deleted", {}, {}, {"a"}, {"a"}, {}, {.toPullLocally = {"a"}}},
        {"pending removal still on the backend", {}, {}, {"a"}, {"a"}, {"a"}, {.toDeleteRemotely = {"a"}}},
        {"pending removal carried out", {}, {}, {}, {}, {"a"}, {.clearedPendingRemovals = {"a"}}},
        {"carried out, document left", {}, {"a"}, {}, {"a"}, {"a"}, {.clearedPendingRemovals = {"a"}}},
        {"subscribed again after a removal",
         {"a"},
         {"a"},
         {},
         {},
         {"a"},
         {.toSubscribeRemotely = {"a"}, .clearedPendingRemovals = {"a"}, .nextKnownSyncedIDs = {"a"}}},
        {"subscribed again, on the backend",
         {"a"},
         {"a"},
         {"a"},
         {},
         {"a"},
         {.clearedPendingRemovals = {"a"}, .nextKnownSyncedIDs = {"a"}}},
        {"removed on the backend", {"a"}, {"a"}, {}, {"a"}, {}, {.toUnsubscribeLocally = {"a"}}},
        {"new here", {"a"}, {"a"}, {}, {}, {}, {.toSubscribeRemotely = {"a"}, .nextKnownSyncedIDs = {"a"}}},
        {"document alone is pulled", {}, {"a"}, {}, {}, {}, {.toPullLocally = {"a"}}},
        {"stale document", {}, {"a"}, {}, {"a"}, {}, {.staleDocuments = {"a"}}},
        {"every list ascends",
         {"l2", "l1"},
         {},
         {},
         {"l2", "l1"},
         {},
         {.toUnsubscribeLocally = {"l1", "l2"}, .repairDocuments = {"l1", "l2"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SubscriptionSyncPlan::reconcile(c.local, c.documents, c.remote, c.known, c.pending), c.result)
            << c.name;
}

TEST(SubscriptionSyncPlan, NeedsUpload) {
    const Date t = *BackendDate::parse("2024-03-05T14:07:09Z");
    // Carries a title and an updatedAt 100 seconds after the other instants. RowFields has
    // neither, so the equal case also shows that they do not count.
    const Subscription remote(PodcastID("p1"), std::nullopt, std::nullopt, "Remote title", std::nullopt, t, true, false,
                              "batch", t, t, std::nullopt, t + 100, true, std::nullopt);
    // The baseline: notify on, autoDownload off, as in the remote record.
    const RowFields same{true, false, "batch", t, t};
    struct Case {
        const char* name;
        RowFields row;
        bool upload;
    } cases[] = {
        {"equal in the five fields", same, false},
        {"notify", {false, false, "batch", t, t}, true},
        {"autoDownload", {true, true, "batch", t, t}, true},
        {"batch absent", {true, false, std::nullopt, t, t}, true},
        {"batch differs", {true, false, "Batch", t, t}, true},
        {"importedAt absent", {true, false, "batch", std::nullopt, t}, true},
        {"importedAt 2 ms later", {true, false, "batch", t + 0.002, t}, true},
        {"reviewedAt 0.5 ms apart", {true, false, "batch", t, t + 0.0005}, false},
        {"reviewedAt absent", {true, false, "batch", t, std::nullopt}, true},
    };
    // Dates are offset in seconds: 0.002 is 2 ms and counts as a change, 0.0005 is half a
    // millisecond and does not.
    for (const Case& c : cases) EXPECT_EQ(SubscriptionSyncPlan::needsUpload(c.row, remote), c.upload) << c.name;

    // With the three optional fields absent on both sides nothing differs, so absence alone asks
    // for no upload.
    Subscription bare = remote;
    bare.importBatchId.reset();
    bare.importedAt.reset();
    bare.reviewedAt.reset();
    EXPECT_FALSE(SubscriptionSyncPlan::needsUpload(RowFields{true, false}, bare));
}

}  // namespace
}  // namespace VeltraneModels
