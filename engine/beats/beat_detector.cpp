/*
 * Turns onset peaks and a known tempo into a chain of beats, then picks from or measures such a
 * list. The search first scores, for each onset, the best chain ending there and remembers the
 * predecessor, then walks those links back from the highest score. Confidences are worked out on
 * the finished chain, and only after that does the minimum confidence remove beats. No method
 * changes the detector, so results depend on the arguments and the tuning fields alone.
 */
#include "beats/beat_detector.h"
#include "spectral/tempo_arithmetic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kadro {

namespace {

// How close the interval between two chained beats is to one period: 1 when equal,
// falling off with the squared relative deviation.
float intervalRegularity(double interval, double period) {
    const double deviation = interval / period - 1.0;
    // An interval of 1.1 periods deviates by 0.1 and gives exp(-0.1), about 0.905.
    return static_cast<float>(std::exp(-10.0 * deviation * deviation));
}

float clampedConfidence(float confidence) {
    // std::clamp would hand a NaN straight back, because its comparisons with the limits are all
    // false.
    if (std::isnan(confidence)) {
        return 0.0f;
    }
    return std::clamp(confidence, 0.0f, 1.0f);
}

}  // namespace

std::optional<Beat> best(std::span<const Beat> beats) {
    if (beats.empty()) {
        return std::nullopt;
    }
    // The first of the highest confidences, as a stable sort by descending confidence
    // would give.
    std::vector<Beat> sorted(beats.begin(), beats.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Beat& a, const Beat& b) { return a.confidence > b.confidence; });
    return sorted.front();
}

KadroBeatDetector::KadroBeatDetector(float sampleRate, int64_t hopSize)
    : sampleRate(sampleRate), hopSize(hopSize) {}

std::vector<Beat> KadroBeatDetector::detectBeats(std::span<const OnsetPeak> from, float bpm) const {
    const std::size_t n = from.size();
    // Written as a negated comparison so that a NaN tempo is turned away too.
    if (n == 0 || !(bpm > 0.0f)) {
        return {};
    }
    const double period = secondsPerBeat(static_cast<double>(bpm));
    const double shortest = static_cast<double>(minSearchFactor) * period;
    const double longest = static_cast<double>(maxSearchFactor) * period;
    const double logPeriod = std::log(period);

    // Dividing by this puts the strongest onset at 1, the scale that tightness is weighed against.
    // If all magnitudes are zero, the division gives NaN scores and the search ends without a
    // chain.
    float strongest = from[0].magnitude;
    for (const auto& onset : from) {
        strongest = std::max(strongest, onset.magnitude);
    }

    // Forward pass: each onset extends the best-scoring chain ending at an admissible
    // predecessor, paying for the squared log ratio of spacing to period.
    std::vector<float> score(n, 0.0f);
    std::vector<int64_t> back(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        const float strength = from[i].magnitude / strongest;
        // Starting at zero means a link is made only when the predecessor's score exceeds the
        // penalty; otherwise the onset does better by starting a chain of its own.
        float bestCandidate = 0.0f;
        int64_t bestIndex = -1;
        for (std::size_t j = i; j-- > 0;) {
            const double spacing = from[i].timestamp - from[j].timestamp;
            if (spacing > longest) {
                break;  // ascending times: every earlier onset is further away
            }
            // Only this predecessor is too close; earlier ones may still fit, so the search goes
            // on.
            if (spacing < shortest) {
                continue;
            }
            const double logRatio = std::log(spacing) - logPeriod;
            const float penalty = static_cast<float>(logRatio * logRatio) * tightness;
            // With a period of 0.5 s and a spacing of 0.55 s, the log ratio is 0.0953 and the
            // penalty at tightness 100 is about 0.91, so a predecessor scoring 1 still offers
            // 0.09.
            const float candidate = score[j] - penalty;
            if (candidate > bestCandidate) {
                bestCandidate = candidate;
                bestIndex = static_cast<int64_t>(j);
            }
        }
        score[i] = bestIndex >= 0 ? strength + bestCandidate : strength;
        back[i] = bestIndex;
    }

    // The chain ends at the first highest score; scores that are not numbers never win.
    int64_t end = -1;
    float endScore = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        if (score[i] > endScore) {
            endScore = score[i];
            end = static_cast<int64_t>(i);
        }
    }
    if (end < 0) {
        return {};
    }
    std::vector<std::size_t> chain;
    // Each link points to a smaller index or is -1, so the walk must end. It collects the chain
    // from last to first, hence the reversal.
    for (int64_t at = end; at >= 0; at = back[static_cast<std::size_t>(at)]) {
        chain.push_back(static_cast<std::size_t>(at));
    }
    std::reverse(chain.begin(), chain.end());

    const std::size_t count = chain.size();
    float chainStrongest = 0.0f;
    for (std::size_t c : chain) {
        // Confidence is relative to the strongest onset in the chain, which may be weaker than the
        // strongest onset of the input.
        chainStrongest = std::max(chainStrongest, from[c].magnitude);
    }
    auto regularityAfter = [&](std::size_t k) {
        return intervalRegularity(from[chain[k + 1]].timestamp - from[chain[k]].timestamp, period);
    };

    std::vector<Beat> beats;
    beats.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const OnsetPeak& onset = from[chain[k]];
        float confidence = 0.0f;
        if (chainStrongest > 0.0f) {
            const float strength = onset.magnitude / chainStrongest;
            const bool hasPrevious = k > 0;
            const bool hasNext = k + 1 < count;
            if (hasPrevious && hasNext) {
                // The weights add up to 1 in each case. An end beat has only one interval, which
                // takes half the weight.
                confidence =
                    0.4f * strength + 0.3f * regularityAfter(k - 1) + 0.3f * regularityAfter(k);
            } else if (hasNext) {
                confidence = 0.5f * strength + 0.5f * regularityAfter(k);
            } else if (hasPrevious) {
                confidence = 0.5f * strength + 0.5f * regularityAfter(k - 1);
            } else {
                confidence = strength;
            }
        }
        confidence = clampedConfidence(confidence);
        // Dropping a beat here leaves the confidences of its neighbours alone, since they were
        // rated on the full chain.
        if (confidence >= minimumConfidence) {
            beats.push_back(Beat{.timestamp = onset.timestamp,
                                 .confidence = confidence,
                                 .magnitude = onset.magnitude});
        }
    }
    return beats;
}

BeatValidation KadroBeatDetector::validateBeats(std::span<const Beat> beats,
                                                [[maybe_unused]] float bpm) const {
    if (beats.size() < 2) {
        return {};
    }
    const std::size_t intervals = beats.size() - 1;
    double sum = 0.0;
    for (std::size_t k = 0; k < intervals; ++k) {
        sum += beats[k + 1].timestamp - beats[k].timestamp;
    }
    const double mean = sum / static_cast<double>(intervals);
    double squares = 0.0;
    for (std::size_t k = 0; k < intervals; ++k) {
        const double deviation = beats[k + 1].timestamp - beats[k].timestamp - mean;
        squares += deviation * deviation;
    }
    // Beats at 0, 0.4 and 1.0 have intervals 0.4 and 0.6: mean 0.5, spread 0.1, and a consistency
    // of 1 / (0.2 + 1), about 0.83.
    const double spread = std::sqrt(squares / static_cast<double>(intervals));
    // Beats that do not advance in time have no spacing to be consistent about (and
    // would give 0 / 0).
    const float consistency = mean > 0.0 ? static_cast<float>(1.0 / (spread / mean + 1.0)) : 0.0f;
    return BeatValidation{.avgInterval = mean, .stdDev = spread, .consistencyScore = consistency};
}

}  // namespace kadro
