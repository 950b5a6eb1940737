#pragma once
// Listening totals imported from another podcast app: the source, the period as two calendar-date
// texts ("2024-03-10"), free-form totals by kind, per-show entries and when it was imported and last
// changed. Every derived total reads a missing, negative or not-a-number total as 0.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltraneKernel/JSON/JSONDecoder.h"
#include "VeltraneKernel/JSON/JSONWriter.h"
#include "VeltraneKernel/Time/Calendar.h"
#include "VeltraneKernel/Time/Date.h"

namespace VeltraneModels {

struct ImportedBaseline {
    struct Show {
        std::string title;
        std::optional<std::string> feedURL{};
        std::optional<std::string> showID{};
        double listenedSeconds = 0;
        std::optional<std::int64_t> episodes{};

        bool operator==(const Show&) const = default;

        // "title" and "listenedSeconds" required; "feedURL", "showID" and "episodes" (an integer) may be
        // missing or null. Absent fields are not written.
        static Show decode(const VeltraneKernel::JSONNode& node);
        void encode(VeltraneKernel::JSONWriter& writer) const;
    };

    // The totals keys the derived values read; others are kept and ignored.
    static constexpr std::array<std::string_view, 8> kinds = {
        "listenedSeconds",   "sourceSeconds",   "smartSpeedSavedSeconds", "skippedSeconds",
        "adsSkippedSeconds", "adsSkippedCount", "episodesStarted",        "episodesFinished"};

    std::string source;  // also the identity: one baseline per source
    std::string periodStart;
    std::string periodEnd;
    std::map<std::string, double> totals;
    std::vector<Show> byShow;
    VeltraneKernel::Date importedAt;
    VeltraneKernel::Date updatedAt;

    const std::string& id() const { return source; }
    // The total under the key when it is 0 or more; 0 when missing, negative or not a number.
    double total(std::string_view key) const;
    double listenedSeconds() const;
    // source - listened, never below 0.
    double savedBySpeedSeconds() const;
    // source + trimmed + skipped - listened, never below 0.
    double savedSeconds() const;
    // "Apple Podcasts", "Overcast", "Pocket Casts" for the three known sources (exact text); any
    // other source is its own name.
    std::string sourceDisplayName() const;

    // Noon, in the calendar's zone, of the date written as three decimal numbers (year, month, day)
    // between hyphens: empty pieces and pieces that are no number (digits with at most a leading "+")
    // are passed over, and anything but exactly three numbers gives nullopt. Month and day are not
    // checked: the calendar rolls them over. nullopt when the calendar makes no instant of them.
    static std::optional<VeltraneKernel::Date> date(std::string_view fromCalendarDate,
                                                    const VeltraneKernel::Calendar& calendar);
    // "%04d-%02d-%02d" of the instant's year, month and day in the calendar's zone (1970-01-01 when
    // the calendar has none).
    static std::string calendarDate(VeltraneKernel::Date date, const VeltraneKernel::Calendar& calendar);

    bool operator==(const ImportedBaseline&) const = default;

    // Every key required and non-null; the two dates in the JSON coder's date form.
    static ImportedBaseline decode(const VeltraneKernel::JSONNode& node);
    void encode(VeltraneKernel::JSONWriter& writer) const;
};

namespace detail {
// The seven members an imported baseline and its wire form share, by the same field names.
template <class Baseline>
VeltraneKernel::JSONWriter& writeBaselineMembers(VeltraneKernel::JSONWriter& w, const Baseline& b) {
    return w.field("source", b.source)
        .field("periodStart", b.periodStart)
        .field("periodEnd", b.periodEnd)
        .field("totals", b.totals)
        .field("byShow", b.byShow)
        .field("importedAt", b.importedAt)
        .field("updatedAt", b.updatedAt);
}
}  // namespace detail

}  // namespace VeltraneModels
