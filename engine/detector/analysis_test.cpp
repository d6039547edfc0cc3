// Correlation analysis, algorithm selection and reporting of the detector.

#include <gtest/gtest.h>

#include <cmath>

#include "detector/bpm_detector.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

// Unit impulses at 0, `every`, 2 * `every` and so on, with zeros between. `every` must be above
// zero, or the index would never advance. The pulse count sets the correlation: 992 samples with a
// spacing of 50 hold 20 pulses, at 0 to 950.
std::vector<float> pulses(std::size_t length, std::size_t every) {
    std::vector<float> series(length, 0.0f);
    for (std::size_t i = 0; i < length; i += every) {
        series[i] = 1.0f;
    }
    return series;
}

TEST(CorrelationAnalysis, PulseSeriesGivesItsPeriod) {
    KadroBPMDetector d;
    const auto r = d.performSingleCorrelationAnalysis(pulses(992, 50));
    ASSERT_TRUE(r.bpm.has_value());
    EXPECT_EQ(r.period, 50);
    // Shifted by 50, 19 of the 20 pulses meet another one, and dividing by the energy of 20 gives
    // 0.95. The mean is not subtracted from the series first, or the value would differ.
    EXPECT_FLOAT_EQ(*r.correlationValue, 0.95f);
    // A lag is 200 samples at 22050 Hz, so 50 lags last 0.4535 s, which is 132.3 beats per minute.
    EXPECT_NEAR(*r.bpm, 60.0f / (50.0f * 200.0f / 22050.0f), 1e-3f);
    EXPECT_NEAR(*r.bpm, 132.3f, 0.01f);
}

TEST(CorrelationAnalysis, LongLagsAreDividedByTheMeter) {
    KadroBPMDetector d;
    d.harmonicBoostFactor = 0;  // let the raw autocorrelation decide: lag 100 wins
    const auto series = pulses(992, 100);
    const auto withoutMeter = d.performSingleCorrelationAnalysis(series);
    ASSERT_TRUE(withoutMeter.bpm.has_value());
    EXPECT_EQ(withoutMeter.period, 100);
    EXPECT_NEAR(*withoutMeter.bpm, 66.15f, 0.01f);
    // Lag 100 lasts 0.907 s. Divided by a meter of 4 it is 0.2268 s, too short for a beat, so it
    // is doubled to 0.4535 s, or 132.3. Without a meter in use the interval is taken as a single
    // beat, hence 66.15 above.
    d.currentTimeSignatureFactor = 4.0f;
    const auto withMeter = d.performSingleCorrelationAnalysis(series);
    EXPECT_NEAR(*withMeter.bpm, 132.3f, 0.01f);
}

TEST(CorrelationAnalysis, SeriesWithoutEnergyOrPeakGivesNothing) {
    KadroBPMDetector d;
    EXPECT_FALSE(d.performSingleCorrelationAnalysis(std::vector<float>{}).correlationValue);
    EXPECT_FALSE(
        d.performSingleCorrelationAnalysis(std::vector<float>(992, 0.0f)).correlationValue);
    // Infinite energy would turn the normalised values into NaN, so the series must give no
    // correlation at all, just like an empty or all-zero one.
    EXPECT_FALSE(
        d.performSingleCorrelationAnalysis(std::vector<float>(992, INFINITY)).correlationValue);
    // Noise has no strong periodic peak: only the weak correlation comes back.
    const auto noise = testing::whiteNoise(992, 1.0f, 3);
    // Absolute values have a positive mean, which the uncentred autocorrelation keeps, so even
    // noise correlates noticeably at every lag.
    std::vector<float> positive(noise.size());
    for (std::size_t i = 0; i < noise.size(); ++i)
        positive[i] = std::fabs(noise[i]) * 0.1f;
    // Raised so far that the noise's best peak stays below it. The caller then gets the
    // correlation but neither tempo nor period.
    d.correlationValueThreshold = 0.99f;
    const auto weak = d.performSingleCorrelationAnalysis(positive);
    EXPECT_TRUE(weak.correlationValue.has_value());
    EXPECT_FALSE(weak.bpm.has_value());
    EXPECT_FALSE(weak.period.has_value());
}

TEST(CorrelationAnalysis, RefinePeak) {
    KadroBPMDetector d;
    struct Case {
        std::vector<float> a;
        int64_t k;
        float expected;
    };
    // The first two peaks lack a neighbour on one side and the third lies on a straight line, so
    // all three keep their lag. The fourth has a slope of 0.2 - 0.4 = -0.2 and a curvature of 0.2
    // - 1.0 + 0.4 = -0.4, giving a shift of 0.5 * 0.5 = 0.25. The fifth would shift by 0.5 * -1.0
    // / 0.8 = -0.625 and is limited to -0.5.
    for (const Case& c :
         {Case{{1, 0.5f, 0.2f}, 0, 0}, Case{{1, 0.5f, 0.2f}, 2, 2}, Case{{0.1f, 0.2f, 0.3f}, 1, 1},
          Case{{0.2f, 0.5f, 0.4f}, 1, 1.25f}, Case{{0, 0.1f, 1.0f}, 1, 0.5f}}) {
        EXPECT_FLOAT_EQ(d.refinePeak(c.a, c.k), c.expected);
    }
}

TEST(CorrelationAnalysis, MeterEstimate) {
    KadroBPMDetector d;
    EXPECT_EQ(d.estimatedTimeSigFactor({}), 4.0f);
    // 120 / 40 = 3 lies inside the window from 2.9 to 3.1, so the meter is triple. The ratio 4 on
    // the next line lies in no window and keeps the default.
    EXPECT_EQ(d.estimatedTimeSigFactor(std::vector<IndexValue>{{40, 0.9f}, {120, 0.8f}}), 3.0f);
    EXPECT_EQ(d.estimatedTimeSigFactor(std::vector<IndexValue>{{40, 0.9f}, {160, 0.8f}}), 4.0f);
    EXPECT_EQ(d.estimatedTimeSigFactor(std::vector<IndexValue>{{200, 0.9f}}), 4.0f);  // no beat lag
    // 60 / 40 = 1.5 is below the least measure-to-beat ratio of 1.9, so lag 60 does not count as a
    // measure.
    EXPECT_EQ(d.estimatedTimeSigFactor(std::vector<IndexValue>{{40, 0.9f}, {60, 0.8f}}), 4.0f);
    // Intervals are doubled or halved until they fit the beat range: 0.2 becomes 0.4, and 2.4 goes
    // through 1.2 to 0.6.
    EXPECT_NEAR(d.mapInterval(0.2), 0.4, 1e-12);
    EXPECT_NEAR(d.mapInterval(2.4), 0.6, 1e-12);
}

TEST(CorrelationAnalysis, HarmonicSupportCountsMultiplesAndDivisors) {
    KadroBPMDetector d;
    // Lag 101 also lies beside twice 50, but each harmonic counts one peak, here the 0.8 at lag
    // 100. The candidate's own 0.9 is not part of the score, which is 0.4 + 0.3 + 0.12 = 0.82.
    const std::vector<IndexValue> peaks{
        {50, 0.9f}, {100, 0.8f}, {101, 0.7f}, {25, 0.4f}, {150, 0.6f}};
    // 2x: 100 (0.8), 3x: 150 (0.6), 4x: none; /2: 25 (0.4); /3, /4: none.
    EXPECT_FLOAT_EQ(d.scoreHarmonicSupport(50, peaks), 0.5f * 0.8f + 0.5f * 0.6f + 0.3f * 0.4f);
}

TEST(BandAnalyses, MultiBandMergesBandTempos) {
    KadroBPMDetector d;
    d.setupCommon();
    // Two bands with periods 50 and 49.6: 132.3 and close; a third band without energy.
    const std::vector<std::vector<float>> agreeing{pulses(992, 50), pulses(992, 50),
                                                   std::vector<float>(992, 0)};
    // A band count of 0 means every band. The band without energy casts no vote, and the other two
    // are enough for a cluster.
    const auto merged = d.performMultiBandCorrelationAnalysis(10.0, agreeing, 0);
    ASSERT_TRUE(merged.has_value());
    EXPECT_NEAR(merged->bpm, 132.3f, 0.01f);
    EXPECT_EQ(merged->period, 0);
    EXPECT_FALSE(merged->bandIndices.has_value());
    EXPECT_FALSE(d.currentTimeSignatureFactor.has_value());  // fewer than three meter votes
    EXPECT_EQ(d.lastStatus, KadroBPMDetectionStatus::normal);

    // Two disagreeing bands: the upper middle of the two.
    const std::vector<std::vector<float>> disagreeing{pulses(992, 50), pulses(992, 70)};
    // Lags 50 and 70 give 132.3 and 94.5, too far apart to form a cluster of two, so the estimate
    // falls back to the middle of the sorted tempos. With an even count that is the higher one.
    const auto median = d.performMultiBandCorrelationAnalysis(10.0, disagreeing, 0);
    ASSERT_TRUE(median.has_value());
    EXPECT_NEAR(median->bpm, std::max(60.0f / (50 * 200 / 22050.0f), 60.0f / (70 * 200 / 22050.0f)),
                0.01f);

    // bandCnt 1 analyses band 0 only.
    const std::vector<std::vector<float>> onlyFirst{pulses(992, 70), std::vector<float>(992, 0)};
    EXPECT_NEAR(d.performMultiBandCorrelationAnalysis(10.0, onlyFirst, 1)->bpm, 94.5f, 0.01f);

    // Period and band indices are filled in only while plot data is being saved. Band 2 has no
    // energy and is missing from the indices.
    d.savePlotData = true;
    const auto diagnostic = d.performMultiBandCorrelationAnalysis(10.0, agreeing, 0);
    EXPECT_EQ(diagnostic->period, 50);
    EXPECT_EQ(diagnostic->bandIndices, (std::vector<int64_t>{0, 1}));

    EXPECT_FALSE(d.performMultiBandCorrelationAnalysis(10.0, {std::vector<float>(992, 0)}, 0));
}

TEST(BandAnalyses, SilenceIsReportedOnceWhenItBegins) {
    KadroBPMDetector d;
    d.setupCommon();
    // 220 levels fill the history exactly, and silence is judged only on a full one. One entry
    // fewer, at the end of this test, gives false and a level of 0.
    d.avgMagnitudeHistory = std::vector<float>(220, -6.0f);
    std::vector<double> notices;
    d.beatDetectionHandler = [&](double t, KadroBPMDetectionStatus s, float bpm) {
        EXPECT_EQ(s, KadroBPMDetectionStatus::silence);
        EXPECT_EQ(bpm, 0.0f);
        notices.push_back(t);
    };
    // This history has a clear tempo, so only the silence check can make the analyses below return
    // nothing.
    const std::vector<std::vector<float>> history{pulses(992, 50)};
    EXPECT_FALSE(d.performMultiBandCorrelationAnalysis(9.0, history, 0));
    // Both analyses share the last status, so the second one at the same time stays quiet, as does
    // the one at 10.0. Only the change into silence is announced.
    EXPECT_FALSE(d.performCompressedCorrelationAnalysis(9.0));
    EXPECT_FALSE(d.performMultiBandCorrelationAnalysis(10.0, history, 0));
    EXPECT_EQ(notices, (std::vector<double>{9.0}));
    EXPECT_EQ(d.isSilence(), (std::pair<bool, float>{true, -6.0f}));
    d.reportAllSilence = true;
    d.performMultiBandCorrelationAnalysis(11.0, history, 0);
    EXPECT_EQ(notices.size(), 2u);

    d.avgMagnitudeHistory = std::vector<float>(219, -6.0f);  // history not yet full
    EXPECT_EQ(d.isSilence(), (std::pair<bool, float>{false, 0.0f}));
}

// A client algorithm with a fixed answer, to drive the selection.
class FixedAlgorithm : public BPMAnalysisAlgorithm {
  public:
    FixedAlgorithm(BPMAlgorithmType type, std::optional<float> bpm) : type_(type), bpm_(bpm) {}
    BPMAlgorithmType type() const override { return type_; }
    std::optional<KadroBPMDetectorAnalysisResult> analyze(KadroBPMDetector&,
                                                          double) const override {
        // An empty tempo plays an algorithm that finds no candidate.
        if (!bpm_)
            return std::nullopt;
        return KadroBPMDetectorAnalysisResult{*bpm_, 0.5f, 0, std::nullopt};
    }
    int64_t getPlotSetNumber() const override { return 1; }
    std::vector<std::vector<float>> getFluxHistoryForPlot(const KadroBPMDetector&) const override {
        return {};
    }

  private:
    BPMAlgorithmType type_;
    std::optional<float> bpm_;
};

// Replaces whatever algorithm the detector holds for this type, so a test fixes the candidate
// without supplying any audio.
void registerFixed(KadroBPMDetector& d, BPMAlgorithmType type, std::optional<float> bpm) {
    d.algorithmRegistry[type] = std::make_shared<FixedAlgorithm>(type, bpm);
}

TEST(Selection, CanonicalOctave) {
    KadroBPMDetector d;
    struct Case {
        float bpm;
        std::optional<float> previous;
        float expected;
    };
    // Without a previous report the octave is [70, 140), so 140 itself folds to 70. With one, the
    // octave nearest to it wins: 150 becomes 75 beside 80 but stays beside 140. 300 first folds to
    // 150 to get below 280, then to 75, which is 25 from 100 where 150 is 50 away.
    for (const Case& c : {Case{150, {}, 75}, Case{65, {}, 130}, Case{70, {}, 70}, Case{140, {}, 70},
                          Case{150, 80.0f, 75}, Case{150, 140.0f, 150}, Case{100, 250.0f, 200},
                          Case{300, 100.0f, 75}}) {
        EXPECT_EQ(d.normalizeToCanonicalOctave(c.bpm, c.previous), c.expected) << c.bpm;
    }
    // Doubling never lifts zero or a negative value into the range, and halving never lowers
    // infinity. NaN needs the second half of the check because it is not equal to itself.
    for (float bad : {0.0f, -5.0f, NAN, INFINITY}) {  // returned as they are, without looping
        const float out = d.normalizeToCanonicalOctave(bad, std::nullopt);
        EXPECT_TRUE(out == bad || (std::isnan(out) && std::isnan(bad)));
    }
}

TEST(Selection, MultiBandStaysUnlessAnotherIsClearlyMoreConsistent) {
    KadroBPMDetector d;
    d.setupCommon();
    // Reports around 100 with a spread; multiBand's 104 spreads more than compressed's 100.
    d.lastReportedBPMs = {100, 100, 100, 100};
    // The candidate is added to the reports before the spread is taken: 100 four times and 104
    // have a mean of 100.8 and a variance of 12.8 / 5 = 2.56, so the deviation is 1.6.
    registerFixed(d, BPMAlgorithmType::multiBand, 104.0f);
    registerFixed(d, BPMAlgorithmType::wideBand, std::nullopt);
    registerFixed(d, BPMAlgorithmType::compressed, 100.0f);
    // sd(multi) = 1.6, sd(compressed) = 0: 0 < 1.6 - 0.8, compressed wins.
    auto chosen = d.selectBestAlgorithm(1.0);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->algorithmType, BPMAlgorithmType::compressed);
    d.algorithmSwitchThreshold = 1.6f;  // 0 < 1.6 - 1.6 fails: multiBand stays
    EXPECT_EQ(d.selectBestAlgorithm(1.0)->algorithmType, BPMAlgorithmType::multiBand);

    // The spread comparison protects multiBand only. Here wideBand's 130 has a spread of 12
    // against 0 for compressed, yet wideBand is chosen.
    d.enabledAlgorithms = {BPMAlgorithmType::wideBand, BPMAlgorithmType::compressed};
    registerFixed(d, BPMAlgorithmType::wideBand, 130.0f);
    EXPECT_EQ(d.selectBestAlgorithm(1.0)->algorithmType, BPMAlgorithmType::wideBand);

    d.enabledAlgorithms = {BPMAlgorithmType::compressed};
    EXPECT_EQ(d.selectBestAlgorithm(1.0)->algorithmType, BPMAlgorithmType::compressed);
    // A type that is enabled but has no registered algorithm must give no candidate.
    d.algorithmRegistry.erase(BPMAlgorithmType::compressed);
    EXPECT_FALSE(d.selectBestAlgorithm(1.0).has_value());
    d.enabledAlgorithms.clear();
    EXPECT_FALSE(d.selectBestAlgorithm(1.0).has_value());
}

TEST(Selection, SpreadUsesTheReportWindow) {
    KadroBPMDetector d;
    d.setupCommon();
    registerFixed(d, BPMAlgorithmType::multiBand, 120.0f);
    // With no reports yet the candidate is the only value, so its spread is 0.
    auto first = d.performAlgorithm(BPMAlgorithmType::multiBand, 1.0, std::nullopt);
    EXPECT_EQ(first->sd, 0.0f);
    EXPECT_EQ(first->result.bpm, 120.0f);
    d.lastReportedBPMs = std::vector<float>(18, 100.0f);
    // The candidate takes one of the 18 places, which pushes out the oldest report. If the 500
    // still counted, the spread would be far above the expected 4.58.
    d.lastReportedBPMs[0] = 500.0f;  // dropped from the window of 18
    auto later = d.performAlgorithm(BPMAlgorithmType::multiBand, 1.0, 100.0f);
    EXPECT_NEAR(later->sd,
                standardDeviation(std::vector<float>{100, 100, 100, 100, 100, 100, 100, 100, 100,
                                                     100, 100, 100, 100, 100, 100, 100, 100, 120}),
                1e-5f);
}

TEST(Reporting, NearCorrectedHeldAndAccepted) {
    KadroBPMDetector d;
    d.setupCommon();
    std::vector<float> handled;
    d.beatDetectionHandler = [&](double, KadroBPMDetectionStatus s, float bpm) {
        EXPECT_EQ(s, KadroBPMDetectionStatus::normal);
        handled.push_back(bpm);
    };
    d.handleEstimatedBPM(1, 128, 0.5f, 0);
    EXPECT_EQ(d.internalConfidence, 1.0f);
    EXPECT_EQ(d.lastReportedBPMs, (std::vector<float>{128}));
    EXPECT_EQ(d.bpmGenerationCounter, 1);

    struct Case {
        std::vector<float> history;
        float confidence;
        float candidate;
        float reported;
        float confidenceAfter;
    };
    const std::vector<float> eight(8, 120.0f);
    // A difference of exactly 5 no longer counts as near. For the eight reports of 120, 60 doubles
    // onto the consensus and leaves the confidence alone, while 145 is 25 away and is replaced by
    // the last tempo. Two reports are too few for a consensus, so there 60 passes as half of 120.
    for (const Case& c : {
             Case{{120}, 3, 124.9f, 124.9f, 4},  // near
             Case{{120}, 3, 125, 125, 2},        // not near, low confidence after decrement
             Case{eight, 5, 60, 120, 5},         // harmonic correction x2
             Case{eight, 5, 145, 120, 4},        // held
             Case{eight, 5, 135, 135, 4},        // jump within 20
             Case{{110, 120}, 5, 60, 60, 4},     // no consensus: harmonic jump accepted
             Case{{120}, 10, 124, 124, 10},      // capped at 10
         }) {
        // Starts each case with an empty report history, so that the previous case cannot form a
        // consensus.
        d.setupCommon();
        for (float v : c.history)
            d.handleEstimatedBPM(0, v, 0.5f, 0);
        // Set after the history is replayed, because each replayed report changes the confidence
        // too. The handler's record is cleared for the same reason.
        d.internalConfidence = c.confidence;
        handled.clear();
        d.handleEstimatedBPM(1, c.candidate, 0.5f, 0);
        EXPECT_EQ(handled, (std::vector<float>{c.reported})) << c.candidate;
        // A held or corrected candidate leaves no trace here: the next estimate is compared with
        // the tempo that was reported.
        EXPECT_EQ(d.lastMeasuredTempo, c.reported);
        EXPECT_EQ(d.internalConfidence, c.confidenceAfter) << c.candidate;
    }
}

TEST(Reporting, WindowCountersAndSmoothing) {
    KadroBPMDetector d;
    d.setupCommon();
    for (int i = 0; i < 19; ++i)
        d.handleEstimatedBPM(i, 100.0f + static_cast<float>(i) * 0.1f, 0.5f, 1);
    // The 19th report pushes out the first, 100.0, so the window starts at 100.1, while testTotal
    // still counts all 19.
    EXPECT_EQ(d.lastReportedBPMs.size(), 18u);
    EXPECT_FLOAT_EQ(d.lastReportedBPMs.front(), 100.1f);
    EXPECT_EQ(d.testTotal, 19);

    d.setupCommon();
    d.handleEstimatedBPM(0, 100, 0.3f, 1.0f);
    d.handleEstimatedBPM(1, 120, 0.7f, 2.0f);  // reported as a jump of 20
    // Weights grow with the square of the position, 1 and 4, so the tempo is 580 / 5 = 116.
    // Correlation and spread are not averaged but come from the report nearest to 116, the one at
    // 120.
    const auto best = d.selectBestBPM();
    EXPECT_FLOAT_EQ(best.bpm, (100.0f * 1 + 120.0f * 4) / 5);
    EXPECT_EQ(best.corr, 0.7f);
    EXPECT_EQ(best.sd, 2.0f);

    KadroBPMDetector v;
    v.setupCommon();
    v.validationSemaphore = std::make_shared<std::counting_semaphore<>>(0);
    // An error of 1.9 counts as correct and one of 2.0 does not, so only the first of the two
    // reports raises testCorrect.
    v.testActualTempo = 120;
    v.handleEstimatedBPM(0, 121.9f, 0.5f, 0);
    v.handleEstimatedBPM(1, 122.0f, 0.5f, 0);
    EXPECT_EQ(v.testTotal, 2);
    EXPECT_EQ(v.testCorrect, 1);
    // With no reports there is nothing to weight, so the call throws instead of returning a
    // made-up tempo.
    EXPECT_THROW(KadroBPMDetector().selectBestBPM(), std::logic_error);
}

TEST(Reporting, ClampedBPM) {
    KadroBPMDetector d;
    // The tempo is halved while it is above the ceiling, 250 by default: 520 goes through 260 to
    // 130, and 250 itself is kept.
    EXPECT_EQ(d.clampedBPM(300), 150.0f);
    EXPECT_EQ(d.clampedBPM(520), 130.0f);
    EXPECT_EQ(d.clampedBPM(250), 250.0f);
    EXPECT_TRUE(std::isinf(d.clampedBPM(INFINITY)));  // returned, not halved forever
    // Halving a positive tempo does not sensibly reach a ceiling of 0, and NaN cannot be compared,
    // so either ceiling leaves the tempo as it is.
    d.setMaxClampTempo(0);
    EXPECT_EQ(d.clampedBPM(300), 300.0f);
    d.setMaxClampTempo(NAN);
    EXPECT_EQ(d.clampedBPM(300), 300.0f);
}

}  // namespace
}  // namespace kadro
