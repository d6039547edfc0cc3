/*
 * Checks the tempo curve on evenly spaced beats with one disturbance or one change of tempo, and
 * the octave factor on a table of tempo pairs.
 */
#include "tempo_curve.h"

#include <gtest/gtest.h>

#include <vector>

namespace kadro::vamp {
namespace {

std::vector<double> beatsAt(double bpm, int count, double from = 0.0) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        times.push_back(from + i * 60.0 / bpm);
    }
    return times;
}

TEST(TempoCurve, FollowsTheBeatsAndIgnoresOneMisplacedBeat) {
    std::vector<double> beats = beatsAt(120, 12);
    beats[6] += 0.08;  // one late beat: its two intervals are 0.58 and 0.42 s
    const std::vector<TempoPoint> curve = tempoCurve(beats);
    ASSERT_EQ(curve.size(), beats.size() - 1);
    for (std::size_t i = 0; i < curve.size(); ++i) {
        EXPECT_DOUBLE_EQ(curve[i].time, beats[i + 1]);
        // Around the late beat the sorted intervals are 0.42, 0.5, 0.5 and 0.58 s, so the median
        // stays at 0.5 s.
        EXPECT_NEAR(curve[i].bpm, 120.0, 1e-9) << "at beat " << i + 1;
    }
}

TEST(TempoCurve, ShowsAChangeOfTempo) {
    std::vector<double> beats = beatsAt(100, 10);
    // The 0.4 s gap is itself one beat at 150 BPM, so no odd interval lies between the two halves.
    const std::vector<double> faster = beatsAt(150, 10, beats.back() + 0.4);
    beats.insert(beats.end(), faster.begin(), faster.end());
    const std::vector<TempoPoint> curve = tempoCurve(beats);
    ASSERT_EQ(curve.size(), beats.size() - 1);
    // Point 3 belongs to beat 4, which takes intervals 2 to 5, all still 0.6 s long.
    EXPECT_NEAR(curve[3].bpm, 100.0, 1e-9);
    EXPECT_NEAR(curve.back().bpm, 150.0, 1e-9);
    EXPECT_NEAR(tempoCurve(beats, 2.0).back().bpm, 300.0, 1e-9);
}

TEST(TempoCurve, NeedsTwoBeats) {
    EXPECT_TRUE(tempoCurve(std::vector<double>{}).empty());
    EXPECT_TRUE(tempoCurve(std::vector<double>{1.0}).empty());
    // Two beats make one interval, hence one point, at the second beat.
    EXPECT_EQ(tempoCurve(std::vector<double>{1.0, 1.5}).size(), 1u);
}

TEST(TempoCurve, OctaveBetweenTempos) {
    struct Case {
        double beatBpm, bpm, octave;
    };
    const Case cases[] = {
        {120, 120, 1}, {60, 120, 2},  {120, 60, 0.5},
        {70, 280, 4},  {120, 150, 1},  // not an octave: left alone
        {0, 120, 1},   {120, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(octaveBetween(c.beatBpm, c.bpm), c.octave) << c.beatBpm << " -> " << c.bpm;
    }
}

}  // namespace
}  // namespace kadro::vamp
