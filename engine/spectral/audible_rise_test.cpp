/*
 * Checks the rise counter frame by frame: next() must tell whether each frame rose audibly over
 * the one before, and rises() how many separate runs of rises there were. Levels are written in
 * decibels and converted to powers, which is what the counter takes. A table covers the counting
 * rules, with a new counter for each case, and a second test covers reset().
 */
#include "spectral/audible_rise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kadro {
namespace {

// Power of a level in dB.
double power(double dB) {
    // Ten decibels are a factor of ten in power: 0 dB gives 1, and -60 dB gives 1e-6, still far
    // above the counter's silence floor of 1e-12.
    return std::pow(10.0, dB / 10.0);
}

// Steps of 0.45 and 0.55 dB bracket the 0.5 dB threshold. The 0.45 dB steps add up to 1.35 dB
// without counting, since each frame is compared only with its predecessor.
TEST(AudibleRiseCounter, CountsEachRunOfAudibleRisesOnce) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::vector<double> powers;
        std::vector<bool> rose;  // per frame
        int64_t rises;
    } cases[] = {
        {"steady", {power(3), power(3), power(3), power(3)}, {false, false, false, false}, 0},
        {"rises just below the threshold",
         {power(0), power(0.45), power(0.9), power(1.35)},
         {false, false, false, false},
         0},
        {"a rise just above it", {power(0), power(0.55)}, {false, true}, 1},
        {"a first frame has nothing to rise from", {power(40)}, {false}, 0},
        {"an attack over three frames is one rise",
         {power(0), power(3), power(6), power(9), power(9)},
         {false, true, true, true, false},
         1},
        {"falls do not count, the rise after one does",
         {power(10), power(0), power(10), power(0), power(10)},
         {false, false, true, false, true},
         2},
        {"sound after digital silence rises", {0.0, 0.0, power(-60)}, {false, false, true}, 1},
        {"values that are not positive numbers count as silence",
         {power(0), nan, power(0), -1.0, inf, power(0)},
         {false, false, true, false, false, true},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudibleRiseCounter counter;
        for (std::size_t i = 0; i < c.powers.size(); ++i) {
            EXPECT_EQ(counter.next(c.powers[i]), c.rose[i]) << "frame " << i;
        }
        EXPECT_EQ(counter.rises(), c.rises);
    }
}

TEST(AudibleRiseCounter, ResetForgetsTheLevelAndTheCount) {
    AudibleRiseCounter counter;
    counter.next(power(0));
    counter.next(power(6));
    ASSERT_EQ(counter.rises(), 1);
    counter.reset();
    EXPECT_EQ(counter.rises(), 0);
    // 20 dB would be a clear rise over the 6 dB frame before the reset, so false shows that the
    // old level is forgotten.
    EXPECT_FALSE(counter.next(power(20)));  // a first frame again
    EXPECT_TRUE(counter.next(power(26)));
}

}  // namespace
}  // namespace kadro
