/*
 * Sorts each podcast identifier into the actions of one sync pass by testing which input sets hold
 * it. Both reconcile overloads walk one sorted union of their inputs and only append, so their
 * lists ascend without a sort of their own. The next known set starts empty, so an identifier that
 * no branch inserts is forgotten. needsUpload stands apart and compares one row with one remote
 * record.
 */
#include "VeltraneModels/Library/SubscriptionSyncPlan.h"

#include <algorithm>
#include <initializer_list>

#include "VeltraneModels/Library/BackendDate.h"

namespace VeltraneModels::SubscriptionSyncPlan {

namespace {

// Every identifier of the sets once, ascending by text.
IDList sortedUnion(std::initializer_list<const IDs*> sets) {
    // The hash set drops duplicates but iterates in no fixed order, hence the sort below.
    IDs all;
    for (const IDs* set : sets) all.insert(set->begin(), set->end());
    IDList ids(all.begin(), all.end());
    std::sort(ids.begin(), ids.end(), [](const PodcastID& a, const PodcastID& b) { return a.rawValue < b.rawValue; });
    return ids;
}

}  // namespace

Result reconcile(const IDs& local, const IDs& remote, const IDs& knownSyncedIDs) {
    Result r;
    for (const PodcastID& id : sortedUnion({&local, &remote, &knownSyncedIDs})) {
        const bool inL = local.contains(id), inR = remote.contains(id), inK = knownSyncedIDs.contains(id);
        if (inL && inR) {
            r.nextKnownSyncedIDs.insert(id);
        } else if (inL) {
            if (inK) {
                // Left out of the next known set: a pass given that set while the local show still
                // exists would subscribe it remotely again.
                r.toUnsubscribeLocally.push_back(id);
            } else {
                r.toSubscribeRemotely.push_back(id);
                r.nextKnownSyncedIDs.insert(id);
            }
        } else if (inR) {
            (inK ? r.toUnsubscribeRemotely : r.toSubscribeLocally).push_back(id);
        }
    }
    return r;
}

IntentResult reconcile(const IDs& localShows, const IDs& documents, const IDs& remote, const IDs& knownSyncedIDs,
                       const IDs& pendingRemovals) {
    IntentResult r;
    for (const PodcastID& id : sortedUnion({&localShows, &documents, &remote, &knownSyncedIDs, &pendingRemovals})) {
        const bool inD = documents.contains(id), inR = remote.contains(id), inK = knownSyncedIDs.contains(id),
                   inP = pendingRemovals.contains(id);
        if (localShows.contains(id)) {
            if (!inD) r.repairDocuments.push_back(id);
            if (inR) {
                r.nextKnownSyncedIDs.insert(id);
                if (inP) r.clearedPendingRemovals.insert(id);  // subscribed again
            } else if (inP) {
                // Tested before inK, since a known show that was removed and then subscribed again
                // would otherwise be unsubscribed locally.
                r.clearedPendingRemovals.insert(id);
                r.toSubscribeRemotely.push_back(id);
                r.nextKnownSyncedIDs.insert(id);
            } else if (inK) {
                r.toUnsubscribeLocally.push_back(id);
            } else {
                r.toSubscribeRemotely.push_back(id);
                r.nextKnownSyncedIDs.insert(id);
            }
        } else if (inP) {
            if (inR)
                r.toDeleteRemotely.push_back(id);  // stays pending
            else
                r.clearedPendingRemovals.insert(id);
        } else if (inR) {
            // Being known makes no difference here: without a pending removal, a show missing
            // locally is pulled and not deleted remotely.
            r.toPullLocally.push_back(id);
        } else if (inD) {
            (inK ? r.staleDocuments : r.toPullLocally).push_back(id);
        }
    }
    return r;
}

bool needsUpload(const RowFields& row, const Subscription& remote) {
    // Two absent batches are equal; an absent one differs from any present one.
    return row.notify != remote.notificationsEnabled || row.autoDownload != remote.autoDownload ||
           row.importBatchID != remote.importBatchId || !BackendDate::sameInstant(row.importedAt, remote.importedAt) ||
           !BackendDate::sameInstant(row.reviewedAt, remote.reviewedAt);
}

}  // namespace VeltraneModels::SubscriptionSyncPlan
