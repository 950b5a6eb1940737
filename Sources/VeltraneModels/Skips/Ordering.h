#pragma once
// The orders the skip records sort by: times ascending with values that are not numbers last (a
// strict weak order, so sorting never meets an inconsistent comparison), and identifier lists by the
// code points of their canonically composed forms.

#include <cmath>
#include <string>
#include <vector>

namespace VeltraneModels::SkipsOrder {

// a before b: ascending, NaN after every number.
inline bool ascending(double a, double b) {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
}

// Sorted by canonically composed code points, canonically equal texts kept once (the first met).
void sortUniqueCanonically(std::vector<std::string>& texts);

}  // namespace VeltraneModels::SkipsOrder
