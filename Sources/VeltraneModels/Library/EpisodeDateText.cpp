/*
 * Words an episode's date for display with ICU: a relative day for today and yesterday, a weekday
 * name for the days before when asked, and otherwise a month and day with the year where needed.
 * The text function picks the wording, and both withTemplate and relativeDay end in formatted,
 * which takes the ICU formatter from one process-wide cache or builds it. One mutex guards that
 * cache, so calls from several threads take turns while formatting.
 */
#include "VeltraneModels/Library/EpisodeDateText.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/udisplaycontext.h>
#include <unicode/unistr.h>

#include "VeltraneKernel/Time/Clock.h"
#include "VeltraneModels/Library/ICUText.h"

namespace VeltraneModels::EpisodeDateText {

using ICUText::localeNamed;
using ICUText::unicode;
using VeltraneKernel::Calendar;
using VeltraneKernel::Date;

namespace {

// Stands in for a template in the key of the relative-day formatter; no template looks like it.
constexpr std::string_view relativeDayMarker = "\x01relative-day";

// Locale and zone are fixed inside a formatter when it is built, so the same template needs a
// separate entry for each pair of them.
struct Key {
    std::string templateText;
    std::string locale;
    std::string zone;
    bool operator==(const Key&) const = default;
};

struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
        std::size_t h = std::hash<std::string>{}(key.templateText);
        // The shifts make a part's place matter, so the same text as locale or as zone usually
        // gives a different hash.
        for (const std::string* part : {&key.locale, &key.zone})
            h ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

// The lock guards both other members. Nothing is evicted, so the map grows by one formatter for
// each new combination of template, locale and zone.
struct Cache {
    std::mutex lock;
    std::unordered_map<Key, std::unique_ptr<icu::DateFormat>, KeyHash> formatters;
    std::size_t made = 0;
};

// Made on first use and kept until the process ends (never destroyed, so no thread outlives it).
Cache& cache() {
    static Cache* instance = new Cache;
    return *instance;
}

std::unique_ptr<icu::DateFormat> templateFormatter(const std::string& skeleton, const icu::Locale& locale,
                                                   const std::string& zone) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status) || !generator) return nullptr;
    // The skeleton only names the wanted fields; the generator picks the locale's order and
    // punctuation, so "yMMMd" becomes a pattern like "MMM d, y" in US English.
    const icu::UnicodeString pattern = generator->getBestPattern(unicode(skeleton), status);
    if (U_FAILURE(status)) return nullptr;
    auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    if (U_FAILURE(status)) return nullptr;
    // The formatter takes ownership of the zone. ICU answers an identifier it does not know with a
    // zone that acts as GMT, not with a failure.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(unicode(zone)));
    return format;
}

std::unique_ptr<icu::DateFormat> relativeDayFormatter(const Calendar& calendar, const icu::Locale& locale,
                                                      const std::string& zone) {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMediumRelative, locale));
    if (!format) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    auto gregorian =
        std::make_unique<icu::GregorianCalendar>(icu::TimeZone::createTimeZone(unicode(zone)), locale, status);
    if (U_FAILURE(status)) return nullptr;
    // The cast passes the number through unchanged, so firstWeekday() has to count as ICU does,
    // with Sunday as 1.
    gregorian->setFirstDayOfWeek(static_cast<UCalendarDaysOfWeek>(calendar.firstWeekday()));
    gregorian->setMinimalDaysInFirstWeek(static_cast<uint8_t>(calendar.minimumDaysInFirstWeek()));
    format->adoptCalendar(gregorian.release());
    format->adoptTimeZone(icu::TimeZone::createTimeZone(unicode(zone)));
    format->setContext(UDISPCTX_CAPITALIZATION_FOR_STANDALONE, status);
    return format;
}

// Formats with the cached formatter of the key, making it on a miss; all under the lock.
template <class Make>
std::string formatted(Date date, Key key, Make&& make) {
    Cache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.formatters.find(key);
    if (it == c.formatters.end()) {
        std::unique_ptr<icu::DateFormat> format = make();
        // A failed build is not cached or counted: the caller gets an empty text, and the next
        // call with this key tries again.
        if (!format) return {};
        ++c.made;
        it = c.formatters.emplace(std::move(key), std::move(format)).first;
    }
    icu::UnicodeString out;
    // ICU counts dates in milliseconds since 1970, hence the factor.
    it->second->format(date.timeIntervalSince1970() * 1000.0, out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

std::string withTemplate(std::string_view skeleton, Date date, const Calendar& calendar, const icu::Locale& locale) {
    Key key{std::string(skeleton), locale.getName(), calendar.timeZone().identifier()};
    // The lambda refers to this key while formatted receives its own copy, so moving that copy
    // into the map leaves these strings intact.
    return formatted(date, key, [&] { return templateFormatter(key.templateText, locale, key.zone); });
}

std::string relativeDay(std::int64_t distance, const Calendar& calendar, const icu::Locale& locale) {
    const Date clock = VeltraneKernel::SystemClock().now();
    // ICU's relative style compares with the real current time, not with the caller's now. The
    // distance is therefore laid back from the system clock: 1 formats the moment one day ago and
    // reads as yesterday, even when now is a fixed date in the past.
    const Date shown = calendar.adding(Calendar::Unit::day, -distance, clock).value_or(clock);
    Key key{std::string(relativeDayMarker), locale.getName(), calendar.timeZone().identifier()};
    return formatted(shown, key, [&] { return relativeDayFormatter(calendar, locale, key.zone); });
}

}  // namespace

bool needsYear(Date date, Date now, const Calendar& calendar) {
    // A future date needs the year once its calendar year differs, a past one only when it is over
    // a year old. With now at 15 March 2025, 2 January 2026 shows its year, but 20 December 2024
    // does not.
    if (date > now) {
        const auto a = calendar.components(date);
        const auto b = calendar.components(now);
        return a && b && a->year != b->year;
    }
    const auto yearAgo = calendar.adding(Calendar::Unit::year, -1, now);
    // An instant exactly one year back still goes without the year, as does a date for which the
    // calendar gives no answer.
    return yearAgo && date < *yearAgo;
}

std::string text(Date date, Date now, Month month, bool weekdayWithinWeek, const Calendar& calendar,
                 std::string_view localeIdentifier) {
    // NaN and infinity are stopped before any calendar arithmetic sees them.
    if (!std::isfinite(date.timeIntervalSinceReferenceDate)) return {};
    const icu::Locale locale = localeNamed(localeIdentifier);
    // When the calendar cannot count the days, the largest integer lies outside the short ranges
    // below and leads to the dated form.
    const std::int64_t distance = calendar.daysBetween(date, now).value_or(std::numeric_limits<std::int64_t>::max());
    if (distance == 0 || distance == 1) return relativeDay(distance, calendar, locale);
    // The range ends at 6 because a date 7 days back has the same weekday name as today.
    if (distance >= 2 && distance <= 6 && weekdayWithinWeek) return withTemplate("EEEE", date, calendar, locale);
    const bool year = needsYear(date, now, calendar);
    // Four Ms ask for the full month name and three for the short one; a wide month with a year
    // gives "yMMMMd".
    const std::string_view skeleton = month == Month::wide ? (year ? "yMMMMd" : "MMMMd") : (year ? "yMMMd" : "MMMd");
    return withTemplate(skeleton, date, calendar, locale);
}

// Counts formatters built, not texts produced, so a repeated call with the same template, locale
// and zone leaves it unchanged.
std::size_t formattersMade() {
    Cache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.made;
}

}  // namespace VeltraneModels::EpisodeDateText
