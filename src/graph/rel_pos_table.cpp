/*
 * Fills the table row by row from the highest position downwards, computing sines and cosines for
 * non-negative positions and mirroring them for the negative ones, which halves the trigonometric
 * work.
 */
#include "graph/rel_pos_table.h"

#include <cmath>

namespace ravlin::conformer {

void relative_position_table(int32_t d, int32_t rows, std::vector<float>& table, std::vector<float>& inv_freq) {
    const int32_t half = d > 0 ? d / 2 : 0;
    // Zero-filling drops values of an earlier run and supplies the last column of an odd width,
    // which no loop writes.
    table.assign(d > 0 && rows > 0 ? static_cast<size_t>(d) * static_cast<size_t>(rows) : 0, 0.0f);
    inv_freq.assign(static_cast<size_t>(half), 0.0f);
    if (half < 1 || rows < 1) return;
    const float step = -9.2103405f / static_cast<float>(d);  // -ln(10000) / d
    for (int32_t i = 0; i < half; ++i) inv_freq[static_cast<size_t>(i)] = std::exp(static_cast<float>(2 * i) * step);
    // For 5 rows top is 2 and the positions are 2, 1, 0, -1, -2.
    const int32_t top = (rows + 1) / 2 - 1;
    const auto row_at = [&](int32_t r) { return table.data() + static_cast<size_t>(r) * static_cast<size_t>(d); };
    for (int32_t r = 0; r < rows; ++r) {
        const int32_t p = top - r;
        float* row = row_at(r);
        // With 4 rows top is 1, so the last row, position -2, has no mirror and is computed
        // directly.
        if (p < 0 && -p <= top) {
            // sin(-a) = -sin(a), cos(-a) = cos(a): the row of -p, computed above.
            const float* src = row_at(top + p);
            for (int32_t i = 0; i < half; ++i) {
                row[2 * i] = -src[2 * i];
                row[2 * i + 1] = src[2 * i + 1];
            }
            continue;
        }
        const float pf = static_cast<float>(p);
        for (int32_t i = 0; i < half; ++i) {
            const float a = pf * inv_freq[static_cast<size_t>(i)];
            row[2 * i] = std::sin(a);
            row[2 * i + 1] = std::cos(a);
        }
    }
}

}  // namespace ravlin::conformer
