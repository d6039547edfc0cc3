#include "spectral/onset_detector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "diagnostics/logging.h"
#include "platform/index_math.h"
#include "spectral/audible_rise.h"
#include "spectral/kadro_spectral_flux.h"
#include "spectral/statistics.h"
#include "spectral/tempo_arithmetic.h"

namespace kadro {

namespace {

// Merge intervals of refined peaks: sparse material keeps close onsets apart, dense
// material keeps one onset per sixteenth note or so.
constexpr double kSparseMergeInterval = 0.03;
constexpr double kDenseMergeInterval = 0.16;

// Half of a window length, never negative and never beyond the envelope.
std::size_t halfWindow(int64_t window, std::size_t n) {
    const int64_t half = std::max<int64_t>(window, 0) / 2;
    return static_cast<std::size_t>(std::min<int64_t>(half, static_cast<int64_t>(n)));
}

}  // namespace

KadroOnsetDetector::KadroOnsetDetector(float sampleRate, int64_t hopSize, int64_t chunkSize,
                                       float minTempo, float maxTempo, int64_t numberOfBands)
    : sampleRate(sampleRate),
      hopSize(hopSize),
      chunkSize(chunkSize),
      minTempo(minTempo),
      maxTempo(maxTempo),
      numberOfBands(numberOfBands) {}

int64_t KadroOnsetDetector::truncateSaturating(double value) {
    constexpr int64_t limit = int64_t{1} << 52;
    return clampedIndex(value, -limit, limit);
}

int64_t KadroOnsetDetector::minInterOnsetInterval() const {
    const float framesPerSecond = sampleRate / static_cast<float>(hopSize);
    const float sixteenth = secondsPerBeat(maxTempo * 4.0f);
    return truncateSaturating(framesPerSecond * std::min(sixteenth, 0.03f));
}

std::vector<float> KadroOnsetDetector::createOnsetEnvelope(
    const FluxHistory& from, std::optional<OnsetEnvelopeType> envelopeType) const {
    if (from.empty() || from[0].empty()) {
        return {};
    }
    const OnsetEnvelopeType type = envelopeType.value_or(this->envelopeType);
    const std::size_t length = from[0].size();
    const std::size_t bands = from.size();
    std::vector<float> envelope(length, 0.0f);

    // A band shorter than band 0 contributes nothing beyond its end rather than being
    // read past it.
    for (std::size_t k = 0; k < bands; ++k) {
        const auto values = std::span<const float>(from[k]).first(std::min(length, from[k].size()));
        for (std::size_t i = 0; i < values.size(); ++i) {
            envelope[i] = mergeBand(type, envelope[i], values[i], k, bands);
        }
    }
    return envelope;
}

bool KadroOnsetDetector::isEnvelopeSparse(std::span<const float> envelope) const {
    if (envelope.empty()) {
        return false;
    }
    const auto quiet = std::count_if(envelope.begin(), envelope.end(),
                                     [this](float v) { return v < sparsenessFluxThreshold; });
    const float ratio = static_cast<float>(quiet) / static_cast<float>(envelope.size());
    return ratio >= sparsenessRatioThreshold;
}

std::vector<float> KadroOnsetDetector::calculateAdaptiveThreshold(
    std::span<const float> envelope, std::optional<int64_t> windowSize,
    std::optional<float> delta) const {
    const std::size_t n = envelope.size();
    if (n == 0) {
        return {};
    }
    if (isEnvelopeSparse(envelope)) {
        return std::vector<float>(n, minimumThresholdSparse);
    }
    const std::size_t percentileHalf = halfWindow(windowSize.value_or(medianWindowSize), n);
    const float multiplier = delta.value_or(thresholdDelta);
    const std::size_t maxHalf = halfWindow(localMaxWindowSize, n);

    std::vector<float> threshold(n);
    for (std::size_t i = 0; i < n; ++i) {
        threshold[i] = denseThresholdAt(envelope, i, percentileHalf, multiplier, maxHalf);
    }
    return threshold;
}

float KadroOnsetDetector::denseThresholdAt(std::span<const float> envelope, std::size_t i,
                                           std::size_t percentileHalf, float multiplier,
                                           std::size_t maxHalf) const {
    const std::size_t n = envelope.size();
    const std::size_t pStart = i >= percentileHalf ? i - percentileHalf : 0;
    const std::size_t pEnd = std::min(n, i + percentileHalf + 1);
    const float percentile =
        kadro_percentile(envelope.subspan(pStart, pEnd - pStart), thresholdPercentile);

    const std::size_t mStart = i >= maxHalf ? i - maxHalf : 0;
    const std::size_t mEnd = std::min(n, i + maxHalf + 1);
    float localMax = envelope[mStart];
    for (std::size_t k = mStart + 1; k < mEnd; ++k) {
        localMax = std::max(localMax, envelope[k]);
    }

    return std::max(std::max(minimumThreshold, percentile * multiplier), localMax * localMaxFactor);
}

double KadroOnsetDetector::frameTime(int64_t frame) const {
    return static_cast<double>(hopSize) * static_cast<double>(frame) /
           static_cast<double>(sampleRate);
}

std::vector<OnsetPeak> KadroOnsetDetector::detectPeaks(std::span<const float> envelope,
                                                       std::span<const float> threshold,
                                                       std::optional<int64_t> minInterval) const {
    const std::size_t n = envelope.size();
    if (n < 3) {
        return {};
    }
    if (threshold.size() != n) {
        KadroLogger::debug("Warning: envelope and threshold arrays must have same length");
        return {};
    }
    const int64_t spacing = minInterval.value_or(minInterOnsetInterval());
    std::vector<OnsetPeak> peaks;
    std::optional<int64_t> last;  // none yet: the first qualifying maximum is always taken
    for (std::size_t j = 1; j + 1 < n; ++j) {
        const float value = envelope[j];
        const auto frame = static_cast<int64_t>(j);
        if (isPeakCandidate(envelope[j - 1], value, envelope[j + 1], threshold[j]) &&
            (!last || frame - *last >= spacing)) {
            peaks.push_back(
                OnsetPeak{.index = frame, .magnitude = value, .timestamp = frameTime(frame)});
            last = frame;
        }
    }
    return peaks;
}

std::vector<OnsetPeak> KadroOnsetDetector::detectOnsetPeaks(const FluxHistory& from) const {
    if (from.empty() || from[0].empty()) {
        return {};
    }
    const auto envelope = createOnsetEnvelope(from, envelopeType);
    const auto threshold = calculateAdaptiveThreshold(envelope);
    return detectPeaks(envelope, threshold);
}

std::vector<OnsetPeak> KadroOnsetDetector::detectOnsetPeaksFromFullHistory(
    const FluxHistory& fluxHistory, std::optional<std::span<const float>> samples,
    bool savePlotData) {
    if (fluxHistory.empty() || fluxHistory[0].empty()) {
        return {};
    }
    const auto envelope = createOnsetEnvelope(fluxHistory, envelopeType);
    const bool sparse = isEnvelopeSparse(envelope);
    const auto threshold = calculateAdaptiveThreshold(envelope);
    auto peaks = detectPeaks(envelope, threshold);
    if (savePlotData && (!samples || sparse)) {
        // This run filters nothing: an earlier run's filtered recording must not be
        // exported as if it belonged to this one.
        filteredSamples.reset();
    }
    if (!samples) {
        return peaks;
    }

    if (sparse) {
        for (auto& peak : peaks) {
            peak.timestamp = findWaveformPeak(*samples, peak.timestamp, true);
        }
        return mergeRefinedPeaks(peaks, true);
    }

    // The filter output does not depend on the peak: filter once, search it per peak.
    std::vector<float> filtered;
    if (savePlotData || !peaks.empty()) {
        filtered = refinementFilter(*samples);
    }
    if (savePlotData) {
        filteredSamples = filtered;
    }
    for (auto& peak : peaks) {
        placeDensePeak(peak, findWaveformPeakFiltered(filtered, peak.timestamp));
    }
    return mergeRefinedPeaks(peaks, false);
}

void KadroOnsetDetector::placeDensePeak(OnsetPeak& peak, FilteredPeak found) const {
    if (found.amplitude > 0.0f) {
        peak.magnitude = found.amplitude * 1000.0f;
        peak.timestamp = found.timestamp;
        return;
    }
    // A peak that the search cannot place on the waveform (nothing low enough in pitch
    // near it: a snare, a hand clap, a hi-hat) would keep its frame's time. That is where
    // the frame starts, up to a whole frame before the attack that raised its flux (85 ms
    // early for the snare of a drum loop at 22050 Hz). Such a peak is put where those
    // attacks lie on average instead: half a frame and the hop to the previous frame on.
    const double unplacedLag =
        (static_cast<double>(chunkSize) / 2.0 + static_cast<double>(hopSize)) /
        static_cast<double>(sampleRate);
    peak.timestamp = found.timestamp + unplacedLag;
}

std::vector<OnsetPeak> KadroOnsetDetector::mergeRefinedPeaks(const std::vector<OnsetPeak>& peaks,
                                                             bool sparse) {
    return deduplicatePeaks(peaks, sparse ? kSparseMergeInterval : kDenseMergeInterval);
}

std::optional<OnsetFlux> KadroOnsetDetector::computeFlux(std::span<const float> samples) const {
    if (static_cast<int64_t>(samples.size()) < chunkSize) {
        return std::nullopt;
    }
    try {
        KadroSpectralFlux flux(sampleRate, chunkSize, numberOfBands, fluxMinFrequency,
                               fluxMaxFrequency);
        OnsetFlux out;
        out.history = flux.processBuffer(samples, hopSize);
        out.audibleRises = flux.audibleRises();
        return out;
    } catch (const std::logic_error& error) {
        // Settings the flux analyser cannot work with (band count, frame size, hop).
        KadroLogger::debug([&] {
            return std::string("KadroOnsetDetector: cannot analyse onsets: ") + error.what();
        });
        return std::nullopt;
    }
}

std::vector<OnsetPeak> KadroOnsetDetector::detectOnsetPeaks(std::span<const float> samples,
                                                            bool savePlotData) {
    std::optional<OnsetFlux> flux = computeFlux(samples);
    if (!flux) {
        return {};
    }
    FluxHistory& history = flux->history;
    const int64_t audibleRises = flux->audibleRises;
    lastFluxHistory = history;
    lastSamples.emplace(samples.begin(), samples.end());
    lastAudibleRises = audibleRises;
    if (audibleRises < kMinimumAudibleRises) {
        // A steady sound: its flux is the window's ripple, not onsets.
        KadroLogger::debug([&] {
            return "KadroOnsetDetector: the level rises audibly " + std::to_string(audibleRises) +
                   " times, no onsets";
        });
        return {};
    }
    return detectOnsetPeaksFromFullHistory(history, samples, savePlotData);
}

}  // namespace kadro
