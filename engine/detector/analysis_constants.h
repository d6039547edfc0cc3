#pragma once
// The fixed numbers of the detector's analysis steps: autocorrelation peak choice and
// meter estimate (correlation.cpp), octave normalisation of candidates
// (selection.cpp), and acceptance and smoothing of reports (reporting.cpp). The
// detector's tunable settings are its members, not these.

#include <cstddef>
#include <cstdint>

namespace kadro {

// Seconds in a minute: converts between beat intervals and tempos.
inline constexpr float kSecondsPerMinute = 60.0f;

// Correlation.

// Strongest autocorrelation lags taken as tempo candidates.
inline constexpr int64_t kAutocorrelationPeakCount = 40;
// Leading candidates re-ranked by the support of their harmonics.
inline constexpr std::size_t kRerankedCandidateCount = 10;
// Shortest candidate lag, as a fraction of the shortest beat period.
inline constexpr float kMinimumLagFraction = 0.25f;
// Multiples and divisions of a candidate lag whose peaks support it.
inline constexpr float kSupportHarmonics[] = {2.0f, 3.0f, 4.0f};
// Share of a supporting peak's value when it sits at a multiple of the lag.
inline constexpr float kMultipleSupportWeight = 0.5f;
// Share of a supporting peak's value when it sits at a division of the lag.
inline constexpr float kDivisionSupportWeight = 0.3f;
// Curvature below which a peak is too flat for parabolic refinement.
inline constexpr float kFlatPeakCurvature = 1e-10f;
// Largest shift of a refined peak from its lag, in lags.
inline constexpr float kMaximumPeakShift = 0.5f;
// An interval of at least this many shortest beats spans a measure and is divided by
// the meter.
inline constexpr float kMeasureIntervalBeats = 3.0f;
// Meter factors: four beats to the measure unless the lags show three.
inline constexpr float kDupleMeter = 4.0f;
inline constexpr float kTripleMeter = 3.0f;
// A measure lag is at least this many beat lags.
inline constexpr float kMinimumMeasureToBeatRatio = 1.9f;
// Measure-to-beat lag ratios (open intervals) that mark a triple meter.
struct LagRatioWindow {
    float low;
    float high;
};
inline constexpr LagRatioWindow kTripleMeterRatios[] = {{2.9f, 3.1f}, {5.8f, 6.2f}, {11.5f, 12.5f}};
// Band meter estimates needed before their mode replaces the current meter.
inline constexpr std::size_t kMinimumMeterVotes = 3;
// Band tempos that must agree for their cluster to be the estimate.
inline constexpr int64_t kMinimumTempoClusterSize = 2;
// Beat periods searched back from the end of the flux history for plotted beats.
inline constexpr int64_t kBeatSearchPeriods = 10;
// Averaged flux a plotted beat must exceed.
inline constexpr float kMinimumBeatFlux = 1.0f;

// Selection.

// The octave a candidate is folded into when there is no previous report: [70, 140).
inline constexpr float kCanonicalOctaveLow = 70.0f;
inline constexpr float kCanonicalOctaveHigh = 140.0f;
// The range a candidate is folded into, and may move within by an octave towards the
// previous report: [35, 280).
inline constexpr float kFollowingRangeLow = 35.0f;
inline constexpr float kFollowingRangeHigh = 280.0f;

// Reporting.

// Tempo difference within which an estimate agrees with the last measured tempo.
inline constexpr float kAgreementTolerance = 5.0f;
// Ceiling of the internal confidence.
inline constexpr float kMaximumConfidence = 10.0f;
// Confidence lost by an estimate that disagrees with the last measured tempo.
inline constexpr float kDisagreementConfidenceLoss = 1.0f;
// Recent reports whose consensus can correct an estimate to a harmonic.
inline constexpr std::size_t kConsensusReportCount = 8;
// Reports that must agree to form that consensus.
inline constexpr int64_t kConsensusMinimumReports = 3;
// Tempo difference within which an estimate is a harmonic of the consensus.
inline constexpr float kConsensusHarmonicTolerance = 4.0f;
// Ratio tolerance of a jump to a harmonic of the last measured tempo.
inline constexpr float kHarmonicJumpTolerance = 0.05f;
// Reports further than this many standard deviations from the mean do not count in
// the final tempo.
inline constexpr float kFinalTempoOutlierSigmas = 2.0f;

}  // namespace kadro
