#pragma once
// Fills the placeholders of a display text in one pass: "%@" and "%lld" take the next argument,
// "%1$@", "%2$@" and "%2$lld" the first or second, "%%" gives "%". Arguments go in literally (a text
// is never read as a format again), an integer as its decimal digits. Any other "%" sequence, and a
// placeholder whose argument is missing, stays as written.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace VeltraneKernel::L10n {

class Argument {
public:
    Argument(std::string_view text) : value_(text) {}
    Argument(const std::string& text) : value_(std::string_view(text)) {}
    Argument(const char* text) : value_(std::string_view(text)) {}
    Argument(std::int64_t number) : value_(number) {}

    void appendTo(std::string& out) const;

private:
    std::variant<std::string_view, std::int64_t> value_;
};

std::string fill(std::string_view format, std::initializer_list<Argument> arguments);

}  // namespace VeltraneKernel::L10n
