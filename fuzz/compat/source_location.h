// std::source_location for a compiler whose standard library leaves it out (clang 14
// over libstdc++ 12 lacks the builtin it needs); fuzz builds only.
#pragma once

#include <version>

#if !defined(__cpp_lib_source_location)
#include <cstdint>

namespace std {

// Records where in the source a call was made and hands it on as a plain value. current() fills a
// default-made object field by field and the accessors only read it back. An object made without
// current() has empty names and line and column 0.
struct source_location {
    // The builtins must stay default arguments: those are evaluated at the caller, while in the
    // body they would give this header's own place.
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE(),
                                             uint_least32_t column = __builtin_COLUMN()) noexcept {
        source_location at;
        at.file_ = file;
        at.function_ = function;
        at.line_ = line;
        at.column_ = column;
        return at;
    }
    constexpr source_location() noexcept = default;
    constexpr uint_least32_t line() const noexcept { return line_; }
    constexpr uint_least32_t column() const noexcept { return column_; }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    uint_least32_t line_ = 0;
    uint_least32_t column_ = 0;
};

}  // namespace std
#endif
