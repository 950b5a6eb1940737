// Every RAVLIN_ environment switch is read through these.
#pragma once

#include <cstdint>

namespace ravlin::env {

// The variable's value, or null when unset or empty.
const char* str(const char* name);
// True when the variable is set, non-empty and does not start with the digit 0.
bool flag(const char* name);
// True, with `out` set, when the variable's value begins (after blanks and an
// optional sign) with a base-10 number; trailing characters are ignored and the
// value is cut to its low 32 bits, unchecked.
bool int32_prefix(const char* name, int32_t& out);

}  // namespace ravlin::env
