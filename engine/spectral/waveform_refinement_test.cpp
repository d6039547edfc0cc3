/*
 * Tests the refinement steps one by one: the forward window, the plain and filtered waveform
 * searches, the choice of filter and the merging of close peaks. The tests reach these steps
 * through OnsetRefinementAccess, which forwards to the detector. Most run a table of cases over
 * synthetic signals, silence with a few samples set, so that the expected time follows from a
 * sample index. The filter tests instead compare with results computed directly from the filtered
 * signal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spectral/filters.h"
#include "spectral/onset_detector.h"
#include "testing/test_support.h"

namespace kadro {

// Reaches the private refinement steps of the onset detector.
struct OnsetRefinementAccess {
    static int64_t effectiveSearchForward(const KadroOnsetDetector& d) {
        return d.effectiveSearchForward();
    }
    static std::vector<float> refinementFilter(const KadroOnsetDetector& d,
                                               std::span<const float> samples) {
        return d.refinementFilter(samples);
    }
    static double findWaveformPeak(const KadroOnsetDetector& d, std::span<const float> samples,
                                   double time, bool sparse) {
        return d.findWaveformPeak(samples, time, sparse);
    }
    // Unpacks the detector's result into a plain pair of time and amplitude, so that the tests
    // need not name its type.
    static std::pair<double, float> findWaveformPeakFiltered(const KadroOnsetDetector& d,
                                                             std::span<const float> filtered,
                                                             double time) {
        const auto peak = d.findWaveformPeakFiltered(filtered, time);
        return {peak.timestamp, peak.amplitude};
    }
    static std::vector<OnsetPeak> deduplicatePeaks(const std::vector<OnsetPeak>& peaks,
                                                   double minInterval) {
        return KadroOnsetDetector::deduplicatePeaks(peaks, minInterval);
    }
};

namespace {

using Access = OnsetRefinementAccess;

// 1000 Hz makes one sample one millisecond: windows read directly as sample counts.
constexpr float kMsRate = 1000.0f;

// Only the sample rate varies between tests. The fields that steer the refinement are set on the
// detector afterwards, where a test needs them.
KadroOnsetDetector detectorAt(float sampleRate) {
    return KadroOnsetDetector(sampleRate, 200, 2048, 60.0f, 180.0f, 3);
}

// A signal of zeros with single samples set. Each position must be below length, since the write
// is not checked.
std::vector<float> silenceWith(std::size_t length,
                               std::vector<std::pair<std::size_t, float>> hits) {
    std::vector<float> x(length, 0.0f);
    for (const auto& [at, value] : hits) {
        x[at] = value;
    }
    return x;
}

TEST(WaveformRefinement, ForwardWindowFollowsTheTempoHint) {
    struct Case {
        std::optional<float> hint;
        int64_t configured;
        int64_t forward;
    };
    // The first four rows and the fifth have no usable hint and must return the configured length.
    // With a hint the configured length is ignored: 180 BPM gives 33.3 + 30, cut to 63, and an
    // infinite tempo leaves just the 30.
    const Case cases[] = {
        {std::nullopt, 80, 80}, {0.0f, 80, 80},
        {-120.0f, 80, 80},      {std::numeric_limits<float>::quiet_NaN(), 80, 80},
        {std::nullopt, 50, 50}, {120.0f, 50, 80},  // a tenth of a beat plus 30 ms
        {100.0f, 80, 90},       {60.0f, 80, 130},
        {180.0f, 80, 63},       {std::numeric_limits<float>::infinity(), 80, 30},
    };
    // One detector serves every row, which works because each row sets both fields the result
    // depends on.
    auto d = detectorAt(22050.0f);
    for (const auto& c : cases) {
        d.bpmHint = c.hint;
        d.waveformRefinementSearchForward = c.configured;
        EXPECT_EQ(Access::effectiveSearchForward(d), c.forward)
            << "hint " << c.hint.value_or(-1.0f) << ", configured " << c.configured;
    }
}

TEST(WaveformRefinement, PlainSearchFindsTheFirstStrongLocalMaximum) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        double fluxTime;
        bool sparse;
        double refined;
    };
    // At 1000 Hz the sparse window from time 0 covers samples 0 to 149 and the dense one 0 to 99,
    // so a click at 120 is found only by the first. A peak of 0.3 beside one of 1.0 falls short of
    // the 0.4 threshold and is skipped. With the flux time at 0.1 the click at 95 is outside the
    // window, so the 0.2 at 130 is its largest magnitude. With 1.0 at sample 0, sample 1 is no
    // local maximum, and sample 3 is the first to qualify.
    const std::vector<Case> cases = {
        {"click after the flux time", silenceWith(400, {{10, 1.0f}}), 0.0, true, 0.010},
        {"first of two strong peaks", silenceWith(400, {{20, 0.5f}, {40, 1.0f}}), 0.0, true, 0.020},
        {"weak first peak skipped", silenceWith(400, {{20, 0.3f}, {40, 1.0f}}), 0.0, true, 0.040},
        {"negative excursion counts", silenceWith(400, {{25, -0.9f}}), 0.0, true, 0.025},
        {"sparse window is 150 ms", silenceWith(400, {{120, 1.0f}}), 0.0, true, 0.120},
        {"dense window is 100 ms", silenceWith(400, {{120, 1.0f}}), 0.0, false, 0.0},
        {"window starts at the flux time", silenceWith(400, {{95, 1.0f}, {130, 0.2f}}), 0.1, true,
         0.130},
        {"tie with the next sample: first", silenceWith(400, {{50, 0.7f}, {51, 0.7f}}), 0.0, true,
         0.050},
        {"near silence keeps the flux time", silenceWith(400, {{30, 0.01f}}), 0.02, true, 0.02},
        {"flux time beyond the end", silenceWith(400, {{30, 1.0f}}), 0.5, true, 0.5},
        {"flux time at the end", silenceWith(400, {{30, 1.0f}}), 0.4, true, 0.4},
        {"sample 0 is never chosen", silenceWith(400, {{0, 1.0f}, {1, 0.5f}, {3, 0.6f}}), 0.0, true,
         0.003},
        {"last sample is never chosen", silenceWith(400, {{399, 1.0f}}), 0.3, true, 0.3},
        {"negative flux time", silenceWith(400, {{10, 1.0f}}), -0.005, true, -0.005},
        {"huge flux time", silenceWith(400, {{10, 1.0f}}), 1e300, true, 1e300},
        // Samples that are not finite count as silence: neither the strongest nor a
        // neighbour that hides a peak.
        {"an infinity is silence", silenceWith(400, {{20, INFINITY}, {40, 1.0f}}), 0.0, true,
         0.040},
        {"a NaN beside a peak is silence", silenceWith(400, {{39, NAN}, {40, 0.5f}}), 0.0, true,
         0.040},
    };
    const auto d = detectorAt(kMsRate);
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(Access::findWaveformPeak(d, c.samples, c.fluxTime, c.sparse), c.refined)
            << c.name;
    }
    // An empty waveform has no sample to move to, so the flux time comes back exactly.
    EXPECT_EQ(Access::findWaveformPeak(d, {}, 0.25, true), 0.25);
}

TEST(WaveformRefinement, FilteredSearchFindsTheStrongestLocalMaximum) {
    struct Case {
        const char* name;
        std::vector<float> filtered;
        double fluxTime;
        int64_t backwardMs;
        std::optional<float> hint;
        double refined;
        float amplitude;
    };
    // Without a hint the window from time 0 ends before sample 80, so the 0.9 at sample 90 is
    // missed and the 0.05 at 10 wins; at 60 BPM it ends before 130 and the 0.9 is found. With the
    // flux time at 0.05 the search starts at sample 50, or at 30 with 20 ms backward, which brings
    // the click at 40 into reach. Rows that find nothing expect the flux time and an amplitude of
    // 0.
    const std::vector<Case> cases = {
        {"strongest wins", silenceWith(400, {{10, 0.5f}, {30, -0.9f}}), 0.0, 0, {}, 0.030, 0.9f},
        {"earliest of equal maxima",
         silenceWith(400, {{10, 0.6f}, {30, 0.6f}}),
         0.0,
         0,
         {},
         0.010,
         0.6f},
        {"80 ms forward without a hint",
         silenceWith(400, {{10, 0.05f}, {90, 0.9f}}),
         0.0,
         0,
         {},
         0.010,
         0.05f},
        {"130 ms forward at 60 BPM", silenceWith(400, {{10, 0.05f}, {90, 0.9f}}), 0.0, 0, 60.0f,
         0.090, 0.9f},
        {"nothing behind without a backward window",
         silenceWith(400, {{40, 0.9f}}),
         0.05,
         0,
         {},
         0.05,
         0.0f},
        {"20 ms backward window", silenceWith(400, {{40, 0.9f}}), 0.05, 20, {}, 0.040, 0.9f},
        {"silence floor", silenceWith(400, {{10, 0.01f}}), 0.0, 0, {}, 0.0, 0.0f},
        {"flux time beyond the end", silenceWith(400, {{10, 0.9f}}), 0.5, 0, {}, 0.5, 0.0f},
        {"sample 0 is never chosen",
         silenceWith(400, {{0, 0.9f}, {5, 0.3f}}),
         0.0,
         0,
         {},
         0.005,
         0.3f},
        {"last sample is never chosen", silenceWith(400, {{399, 0.9f}}), 0.35, 0, {}, 0.35, 0.0f},
        {"negative flux time", silenceWith(400, {{10, 0.9f}}), -1.0, 0, {}, -1.0, 0.0f},
    };
    // The forward length is not set here, so the rows without a hint rely on the detector's
    // default of 80 ms.
    auto d = detectorAt(kMsRate);
    for (const auto& c : cases) {
        d.waveformRefinementSearchBackward = c.backwardMs;
        d.bpmHint = c.hint;
        // The amplitude is a magnitude: the sample of -0.9 in the first row is reported as 0.9.
        const auto [time, amplitude] = Access::findWaveformPeakFiltered(d, c.filtered, c.fluxTime);
        EXPECT_DOUBLE_EQ(time, c.refined) << c.name;
        EXPECT_FLOAT_EQ(amplitude, c.amplitude) << c.name;
    }
}

TEST(WaveformRefinement, FilteredClickPeaksWithinTheForwardWindow) {
    const float rate = 22050.0f;
    const auto d = detectorAt(rate);
    const auto click = silenceWith(8000, {{10, 1.0f}});
    // The search expects a signal that is already filtered, so the filter is run first. The size
    // check matters because indexes in the filtered signal are turned straight into times of the
    // original.
    const auto filtered = Access::refinementFilter(d, click);
    ASSERT_EQ(filtered.size(), click.size());
    const auto [time, amplitude] = Access::findWaveformPeakFiltered(d, filtered, 0.0);

    // The largest local maximum of the filtered click within 80 ms of time 0.
    const std::size_t end = static_cast<std::size_t>(0.080f * rate);
    // Finds the expected peak with a separate loop under the same rules: start at sample 1, accept
    // ties with the neighbours, and keep the earliest of equal maxima. The signal of 8000 samples
    // is far longer than the window, so k + 1 is always in range.
    float best = 0.0f;
    std::size_t bestAt = 0;
    for (std::size_t k = 1; k < end; ++k) {
        const float a = std::fabs(filtered[k]);
        if (a >= std::fabs(filtered[k - 1]) && a >= std::fabs(filtered[k + 1]) && a > best) {
            best = a;
            bestAt = k;
        }
    }
    // Below the silence floor the detector would return the flux time, and the comparison that
    // follows would not test the search.
    ASSERT_GT(best, 0.01f);
    EXPECT_DOUBLE_EQ(time, static_cast<double>(bestAt) / rate);
    EXPECT_FLOAT_EQ(amplitude, best);
    // A 200 Hz low-pass rings for a few milliseconds after the click.
    EXPECT_GT(time, 10.0 / rate);
    // The filter's response comes after the click at sample 10, and the peak must still lie within
    // the first 10 ms.
    EXPECT_LT(time, 0.010);
}

TEST(WaveformRefinement, FilterChoiceAndCutoffsApply) {
    const float rate = 22050.0f;
    const auto tone = testing::sine(1000.0, 0.2, rate, 0.5f);
    auto d = detectorAt(rate);
    struct Case {
        WaveformRefinementFilter filter;
        float lowCutoff;
        float highCutoff;
        std::vector<float> expected;
    };
    // Each row sets both cutoffs but expects the result of the one that belongs to its filter.
    // Using the wrong cutoff would show: the third row must filter at 260 Hz, not at 200.
    const Case cases[] = {
        {WaveformRefinementFilter::lowpass, 200.0f, 260.0f,
         kadro_lowpass_filter(tone, 200.0f, rate)},
        {WaveformRefinementFilter::lowpass, 500.0f, 260.0f,
         kadro_lowpass_filter(tone, 500.0f, rate)},
        {WaveformRefinementFilter::highpass, 200.0f, 260.0f,
         kadro_highpass_filter(tone, 260.0f, rate)},
        {WaveformRefinementFilter::highpass, 200.0f, 800.0f,
         kadro_highpass_filter(tone, 800.0f, rate)},
    };
    for (const auto& c : cases) {
        d.waveformRefinementFilter = c.filter;
        d.waveformRefinementLowPassCutoff = c.lowCutoff;
        d.waveformRefinementHighPassCutoff = c.highCutoff;
        // Exact equality is right here, because both sides come from the same function with the
        // same input.
        EXPECT_EQ(Access::refinementFilter(d, tone), c.expected);
    }
    // With the default cutoffs a 1 kHz tone is kept by the high-pass and mostly removed
    // by the low-pass.
    d.waveformRefinementLowPassCutoff = 200.0f;
    d.waveformRefinementHighPassCutoff = 260.0f;
    d.waveformRefinementFilter = WaveformRefinementFilter::highpass;
    // The search starts at 0.1 s, halfway through the tone, so the filter has had time to settle
    // and the 80 ms window ends before the tone does. The second member is the amplitude, out of
    // 0.5 for the unfiltered tone.
    EXPECT_GT(Access::findWaveformPeakFiltered(d, Access::refinementFilter(d, tone), 0.1).second,
              0.4f);
    d.waveformRefinementFilter = WaveformRefinementFilter::lowpass;
    EXPECT_LT(Access::findWaveformPeakFiltered(d, Access::refinementFilter(d, tone), 0.1).second,
              0.05f);
}

TEST(WaveformRefinement, DeduplicationKeepsTheStrongestOfEachAnchoredGroup) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, float>> peaks;  // time, magnitude; index = position
        double interval;
        std::vector<int64_t> kept;  // indexes of the kept peaks
    };
    // In the first row 1.20 is 0.20 after the anchor at 1.00 and opens a new group, although it is
    // only 0.15 after the kept peak at 1.05. In the third, 0.2 is 0.1 after its neighbour but 0.2
    // after the anchor, so it stays. The strict row uses 0.25 and 0.5, which binary floating point
    // holds exactly, so the differences equal the interval. A peak at 0.9 after an anchor at 1.0
    // has a negative difference and therefore joins.
    const std::vector<Case> cases = {
        {"strongest of a group, group ends at the anchor's interval",
         {{1.00, 5}, {1.05, 9}, {1.20, 7}},
         0.16,
         {1, 2}},
        {"equal magnitudes keep the first", {{1.00, 4}, {1.05, 4}, {1.10, 4}}, 0.16, {0}},
        {"measured from the anchor, not chained", {{0.0, 1}, {0.1, 1}, {0.2, 1}}, 0.16, {0, 2}},
        {"interval is strict", {{0.0, 1}, {0.25, 3}, {0.5, 1}}, 0.25, {0, 1, 2}},
        {"a peak moved before its anchor joins the group",
         {{1.0, 2}, {0.9, 3}, {1.3, 1}},
         0.16,
         {1, 2}},
        {"sparse interval", {{1.000, 2}, {1.020, 3}, {1.040, 1}}, 0.03, {1, 2}},
        {"single peak", {{2.0, 1}}, 0.16, {0}},
        {"empty", {}, 0.16, {}},
    };
    for (const auto& c : cases) {
        std::vector<OnsetPeak> peaks;
        for (std::size_t i = 0; i < c.peaks.size(); ++i) {
            // The index records the position in the input, so that each kept peak can be traced
            // back to its row entry below.
            peaks.push_back(OnsetPeak{.index = static_cast<int64_t>(i),
                                      .magnitude = c.peaks[i].second,
                                      .timestamp = c.peaks[i].first});
        }
        const auto kept = Access::deduplicatePeaks(peaks, c.interval);
        std::vector<int64_t> indexes;
        for (const auto& p : kept) {
            indexes.push_back(p.index);
            // A kept peak must come through unchanged: merging selects one member and does not
            // average times or magnitudes.
            const auto& original = c.peaks[static_cast<std::size_t>(p.index)];
            EXPECT_EQ(p.timestamp, original.first) << c.name;
            EXPECT_EQ(p.magnitude, original.second) << c.name;
        }
        EXPECT_EQ(indexes, c.kept) << c.name;
    }
}

}  // namespace
}  // namespace kadro
