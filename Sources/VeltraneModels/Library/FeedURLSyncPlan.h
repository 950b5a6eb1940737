#pragma once
// The three-way sync of the feeds followed by URL: the keys (feed URL texts, compared exactly) on
// this device, on the other side and agreed by both after the last sync decide what to copy and
// what to remove where; the planned remote deletions then split into real removals, restores of
// keys lost without a recorded removal, and prunes of keys the catalog now serves. Pure functions,
// safe from any thread.

#include <set>
#include <string>

namespace VeltraneModels::FeedURLSyncPlan {

using Keys = std::set<std::string>;

struct Result {
    Keys pull;          // add on this device
    Keys removeLocal;   // remove on this device
    Keys upload;        // send to the other side
    Keys deleteRemote;  // delete on the other side, subject to applyIntent
    Keys nextKnown;     // held by both sides now: `known` of the next run

    bool operator==(const Result&) const = default;
};

struct Intent {
    Keys delete_;  // delete on the other side
    Keys restore;  // put back on this device instead
    Keys prune;    // drop from the other side: the catalog serves them

    bool operator==(const Intent&) const = default;
};

// pull = remote - local - known; removeLocal = (local & known) - remote; upload = local - remote -
// known; deleteRemote = (remote & known) - local; nextKnown = local & remote.
Result reconcile(const Keys& local, const Keys& remote, const Keys& known);

// With D = deleteRemote - catalogServed: delete = pendingRemovals & D, restore = D - pendingRemovals,
// prune = catalogServed & deleteRemote. Every key of deleteRemote lands in exactly one of them.
Intent applyIntent(const Result& result, const Keys& pendingRemovals, const Keys& catalogServed);

}  // namespace VeltraneModels::FeedURLSyncPlan
