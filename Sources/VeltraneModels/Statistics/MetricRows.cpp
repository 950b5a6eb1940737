// Day records as metric rows and back, and the merge of several devices' records.
#include <algorithm>
#include <utility>

#include "VeltraneModels/Statistics/DayStats.h"
#include "VeltraneModels/Statistics/DayStatsFields.h"
#include "VeltraneModels/Statistics/TextOrder.h"

namespace VeltraneModels {

namespace {

// The entries of a map in canonical text order of their keys.
std::vector<const std::pair<const std::string, double>*> inTextOrder(const std::map<std::string, double>& entries) {
    // The pairs point into the caller's map instead of copying entries, so the result holds only
    // while that map lives and its entries stay in place.
    std::vector<std::pair<std::string, const std::pair<const std::string, double>*>> keyed;
    keyed.reserve(entries.size());
    for (const auto& entry : entries) keyed.emplace_back(TextOrder::key(entry.first), &entry);
    // Keys whose sort texts are equal stay in the map's own byte order, which keeps the row order
    // the same from run to run.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const std::pair<const std::string, double>*> out;
    out.reserve(keyed.size());
    for (const auto& k : keyed) out.push_back(k.second);
    return out;
}

// Map key under which assemble gathers rows: one record per day and media kind.
struct DayAndKind {
    std::int64_t day;
    MediaKind kind;
};
// By day, then by the kind's raw text.
struct DayThenKindText {
    bool operator()(const DayAndKind& a, const DayAndKind& b) const {
        if (a.day != b.day) return a.day < b.day;
        return a.kind < b.kind;
    }
};

}  // namespace

// Scalars come first in table order, then the route entries, then the podcast entries. Scalars of
// value 0 get a row too, while an empty map adds none.
std::vector<MetricRow> DayStats::metricRows() const {
    // A row has no way to say "no kind", so an absent one is written as podcast and comes back as
    // podcast from assemble.
    const MediaKind kind = mediaKind.value_or(MediaKind::podcast);
    std::vector<MetricRow> rows;
    rows.reserve(DayStatsFields::scalars.size() + listenedByRoute.size() + listenedByPodcast.size());
    for (const DayStatsFields::Scalar& field : DayStatsFields::scalars)
        rows.push_back({day, kind, std::string(field.kind), {}, DayStatsFields::value(field, *this)});
    for (const auto* entry : inTextOrder(listenedByRoute))
        rows.push_back({day, kind, std::string(Kind::listenedByRoute), entry->first, entry->second});
    for (const auto* entry : inTextOrder(listenedByPodcast))
        rows.push_back({day, kind, std::string(Kind::listenedByPodcast), entry->first, entry->second});
    return rows;
}

// Each row finds or creates the record of its day and kind and writes one field into it. Writing
// replaces, so of two rows for the same field the later one counts.
std::vector<DayStats> DayStats::assemble(const std::vector<MetricRow>& rows) {
    std::map<DayAndKind, DayStats, DayThenKindText> records;
    for (const MetricRow& row : rows) {
        const auto scalar = std::find_if(DayStatsFields::scalars.begin(), DayStatsFields::scalars.end(),
                                         [&](const DayStatsFields::Scalar& field) { return field.kind == row.kind; });
        const bool isRoute = row.kind == Kind::listenedByRoute;
        const bool isPodcast = row.kind == Kind::listenedByPodcast;
        // This check stands before the record is created; otherwise a row of an unknown kind would
        // leave an empty day behind.
        if (scalar == DayStatsFields::scalars.end() && !isRoute && !isPodcast) continue;

        DayStats fresh(row.day);
        fresh.mediaKind = row.mediaKind;
        // try_emplace keeps a record that already exists, so the fresh one only takes effect for
        // the first row of its key.
        DayStats& record = records.try_emplace(DayAndKind{row.day, row.mediaKind}, std::move(fresh)).first->second;
        if (scalar != DayStatsFields::scalars.end())
            DayStatsFields::setValue(*scalar, record, row.value);
        else
            (isRoute ? record.listenedByRoute : record.listenedByPodcast)[row.scopeID] = row.value;
    }
    std::vector<DayStats> out;
    out.reserve(records.size());
    for (auto& [key, record] : records) out.push_back(std::move(record));
    return out;
}

// Adds up the devices' records day by day and returns them in ascending day order.
std::vector<DayStats> DayStats::aggregate(const std::vector<std::vector<DayStats>>& devices,
                                          std::optional<MediaKind> mediaKind) {
    std::map<std::int64_t, DayStats> byDay;
    for (const std::vector<DayStats>& device : devices) {
        for (const DayStats& record : device) {
            // With a filter set, a record without a media kind compares unequal to it and is left
            // out as well.
            if (mediaKind && record.mediaKind != mediaKind) continue;
            // The first record of a day is copied whole, media kind included; later ones are
            // folded into that copy by add.
            auto [held, inserted] = byDay.try_emplace(record.day, record);
            if (!inserted) held->second.add(record);
        }
    }
    std::vector<DayStats> out;
    out.reserve(byDay.size());
    for (auto& [day, record] : byDay) out.push_back(std::move(record));
    return out;
}

}  // namespace VeltraneModels

namespace {

// The result depends on the order of the calls, so equal texts in kind and scopeID do not cancel
// out as they would under a plain xor.
std::size_t mixed(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

}  // namespace

std::size_t std::hash<VeltraneModels::MetricRow>::operator()(const VeltraneModels::MetricRow& row) const noexcept {
    std::size_t h = std::hash<std::int64_t>{}(row.day);
    h = mixed(h, std::hash<VeltraneModels::MediaKind>{}(row.mediaKind));
    h = mixed(h, std::hash<std::string>{}(row.kind));
    h = mixed(h, std::hash<std::string>{}(row.scopeID));
    // Row equality compares values with ==, where 0 equals -0, so both must hash alike;
    // std::hash<double> gives equal values equal hashes.
    return mixed(h, std::hash<double>{}(row.value));
}

std::size_t std::hash<VeltraneModels::StatsScope>::operator()(const VeltraneModels::StatsScope& scope) const noexcept {
    std::size_t h = std::hash<int>{}(static_cast<int>(scope.kind()));
    // The other two cases hold an empty identifier by construction, so skipping it here keeps the
    // hash in step with equality.
    if (scope.kind() == VeltraneModels::StatsScope::Case::device)
        h = mixed(h, std::hash<std::string>{}(scope.deviceID()));
    return h;
}
