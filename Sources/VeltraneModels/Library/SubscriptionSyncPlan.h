#pragma once
// What one subscription sync pass has to do, from sets of podcast identifiers. The three-way form
// (local, remote, known synced) reads a subscription missing on one side but synced before as
// removed on that side; the intent form also takes the stored per-show documents and the user's
// pending removals, and removes only through a pending removal. `needsUpload` tells whether a local
// row's sync fields differ from the remote subscription. Pure functions, safe from any thread.
//
// Every list comes out in ascending identifier order (by text bytes).

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "VeltraneKernel/Time/Date.h"
#include "VeltraneModels/Library/Subscription.h"
#include "VeltraneModels/ModelIDs.h"

namespace VeltraneModels::SubscriptionSyncPlan {

using IDs = std::unordered_set<PodcastID>;
using IDList = std::vector<PodcastID>;

struct Result {
    IDList toSubscribeLocally{};
    IDList toUnsubscribeLocally{};
    IDList toSubscribeRemotely{};
    IDList toUnsubscribeRemotely{};
    IDs nextKnownSyncedIDs{};

    bool operator==(const Result&) const = default;
};

struct IntentResult {
    IDList toPullLocally{};  // from the remote state or a stored document
    IDList toUnsubscribeLocally{};
    IDList toSubscribeRemotely{};
    IDList toDeleteRemotely{};     // a pending removal not yet carried out
    IDList repairDocuments{};      // local shows without a stored document
    IDList staleDocuments{};       // synced once, now nowhere: discard
    IDs clearedPendingRemovals{};  // settled; the caller may forget them
    IDs nextKnownSyncedIDs{};

    bool operator==(const IntentResult&) const = default;
};

// A local row's sync-relevant fields.
struct RowFields {
    bool notify;
    bool autoDownload;
    std::optional<std::string> importBatchID{};
    std::optional<VeltraneKernel::Date> importedAt{};
    std::optional<VeltraneKernel::Date> reviewedAt{};

    bool operator==(const RowFields&) const = default;
};

Result reconcile(const IDs& local, const IDs& remote, const IDs& knownSyncedIDs);

IntentResult reconcile(const IDs& localShows, const IDs& documents, const IDs& remote, const IDs& knownSyncedIDs,
                       const IDs& pendingRemovals);

// Whether notify, autoDownload, the import batch or the import and review instants (within a
// millisecond) differ from the remote subscription; its other fields play no part.
bool needsUpload(const RowFields& row, const Subscription& remote);

}  // namespace VeltraneModels::SubscriptionSyncPlan
