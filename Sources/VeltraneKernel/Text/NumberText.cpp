/*
 * Writes doubles as their shortest round-trip decimal text and reads such text back. The two
 * display forms share format, which gets digits and exponent from decompose and places the point
 * itself, while json and parseWhole work on their own. None of them depends on the decimal point
 * of the process locale.
 */
#include "VeltraneKernel/Text/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <stdlib.h>
#include <string>
#include <string_view>

namespace VeltraneKernel::NumberText {

namespace {

constexpr double twoPow53 = 9007199254740992.0;
constexpr double twoPow54 = 18014398509481984.0;

// Shortest round-trip digits of a positive finite value and its exponent e, value = d.ddd × 10^e.
struct Digits {
    std::string digits;
    int exponent = 0;
};

// Splits the scientific form at its "e": 1.5e+300 gives digits "15" and exponent 300. The
// magnitude must be finite, since "inf" has no such parts.
Digits decompose(double magnitude) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    Digits out;
    std::size_t e = text.find('e');
    for (char c : text.substr(0, e))
        if (c != '.') out.digits += c;
    out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    return out;
}

std::string format(double value, bool wholeWithPoint) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string sign = std::signbit(value) ? "-" : "";
    double magnitude = std::fabs(value);
    // Zero is settled here with its sign kept, so -0.0 gives "-0.0" or "-0".
    if (magnitude == 0) return sign + (wholeWithPoint ? "0.0" : "0");

    Digits d = decompose(magnitude);
    // The upper limit compares the value and not its exponent: 2^54 itself stays in decimal form
    // and the next larger double does not.
    if (d.exponent < -4 || magnitude > twoPow54) {
        std::string out = sign;
        out += d.digits[0];
        if (d.digits.size() > 1) {
            out += '.';
            out.append(d.digits, 1);
        }
        out += d.exponent < 0 ? "e-" : "e+";
        std::string exp = std::to_string(std::abs(d.exponent));
        if (exp.size() < 2) exp = "0" + exp;
        return out + exp;
    }
    std::string out = sign;
    if (d.exponent < 0) {
        // 0.00012 has digits "12" and exponent -4, so three zeros go between the point and the
        // digits.
        out += "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
        return out;
    }
    auto intDigits = static_cast<std::size_t>(d.exponent) + 1;
    // 100 has digits "1" and exponent 2, hence three integer digits and two added zeros.
    // 123456.789 has exponent 5 and is split after six digits.
    if (d.digits.size() <= intDigits) {
        out += d.digits + std::string(intDigits - d.digits.size(), '0');
        if (wholeWithPoint) out += ".0";
    } else {
        out += d.digits.substr(0, intDigits) + "." + d.digits.substr(intDigits);
    }
    return out;
}

}  // namespace

std::string description(double value) { return format(value, true); }

std::string shortest(double value) { return format(value, false); }

std::string json(double value) {
    // The limit also keeps infinity, which equals its own truncation, away from the integer cast.
    if (value == std::trunc(value) && std::fabs(value) < twoPow53) {
        // The cast would lose the sign of negative zero.
        if (value == 0) return std::signbit(value) ? "-0" : "0";
        return std::to_string(static_cast<std::int64_t>(value));
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

std::optional<double> parseWhole(std::string_view text) {
    // Made once: strtod in the C locale whatever the process locale is.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (text.empty() || cLocale == locale_t(0)) return std::nullopt;
    // strtod skips leading white space by itself, so the end check below would not notice it.
    switch (text.front()) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case '\0': return std::nullopt;
        default: break;
    }
    const std::string copy(text);  // NUL-terminated; an inner NUL ends the number early and is refused
    char* end = nullptr;
    const double value = strtod_l(copy.c_str(), &end, cLocale);
    // Leftover characters, or no number at all, leave end short of the copy's end.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

}  // namespace VeltraneKernel::NumberText
