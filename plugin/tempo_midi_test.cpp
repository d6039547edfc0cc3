/*
 * Pins down the rounding, offset and clamping that turn a tempo into a controller value, and the
 * thresholds that turn a port value into a multiplier.
 */
#include "tempo_midi.h"

#include <gtest/gtest.h>

#include <limits>

namespace kadro::plugin {
namespace {

TEST(TempoMidi, ControllerValueIsScaledTempoLessOffsetWithinSevenBits) {
    struct Case {
        double bpm;
        TempoMultiplier multiplier;
        int64_t offset;
        int expected;
    };
    // Scaling and rounding come before the offset: 120.6 becomes 121, less 50 is 71. 177 less 50
    // lands exactly on 127, while 240 less 50 is clamped to it, and 120 less 127 is clamped to 0.
    // NaN gives 0 because it fails the `> 0.0` test.
    const Case cases[] = {
        {120.0, TempoMultiplier::single, 50, 70},
        {120.4, TempoMultiplier::single, 50, 70},
        {120.6, TempoMultiplier::single, 50, 71},
        {120.0, TempoMultiplier::half, 50, 10},
        {120.0, TempoMultiplier::twice, 50, 127},
        {120.0, TempoMultiplier::single, 127, 0},
        {177.0, TempoMultiplier::single, 50, 127},
        {177.0, TempoMultiplier::single, 0, 127},
        {std::numeric_limits<double>::quiet_NaN(), TempoMultiplier::single, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tempoControllerValue(c.bpm, c.multiplier, c.offset), c.expected)
            << c.bpm << " x" << multiplierFactor(c.multiplier) << " - " << c.offset;
    }
}

TEST(TempoMidi, MultiplierPortPicksTheNearestChoice) {
    EXPECT_EQ(multiplierFromPort(0.0f), TempoMultiplier::half);
    EXPECT_EQ(multiplierFromPort(-3.0f), TempoMultiplier::half);
    EXPECT_EQ(multiplierFromPort(1.0f), TempoMultiplier::single);
    // NaN fails both comparisons with 0.5, which leads to single.
    EXPECT_EQ(multiplierFromPort(std::numeric_limits<float>::quiet_NaN()), TempoMultiplier::single);
    EXPECT_EQ(multiplierFromPort(1.6f), TempoMultiplier::twice);
    EXPECT_EQ(multiplierFromPort(2.0f), TempoMultiplier::twice);
}

}  // namespace
}  // namespace kadro::plugin
