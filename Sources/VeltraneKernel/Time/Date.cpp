/*
 * Converts a date to and from JSON, either as a plain number or as internet date-time text. Each
 * direction picks the form from its own side's settings, the decoder's context or the writer's
 * options, so the two must agree for a value to come back unchanged.
 */
#include "VeltraneKernel/Time/Date.h"

#include "VeltraneKernel/Text/NumberText.h"
#include "VeltraneKernel/Time/InternetDateTime.h"

namespace VeltraneKernel {

Date Date::decode(const JSONNode& node) {
    const DecodingContext* context = node.context();
    // A node without a context is read as a number.
    if (!context || context->dateForm == JSONDateForm::secondsSinceReferenceDate) return Date{node.number()};
    const std::string text = node.string();
    if (auto date = InternetDateTime::parse(text)) return *date;
    throw DecodingError::dataCorrupted(node.codingPath(), "Expected date string to be ISO8601-formatted.");
}

void Date::encode(JSONWriter& writer) const {
    if (writer.options().dateForm == JSONDateForm::secondsSinceReferenceDate) {
        writer.number(timeIntervalSinceReferenceDate);
        return;
    }
    if (auto text = InternetDateTime::format(*this)) {
        writer.string(*text);
        return;
    }
    throw EncodingError(
        writer.codingPath(),
        "unable to encode the date " + NumberText::description(timeIntervalSinceReferenceDate) + " as ISO-8601 text");
}

}  // namespace VeltraneKernel
