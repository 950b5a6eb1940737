/*
 * Walks a format from one percent sign to the next, copying the text between them and matching
 * each sign against a fixed table of placeholders.
 */
#include "VeltraneKernel/Text/Placeholders.h"

#include <array>
#include <charconv>

namespace VeltraneKernel::L10n {

void Argument::appendTo(std::string& out) const {
    if (const auto* text = std::get_if<std::string_view>(&value_)) {
        out += *text;
        return;
    }
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room.
    std::array<char, 24> digits{};
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), std::get<std::int64_t>(value_)).ptr;
    out.append(digits.data(), end);
}

namespace {

// The placeholders, longest first where one begins another; position 0 takes the next argument.
struct Placeholder {
    std::string_view text;
    std::size_t position;
};
constexpr std::array<Placeholder, 5> placeholders{{
    {"%1$@", 1},
    {"%2$@", 2},
    {"%2$lld", 2},
    {"%lld", 0},
    {"%@", 0},
}};

}  // namespace

std::string fill(std::string_view format, std::initializer_list<Argument> arguments) {
    std::string out;
    out.reserve(format.size() + 16);
    std::size_t nextArgument = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        std::size_t percent = format.find('%', i);
        if (percent == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, percent - i));
        std::string_view rest = format.substr(percent);
        // Tested before the table, so "%%@" gives a literal "%@" and uses up no argument.
        if (rest.starts_with("%%")) {
            out += '%';
            i = percent + 2;
            continue;
        }
        const Placeholder* found = nullptr;
        for (const Placeholder& p : placeholders) {
            if (rest.starts_with(p.text)) {
                found = &p;
                break;
            }
        }
        if (found == nullptr) {
            out += '%';
            // Steps over the sign alone; in "%d%@" the "d" is then copied as plain text and "%@"
            // is still filled.
            i = percent + 1;
            continue;
        }
        // Numbered placeholders leave the counter alone: in "%2$@ %@" the second one takes the
        // first argument. The counter moves on even when the argument is missing.
        std::size_t index = found->position == 0 ? nextArgument++ : found->position - 1;
        if (index < arguments.size()) {
            arguments.begin()[index].appendTo(out);
        } else {
            out.append(found->text);
        }
        i = percent + found->text.size();
    }
    return out;
}

}  // namespace VeltraneKernel::L10n
