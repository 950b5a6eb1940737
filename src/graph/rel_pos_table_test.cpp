/*
 * Checks the table against a double-precision evaluation of its formula, then checks exact
 * symmetry, buffer reuse and degenerate sizes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "graph/rel_pos_table.h"

using ravlin::conformer::relative_position_table;

// The widths include an odd one (5), whose last column must stay zero, and the smallest with a
// frequency (2). T is given apart from the row count because the even counts are not 2T - 1; it
// still names the middle row, T - 1.
TEST(RelativePositionTable, MatchesItsFormula) {
    struct Case {
        int32_t d, t, rows;
    };
    // rows = 2T - 1, and two even counts whose last row has no mirror.
    const Case cases[] = {{16, 1, 1}, {16, 2, 3}, {16, 9, 17}, {2, 5, 9}, {6, 50, 99}, {5, 3, 5},
                          {1024, 40, 79}, {8, 2, 4}, {4, 1, 2}};
    for (const auto& c : cases) {
        const int32_t rows = c.rows;
        std::vector<float> table, inv;
        relative_position_table(c.d, rows, table, inv);
        ASSERT_EQ(table.size(), static_cast<size_t>(c.d) * rows);
        ASSERT_EQ(inv.size(), static_cast<size_t>(c.d / 2));
        for (int32_t i = 0; i < c.d / 2; ++i) {
            const double w = std::exp(-2.0 * i * std::log(10000.0) / c.d);
            // The tolerance is relative because the frequencies fall from 1 towards 1/10000; a
            // fixed one would hardly test the small ones.
            EXPECT_NEAR(inv[static_cast<size_t>(i)], w, 1e-6 * w) << c.d << " " << i;
        }
        for (int32_t r = 0; r < rows; ++r) {
            const double p = c.t - 1 - r;  // rows run from T - 1 down to -(T - 1)
            const float* row = table.data() + static_cast<size_t>(r) * c.d;
            for (int32_t i = 0; i < c.d / 2; ++i) {
                const double a = p * std::exp(-2.0 * i * std::log(10000.0) / c.d);
                // Single precision: the angle carries about |p| ulps.
                const double tol = 2e-6 * (1.0 + std::fabs(p));
                EXPECT_NEAR(row[2 * i], std::sin(a), tol) << "d " << c.d << " T " << c.t << " row " << r << " i " << i;
                EXPECT_NEAR(row[2 * i + 1], std::cos(a), tol) << "d " << c.d << " T " << c.t << " row " << r;
            }
            if (c.d % 2 == 1) {
                EXPECT_EQ(row[c.d - 1], 0.0f);
            }
        }
        // The middle row is position 0 exactly; rows mirrored around it differ only in the sines' sign.
        const float* mid = table.data() + static_cast<size_t>(c.t - 1) * c.d;
        // Exact comparison is justified here: position 0 makes every angle 0, whatever the
        // frequency.
        for (int32_t i = 0; i < c.d / 2; ++i) {
            EXPECT_EQ(mid[2 * i], 0.0f);
            EXPECT_EQ(mid[2 * i + 1], 1.0f);
        }
        // Both bounds matter: k < T keeps the upper row inside the table, the other the lower one.
        // For T = 2 and 4 rows only k = 1 is compared, pairing rows 0 and 2, and row 3 is left
        // out.
        for (int32_t k = 1; k < c.t && c.t - 1 + k < rows; ++k) {
            const float* up = mid - static_cast<size_t>(k) * c.d;
            const float* down = mid + static_cast<size_t>(k) * c.d;
            for (int32_t i = 0; i < c.d / 2; ++i) {
                // Equality is exact, without a tolerance, because the lower row is copied from the
                // upper one with the sines negated.
                EXPECT_EQ(up[2 * i], -down[2 * i]);
                EXPECT_EQ(up[2 * i + 1], down[2 * i + 1]);
            }
        }
    }
}

// Shrinking from 16 x 99 to 8 x 5 in the same vectors would expose leftover size or values when
// compared with fresh ones.
TEST(RelativePositionTable, ReusedBuffersAndEmptySizes) {
    std::vector<float> table, inv, fresh_table, fresh_inv;
    relative_position_table(16, 99, table, inv);
    relative_position_table(8, 5, table, inv);
    relative_position_table(8, 5, fresh_table, fresh_inv);
    EXPECT_EQ(table, fresh_table);
    EXPECT_EQ(inv, fresh_inv);

    // Zero rows empty the table even though the width is valid; a zero width empties the
    // frequencies as well and must return before the division by d.
    relative_position_table(16, 0, table, inv);
    EXPECT_TRUE(table.empty());
    relative_position_table(0, 5, table, inv);
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(inv.empty());
    // Width 1 has no frequency: one zero column.
    relative_position_table(1, 3, table, inv);
    // Half of width 1 is 0, so the function returns right after the zero fill, leaving 1 x 3
    // zeros.
    EXPECT_EQ(table, std::vector<float>(3, 0.0f));
}
