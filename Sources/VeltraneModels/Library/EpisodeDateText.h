#pragma once
// An episode's date as a short localized text: the locale's word for today or yesterday, a weekday
// name within the last week, or a month and day with the year only when it is needed. The caller
// passes the current time, the calendar (its time zone decides where days begin) and the locale;
// the today/yesterday word itself is chosen against the real clock, as the formatter does.
//
// Formatters are made once per (template, locale, time zone) and kept for the life of the process
// in one cache; one lock guards the cache and every use of a cached formatter. Safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "VeltraneKernel/Time/Calendar.h"
#include "VeltraneKernel/Time/Date.h"

namespace VeltraneModels::EpisodeDateText {

enum class Month { wide, abbreviated };

// A day distance (local dates of `calendar`) of 0 or 1: the relative-day word ("Today",
// "Yesterday" in en); 2 to 6 with weekdayWithinWeek: the weekday ("Tuesday"); otherwise month and
// day ("Mar 5", "March 5"), with the year when needsYear ("Mar 5, 2023"). The templates' patterns
// come from the locale, in the locale's own calendar. `locale` is an ICU or BCP 47 identifier
// ("en_US", "en-US", "ja_JP@calendar=japanese"). A date that is not finite gives the empty text.
std::string text(VeltraneKernel::Date date, VeltraneKernel::Date now, Month month, bool weekdayWithinWeek,
                 const VeltraneKernel::Calendar& calendar, std::string_view locale);

// A date after `now`: whether its calendar year differs from now's. Otherwise: whether it lies
// strictly before now minus one calendar year (false when the calendar cannot say).
bool needsYear(VeltraneKernel::Date date, VeltraneKernel::Date now, const VeltraneKernel::Calendar& calendar);

// How many formatters the process has made so far (each key's at most once); for tests.
std::size_t formattersMade();

}  // namespace VeltraneModels::EpisodeDateText
