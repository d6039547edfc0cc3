/*
 * Checks the beat search first on hand-made onset lists, where chains and confidences can be
 * worked out on paper, and then behind the real onset detector on synthesised audio. Most of the
 * hand-made cases run at 120 BPM with the default tuning, so their expected values depend on a
 * tightness of 100 and search factors of 0.5 and 2. Tables of cases carry the variations, and the
 * helpers convert between plain numbers and the detector's types. The audio tests allow
 * tolerances, as their onset times are measured and not given.
 */
#include "beats/beat_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "spectral/onset_detector.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

// Onsets from (time, magnitude) pairs; the index is the position in the list.
std::vector<OnsetPeak> onsets(const std::vector<std::pair<double, float>>& list) {
    std::vector<OnsetPeak> result;
    for (std::size_t i = 0; i < list.size(); ++i) {
        result.push_back(OnsetPeak{.index = static_cast<int64_t>(i),
                                   .magnitude = list[i].second,
                                   .timestamp = list[i].first});
    }
    return result;
}

// Timestamps are copied unchanged from onset to beat, so the tests can compare these lists
// exactly.
std::vector<double> times(const std::vector<Beat>& beats) {
    std::vector<double> result;
    for (const auto& b : beats) {
        result.push_back(b.timestamp);
    }
    return result;
}

// The defaults are pinned because the expected chains below follow from them; changing the
// tightness, for instance, moves the limit at which two onsets link.
TEST(BeatDetector, ConstructorKeepsArgumentsAndSetsDefaults) {
    const KadroBeatDetector d(44100.0f, 512);
    EXPECT_EQ(d.sampleRate, 44100.0f);
    EXPECT_EQ(d.hopSize, 512);
    EXPECT_EQ(d.tightness, 100.0f);
    EXPECT_EQ(d.minSearchFactor, 0.5f);
    EXPECT_EQ(d.maxSearchFactor, 2.0f);
    EXPECT_EQ(d.minimumConfidence, 0.0f);
    const KadroBeatDetector defaults;
    EXPECT_EQ(defaults.sampleRate, 22050.0f);
    EXPECT_EQ(defaults.hopSize, 200);
}

TEST(BeatDetector, ChainsAndConfidences) {
    // At 120 BPM the period is 0.5 s; links need 0.25 ... 1.0 s spacing.
    struct Case {
        const char* name;
        std::vector<std::pair<double, float>> onsets;
        std::vector<double> beatTimes;
        std::vector<float> confidences;
    };
    // About 0.905, so two equally strong beats at this interval each get 0.5 + 0.5 x 0.905, about
    // 0.952.
    const double r110 = std::exp(-10.0 * 0.1 * 0.1);  // interval 1.1 periods
    // Two onsets of strength 1 link while the penalty stays below 1. At 9 % off the period it is
    // 100 x ln(1.09)^2, about 0.74; at 11 % it is about 1.09. Spacings of exactly half a period or
    // two periods are inside the search range but cost about 48, which is why the off-beats and
    // the gap of 1.0 s do not link.
    const std::vector<Case> cases = {
        {"single onset", {{0.3, 4.0f}}, {0.3}, {1.0f}},
        {"even equal onsets form one chain",
         {{0.0, 2}, {0.5, 2}, {1.0, 2}, {1.5, 2}},
         {0.0, 0.5, 1.0, 1.5},
         {1.0f, 1.0f, 1.0f, 1.0f}},
        {"strength enters the confidence", {{0.0, 1.0f}, {0.5, 0.5f}}, {0.0, 0.5}, {1.0f, 0.75f}},
        {"irregular interval lowers both ends",
         {{0.0, 1.0f}, {0.55, 1.0f}},
         {0.0, 0.55},
         {static_cast<float>(0.5 + 0.5 * r110), static_cast<float>(0.5 + 0.5 * r110)}},
        {"closer than half a period: no link, earlier chain of equal score wins",
         {{0.0, 1.0f}, {0.2, 1.0f}},
         {0.0},
         {1.0f}},
        {"further than two periods: no link", {{0.0, 1.0f}, {1.2, 1.0f}}, {0.0}, {1.0f}},
        {"9 % off the period still links",
         {{0.0, 1.0f}, {0.545, 1.0f}},
         {0.0, 0.545},
         {static_cast<float>(0.5 + 0.5 * std::exp(-10.0 * 0.09 * 0.09)),
          static_cast<float>(0.5 + 0.5 * std::exp(-10.0 * 0.09 * 0.09))}},
        {"11 % off the period does not link", {{0.0, 1.0f}, {0.555, 1.0f}}, {0.0}, {1.0f}},
        {"stronger later chain wins",
         {{0.0, 1.0f}, {0.2, 1.0f}, {0.7, 1.0f}},
         {0.2, 0.7},
         {1.0f, 1.0f}},
        {"weak off-beats are left out",
         {{0.0, 1.0f}, {0.25, 0.3f}, {0.5, 1.0f}, {0.75, 0.3f}, {1.0, 1.0f}, {1.25, 0.3f}},
         {0.0, 0.5, 1.0},
         {1.0f, 1.0f, 1.0f}},
        {"a missing beat splits the chain; the earlier of equal chains is traced",
         {{0.0, 1.0f}, {0.5, 1.0f}, {1.5, 1.0f}, {2.0, 1.0f}},
         {0.0, 0.5},
         {1.0f, 1.0f}},
    };
    const KadroBeatDetector d;
    for (const auto& c : cases) {
        const auto beats = d.detectBeats(onsets(c.onsets), 120.0f);
        EXPECT_EQ(times(beats), c.beatTimes) << c.name;
        // A mismatch in the times does not stop the test, so the shorter list bounds the loop and
        // no index runs past either end.
        for (std::size_t k = 0; k < std::min(beats.size(), c.confidences.size()); ++k) {
            EXPECT_NEAR(beats[k].confidence, c.confidences[k], 1e-6f) << c.name << " beat " << k;
        }
    }
}

TEST(BeatDetector, LargerCumulativeScoreToleratesLargerDeviation) {
    // The onset at 0.6 s is 20 % late for a lone predecessor at 0 (score 1), but not for
    // the end of a chain of four.
    const KadroBeatDetector d;
    // The spacing of 0.6 s is 1.2 periods and costs 100 x ln(1.2)^2, about 3.32. The first onset
    // has a score of only 1 to pay with, so the chain starts afresh at 0.6 s.
    const auto shortChain = d.detectBeats(onsets({{0.0, 1}, {0.6, 1}, {1.1, 1}, {1.6, 1}}), 120.0f);
    EXPECT_EQ(times(shortChain), (std::vector<double>{0.6, 1.1, 1.6}));
    // Here the onset at 1.5 s has gathered a score of 4, which leaves about 0.68 after the same
    // penalty. The link holds, and the last onset reaches about 4.68, ahead of the 4 at 1.5 s, so
    // all eight are traced.
    const auto longChain = d.detectBeats(
        onsets({{0.0, 1}, {0.5, 1}, {1.0, 1}, {1.5, 1}, {2.1, 1}, {2.6, 1}, {3.1, 1}, {3.6, 1}}),
        120.0f);
    EXPECT_EQ(times(longChain), (std::vector<double>{0.0, 0.5, 1.0, 1.5, 2.1, 2.6, 3.1, 3.6}));
    // Magnitudes are reported unnormalised.
    const auto loud = d.detectBeats(onsets({{0.0, 3000.0f}, {0.5, 1500.0f}}), 120.0f);
    ASSERT_EQ(loud.size(), 2u);
    EXPECT_EQ(loud[0].magnitude, 3000.0f);
    EXPECT_EQ(loud[1].magnitude, 1500.0f);
}

TEST(BeatDetector, MinimumConfidenceOnlyRemovesBeats) {
    // The confidences come to about 1.0, 0.68, 0.995, 0.95 and 0.69. A threshold of 0.8 therefore
    // removes one beat inside the chain and one at its end.
    const auto input = onsets({{0.0, 1.0f}, {0.5, 0.2f}, {1.0, 1.0f}, {1.52, 0.9f}, {2.0, 0.4f}});
    KadroBeatDetector d;
    const auto all = d.detectBeats(input, 120.0f);
    ASSERT_EQ(all.size(), 5u);
    d.minimumConfidence = 0.8f;
    const auto kept = d.detectBeats(input, 120.0f);
    ASSERT_LT(kept.size(), all.size());
    ASSERT_FALSE(kept.empty());
    std::size_t k = 0;
    // Walks the full list and matches each beat above the threshold with the next kept one. Equal
    // confidences show that the survivors were not rated again after their neighbours were
    // dropped.
    for (const auto& beat : all) {
        if (beat.confidence >= 0.8f) {
            ASSERT_LT(k, kept.size());
            EXPECT_EQ(kept[k].timestamp, beat.timestamp);
            EXPECT_EQ(kept[k].confidence, beat.confidence);
            ++k;
        }
    }
    EXPECT_EQ(k, kept.size());
}

TEST(BeatDetector, DegenerateInputGivesNoBeats) {
    const auto good = onsets({{0.0, 1}, {0.5, 1}});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<OnsetPeak> onsets;
        float bpm;
    };
    // Zero magnitudes get past the early return and fail later: 0 / 0 makes each score NaN, and no
    // NaN can become the end of a chain.
    const std::vector<Case> cases = {
        {"no onsets", {}, 120.0f},
        {"zero tempo", good, 0.0f},
        {"negative tempo", good, -120.0f},
        {"tempo not a number", good, nan},
        {"all magnitudes zero", onsets({{0.0, 0}, {0.5, 0}, {1.0, 0}}), 120.0f},
    };
    const KadroBeatDetector d;
    for (const auto& c : cases) {
        EXPECT_TRUE(d.detectBeats(c.onsets, c.bpm).empty()) << c.name;
    }
    // Odd but harmless: no crash, confidences stay in range.
    for (float bpm : {std::numeric_limits<float>::infinity(), 1e-30f, 1e30f}) {
        // Besides the extreme tempos, the onsets hold a repeated time, a magnitude that is not a
        // number and a step back in time, which breaks the ascending order detectBeats asks for.
        // An empty result passes as well, since only returned beats are checked.
        for (const auto& beat :
             d.detectBeats(onsets({{0.0, 1}, {0.0, 1}, {0.5, nan}, {0.4, 1}}), bpm)) {
            EXPECT_GE(beat.confidence, 0.0f);
            EXPECT_LE(beat.confidence, 1.0f);
        }
    }
}

TEST(BeatDetector, ValidateBeatsMeasuresIntervalSpread) {
    struct Case {
        std::vector<double> beatTimes;
        double average;
        double spread;
        float consistency;
    };
    // The second case tells the population form from the sample form: deviations of -0.1 and 0.1
    // give 0.1 when divided by two intervals, but would give about 0.141 when divided by one.
    const std::vector<Case> cases = {
        {{0.0, 0.5, 1.0, 1.5}, 0.5, 0.0, 1.0f},
        {{0.0, 0.4, 1.0}, 0.5, 0.1, 1.0f / 1.2f},
        {{2.0}, 0.0, 0.0, 0.0f},
        {{}, 0.0, 0.0, 0.0f},
        {{3.0, 3.0, 3.0}, 0.0, 0.0, 0.0f},  // beats without spacing: no consistency, not NaN
    };
    const KadroBeatDetector d;
    for (const auto& c : cases) {
        std::vector<Beat> beats;
        for (double t : c.beatTimes) {
            beats.push_back(Beat{.timestamp = t, .confidence = 1.0f, .magnitude = 1.0f});
        }
        // 97 BPM fits none of the lists, so a result that took the tempo into account would show
        // up here.
        const auto v = d.validateBeats(beats, 97.0f);
        EXPECT_NEAR(v.avgInterval, c.average, 1e-12) << c.beatTimes.size() << " beats";
        EXPECT_NEAR(v.stdDev, c.spread, 1e-12) << c.beatTimes.size() << " beats";
        EXPECT_FLOAT_EQ(v.consistencyScore, c.consistency) << c.beatTimes.size() << " beats";
    }
}

TEST(BeatDetector, BestIsTheFirstOfTheHighestConfidence) {
    struct Case {
        std::vector<float> confidences;
        std::optional<double> bestTime;
    };
    const std::vector<Case> cases = {
        {{0.7f, 0.9f, 0.9f}, 1.0}, {{0.2f, 0.1f}, 0.0}, {{0.5f, 0.5f, 0.5f}, 0.0},
        {{0.1f, 0.2f, 0.3f}, 2.0}, {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<Beat> beats;
        for (std::size_t i = 0; i < c.confidences.size(); ++i) {
            // The time equals the position in the list, so the chosen timestamp tells which of
            // several equal confidences won.
            beats.push_back(Beat{.timestamp = static_cast<double>(i),
                                 .confidence = c.confidences[i],
                                 .magnitude = 1.0f});
        }
        const auto chosen = best(beats);
        // Once both sides agree on having a value, the expected time can be dereferenced whenever
        // a beat was chosen.
        ASSERT_EQ(chosen.has_value(), c.bestTime.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->timestamp, *c.bestTime);
        }
    }
}

// The onset detector and the beat detector together, as the beat sync engine uses them.
std::vector<Beat> beatsOf(const std::vector<float>& samples, float bpm) {
    KadroOnsetDetector onsetDetector(22050.0f, 200, 2048, 60.0f, 180.0f, 3);
    // The tempo is used twice: as a hint for finding the onsets, and below as the period for
    // chaining them.
    onsetDetector.bpmHint = bpm;
    const auto peaks = onsetDetector.detectOnsetPeaks(samples, false);
    return KadroBeatDetector(22050.0f, 200).detectBeats(peaks, bpm);
}

// Distance from t to the nearest point of the grid offset + k x step.
double gridDistance(double t, double offset, double step) {
    // std::fmod keeps the sign of its first argument, so a time just before the offset gives a
    // negative phase and needs one step added. With a step of 0.5, both 0.49 and -0.01 end up 0.01
    // from the grid.
    const double phase = std::fmod(t - offset, step);
    const double wrapped = phase < 0 ? phase + step : phase;
    return std::min(wrapped, step - wrapped);
}

TEST(BeatPipeline, ClickTrackGivesConfidentBeatsEveryHalfSecond) {
    const auto samples = testing::clickTrack(120.0, 4.0, 22050.0f, 0.25);
    const auto beats = beatsOf(samples, 120.0f);
    ASSERT_EQ(beats.size(), 8u);
    for (std::size_t k = 0; k < beats.size(); ++k) {
        // The tolerance of 2 ms is less than a quarter of one hop (200 / 22050 s, about 9 ms).
        EXPECT_NEAR(beats[k].timestamp, 0.25 + 0.5 * static_cast<double>(k), 0.002) << k;
        EXPECT_GT(beats[k].confidence, 0.95f) << k;
    }
    const auto check = KadroBeatDetector().validateBeats(beats, 120.0f);
    EXPECT_NEAR(check.avgInterval, 0.5, 0.001);
    EXPECT_GT(check.consistencyScore, 0.99f);
}

TEST(BeatPipeline, DrumLoopBeatsFallOnKicksAndSnaresNotHats) {
    const auto samples = testing::drumLoop(120.0, 4.0, 22050.0f);
    const auto beats = beatsOf(samples, 120.0f);
    ASSERT_GE(beats.size(), 6u);
    for (const auto& beat : beats) {
        // Kicks and snares on 0, 0.5, 1.0 ... ; hats on 0.25, 0.75, ...
        EXPECT_LT(gridDistance(beat.timestamp, 0.0, 0.5), 0.04) << beat.timestamp;
    }
    const auto check = KadroBeatDetector().validateBeats(beats, 120.0f);
    // The grid check alone would accept a skipped beat, as a gap of 1.0 s also lands on the grid.
    // The mean interval would rise by more than 0.02 in a list this short.
    EXPECT_NEAR(check.avgInterval, 0.5, 0.02);
}

}  // namespace
}  // namespace kadro
