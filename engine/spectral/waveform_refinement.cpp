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
constexpr float kSparseWindowMs = 150.0f;
constexpr float kDenseWindowMs = 100.0f;
// The plain search takes the first local maximum reaching this share of the window's
// largest magnitude: the first strong excursion of the attack.
constexpr float kFirstPeakFraction = 0.4f;

bool isLocalMaximum(std::span<const float> x, std::size_t k) {
    const float a = std::fabs(x[k]);
    return a >= std::fabs(x[k - 1]) && a >= std::fabs(x[k + 1]);
}

float largestMagnitude(std::span<const float> x) {
    float largest = 0.0f;
    for (float v : x) {
        largest = std::max(largest, std::fabs(v));
    }
    return largest;
}

}  // namespace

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

double KadroOnsetDetector::findWaveformPeak(std::span<const float> samples, double fluxPeakTime,
                                            bool isSparse) const {
    const float windowMs = isSparse ? kSparseWindowMs : kDenseWindowMs;
    const int64_t length = truncateSaturating(windowMs * sampleRate / 1000.0f);
    const int64_t start = truncateSaturating(static_cast<double>(sampleRate) * fluxPeakTime);
    const auto count = static_cast<int64_t>(samples.size());
    const int64_t end = std::min(start + length, count);
    if (start < 0 || start >= count || end <= start) {
        return fluxPeakTime;
    }
    const auto window =
        samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    const float peak = largestMagnitude(window);
    if (!(peak > kSilenceFloor)) {
        return fluxPeakTime;
    }
    const float strong = kFirstPeakFraction * peak;
    for (int64_t k = std::max<int64_t>(start, 1); k < end && k < count - 1; ++k) {
        const auto at = static_cast<std::size_t>(k);
        if (std::fabs(samples[at]) >= strong && isLocalMaximum(samples, at)) {
            return static_cast<double>(k) / static_cast<double>(sampleRate);
        }
    }
    return fluxPeakTime;
}

KadroOnsetDetector::FilteredPeak KadroOnsetDetector::findWaveformPeakFiltered(
    std::span<const float> filtered, double fluxPeakTime) const {
    const FilteredPeak unchanged{.timestamp = fluxPeakTime, .amplitude = 0.0f};
    const int64_t centre = truncateSaturating(static_cast<double>(sampleRate) * fluxPeakTime);
    const int64_t back = truncateSaturating(static_cast<float>(waveformRefinementSearchBackward) *
                                            sampleRate / 1000.0f);
    const int64_t forward =
        truncateSaturating(static_cast<float>(effectiveSearchForward()) * sampleRate / 1000.0f);
    const auto count = static_cast<int64_t>(filtered.size());
    const int64_t start = std::max<int64_t>(0, centre - back);
    const int64_t end = std::min(centre + forward, count);
    if (start >= end) {
        return unchanged;
    }
    const auto window =
        filtered.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    if (!(largestMagnitude(window) > kSilenceFloor)) {
        return unchanged;
    }
    float best = 0.0f;
    int64_t bestIndex = -1;
    for (int64_t k = std::max<int64_t>(start, 1); k < end && k < count - 1; ++k) {
        const auto at = static_cast<std::size_t>(k);
        const float magnitude = std::fabs(filtered[at]);
        if (magnitude > best && isLocalMaximum(filtered, at)) {
            best = magnitude;
            bestIndex = k;
        }
    }
    if (bestIndex < 0 || !(best > kSilenceFloor)) {
        return unchanged;
    }
    return FilteredPeak{
        .timestamp = static_cast<double>(bestIndex) / static_cast<double>(sampleRate),
        .amplitude = best};
}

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
            if (peaks[next].magnitude > peaks[chosen].magnitude) {
                chosen = next;
            }
            ++next;
        }
        kept.push_back(peaks[chosen]);
        anchor = next;
    }
    return kept;
}

}  // namespace kadro
