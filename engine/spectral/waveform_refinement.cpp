// Waveform refinement of onset peaks: a flux peak is only as precise as one hop and lags
// the audible attack, so its time is moved onto a local maximum of the (raw or
// filtered) waveform nearby; peaks that end up close together are then merged.

#include <algorithm>
#include <cmath>

#include "spectral/filters.h"
#include "spectral/onset_detector.h"

namespace kadro {

namespace {

// Windows whose largest magnitude stays at or below this are treated as silence.
constexpr float kSilenceFloor = 0.01f;
// Lengths of the plain search's window, which starts at the flux peak. At 1000 Hz they are 150 and
// 100 samples.
constexpr float kSparseWindowMs = 150.0f;
constexpr float kDenseWindowMs = 100.0f;
// The plain search takes the first local maximum reaching this share of the window's
// largest magnitude: the first strong excursion of the attack.
constexpr float kFirstPeakFraction = 0.4f;

// Samples that are not finite count as silence.
float magnitudeOf(float v) {
    return std::isfinite(v) ? std::fabs(v) : 0.0f;
}

// Starts from zero, so an empty span, or one without a finite sample, gives 0 and fails the
// callers' test against the silence floor.
float largestMagnitude(std::span<const float> x) {
    float largest = 0.0f;
    for (float v : x) {
        largest = std::max(largest, magnitudeOf(v));
    }
    return largest;
}

}  // namespace

// Milliseconds to search after the flux peak. 6000 / bpm is a tenth of a beat, so 120 BPM gives 50
// + 30 = 80. A missing, zero, negative or NaN hint fails the test and leaves the configured
// length.
int64_t KadroOnsetDetector::effectiveSearchForward() const {
    if (bpmHint && *bpmHint > 0.0f) {
        return truncateSaturating(6000.0f / *bpmHint + 30.0f);
    }
    return waveformRefinementSearchForward;
}

std::vector<float> KadroOnsetDetector::refinementFilter(std::span<const float> samples) const {
    if (waveformRefinementFilter == WaveformRefinementFilter::highpass) {
        return kadro_highpass_filter(samples, waveformRefinementHighPassCutoff, sampleRate);
    }
    return kadro_lowpass_filter(samples, waveformRefinementLowPassCutoff, sampleRate);
}

// The whole waveform is a range that starts at sample 0, so both overloads share one search.
double KadroOnsetDetector::findWaveformPeak(std::span<const float> samples, double fluxPeakTime,
                                            bool isSparse) const {
    return findWaveformPeak(
        SampleRange{.values = samples, .first = 0, .count = static_cast<int64_t>(samples.size())},
        fluxPeakTime, isSparse);
}

// The samples findWaveformPeak may read for this peak, as a half-open range. It is not clipped to
// the recording: a peak at time 0 gives first = -1. The window arithmetic must stay equal to that
// of findWaveformPeak, or the search would read outside the reach.
KadroOnsetDetector::SearchReach KadroOnsetDetector::waveformPeakReach(double fluxPeakTime,
                                                                      bool isSparse) const {
    const float windowMs = isSparse ? kSparseWindowMs : kDenseWindowMs;
    const int64_t length = truncateSaturating(windowMs * sampleRate / 1000.0f);
    const int64_t start = truncateSaturating(static_cast<double>(sampleRate) * fluxPeakTime);
    // The search reads one sample either side of the window for its local maxima.
    return {.first = start - 1, .end = start + std::max<int64_t>(length, 0) + 1};
}

// Takes the first strong local maximum at or after the flux peak, not the largest one. Each way of
// finding nothing returns fluxPeakTime unchanged.
double KadroOnsetDetector::findWaveformPeak(SampleRange samples, double fluxPeakTime,
                                            bool isSparse) const {
    const float windowMs = isSparse ? kSparseWindowMs : kDenseWindowMs;
    const int64_t length = truncateSaturating(windowMs * sampleRate / 1000.0f);
    const int64_t start = truncateSaturating(static_cast<double>(sampleRate) * fluxPeakTime);
    const int64_t count = samples.count;
    const int64_t end = std::min(start + length, count);
    if (start < 0 || start >= count || end <= start) {
        return fluxPeakTime;
    }
    const float peak = largestMagnitude(samples.between(start, end));
    if (!(peak > kSilenceFloor)) {
        return fluxPeakTime;
    }
    // With a largest magnitude of 1.0 the threshold is 0.4, so a peak of 0.5 at sample 20 wins
    // over the 1.0 at sample 40.
    const float strong = kFirstPeakFraction * peak;
    // Both neighbours of k must exist, which rules out the first and last samples of the
    // recording. A neighbour may still lie just outside the window.
    for (int64_t k = std::max<int64_t>(start, 1); k < end && k < count - 1; ++k) {
        const float a = magnitudeOf(samples[k]);
        if (a >= strong && a >= magnitudeOf(samples[k - 1]) && a >= magnitudeOf(samples[k + 1])) {
            return static_cast<double>(k) / static_cast<double>(sampleRate);
        }
    }
    return fluxPeakTime;
}

KadroOnsetDetector::FilteredPeak KadroOnsetDetector::findWaveformPeakFiltered(
    std::span<const float> filtered, double fluxPeakTime) const {
    return findWaveformPeakFiltered(
        SampleRange{.values = filtered, .first = 0, .count = static_cast<int64_t>(filtered.size())},
        fluxPeakTime);
}

// The counterpart of waveformPeakReach for the filtered search. At 1000 Hz, a peak at 0.05 s with
// 20 ms back and 80 ms forward searches samples 30 to 129 and reaches 29 to 130. Taking the larger
// of start and centre + forward keeps end above first even when the window lies wholly before
// sample 0.
KadroOnsetDetector::SearchReach KadroOnsetDetector::filteredPeakReach(double fluxPeakTime) const {
    const int64_t centre = truncateSaturating(static_cast<double>(sampleRate) * fluxPeakTime);
    const int64_t back = truncateSaturating(static_cast<float>(waveformRefinementSearchBackward) *
                                            sampleRate / 1000.0f);
    const int64_t forward =
        truncateSaturating(static_cast<float>(effectiveSearchForward()) * sampleRate / 1000.0f);
    const int64_t start = std::max<int64_t>(0, centre - back);
    return {.first = start - 1, .end = std::max(start, centre + forward) + 1};
}

// Unlike the plain search, this one looks behind the flux peak too and takes the strongest local
// maximum. An amplitude of 0 tells the caller that nothing was found and the time is the original
// one.
KadroOnsetDetector::FilteredPeak KadroOnsetDetector::findWaveformPeakFiltered(
    SampleRange filtered, double fluxPeakTime) const {
    const FilteredPeak unchanged{.timestamp = fluxPeakTime, .amplitude = 0.0f};
    const int64_t centre = truncateSaturating(static_cast<double>(sampleRate) * fluxPeakTime);
    const int64_t back = truncateSaturating(static_cast<float>(waveformRefinementSearchBackward) *
                                            sampleRate / 1000.0f);
    const int64_t forward =
        truncateSaturating(static_cast<float>(effectiveSearchForward()) * sampleRate / 1000.0f);
    const int64_t count = filtered.count;
    const int64_t start = std::max<int64_t>(0, centre - back);
    const int64_t end = std::min(centre + forward, count);
    if (start >= end) {
        return unchanged;
    }
    if (!(largestMagnitude(filtered.between(start, end)) > kSilenceFloor)) {
        return unchanged;
    }
    float best = 0.0f;
    int64_t bestIndex = -1;
    for (int64_t k = std::max<int64_t>(start, 1); k < end && k < count - 1; ++k) {
        const float magnitude = magnitudeOf(filtered[k]);
        // The strict comparison with best keeps the earliest of equal maxima, while >= towards the
        // neighbours lets a flat top count as a peak.
        if (magnitude > best && magnitude >= magnitudeOf(filtered[k - 1]) &&
            magnitude >= magnitudeOf(filtered[k + 1])) {
            best = magnitude;
            bestIndex = k;
        }
    }
    // The floor is tested again because the window's loudest sample need not be a local maximum:
    // it may sit on a slope that peaks outside the window, leaving only peaks below the floor.
    if (bestIndex < 0 || !(best > kSilenceFloor)) {
        return unchanged;
    }
    return FilteredPeak{
        .timestamp = static_cast<double>(bestIndex) / static_cast<double>(sampleRate),
        .amplitude = best};
}

// Groups peaks that lie less than minInterval after an anchor and keeps the strongest of each
// group. With 0.16, peaks at 1.00, 1.05 and 1.20 of magnitudes 5, 9 and 7 give 1.05 and 1.20.
// These are 0.15 apart, so kept peaks can end up closer than minInterval.
std::vector<OnsetPeak> KadroOnsetDetector::deduplicatePeaks(const std::vector<OnsetPeak>& peaks,
                                                            double minInterval) {
    std::vector<OnsetPeak> kept;
    std::size_t anchor = 0;
    while (anchor < peaks.size()) {
        std::size_t chosen = anchor;
        std::size_t next = anchor + 1;
        // Measured from the anchor, not chained from member to member.
        while (next < peaks.size() &&
               peaks[next].timestamp - peaks[anchor].timestamp < minInterval) {
            // Strict, so the first of equally strong peaks stays.
            if (peaks[next].magnitude > peaks[chosen].magnitude) {
                chosen = next;
            }
            ++next;
        }
        kept.push_back(peaks[chosen]);
        // next is at least anchor + 1, so each round moves on and every peak falls in exactly one
        // group.
        anchor = next;
    }
    return kept;
}

}  // namespace kadro
