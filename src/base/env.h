// Every RAVLIN_ environment switch is read through these.
#pragma once

namespace ravlin::env {

// The variable's value, or null when unset or empty.
const char* str(const char* name);
// True when the variable is set, non-empty and does not start with the digit 0.
bool flag(const char* name);

}  // namespace ravlin::env
