// Autocorrelation tempo analysis: single-series peak choice with harmonic support,
// sub-frame refinement, octave folding and meter estimate; the band-level analyses.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "detector/analysis_constants.h"
#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "spectral/autocorrelation.h"
#include "spectral/statistics.h"
#include "spectral/tempo_arithmetic.h"

namespace kadro {

namespace {

// Turns onset strength per frame into tempo estimates. A series is autocorrelated, its peak lags
// are re-ranked by harmonic support, and the winning lag becomes a beat interval folded into the
// tempo range. The multi-band analysis runs this per band and merges the tempos, while the
// compressed analysis runs it once on the maximum across bands. Both store
// currentTimeSignatureFactor, which later runs use to divide long intervals, so an estimate
// depends on the analyses before it. Beat location is a separate step that takes a period and
// picks the strongest frame in each stretch of that length.
bool hasEnergy(std::span<const float> series) {
    double energy = 0.0;
    for (float v : series) {
        energy += static_cast<double>(v) * static_cast<double>(v);
    }
    return energy > 0.0 && std::isfinite(energy);
}

}  // namespace

KadroBPMDetector::CorrelationResult KadroBPMDetector::performSingleCorrelationAnalysis(
    std::span<const float> fluxValues) {
    // A series without energy (silence, a steady tone) has no defined normalised
    // autocorrelation and so no tempo.
    if (fluxValues.empty() || !hasEnergy(fluxValues)) {
        return {};
    }
    const std::vector<float> autocorr = kadro_autocorr(fluxValues, true);
    const std::vector<IndexValue> peaks = kadro_max_n(autocorr, kAutocorrelationPeakCount);

    // Very short lags are dropped because a series always resembles itself when barely shifted,
    // and those values would outrank real beat periods.
    const float minLag = minBeatPeriod() * kMinimumLagFraction;
    std::vector<IndexValue> candidates;
    for (const auto& peak : peaks) {
        if (static_cast<float>(peak.first) >= minLag) {
            candidates.push_back(peak);
        }
    }
    if (candidates.empty()) {
        return {};
    }

    IndexValue winner = candidates.front();
    if (candidates.size() > 1) {
        struct Scored {
            IndexValue peak;
            float score;
        };
        std::vector<Scored> scored;
        // Only the first few candidates are re-scored, but support for them is looked up among all
        // candidates.
        const std::size_t count = std::min(kRerankedCandidateCount, candidates.size());
        for (std::size_t i = 0; i < count; ++i) {
            const float support = scoreHarmonicSupport(candidates[i].first, candidates);
            // Support raises the score in proportion to the peak's own value. With a boost factor
            // of 0.09, a peak of 0.60 with support 0.5 scores 0.60 * 1.045 = 0.627 and beats an
            // unsupported peak of 0.61.
            scored.push_back(
                {candidates[i], candidates[i].second * (harmonicBoostFactor * support + 1.0f)});
        }
        std::stable_sort(scored.begin(), scored.end(),
                         [](const Scored& a, const Scored& b) { return a.score > b.score; });
        // The peak is kept without its score, so the threshold below and the reported correlation
        // use the plain autocorrelation value.
        winner = scored.front().peak;
    }
    const auto [lag, value] = winner;
    // A weak winner returns its value but no tempo or period; both band-level analyses need all
    // three and discard such a result.
    if (correlationValueThreshold > value) {
        return CorrelationResult{.correlationValue = value};
    }

    const float position =
        useParabolicInterpolation ? refinePeak(autocorr, lag) : static_cast<float>(lag);
    // Frames to seconds: at hop 200 and 22050 Hz, position 55 gives about 0.499 s, or roughly
    // 120.3 BPM.
    float interval = static_cast<float>(hopSize) * position / sampleRate;
    // An interval this long is taken to span a measure and is divided by the meter factor stored
    // by an earlier analysis. Until one is stored, the interval goes to the folding as it is.
    if (interval >= kSecondsPerMinute / maxTempo * kMeasureIntervalBeats &&
        currentTimeSignatureFactor) {
        interval = interval / *currentTimeSignatureFactor;
    }
    const double folded = mapInterval(static_cast<double>(interval));
    const float bpm = kSecondsPerMinute / static_cast<float>(folded);
    // The returned period is the whole-frame lag before refinement, division and folding, so it
    // need not correspond to the returned tempo.
    return CorrelationResult{value, bpm, estimatedTimeSigFactor(candidates), lag};
}

// Fits a parabola through the peak and its two neighbours and returns the position of its vertex.
// For values 0.4, 0.6, 0.5 the denominator is -0.3 and the shift 0.5 * -0.1 / -0.3 = 0.17 frames
// towards the larger neighbour, subject to the clamp.
float KadroBPMDetector::refinePeak(std::span<const float> autocorr, int64_t peakIndex) const {
    const auto n = static_cast<int64_t>(autocorr.size());
    const auto k = static_cast<float>(peakIndex);
    if (peakIndex <= 0 || peakIndex >= n - 1) {
        return k;
    }
    const auto i = static_cast<std::size_t>(peakIndex);
    const float y0 = autocorr[i - 1];
    const float y1 = autocorr[i];
    const float y2 = autocorr[i + 1];
    const float den = y0 - 2.0f * y1 + y2;
    // Near-zero curvature would blow up the division; writing the test negated also catches a NaN
    // denominator.
    if (!(std::fabs(den) > kFlatPeakCurvature)) {
        return k;
    }
    const float delta = std::clamp(0.5f * (y0 - y2) / den, -kMaximumPeakShift, kMaximumPeakShift);
    return k + delta;
}

// Sums the weighted values of peaks lying near multiples and fractions of the period. The
// tolerance is relative: for period 50, multiplier 2 and tolerance 0.05, lags strictly between 95
// and 105 count. The period must not be zero, as it is a divisor.
float KadroBPMDetector::scoreHarmonicSupport(int64_t period,
                                             std::span<const IndexValue> peaks) const {
    const float tolerance = harmonicSearchTolerance;
    const auto p = static_cast<float>(period);
    float support = 0.0f;
    for (float m : kSupportHarmonics) {
        for (const auto& [lag, value] : peaks) {
            if (std::fabs(static_cast<float>(lag) / (p * m) - 1.0f) < tolerance) {
                support += kMultipleSupportWeight * value;
                // Each harmonic counts once, through the first matching peak in list order, so a
                // cluster of neighbouring lags cannot inflate the support.
                break;
            }
        }
    }
    for (float d : kSupportHarmonics) {
        const float divided = p / d;
        for (const auto& [lag, value] : peaks) {
            if (std::fabs(static_cast<float>(lag) / divided - 1.0f) < tolerance) {
                support += kDivisionSupportWeight * value;
                break;
            }
        }
    }
    return support;
}

// Compares the first peak short enough to be a beat with the first one long enough to be a
// measure, both in list order. Duple meter is the answer whenever either is absent or the ratio
// falls in no triple window.
std::optional<float> KadroBPMDetector::estimatedTimeSigFactor(
    std::span<const IndexValue> corrTuples) const {
    const float maxBeat = maxBeatPeriod();
    const auto beat = std::find_if(corrTuples.begin(), corrTuples.end(), [&](const IndexValue& p) {
        return static_cast<float>(p.first) <= maxBeat;
    });
    if (beat == corrTuples.end()) {
        return kDupleMeter;
    }
    const auto b = static_cast<float>(beat->first);
    const float minMeasure = minMeasurePeriod();
    const auto measure =
        std::find_if(corrTuples.begin(), corrTuples.end(), [&](const IndexValue& p) {
            const auto lag = static_cast<float>(p.first);
            // The second condition scales with the beat found, so a slow beat cannot be paired
            // with a lag only slightly longer than itself.
            return lag >= minMeasure && lag >= kMinimumMeasureToBeatRatio * b;
        });
    if (measure == corrTuples.end()) {
        return kDupleMeter;
    }
    const float r = static_cast<float>(measure->first) / b;
    for (const LagRatioWindow& window : kTripleMeterRatios) {
        if (window.low < r && r < window.high) {
            return kTripleMeter;
        }
    }
    return kDupleMeter;
}

// The bounds swap roles: the highest tempo gives the shortest interval. With 60 to 220 BPM the
// range is about 0.273 s to 1 s.
double KadroBPMDetector::mapInterval(double interval) const {
    const auto secondsPerMinute = static_cast<double>(kSecondsPerMinute);
    return foldIntoRange(interval, secondsPerMinute / static_cast<double>(maxTempo),
                         secondsPerMinute / static_cast<double>(minTempo));
}

std::optional<KadroBPMDetectorAnalysisResult> KadroBPMDetector::performMultiBandCorrelationAnalysis(
    double timeStamp, const std::vector<std::vector<float>>& fluxHistory, int64_t bandCnt) {
    if (silenceCheck(timeStamp) || !hasAudibleOnset()) {
        return std::nullopt;
    }
    const auto available = static_cast<int64_t>(fluxHistory.size());
    // A band count of zero or less selects all bands, and a larger one is limited to those
    // present.
    const int64_t bands = bandCnt > 0 ? std::min(bandCnt, available) : available;

    struct BandResult {
        float bpm;
        int64_t index;
        int64_t period;
    };
    std::vector<float> tempos;
    std::vector<float> meters;
    std::vector<BandResult> bandResults;
    float maxCorr = 0.0f;
    std::optional<float> bestCorr;
    int64_t bestPeriod = 0;
    for (int64_t i = 0; i < bands; ++i) {
        const CorrelationResult r =
            performSingleCorrelationAnalysis(fluxHistory[static_cast<std::size_t>(i)]);
        // Bands without a full estimate have no say in tempo, meter or maximum correlation.
        if (!r.correlationValue || !r.bpm || !r.period) {
            continue;
        }
        tempos.push_back(*r.bpm);
        maxCorr = std::max(maxCorr, *r.correlationValue);
        if (r.timeSignatureFactor) {
            meters.push_back(*r.timeSignatureFactor);
        }
        // Band details are gathered only for plotting; the strongest band's period is the fallback
        // if no band can be matched to the final tempo.
        if (savePlotData) {
            bandResults.push_back({*r.bpm, i, *r.period});
            if (!bestCorr || *r.correlationValue > *bestCorr) {
                bestCorr = r.correlationValue;
                bestPeriod = *r.period;
            }
        }
    }
    if (tempos.empty() || correlationValueThreshold > maxCorr) {
        KadroLogger::debug([&] {
            return strprintf("%.02f: ** low correlation %.02f", timeStamp,
                             static_cast<double>(maxCorr));
        });
        return std::nullopt;
    }
    // With too few votes the stored meter stays as it was. A new one affects the interval division
    // of the next analysis, as this one's tempos are already computed.
    if (meters.size() >= kMinimumMeterVotes) {
        const float m = kadro_mode(meters);
        if (currentTimeSignatureFactor != m) {
            KadroLogger::debug([&] {
                return "changed estimated time sig factor: " + floatDescription(m) +
                       "; count: " + std::to_string(meters.size());
            });
        }
        currentTimeSignatureFactor = m;
    }
    // Agreement among bands decides when a large enough cluster exists; otherwise the median
    // limits the pull of a single outlying band.
    const std::optional<float> cluster = kadro_custom_mode(tempos, kMinimumTempoClusterSize);
    const float bpm = cluster ? *cluster : kadro_median(tempos);

    KadroBPMDetectorAnalysisResult result{bpm, maxCorr, 0, std::nullopt};
    if (savePlotData) {
        std::vector<int64_t> indices;
        if (cluster) {
            for (const auto& band : bandResults) {
                // Exact comparison finds only bands whose tempo is the cluster value itself; if
                // none is, the list stays empty and the strongest band's period is used.
                if (band.bpm == *cluster) {
                    indices.push_back(band.index);
                }
            }
            result.period =
                indices.empty()
                    ? bestPeriod
                    : std::find_if(bandResults.begin(), bandResults.end(),
                                   [&](const BandResult& b) { return b.index == indices.front(); })
                          ->period;
        } else if (!bandResults.empty()) {
            // With no cluster, the band nearest the median represents the result: for 100, 121 and
            // 150 BPM that is the 121 band. Stable sorting gives ties to the lower band index.
            std::stable_sort(bandResults.begin(), bandResults.end(),
                             [bpm](const BandResult& a, const BandResult& b) {
                                 return std::fabs(a.bpm - bpm) < std::fabs(b.bpm - bpm);
                             });
            indices.push_back(bandResults.front().index);
            result.period = bandResults.front().period;
        } else {
            result.period = bestPeriod;
        }
        result.bandIndices = std::move(indices);
    }
    return result;
}

std::optional<KadroBPMDetectorAnalysisResult>
KadroBPMDetector::performCompressedCorrelationAnalysis(double timeStamp) {
    if (silenceCheck(timeStamp) || !hasAudibleOnset()) {
        return std::nullopt;
    }
    const auto* history = fluxHistory();
    if (history == nullptr || history->empty()) {
        return std::nullopt;
    }
    const std::size_t length = history->front().size();
    std::vector<float> envelope(length, 0.0f);
    for (const auto& band : *history) {
        const std::size_t n = std::min(length, band.size());
        for (std::size_t j = 0; j < n; ++j) {
            // The maximum keeps an onset present in one band at full height: 0, 0.9, 0 gives 0.9,
            // where a mean would give 0.3. Starting from zero, negative values are ignored.
            envelope[j] = std::max(envelope[j], band[j]);
        }
    }
    const CorrelationResult r = performSingleCorrelationAnalysis(envelope);
    if (!r.correlationValue || !r.bpm || !r.period) {
        KadroLogger::debug("corr or bpm was nil");
        return std::nullopt;
    }
    // A single estimate replaces the stored meter at once, without the vote of the multi-band
    // analysis.
    if (r.timeSignatureFactor) {
        if (currentTimeSignatureFactor != *r.timeSignatureFactor) {
            KadroLogger::debug([&] {
                return "changed estimated time sig factor: " +
                       floatDescription(*r.timeSignatureFactor);
            });
        }
        currentTimeSignatureFactor = r.timeSignatureFactor;
    }
    KadroBPMDetectorAnalysisResult result{*r.bpm, *r.correlationValue, 0, std::nullopt};
    if (savePlotData) {
        result.period = *r.period;
        // Every configured band is listed because the envelope mixes them all. The lower limit of
        // zero keeps a negative count from becoming a huge size in the cast.
        std::vector<int64_t> indices(
            static_cast<std::size_t>(std::max<int64_t>(frequencyBands, 0)));
        std::iota(indices.begin(), indices.end(), int64_t{0});
        result.bandIndices = std::move(indices);
    }
    return result;
}

std::vector<double> KadroBPMDetector::findBeatLocations(
    int64_t period, const std::vector<std::vector<float>>& fluxHistory,
    std::span<const int64_t> bandIndices, double currentTime) const {
    // A period of zero would keep the search loop below from advancing.
    if (period <= 0 || fluxHistory.empty() || fluxHistory.front().empty()) {
        return {};
    }
    const std::size_t n = fluxHistory.front().size();
    const auto bandCount = static_cast<int64_t>(fluxHistory.size());
    std::vector<float> joint(n, 0.0f);
    auto addBand = [&](const std::vector<float>& band) {
        for (std::size_t j = 0; j < std::min(n, band.size()); ++j) {
            joint[j] += band[j];
        }
    };
    float divisor;
    if (!bandIndices.empty()) {
        for (int64_t index : bandIndices) {
            if (index >= 0 && index < bandCount) {
                addBand(fluxHistory[static_cast<std::size_t>(index)]);
            }
        }
        divisor = static_cast<float>(bandIndices.size());
    } else {
        for (const auto& band : fluxHistory) {
            addBand(band);
        }
        divisor = static_cast<float>(bandCount);
    }
    for (float& v : joint) {
        v /= divisor;
    }

    const auto total = static_cast<int64_t>(n);
    const double frameSeconds = static_cast<double>(hopSize) / static_cast<double>(sampleRate);
    std::vector<double> beats;
    // Walks the newest part of the history in steps of one period; the bound keeps each window
    // inside the joint series.
    for (int64_t s = std::max<int64_t>(0, total - kBeatSearchPeriods * period); s + period < total;
         s += period) {
        const auto begin = joint.begin() + s;
        const auto peak = std::max_element(begin, begin + period);
        const auto k = static_cast<int64_t>(peak - joint.begin());
        // Frames are dated backwards from the end, so currentTime must match the end of the
        // history. With 1000 frames, a peak at 900 lies 100 hops earlier, about 0.907 s at hop 200
        // and 22050 Hz.
        const double t = currentTime - static_cast<double>(total - k) * frameSeconds;
        if (t > currentTime - fluxHistoryLength && *peak > kMinimumBeatFlux) {
            beats.push_back(t);
        }
    }
    return beats;
}

}  // namespace kadro
