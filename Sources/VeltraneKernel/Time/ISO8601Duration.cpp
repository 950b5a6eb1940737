/*
 * Turns duration text into seconds and back. Parsing walks the text once, consuming a view from
 * the front while adding each component to a running total, first against the date units and then,
 * after a T, against the time units. The helpers signal bad input with a private exception that
 * the public parser turns into an error quoting the whole text. The JSON methods wrap these two
 * conversions.
 */
#include "VeltraneKernel/Time/ISO8601Duration.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "VeltraneKernel/Core/VeltraneError.h"
#include "VeltraneKernel/Text/NumberText.h"
#include "VeltraneKernel/Text/Unicode.h"

namespace VeltraneKernel {

namespace {

struct Designator {
    char letter;
    double secondsPerUnit;
};

// The order of each table is the order the text must follow, since it is tried once from front to
// back. M stands in both, as 2592000 seconds before the T and 60 after it.
constexpr Designator dateDesignators[] = {{'Y', 31536000}, {'M', 2592000}, {'W', 604800}, {'D', 86400}};
constexpr Designator timeDesignators[] = {{'H', 3600}, {'M', 60}, {'S', 1}};

struct InvalidFormat {};

// Reads "digits[.digits]" as a double; only 0 to 9 count as numerals here.
double readDecimal(std::string_view text) {
    if (text == ".") throw InvalidFormat{};
    // This check comes first because from_chars would also take a minus sign, an exponent, "inf"
    // or "nan".
    for (char c : text)
        if (c != '.' && (c < '0' || c > '9')) throw InvalidFormat{};
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Too many digits for a double: infinity, or zero for a vanishing fraction.
        std::size_t i = text.find_first_not_of("0.");
        // With no point in the text, find gives npos, which is above any index, so a long run of
        // nines counts as a whole part and gives infinity.
        bool wholePart = i != std::string_view::npos && i < text.find('.');
        return wholePart ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (ec != std::errc() || ptr != text.data() + text.size()) throw InvalidFormat{};
    return value;
}

// Tries one component for designator `d` at the start of rest; on success adds it and advances rest.
bool readComponent(std::string_view& rest, const Designator& d, double& total) {
    std::size_t i = 0;
    bool sawDigit = false, sawPoint = false;
    while (i < rest.size()) {
        auto step = Unicode::next(rest, i);
        if (!step) return false;
        if (step->codePoint == U'.' && !sawPoint) {
            sawPoint = true;
        } else if (Unicode::isNumeric(step->codePoint)) {
            sawDigit = true;
        } else {
            break;
        }
        i = step->next;
    }
    // A refusal leaves rest and total untouched, so the caller can try the next designator on the
    // same text. For "1D" the Y, M and W attempts fail here and D then adds 86400.
    if (i >= rest.size() || !sawDigit || rest[i] != d.letter) return false;
    total += readDecimal(rest.substr(0, i)) * d.secondsPerUnit;
    rest.remove_prefix(i + 1);
    return true;
}

// Makes one pass over the table, so a unit may be left out but not repeated or placed after a
// smaller one: in "P1D1Y" the "1Y" stays in rest and the caller refuses it.
template <std::size_t N>
bool readComponents(std::string_view& rest, const Designator (&table)[N], double& total) {
    bool found = false;
    for (const Designator& d : table)
        if (readComponent(rest, d, total)) found = true;
    return found;
}

// "PT1H30M" matches no date unit, loses its T, then adds 3600 and 1800 to give 5400.
double parseSeconds(std::string_view text) {
    if (text.empty() || text[0] != 'P') throw InvalidFormat{};
    std::string_view rest = text.substr(1);
    double total = 0;
    bool found = readComponents(rest, dateDesignators, total);
    if (rest.empty()) {
        if (!found) throw InvalidFormat{};
        return total;
    }
    if (rest[0] != 'T') throw InvalidFormat{};
    rest.remove_prefix(1);
    // Overwrites the earlier result on purpose: a T needs a time component after it, so "P1DT"
    // fails although a day was read.
    found = readComponents(rest, timeDesignators, total);
    if (!found || !rest.empty()) throw InvalidFormat{};
    return total;
}

// A whole, finite, non-negative double in plain decimal digits.
std::string wholeNumber(double value) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
    return std::string(buf, res.ptr);
}

}  // namespace

ISO8601Duration ISO8601Duration::parse(std::string_view text) {
    try {
        return ISO8601Duration{parseSeconds(text)};
    } catch (const InvalidFormat&) {
        std::string message = "\"";
        message.append(text);
        message += "\" is not a valid ISO-8601 duration";
        throw VeltraneError("duration.invalidFormat", std::move(message), VeltraneError::Severity::error);
    }
}

std::string ISO8601Duration::iso8601String() const {
    // Negative zero also compares equal to 0 and leaves here, without a sign.
    if (seconds == 0) return "PT0S";
    if (std::isnan(seconds)) return "PTnanS";
    if (seconds < 0) return std::string(1, '-').append(ISO8601Duration{-seconds}.iso8601String());
    if (std::isinf(seconds)) return "PTinfS";
    // Whole hours and the exact remainder, in doubles: no integer conversion, so hour counts past
    // the 64-bit range are written too.
    double r = std::fmod(seconds, 3600.0);
    double h = std::round((seconds - r) / 3600.0);
    double m = std::trunc(r / 60);
    double s = r - m * 60;
    std::string out = "PT";
    if (h >= 1) out += wholeNumber(h) + "H";
    if (m > 0) out += wholeNumber(m) + "M";
    if (s > 0 || (h == 0 && m == 0)) out += NumberText::shortest(s) + "S";
    return out;
}

ISO8601Duration ISO8601Duration::decode(const JSONNode& node) {
    // Read outside the try block, so an error from the node itself passes through unchanged.
    std::string text = node.string();
    try {
        return parse(text);
    } catch (const VeltraneError& e) {
        throw DecodingError::dataCorrupted(node.codingPath(), e.message);
    }
}

void ISO8601Duration::encode(JSONWriter& writer) const {
    if (!std::isfinite(seconds))
        throw EncodingError(writer.codingPath(), "duration " + iso8601String() + " cannot be written");
    writer.string(iso8601String());
}

}  // namespace VeltraneKernel
