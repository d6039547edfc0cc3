/*
 * Exercises the onset detector one stage at a time and then as a whole. Spacing, envelope merging,
 * thresholding and peak picking run on small hand-made arrays whose results can be worked out on
 * paper; the pipeline tests feed in flux histories or synthetic recordings and check times,
 * magnitudes and what the detector keeps afterwards. Each test builds its own detectors, so kept
 * results carry over only where a test runs the same object twice. Many expected numbers rest on
 * the settings in makeDetector and on the default fields, so changing either means recomputing
 * them.
 */
#include "spectral/onset_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diagnostics/logging.h"
#include "spectral/filters.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

// With a hop of 200 samples this gives 110.25 envelope frames per second, so one frame step is
// about 9.07 ms.
constexpr float kRate = 22050.0f;
constexpr int64_t kHop = 200;

// The tempo limit of 180 BPM makes a sixteenth 83 ms, so the 30 ms cap decides and the default
// peak spacing is trunc(110.25 x 0.03) = 3 frames. Frames are 2048 samples long, about 93 ms,
// which sets the shortest recording that can be analysed.
KadroOnsetDetector makeDetector(int64_t bands = 3) {
    return KadroOnsetDetector(kRate, kHop, 2048, 60.0f, 180.0f, bands);
}

// Pins the defaults as well as the arguments, because the tests below derive expected thresholds
// and search windows from them. Exact float comparison is fine here: the members hold the same
// literals without any arithmetic.
TEST(OnsetDetectorConfiguration, ConstructorKeepsArgumentsAndSetsDefaults) {
    const KadroOnsetDetector d(44100.0f, 512, 4096, 70.0f, 200.0f, 5);
    EXPECT_EQ(d.sampleRate, 44100.0f);
    EXPECT_EQ(d.hopSize, 512);
    EXPECT_EQ(d.chunkSize, 4096);
    EXPECT_EQ(d.minTempo, 70.0f);
    EXPECT_EQ(d.maxTempo, 200.0f);
    EXPECT_EQ(d.numberOfBands, 5);
    EXPECT_EQ(d.medianWindowSize, 15);
    EXPECT_EQ(d.thresholdPercentile, 60.0f);
    EXPECT_EQ(d.thresholdDelta, 1.5f);
    EXPECT_EQ(d.minimumThreshold, 50.0f);
    EXPECT_EQ(d.minimumThresholdSparse, 300.0f);
    EXPECT_EQ(d.localMaxWindowSize, 300);
    EXPECT_EQ(d.localMaxFactor, 0.1f);
    EXPECT_EQ(d.envelopeType, OnsetEnvelopeType::weighted);
    EXPECT_EQ(d.sparsenessFluxThreshold, 30.0f);
    EXPECT_EQ(d.sparsenessRatioThreshold, 0.68f);
    EXPECT_EQ(d.waveformRefinementLowPassCutoff, 200.0f);
    EXPECT_EQ(d.waveformRefinementHighPassCutoff, 260.0f);
    EXPECT_EQ(d.waveformRefinementFilter, WaveformRefinementFilter::lowpass);
    EXPECT_EQ(d.waveformRefinementSearchBackward, 0);
    EXPECT_EQ(d.waveformRefinementSearchForward, 80);
    EXPECT_FALSE(d.bpmHint.has_value());
    EXPECT_FALSE(d.filteredSamples.has_value());
    EXPECT_FALSE(d.lastFluxHistory.has_value());
    EXPECT_FALSE(d.lastSamples.has_value());
    EXPECT_FALSE(d.currentAudioFileName.has_value());
}

TEST(OnsetDetectorConfiguration, MinInterOnsetIntervalIsASixteenthCappedAt30Ms) {
    struct Case {
        float sampleRate;
        int64_t hop;
        float maxTempo;
        int64_t frames;
    };
    // Frame counts are truncated, not rounded: the first row works out at 2.58 frames and must
    // give 2.
    const Case cases[] = {
        {44100.0f, 512, 200.0f, 2},   // 86.13 frames/s x 0.03 s
        {22050.0f, 200, 180.0f, 3},   // 110.25 x 0.03 = 3.31
        {22050.0f, 200, 500.0f, 3},   // a sixteenth at 500 BPM is exactly 30 ms
        {22050.0f, 200, 600.0f, 2},   // 110.25 x 0.025 = 2.76
        {22050.0f, 200, 1000.0f, 1},  // 110.25 x 0.015 = 1.65
        {22050.0f, 200, 0.0f, 3},     // no tempo bound: the 30 ms cap
    };
    for (const auto& c : cases) {
        const KadroOnsetDetector d(c.sampleRate, c.hop, 2048, 60.0f, c.maxTempo, 3);
        EXPECT_EQ(d.minInterOnsetInterval(), c.frames)
            << c.sampleRate << " Hz, hop " << c.hop << ", " << c.maxTempo << " BPM";
    }
}

TEST(OnsetEnvelope, MergesBandsByType) {
    struct Case {
        const char* name;
        FluxHistory history;
        // An absent type makes createOnsetEnvelope fall back to the detector's envelopeType field,
        // which is weighted by default.
        std::optional<OnsetEnvelopeType> type;
        std::vector<float> expected;
    };
    // Three bands of two frames each. Weighted, frame 0 becomes 10 + 20 x 2/3 + 30 x 1/3 = 33.33,
    // and frame 1 keeps only the middle band's 5 x 2/3 = 3.33.
    const FluxHistory threeBands = {{10.0f, 0.0f}, {20.0f, 5.0f}, {30.0f, 0.0f}};
    // Band 0 alone fixes the envelope's length: longer bands are cut to it and shorter ones add
    // nothing past their end. The max row with negative input gives 0 because merging starts from
    // an envelope of zeros.
    const std::vector<Case> cases = {
        {"max", threeBands, OnsetEnvelopeType::max, {30.0f, 5.0f}},
        {"sum", threeBands, OnsetEnvelopeType::sum, {60.0f, 5.0f}},
        {"weighted 1, 2/3, 1/3",
         threeBands,
         OnsetEnvelopeType::weighted,
         {10.0f + 20.0f * (2.0f / 3.0f) + 30.0f / 3.0f, 5.0f * (2.0f / 3.0f)}},
        {"field type when absent",
         threeBands,
         std::nullopt,
         {10.0f + 20.0f * (2.0f / 3.0f) + 30.0f / 3.0f, 5.0f * (2.0f / 3.0f)}},
        {"weighted 1, 3/4, 1/2, 1/4",
         {{4.0f}, {4.0f}, {4.0f}, {4.0f}},
         OnsetEnvelopeType::weighted,
         {4.0f + 3.0f + 2.0f + 1.0f}},
        {"max never below zero", {{-5.0f}, {-3.0f}}, OnsetEnvelopeType::max, {0.0f}},
        {"one band", {{1.0f, 2.0f, 3.0f}}, OnsetEnvelopeType::weighted, {1.0f, 2.0f, 3.0f}},
        {"length of band 0", {{1.0f}, {2.0f, 7.0f}}, OnsetEnvelopeType::sum, {3.0f}},
        {"short band ends early", {{1.0f, 2.0f}, {4.0f}}, OnsetEnvelopeType::sum, {5.0f, 2.0f}},
        {"short band ends early (max)",
         {{1.0f, 2.0f}, {4.0f}},
         OnsetEnvelopeType::max,
         {4.0f, 2.0f}},
        {"empty history", {}, OnsetEnvelopeType::sum, {}},
        {"empty first band", {{}, {1.0f}}, OnsetEnvelopeType::sum, {}},
    };
    const auto d = makeDetector();
    for (const auto& c : cases) {
        const auto envelope = d.createOnsetEnvelope(c.history, c.type);
        // Stops the test on a wrong length, since the loop below indexes both vectors with the
        // same counter.
        ASSERT_EQ(envelope.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < envelope.size(); ++i) {
            // The band weights come from a rounded -1/3 step, so a small tolerance is needed
            // instead of equality.
            EXPECT_NEAR(envelope[i], c.expected[i], 1e-4f) << c.name << " frame " << i;
        }
    }
}

// Covers both comparisons in isEnvelopeSparse: a frame is quiet only strictly below 30, while the
// share of quiet frames may equal the 0.68 limit.
TEST(OnsetEnvelope, SparseWhenEnoughFramesAreQuiet) {
    struct Case {
        const char* name;
        std::size_t quiet;
        std::size_t loud;
        float quietValue;
        bool sparse;
    };
    // 17 quiet frames of 25 are exactly 0.68 and still count as sparse; 16 of 25 are 0.64 and do
    // not. The empty envelope is answered before the division, which would otherwise be 0/0.
    const Case cases[] = {
        {"68 % quiet", 17, 8, 29.9f, true}, {"64 % quiet", 16, 9, 29.9f, false},
        {"all quiet", 10, 0, 0.0f, true},   {"30 is not quiet", 25, 0, 30.0f, false},
        {"empty", 0, 0, 0.0f, false},
    };
    const auto d = makeDetector();
    for (const auto& c : cases) {
        std::vector<float> envelope(c.quiet, c.quietValue);
        envelope.insert(envelope.end(), c.loud, 500.0f);
        EXPECT_EQ(d.isEnvelopeSparse(envelope), c.sparse) << c.name;
    }
}

TEST(OnsetThreshold, ConstantEnvelopes) {
    struct Case {
        float level;
        float threshold;
    };
    // 10: sparse, constant 300; 30: dense, 45 is below the floor of 50; 40: 60; 100: 150.
    const Case cases[] = {{10.0f, 300.0f}, {30.0f, 50.0f}, {40.0f, 60.0f}, {100.0f, 150.0f}};
    const auto d = makeDetector();
    for (const auto& c : cases) {
        // With every value equal, the percentile and the local maximum are the level itself
        // however the windows are clipped, so the threshold must be flat. The local maximum term
        // is a tenth of the level, at most 10 here, and never decides.
        const std::vector<float> envelope(40, c.level);
        const auto threshold = d.calculateAdaptiveThreshold(envelope);
        ASSERT_EQ(threshold.size(), envelope.size());
        for (float t : threshold) {
            EXPECT_FLOAT_EQ(t, c.threshold) << "level " << c.level;
        }
    }
    EXPECT_TRUE(d.calculateAdaptiveThreshold({}).empty());
}

// Here 98 of 100 frames are quiet, so the constant applies. On the dense path a tenth of the 8000
// spike would give 800, so an exact 420 shows that neither the percentile nor the local maximum
// takes part.
TEST(OnsetThreshold, SparseEnvelopeGetsConstantThresholdEverywhere) {
    std::vector<float> envelope(100, 0.0f);
    envelope[10] = 5000.0f;
    envelope[60] = 8000.0f;
    auto d = makeDetector();
    d.minimumThresholdSparse = 420.0f;
    for (float t : d.calculateAdaptiveThreshold(envelope)) {
        EXPECT_EQ(t, 420.0f);
    }
}

TEST(OnsetThreshold, PercentileWindowIsCentredAndClippedAtBothEnds) {
    // A rising ramp makes the chosen window visible: the 60th percentile is the value at
    // position trunc(0.6 x (count - 1)) of the window.
    std::vector<float> ramp(50);
    // The values start at 100, above the quiet limit of 30, which keeps the envelope on the dense
    // path.
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = 100.0f + static_cast<float>(i);
    }
    struct Case {
        std::optional<int64_t> window;
        std::optional<float> delta;
        std::size_t frame;
        float threshold;
    };
    // At frame 20 the default window of 15 reaches 7 frames each way, so it holds 15 values;
    // position trunc(0.6 x 14) = 8 counted from frame 13 is frame 21, value 121. At frame 0 the
    // window is cut to 8 values and position trunc(0.6 x 7) = 4 gives 104. Windows of 4 and 5
    // agree because both halve to 2.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0, 104.0f * 1.5f},   // frames 0..7
        {std::nullopt, std::nullopt, 20, 121.0f * 1.5f},  // frames 13..27
        {std::nullopt, std::nullopt, 49, 146.0f * 1.5f},  // frames 42..49
        {4, std::nullopt, 20, 120.0f * 1.5f},             // even window: frames 18..22
        {5, std::nullopt, 20, 120.0f * 1.5f},             // odd window: frames 18..22
        {1, 2.0f, 20, 120.0f * 2.0f},                     // the frame alone, given delta
        {std::nullopt, 1.0f, 20, 121.0f},
    };
    auto d = makeDetector();
    // Removes the local maximum term. What remains is the percentile term and the floor of 50, and
    // the expected values all lie above that floor.
    d.localMaxFactor = 0.0f;
    for (const auto& c : cases) {
        const auto threshold = d.calculateAdaptiveThreshold(ramp, c.window, c.delta);
        EXPECT_FLOAT_EQ(threshold[c.frame], c.threshold)
            << "window " << c.window.value_or(-1) << " frame " << c.frame;
    }
}

TEST(OnsetThreshold, LocalMaximumWindowReachesHalfItsLengthEachWay) {
    // A base level of 40 is not quiet, so the envelope is dense. The single spike hardly matters
    // to the percentile: it is one of 15 sorted values, and position 8 still reads 40.
    std::vector<float> envelope(500, 40.0f);
    envelope[200] = 2000.0f;
    const auto d = makeDetector();
    const auto threshold = d.calculateAdaptiveThreshold(envelope);
    // The window length of 300 halves to 150, and both ends are inclusive. Frame 50 reaches frame
    // 200 and frame 350 reaches back to it, while 49 and 351 each miss the spike by one frame.
    struct Case {
        std::size_t frame;
        float threshold;
    };
    // Within +-150 frames of the spike a tenth of it (200) wins over 1.5 x 40.
    const Case cases[] = {{0, 60.0f},    {49, 60.0f},   {50, 200.0f}, {195, 200.0f},
                          {200, 200.0f}, {350, 200.0f}, {351, 60.0f}, {499, 60.0f}};
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(threshold[c.frame], c.threshold) << "frame " << c.frame;
    }
}

// Checks that comparisons with neighbours and threshold are strict, and that spacing is measured
// from the last accepted peak, not from the last candidate.
TEST(OnsetPeakPicking, LocalMaximaAboveThresholdWithGreedySpacing) {
    struct Case {
        const char* name;
        std::vector<float> envelope;
        float threshold;
        std::optional<int64_t> spacing;
        std::vector<int64_t> indexes;
    };
    // With spacing 3 and maxima at frames 1, 3 and 5, frame 3 is only 2 frames after frame 1 and
    // is dropped; frame 5 is then compared with frame 1, is 4 frames away, and is accepted. A
    // stronger later peak never replaces an accepted one. Zero or negative spacing lets each later
    // candidate through.
    const std::vector<Case> cases = {
        {"single peak", {0, 100, 0}, 50, 1, {1}},
        {"plateau", {0, 100, 100, 0}, 50, 1, {}},
        {"equal to threshold", {0, 50, 0}, 50, 1, {}},
        {"too short", {0, 100}, 50, 1, {}},
        {"ends are never peaks", {100, 0, 0, 100}, 50, 1, {}},
        {"spacing reached", {0, 100, 50, 200, 0}, 50, 2, {1, 3}},
        {"later stronger peak suppressed", {0, 100, 50, 200, 0}, 50, 3, {1}},
        {"suppressed peak does not reset spacing", {0, 100, 0, 150, 0, 120, 0}, 50, 3, {1, 5}},
        {"default spacing of 3 frames", {0, 100, 0, 150, 0, 120, 0}, 50, std::nullopt, {1, 5}},
        {"zero spacing", {0, 100, 0, 150, 0}, 50, 0, {1, 3}},
        {"negative spacing", {0, 100, 0, 150, 0}, 50, -4, {1, 3}},
    };
    const auto d = makeDetector();  // minInterOnsetInterval 3
    for (const auto& c : cases) {
        const std::vector<float> threshold(c.envelope.size(), c.threshold);
        const auto peaks = d.detectPeaks(c.envelope, threshold, c.spacing);
        std::vector<int64_t> indexes;
        for (const auto& p : peaks) {
            indexes.push_back(p.index);
            EXPECT_EQ(p.magnitude, c.envelope[static_cast<std::size_t>(p.index)]) << c.name;
            // An unrefined peak carries the start time of its frame, index x hop / sample rate, so
            // index 1 lies at 200 / 22050 s, about 9.07 ms.
            EXPECT_DOUBLE_EQ(p.timestamp, 200.0 * static_cast<double>(p.index) / 22050.0) << c.name;
        }
        EXPECT_EQ(indexes, c.indexes) << c.name;
    }
}

// The empty result must not depend on the logging switch; only the message does.
TEST(OnsetPeakPicking, ThresholdOfOtherLengthGivesNoPeaksAndWarnsOnlyInDebug) {
    const auto d = makeDetector();
    const std::vector<float> envelope = {0, 100, 0, 100, 0};
    const std::vector<float> threshold = {50, 50, 50};
    const std::string warning = "Warning: envelope and threshold arrays must have same length\n";
    for (bool debug : {false, true}) {
        DebugConfig::setEnableDebugLogging(debug);
        // Built anew on each pass, so the text compared below comes from one setting only.
        testing::CapturedStdout out;
        EXPECT_TRUE(d.detectPeaks(envelope, threshold).empty());
        EXPECT_EQ(out.text(), debug ? warning : "");
    }
    // The switch belongs to DebugConfig, not to the detector, so it is turned off again for tests
    // that run later in the same process.
    DebugConfig::setEnableDebugLogging(false);
}

TEST(OnsetPeakPicking, PerFrameThresholdDecides) {
    const auto d = makeDetector();
    const std::vector<float> envelope = {0, 100, 0, 0, 100, 0, 0, 100, 0};
    const std::vector<float> threshold = {0, 99, 0, 0, 100, 0, 0, 101, 0};
    // A spacing of 1 rules nothing out, so the threshold alone decides: three equal maxima of 100
    // meet thresholds of 99, 100 and 101, and only the first is exceeded.
    const auto peaks = d.detectPeaks(envelope, threshold, 1);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_EQ(peaks[0].index, 1);
}

// Flux history with isolated strong onsets on a silent background (a sparse envelope).
FluxHistory sparseHistory(std::size_t frames, const std::vector<std::size_t>& onsets) {
    // An onset frame's weighted envelope value is 3000 + 1500 x 2/3 + 600 x 1/3 = 4200, far above
    // the sparse threshold of 300. Onset indexes are not checked here, so callers must keep them
    // below the frame count.
    FluxHistory history(3, std::vector<float>(frames, 0.0f));
    for (std::size_t at : onsets) {
        history[0][at] = 3000.0f;
        history[1][at] = 1500.0f;
        history[2][at] = 600.0f;
    }
    return history;
}

// Drives the stages after the flux without any recording, so times stay on the frame grid and
// magnitudes stay envelope values.
TEST(OnsetPipeline, FluxHistoryGivesUnrefinedFramePeaks) {
    auto d = makeDetector();
    const auto history = sparseHistory(200, {20, 90, 150});
    const auto peaks = d.detectOnsetPeaks(history);
    ASSERT_EQ(peaks.size(), 3u);
    const int64_t expected[] = {20, 90, 150};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(peaks[k].index, expected[k]);
        EXPECT_FLOAT_EQ(peaks[k].magnitude, 3000.0f + 1000.0f + 200.0f);
        EXPECT_DOUBLE_EQ(peaks[k].timestamp, 200.0 * static_cast<double>(expected[k]) / 22050.0);
    }
    // The full-history entry without samples gives the same, unrefined peaks.
    const auto unrefined = d.detectOnsetPeaksFromFullHistory(history, std::nullopt, true);
    ASSERT_EQ(unrefined.size(), peaks.size());
    for (std::size_t k = 0; k < peaks.size(); ++k) {
        EXPECT_EQ(unrefined[k].index, peaks[k].index);
        EXPECT_EQ(unrefined[k].timestamp, peaks[k].timestamp);
    }
    // Plot data was requested above, but without samples there is nothing to filter, so the field
    // stays empty.
    EXPECT_FALSE(d.filteredSamples.has_value());

    // Two kinds of empty history are told apart: no bands at all, and bands without frames.
    EXPECT_TRUE(d.detectOnsetPeaks(FluxHistory{}).empty());
    EXPECT_TRUE(d.detectOnsetPeaks(FluxHistory{{}, {}}).empty());
    EXPECT_TRUE(d.detectOnsetPeaksFromFullHistory(FluxHistory{}, std::nullopt, false).empty());
}

TEST(OnsetPipeline, FullHistoryWithSamplesRefinesSparsePeaksAndKeepsTheirMagnitude) {
    auto d = makeDetector();
    const auto history = sparseHistory(200, {20, 90});
    // Attacks 30 ms after each flux frame's time.
    std::vector<float> samples(200 * 200 + 2048, 0.0f);
    // 661 samples are 29.98 ms, well inside the 150 ms that the sparse search looks ahead. The
    // lone non-zero samples are the only local maxima, and at 70 frames apart, about 0.63 s, they
    // are too distant for the 30 ms merge.
    const std::size_t attacks[] = {20 * 200 + 661, 90 * 200 + 661};
    for (std::size_t at : attacks) {
        samples[at] = 0.8f;
    }
    const auto peaks = d.detectOnsetPeaksFromFullHistory(history, samples, true);
    ASSERT_EQ(peaks.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_DOUBLE_EQ(peaks[k].timestamp, static_cast<double>(attacks[k]) / 22050.0);
        // Sparse refinement moves only the timestamp, so the strength is still the envelope value
        // of 4200.
        EXPECT_FLOAT_EQ(peaks[k].magnitude, 4200.0f);
    }
    // Sparse material is searched on the raw waveform: nothing filtered is kept.
    EXPECT_FALSE(d.filteredSamples.has_value());
}

TEST(OnsetPipeline, ClickTrackGivesOneRefinedOnsetPerClick) {
    const double bpm = 120.0;
    const double offset = 0.25;
    const auto samples = testing::clickTrack(bpm, 4.0, kRate, offset);
    auto d = makeDetector();
    const auto peaks = d.detectOnsetPeaks(samples, false);

    std::vector<double> clicks;
    // Expected times are rounded to whole samples, as a refined onset lies on one: the click at
    // 0.25 s falls at 5512.5 samples and is expected at 5513. Eight clicks fit, from 0.25 s to
    // 3.75 s.
    for (double at = offset; at < 4.0; at += 60.0 / bpm) {
        clicks.push_back(std::round(at * kRate) / kRate);
    }
    ASSERT_EQ(peaks.size(), clicks.size());
    for (std::size_t k = 0; k < clicks.size(); ++k) {
        // The 2 ms tolerance is much finer than the 9.07 ms frame step, so times left on the frame
        // grid would not generally pass.
        EXPECT_NEAR(peaks[k].timestamp, clicks[k], 0.002) << "click " << k;
    }
    ASSERT_TRUE(d.lastFluxHistory.has_value());
    EXPECT_EQ(d.lastFluxHistory->size(), 3u);
    // Comparing the optional with the vector also fails if nothing was stored.
    EXPECT_EQ(d.lastSamples, samples);
}

// The flux stage alone is the flux the whole pipeline keeps, and leaves no leftovers.
TEST(OnsetPipeline, ComputeFluxIsTheFluxStageAndStoresNothing) {
    const auto samples = testing::drumLoop(120, 4.0, kRate);
    // Const, so the flux stage is reachable without a detector that may be modified.
    const auto fresh = makeDetector();
    const auto flux = fresh.computeFlux(samples);
    ASSERT_TRUE(flux.has_value());
    auto run = makeDetector();
    run.detectOnsetPeaks(samples, false);
    EXPECT_EQ(flux->history, *run.lastFluxHistory);
    EXPECT_EQ(flux->audibleRises, *run.lastAudibleRises);
    EXPECT_FALSE(fresh.lastFluxHistory.has_value());
    EXPECT_FALSE(fresh.lastSamples.has_value());
    EXPECT_FALSE(fresh.computeFlux(std::vector<float>(100, 0.5f)).has_value());  // under a frame
}

// A steady tone's band powers ripple as the window meets its phase at each hop, which
// the flux reads as a regular train of onsets; its overall level never rises audibly.
// Drums over the same tone are found.
TEST(OnsetPipeline, SteadySoundsGiveNoOnsets) {
    // One second of silence before the tone gives the level a single start, which must still count
    // as too few rises for onsets.
    std::vector<float> startsThenHolds(static_cast<std::size_t>(kRate), 0.0f);
    const auto held = testing::sine(440, 5.0, kRate, 0.5f);
    startsThenHolds.insert(startsThenHolds.end(), held.begin(), held.end());
    std::vector<float> drumsOverTone = testing::drumLoop(120, 6.0, kRate);
    const auto tone = testing::sine(440, 6.0, kRate, 0.3f);
    for (std::size_t i = 0; i < drumsOverTone.size() && i < tone.size(); ++i) {
        drumsOverTone[i] += tone[i];
    }
    const struct {
        const char* name;
        std::vector<float> samples;
        bool onsets;
    } cases[] = {
        {"tone 100 Hz", testing::sine(100, 6.0, kRate, 0.5f), false},
        {"tone 440 Hz", testing::sine(440, 6.0, kRate, 0.5f), false},
        {"tone 3 kHz", testing::sine(3000, 6.0, kRate, 0.5f), false},
        {"a tone that starts once and holds", startsThenHolds, false},
        {"drums over a tone", drumsOverTone, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = makeDetector();
        const auto peaks = d.detectOnsetPeaks(c.samples, false);
        ASSERT_TRUE(d.lastAudibleRises.has_value());
        if (c.onsets) {
            EXPECT_GE(*d.lastAudibleRises, kMinimumAudibleRises);
            // Six seconds at 120 BPM hold 12 beats.
            EXPECT_GE(peaks.size(), 12u);  // at least one a beat
        } else {
            EXPECT_LT(*d.lastAudibleRises, kMinimumAudibleRises);
            EXPECT_TRUE(peaks.empty()) << peaks.size() << " onsets";
            // The pipeline stores history, samples and rise count before it gives up on a steady
            // sound, so an empty result does not mean empty leftovers.
            EXPECT_TRUE(d.lastFluxHistory.has_value());  // kept for the diagnostic export
        }
    }
}

TEST(OnsetPipeline, DenseMaterialTakesMagnitudeFromTheFilteredWaveform) {
    // At 180 BPM the loop's onsets are close enough for a dense envelope.
    const auto samples = testing::drumLoop(180.0, 4.0, kRate);
    auto d = makeDetector();
    const auto peaks = d.detectOnsetPeaks(samples, true);
    ASSERT_TRUE(d.lastFluxHistory.has_value());
    const auto envelope = d.createOnsetEnvelope(*d.lastFluxHistory);
    ASSERT_FALSE(d.isEnvelopeSparse(envelope)) << "the loop should give a dense envelope";
    ASSERT_TRUE(d.filteredSamples.has_value());
    const auto& filtered = *d.filteredSamples;
    // Exact equality holds because the same filter runs over the whole recording with the default
    // 200 Hz cutoff, not over a piece around each peak.
    ASSERT_EQ(filtered, kadro_lowpass_filter(samples, 200.0f, kRate));

    // Each peak was either moved onto a filtered local maximum, whose amplitude x 1000
    // became its magnitude, or, with its envelope value, put half a frame and a hop after
    // its frame's start, where the attack that raised its flux lies.
    std::size_t moved = 0;
    std::size_t unplaced = 0;
    const double eighth = 60.0 / 180.0 / 2.0;  // the loop's hits lie on eighth notes
    for (const auto& peak : peaks) {
        const double frameTime = 200.0 * static_cast<double>(peak.index) / 22050.0;
        // Unplaced peaks are recognised by exact equality, so this must stay the same double
        // arithmetic as frameTime and placeDensePeak: half of 2048 plus the hop of 200 is 1224
        // samples, about 55.5 ms.
        if (peak.timestamp == frameTime + (1024.0 + 200.0) / 22050.0) {
            EXPECT_EQ(peak.magnitude, envelope[static_cast<std::size_t>(peak.index)]);
            // The nearest eighth note can be at most 83 ms away, half of 167 ms, so the 40 ms
            // limit below is a real constraint and not met by rounding alone.
            const double hit = std::round(peak.timestamp / eighth) * eighth;
            EXPECT_NEAR(peak.timestamp, hit, 0.040) << "an unplaced peak";
            ++unplaced;
            continue;
        }
        ++moved;
        // Turns the time back into a sample index; rounding absorbs the error of the division that
        // produced the timestamp.
        const auto at = static_cast<std::size_t>(std::llround(peak.timestamp * kRate));
        ASSERT_LT(at + 1, filtered.size());
        EXPECT_EQ(peak.magnitude, std::fabs(filtered[at]) * 1000.0f) << peak.timestamp;
        EXPECT_GE(std::fabs(filtered[at]), std::fabs(filtered[at - 1]));
        EXPECT_GE(std::fabs(filtered[at]), std::fabs(filtered[at + 1]));
        EXPECT_GE(peak.timestamp, frameTime);
        // The default search starts at the flux peak and reaches 80 ms forward, as no tempo hint
        // is set.
        EXPECT_LT(peak.timestamp, frameTime + 0.080);
    }
    // Both outcomes must occur, otherwise one branch of the loop above would pass without being
    // tested.
    EXPECT_GT(moved, 0u);
    EXPECT_GT(unplaced, 0u);  // the hi-hats have nothing below 200 Hz

    // Without plot data the filtered recording is not kept.
    auto quiet = makeDetector();
    quiet.detectOnsetPeaks(samples, false);
    EXPECT_FALSE(quiet.filteredSamples.has_value());

    // A later sparse recording filters nothing; the dense one's filtered copy goes rather
    // than being exported with the new recording.
    d.detectOnsetPeaks(testing::clickTrack(120.0, 4.0, kRate, 0.1), true);
    // Confirms that the second run really took the sparse path; a dense one would have stored a
    // new filtered copy.
    ASSERT_TRUE(d.isEnvelopeSparse(d.createOnsetEnvelope(*d.lastFluxHistory)));
    EXPECT_FALSE(d.filteredSamples.has_value());
}

TEST(OnsetPipeline, RecordingShorterThanOneFrameLeavesLeftoversUnchanged) {
    auto d = makeDetector();
    const auto first = testing::clickTrack(120.0, 1.0, kRate, 0.1);
    d.detectOnsetPeaks(first, false);
    ASSERT_TRUE(d.lastFluxHistory.has_value());
    const auto history = *d.lastFluxHistory;

    // One sample short of the 2048-sample frame, the longest recording that is still refused. The
    // refusal comes before anything is stored, which is why the first run's results survive.
    const std::vector<float> shortRecording(2047, 0.5f);
    EXPECT_TRUE(d.detectOnsetPeaks(shortRecording, false).empty());
    EXPECT_EQ(d.lastFluxHistory, history);
    EXPECT_EQ(d.lastSamples, first);

    auto fresh = makeDetector();
    EXPECT_TRUE(fresh.detectOnsetPeaks(std::vector<float>{}, true).empty());
    EXPECT_FALSE(fresh.lastFluxHistory.has_value());
    EXPECT_FALSE(fresh.lastSamples.has_value());
}

// Unusable settings must end in an empty result, not an exception, and must leave no history
// behind, because computeFlux returns nothing before the pipeline stores its leftovers.
TEST(OnsetPipeline, BadInputAndSettingsGiveNoPeaksWithoutFailing) {
    const auto clicks = testing::clickTrack(120.0, 2.0, kRate, 0.1);
    std::vector<float> withNaN = clicks;
    // A step of 97 samples is shorter than the hop, so every full analysis frame contains several
    // NaN values.
    for (std::size_t i = 0; i < withNaN.size(); i += 97) {
        withNaN[i] = std::numeric_limits<float>::quiet_NaN();
    }
    struct Case {
        const char* name;
        KadroOnsetDetector detector;
        // Points at the shared click recording above, which therefore has to outlive the cases.
        const std::vector<float>* samples;
    };
    std::vector<Case> cases = {
        {"no bands", KadroOnsetDetector(kRate, kHop, 2048, 60, 180, 0), &clicks},
        {"frame size not a power of two", KadroOnsetDetector(kRate, kHop, 2000, 60, 180, 3),
         &clicks},
        {"hop of zero", KadroOnsetDetector(kRate, 0, 2048, 60, 180, 3), &clicks},
        {"sample rate of zero", KadroOnsetDetector(0.0f, kHop, 2048, 60, 180, 3), &clicks},
    };
    for (auto& c : cases) {
        EXPECT_TRUE(c.detector.detectOnsetPeaks(*c.samples, true).empty()) << c.name;
        EXPECT_FALSE(c.detector.lastFluxHistory.has_value()) << c.name;
    }
    // NaN samples must not crash or hang; whatever is found lies inside the recording.
    auto d = makeDetector();
    for (const auto& p : d.detectOnsetPeaks(withNaN, true)) {
        // A NaN timestamp would fail this comparison too. Finding no peaks at all is also
        // accepted.
        EXPECT_GE(p.timestamp, 0.0);
        EXPECT_LE(p.timestamp, 2.0);
    }
}

}  // namespace
}  // namespace kadro
