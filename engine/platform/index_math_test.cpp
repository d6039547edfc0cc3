/*
 * Checks clampedIndex with a table run in both double and float, then with a bound that float
 * cannot represent.
 */
#include "platform/index_math.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kadro {
namespace {

TEST(ClampedIndex, TruncatesTowardsZeroAndSaturatesAtTheBounds) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    constexpr int64_t highest = std::numeric_limits<int64_t>::max();
    struct Case {
        double value;
        int64_t lo, hi;
        int64_t expected;
    };
    // The crossed case gives 8 because 5 <= 8 returns before the upper bound is looked at. The
    // 1e300 case must saturate by comparison, since casting such a value to int64_t is undefined.
    for (const Case& c : {
             Case{3.7, 0, 10, 3}, Case{-3.7, -10, 10, -3}, Case{9.99, 0, 10, 9},
             Case{10, 0, 10, 10}, Case{-3.5, 0, 10, 0}, Case{1e30, 0, 10, 10}, Case{inf, 0, 10, 10},
             Case{-inf, 0, 10, 0}, Case{1e300, lowest, highest, highest},
             Case{-1e300, lowest, highest, lowest}, Case{nan, 0, 10, 0}, Case{nan, -5, 5, 0},
             Case{nan, 3, 10, 3},                       // NaN counts as 0, which then saturates
             Case{nan, -10, -3, -3}, Case{5, 8, 2, 8},  // crossed bounds: the lower one wins
         }) {
        EXPECT_EQ(clampedIndex(c.value, c.lo, c.hi), c.expected) << c.value;
        EXPECT_EQ(clampedIndex(static_cast<float>(c.value), c.lo, c.hi), c.expected) << c.value;
    }
    // The bounds are compared in the value's precision: 2^24 + 1 is 2^24 as a float.
    EXPECT_EQ(clampedIndex(16777216.0f, 0, 16777217), 16777217);
    // In double, 2^24 is still below 2^24 + 1, so it is truncated to itself; in float the two
    // compare equal and the integer bound is returned.
    EXPECT_EQ(clampedIndex(16777216.0, 0, 16777217), 16777216);
}

}  // namespace
}  // namespace kadro
