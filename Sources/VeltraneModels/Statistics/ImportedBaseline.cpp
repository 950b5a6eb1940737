/*
 * Turns imported listening totals into figures that can be added to a rollup summary, and converts
 * their dates and JSON. The figures go through `total`, which reads a missing, negative or
 * not-a-number entry as 0, so the derived values and `Summary::including` need no checks of their
 * own. Decoding keeps the stored totals as they are; the limits apply only when they are read.
 */
#include "VeltraneModels/Statistics/ImportedBaseline.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "VeltraneKernel/Core/IntegerConversion.h"
#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneModels/Statistics/DayStats.h"
#include "VeltraneModels/Statistics/StatsRollup.h"

namespace VeltraneModels {

using VeltraneKernel::Calendar;
using VeltraneKernel::Date;
using VeltraneKernel::JSONNode;
using VeltraneKernel::JSONWriter;

// Runs at compile time, so renaming or reordering a kind on one side stops the build. It compares
// as many entries as `kinds` has, which leaves the day record free to gain kinds at the end.
static_assert(
    [] {
        for (std::size_t i = 0; i < ImportedBaseline::kinds.size(); ++i)
            if (ImportedBaseline::kinds[i] != DayStats::Kind::scalars[i]) return false;
        return true;
    }(),
    "the imported kinds are the first eight day-record kinds");

namespace {

// Not a number fails the comparison and so becomes 0 too, which `std::max` would not ensure for
// either argument order.
double atLeastZero(double value) { return value >= 0 ? value : 0; }

// Decimal digits with at most a leading "+"; nullopt for anything else or a number past 64 bits.
std::optional<std::int64_t> decimal(std::string_view piece) {
    // Only one sign is removed: "+5" is 5, "++5" fails at the second sign, and a lone "+" is left
    // empty and refused.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        // Both steps are checked before the value is used: 9223372036854775807 is accepted, and
        // the same number ending in 8 overflows in the addition.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
            return std::nullopt;
    }
    return value;
}

bool fitsInt(std::int64_t value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

}  // namespace

double ImportedBaseline::total(std::string_view key) const {
    // `find` rather than `operator[]`, which would insert a missing key and can't be used on a
    // const map.
    const auto entry = totals.find(std::string(key));
    return entry == totals.end() ? 0 : atLeastZero(entry->second);
}

double ImportedBaseline::listenedSeconds() const { return total("listenedSeconds"); }

double ImportedBaseline::savedBySpeedSeconds() const {
    // Each total is limited before the subtraction and the difference again after it: 150 - 100
    // gives 50, while 90 - 100 gives 0.
    return atLeastZero(total("sourceSeconds") - total("listenedSeconds"));
}

double ImportedBaseline::savedSeconds() const {
    return atLeastZero(total("sourceSeconds") + total("smartSpeedSavedSeconds") + total("skippedSeconds") -
                       total("listenedSeconds"));
}

std::string ImportedBaseline::sourceDisplayName() const {
    if (source == "applepodcasts") return "Apple Podcasts";
    if (source == "overcast") return "Overcast";
    if (source == "pocketcasts") return "Pocket Casts";
    // An unknown source is shown by its stored text.
    return source;
}

// Pieces between hyphens that are empty or not plain digits are passed over, and exactly three
// numbers have to remain, taken as year, month and day. "2024--03-10" therefore reads like
// "2024-03-10", while "2024-03" gives nullopt.
std::optional<Date> ImportedBaseline::date(std::string_view text, const Calendar& calendar) {
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    // `start` may equal the size, after a trailing hyphen or for empty text; that last piece is
    // empty and skipped, and the next step moves past the end.
    while (start <= text.size()) {
        const std::size_t hyphen = std::min(text.find('-', start), text.size());
        if (hyphen > start) {
            if (const auto number = decimal(text.substr(start, hyphen - start))) numbers.push_back(*number);
            if (numbers.size() > 3) return std::nullopt;
        }
        start = hyphen + 1;
    }
    // The range check must precede the casts to int below, which could otherwise change a large
    // number into a plausible one.
    if (numbers.size() != 3 || !fitsInt(numbers[0]) || !fitsInt(numbers[1]) || !fitsInt(numbers[2]))
        return std::nullopt;
    // Noon keeps the instant well away from both ends of the day, so `calendarDate` with the same
    // calendar gives the same date back.
    return calendar.date(static_cast<int>(numbers[0]), static_cast<int>(numbers[1]), static_cast<int>(numbers[2]), 12);
}

std::string ImportedBaseline::calendarDate(Date date, const Calendar& calendar) {
    const auto local = calendar.components(date);
    // Three ints of at most 11 characters, two hyphens and the terminator need 36 bytes, so the
    // text is never cut.
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local ? local->year : 1970, local ? local->month : 1,
                  local ? local->day : 1);
    return text;
}

StatsRollup::Summary StatsRollup::Summary::including(const ImportedBaseline& baseline) const {
    using VeltraneKernel::saturatingAdd;
    using VeltraneKernel::truncatedInt64;
    // Works on a copy, and members not named below keep this summary's values. What is added is
    // never negative, so a baseline can't lower a figure.
    Summary out = *this;
    out.listenedSeconds += baseline.listenedSeconds();
    out.savedSeconds += baseline.savedSeconds();
    out.smartSpeedSavedSeconds += baseline.total("smartSpeedSavedSeconds");
    out.skippedSeconds += baseline.total("skippedSeconds");
    out.adsSkippedSeconds += baseline.total("adsSkippedSeconds");
    // Imported counts are stored as doubles, so a total of 2.9 adds 2, and the sum stops at the
    // 64-bit bound.
    out.adsSkippedCount = saturatingAdd(out.adsSkippedCount, truncatedInt64(baseline.total("adsSkippedCount")));
    out.episodesFinished = saturatingAdd(out.episodesFinished, truncatedInt64(baseline.total("episodesFinished")));
    return out;
}

// ---- JSON -----------------------------------------------------------------------------------------

ImportedBaseline::Show ImportedBaseline::Show::decode(const JSONNode& node) {
    // The values are in member order, and braces evaluate them left to right, so the first bad key
    // in this order is the one reported. Only the title and the listened seconds are required.
    return Show{node.decode<std::string>("title"), node.decodeIfPresent<std::string>("feedURL"),
                node.decodeIfPresent<std::string>("showID"), node.decode<double>("listenedSeconds"),
                node.decodeIfPresent<std::int64_t>("episodes")};
}

void ImportedBaseline::Show::encode(JSONWriter& w) const {
    w.beginObject()
        .field("title", title)
        .field("feedURL", feedURL)
        .field("showID", showID)
        .field("listenedSeconds", listenedSeconds)
        .field("episodes", episodes)
        .endObject();
}

ImportedBaseline ImportedBaseline::decode(const JSONNode& node) {
    // Every key is required here. The period bounds stay text and are not parsed at this point, so
    // a malformed date doesn't make decoding fail.
    return ImportedBaseline{node.decode<std::string>("source"),
                            node.decode<std::string>("periodStart"),
                            node.decode<std::string>("periodEnd"),
                            node.decode<std::map<std::string, double>>("totals"),
                            node.decode<std::vector<Show>>("byShow"),
                            node.decode<Date>("importedAt"),
                            node.decode<Date>("updatedAt")};
}

// The helper writes just the members; the enclosing object is opened and closed here.
void ImportedBaseline::encode(JSONWriter& w) const { detail::writeBaselineMembers(w.beginObject(), *this).endObject(); }

}  // namespace VeltraneModels
