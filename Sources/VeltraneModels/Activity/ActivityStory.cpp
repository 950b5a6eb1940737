/*
 * Finds the rows that belong together, the rows that led to a given one and the rows that meet a
 * set of conditions. The queries work on pointers into the caller's rows and copy a row only when
 * it goes into the result, so the rows must stay unchanged during a call. chain and filter share
 * one stable sort by date, while lastPlaybackChange picks a row and leaves the rest to
 * causalChain.
 */
#include "VeltraneModels/Activity/ActivityStory.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace VeltraneModels::ActivityStory {

namespace {

bool equals(const std::optional<std::string>& field, std::string_view text) { return field && *field == text; }

// Stable: rows with equal dates keep their order.
void sortByDate(std::vector<const ActivityEvent*>& rows, bool newestFirst) {
    std::stable_sort(rows.begin(), rows.end(), [newestFirst](const ActivityEvent* a, const ActivityEvent* b) {
        return newestFirst ? a->date > b->date : a->date < b->date;
    });
}

// A trace counts through the ids of its rule lines alone; a rule id held elsewhere in the trace is
// not found.
bool mentionsRule(const ActivityEvent& row, std::string_view ruleID) {
    if (equals(row.ruleID, ruleID)) return true;
    if (row.cause && equals(row.cause->ruleID, ruleID)) return true;
    if (!row.trace) return false;
    return std::any_of(row.trace->rules.begin(), row.trace->rules.end(),
                       [&](const RuleEvaluationTrace::RuleLine& line) { return line.id == ruleID; });
}

bool meets(const ActivityEvent& row, const Conditions& where) {
    if (where.kinds && !where.kinds->contains(row.kind)) return false;
    if (where.since && row.date < *where.since) return false;
    if (where.until && row.date > *where.until) return false;
    // Both ids are tried even when the row has an episode id: a row with episode e2 and
    // correlation e1 matches e1.
    if (where.episodeID && !equals(row.episodeID, *where.episodeID) && !equals(row.correlationID, *where.episodeID))
        return false;
    if (where.ruleID && !mentionsRule(row, *where.ruleID)) return false;
    return true;
}

}  // namespace

std::vector<ActivityEvent> chain(std::string_view correlationID, std::span<const ActivityEvent> rows) {
    std::vector<const ActivityEvent*> linked;
    for (const ActivityEvent& row : rows)
        if (equals(row.correlationID, correlationID) || equals(row.episodeID, correlationID)) linked.push_back(&row);
    sortByDate(linked, false);
    std::vector<ActivityEvent> out;
    out.reserve(linked.size());
    for (const ActivityEvent* row : linked) out.push_back(*row);
    return out;
}

std::vector<ActivityEvent> causalChain(const ActivityEvent& from, std::span<const ActivityEvent> rows,
                                       std::int64_t limit) {
    std::vector<ActivityEvent> out{from};
    if (limit < 2) return out;
    std::unordered_map<std::string_view, const ActivityEvent*> byID;
    byID.reserve(rows.size());
    // Overwriting is what makes the later of two rows with one id win; a plain insert would keep
    // the first.
    for (const ActivityEvent& row : rows) byID.insert_or_assign(row.id, &row);
    // Starting with `from` ends a loop that leads back to it: X caused by Y caused by X gives X,
    // Y.
    std::unordered_set<std::string_view> seen{from.id};
    const ActivityEvent* current = &from;
    while (std::cmp_less(out.size(), limit)) {
        if (!current->causeID) break;
        auto found = byID.find(*current->causeID);
        // The insert both marks the row as listed and tells whether it was already.
        if (found == byID.end() || !seen.insert(found->second->id).second) break;
        current = found->second;
        out.push_back(*current);
    }
    return out;
}

std::vector<ActivityEvent> lastPlaybackChange(std::span<const ActivityEvent> rows) {
    const ActivityEvent* pick = nullptr;
    for (const ActivityEvent& row : rows)
        if (row.kind == ActivityEvent::Kind::playback && row.cause && (pick == nullptr || row.date > pick->date))
            pick = &row;
    if (pick == nullptr) return {};
    // The picked row is one of the 8, which leaves room for seven causes.
    return causalChain(*pick, rows, 8);
}

std::vector<ActivityEvent> filter(std::span<const ActivityEvent> rows, std::int64_t limit, const Conditions& where) {
    std::vector<const ActivityEvent*> sorted;
    sorted.reserve(rows.size());
    for (const ActivityEvent& row : rows) sorted.push_back(&row);
    // Sorting has to come before the early exit below, or the limit would keep the first listed
    // matches instead of the newest.
    sortByDate(sorted, true);
    std::vector<ActivityEvent> out;
    for (const ActivityEvent* row : sorted) {
        if (!meets(*row, where)) continue;
        out.push_back(*row);
        // Checked after adding, so one match is kept even at limit 0. A plain >= would turn a
        // limit of -1 into a huge unsigned number and the loop would not stop early.
        if (std::cmp_greater_equal(out.size(), limit)) break;
    }
    return out;
}

}  // namespace VeltraneModels::ActivityStory
