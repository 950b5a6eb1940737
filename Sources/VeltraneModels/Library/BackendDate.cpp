/*
 * Wraps the internet date-time reader and writer, compares instants with a tolerance, and reads
 * timestamps from JSON members. Both keyed readers end in one helper, so they report an unparsable
 * string alike and differ only in how they look up the member.
 */
#include "VeltraneModels/Library/BackendDate.h"

#include <cmath>

#include "VeltraneKernel/JSON/JSONCoding.h"
#include "VeltraneKernel/Time/InternetDateTime.h"

namespace VeltraneModels {

namespace BackendDate {

std::optional<Date> parse(std::string_view text) { return VeltraneKernel::InternetDateTime::parse(text); }

std::string format(Date date) { return VeltraneKernel::InternetDateTime::format(date).value_or(std::string()); }

bool sameInstant(const std::optional<Date>& a, const std::optional<Date>& b) {
    // With at least one side absent, the result is true only when both are; past this line both
    // can be dereferenced.
    if (!a || !b) return !a && !b;
    return std::fabs(*a - *b) < precision;
}

// Complements sameInstant: a gap of 0.0009 is the same instant and not later, one of 0.002 is
// later and not the same.
bool isLater(Date date, Date than) { return date - than >= precision; }

}  // namespace BackendDate

namespace {

VeltraneKernel::Date parsed(const VeltraneKernel::JSONNode& member) {
    const std::string text = member.string();
    if (auto date = BackendDate::parse(text)) return *date;
    throw VeltraneKernel::DecodingError::dataCorrupted(member.codingPath(),
                                                       "Expected an ISO-8601 timestamp, got \"" + text + "\"");
}

}  // namespace

VeltraneKernel::Date decodeBackendDate(const VeltraneKernel::JSONNode& object, std::string_view key) {
    return parsed(object.member(key));
}

std::optional<VeltraneKernel::Date> decodeBackendDateIfPresent(const VeltraneKernel::JSONNode& object,
                                                               std::string_view key) {
    auto member = object.memberIfPresent(key);
    if (!member) return std::nullopt;
    return parsed(*member);
}

}  // namespace VeltraneModels
