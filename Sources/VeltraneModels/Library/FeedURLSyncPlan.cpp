/*
 * Works out each set by filtering one key set with membership tests in the others. applyIntent
 * takes the Result of reconcile and divides its deleteRemote by the same filter; neither function
 * changes its inputs.
 */
#include "VeltraneModels/Library/FeedURLSyncPlan.h"

namespace VeltraneModels::FeedURLSyncPlan {

namespace {

// The keys of `from` for which `keep(key)` holds.
template <class Keep>
Keys where(const Keys& from, Keep&& keep) {
    Keys out;
    // A set yields its keys in ascending order, so each belongs at the end of `out` and the hint
    // spares a search.
    for (const std::string& key : from)
        if (keep(key)) out.insert(out.end(), key);
    return out;
}

}  // namespace

Result reconcile(const Keys& local, const Keys& remote, const Keys& known) {
    Result r;
    r.pull = where(remote, [&](const std::string& k) { return !local.contains(k) && !known.contains(k); });
    r.removeLocal = where(local, [&](const std::string& k) { return known.contains(k) && !remote.contains(k); });
    r.upload = where(local, [&](const std::string& k) { return !remote.contains(k) && !known.contains(k); });
    r.deleteRemote = where(remote, [&](const std::string& k) { return known.contains(k) && !local.contains(k); });
    // Judged before the plan is carried out: a key just pulled or uploaded is not yet in it.
    r.nextKnown = where(local, [&](const std::string& k) { return remote.contains(k); });
    return r;
}

Intent applyIntent(const Result& result, const Keys& pendingRemovals, const Keys& catalogServed) {
    const Keys& planned = result.deleteRemote;
    Intent i;
    // A key the catalog serves goes to prune even when its removal is pending.
    i.delete_ =
        where(planned, [&](const std::string& k) { return !catalogServed.contains(k) && pendingRemovals.contains(k); });
    i.restore = where(planned,
                      [&](const std::string& k) { return !catalogServed.contains(k) && !pendingRemovals.contains(k); });
    i.prune = where(planned, [&](const std::string& k) { return catalogServed.contains(k); });
    return i;
}

}  // namespace VeltraneModels::FeedURLSyncPlan
