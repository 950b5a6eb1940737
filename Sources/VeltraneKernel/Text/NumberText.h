#pragma once
// Decimal text of doubles: the shortest digits that read back as the same double.

#include <optional>
#include <string>
#include <string_view>

namespace VeltraneKernel::NumberText {

// The conventional display form: a whole value keeps one digit after the point ("1.0"), values whose
// magnitude is below 0.0001 or above 2^54 take exponent form with a signed exponent of at least two
// digits ("1e-05", "9.998947479212713e-05", "1.8014398509481986e+16"); "inf", "-inf", "nan" otherwise.
std::string description(double value);

// As `description`, but a whole value in decimal form is written without a fractional part ("45").
std::string shortest(double value);

// JSON number text (integral values below 2^53 as integers, others shortest round-trip).
// The value must be finite.
std::string json(double value);

// The whole text as one number in the C library's strtod syntax in the C locale: decimal with an
// optional exponent, hexadecimal ("0x1p3"), "inf"/"infinity" and "nan" in any letter case, each with
// an optional sign; too large a magnitude reads as infinity. nullopt for the empty text, a text that
// begins with white space or NUL, and a text with anything after the number.
std::optional<double> parseWhole(std::string_view text);

}  // namespace VeltraneKernel::NumberText
