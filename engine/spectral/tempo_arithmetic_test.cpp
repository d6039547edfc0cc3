/*
 * Checks the tempo comparisons, the power-of-two test and the octave folding against fixed
 * numbers. The folding table holds floats and runs through one loop, and a last check covers
 * doubles. Folded results are compared exactly, since doubling or halving a normal binary
 * floating-point number loses nothing.
 */
#include "spectral/tempo_arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kadro {
namespace {

TEST(Tempo, NearHarmonicAndConservativeJumps) {
    // The tempos lie exactly 1 apart, so a tolerance of 1.0 must reject them: the bound itself
    // does not count as near.
    EXPECT_TRUE(isNearTempo(120, 121, 1.5f));
    EXPECT_FALSE(isNearTempo(120, 121, 1.0f));

    // Starts at a value that no ratio of positive tempos gives, so the second check can show that
    // a rejected pair leaves the multiplier unwritten. Accepted pairs store self / other: 60 / 120
    // is 0.5 and 90 / 120 is 0.75.
    float multiplier = -1;
    EXPECT_TRUE(isHarmonicWith(60, 120, 1, multiplier));
    EXPECT_EQ(multiplier, 0.5f);
    multiplier = -1;
    EXPECT_FALSE(isHarmonicWith(120, 120, 0.5f, multiplier));
    EXPECT_EQ(multiplier, -1.0f);
    EXPECT_TRUE(isHarmonicWith(90, 120, 0.01f, multiplier));
    EXPECT_EQ(multiplier, 0.75f);

    EXPECT_FALSE(kadro_is_conservative_harmonic_jump(0, 120, 0.1f));
    EXPECT_TRUE(kadro_is_conservative_harmonic_jump(90, 120, 0.01f));
    EXPECT_TRUE(kadro_is_conservative_harmonic_jump(160, 120, 0.01f));  // inverse ratio 0.75
    EXPECT_FALSE(kadro_is_conservative_harmonic_jump(121, 120, 0.01f));
}

TEST(Tempo, PowerOfTwo) {
    struct Case {
        int64_t n;
        bool expected;
    };
    for (const Case& c : {Case{1, true}, Case{2, true}, Case{1024, true}, Case{0, false},
                          Case{3, false}, Case{6, false}, Case{12, false}, Case{-4, true}}) {
        EXPECT_EQ(kadro_is_power_of_2(c.n), c.expected) << c.n;
    }
}

TEST(Tempo, FoldIntoRangeDoublesThenHalvesAndLeavesWhatCannotFold) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float tiny = std::numeric_limits<float>::denorm_min();
    constexpr float largest = std::numeric_limits<float>::max();
    constexpr auto inclusive = FoldUpperBound::inclusive;
    constexpr auto exclusive = FoldUpperBound::exclusive;
    struct Case {
        float x, lo, hi;
        FoldUpperBound upper;
        float expected;
    };
    for (const Case& c : {
             // 17.5 doubles to 35 and then to 70, where the loop stops because 70 is no longer
             // below lo.
             Case{100, 70, 140, inclusive, 100}, Case{17.5f, 70, 140, inclusive, 70},
             Case{140, 70, 140, inclusive, 140}, Case{140, 70, 140, exclusive, 70},
             Case{300, 35, 280, exclusive, 150},
             Case{600, tiny, 250, inclusive, 150},        // a ceiling alone
             Case{1e-40f, tiny, 250, inclusive, 1e-40f},  // nothing below the ceiling moves
             Case{50, 100, 60, inclusive, 50},            // crossed bounds still end
             Case{0, 70, 140, inclusive, 0}, Case{-50, 70, 140, inclusive, -50},
             Case{nan, 70, 140, inclusive, nan}, Case{inf, 70, 140, exclusive, inf},
             Case{-inf, 70, 140, inclusive, -inf}, Case{300, 0, 140, inclusive, 300},
             Case{300, 70, nan, inclusive, 300}, Case{300, 70, inf, inclusive, 300},
             Case{300, -70, 140, inclusive, 300},
             Case{largest * 0.75f, largest, largest, inclusive, largest * 0.75f},  // would overflow
         }) {
        const float folded = foldIntoRange(c.x, c.lo, c.hi, c.upper);
        // NaN is unequal even to itself, so EXPECT_EQ would fail on the right result.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(folded)) << c.x << " in " << c.lo << ".." << c.hi;
        } else {
            EXPECT_EQ(folded, c.expected) << c.x << " in " << c.lo << ".." << c.hi;
        }
    }
    // 0.1 is below 60 / 220, about 0.273, so it doubles to 0.2 and then to 0.4.
    EXPECT_EQ(foldIntoRange(0.1, 60.0 / 220.0, 1.0), 0.4);
}

}  // namespace
}  // namespace kadro
