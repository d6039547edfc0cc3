// Tempo reporting: acceptance, harmonic correction and holding of estimates with a
// confidence score; the smoothed final tempo and its ceiling.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "detector/analysis_constants.h"
#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "spectral/statistics.h"
#include "spectral/tempo_arithmetic.h"

namespace kadro {

// Decides which tempo to publish for an estimate: the estimate as measured, the estimate times a
// harmonic factor, or the previous tempo held. A confidence score steers the choice, rising when
// estimates agree with the last tempo and falling when they don't. Each path of handleEstimatedBPM
// ends in one call of report, which tells the handler, appends to three parallel lists and sets
// lastMeasuredTempo, the value the next estimate is compared with. selectBestBPM later condenses
// those lists into one smoothed tempo, and clampedBPM applies the ceiling.
void KadroBPMDetector::handleEstimatedBPM(double timeStamp, float bpm, float corr, float sd,
                                          const std::string& annotation) {
    const float x = bpm;
    if (!lastMeasuredTempo || isNearTempo(x, *lastMeasuredTempo, kAgreementTolerance)) {
        const float gain =
            corr >= confidenceCorrCutoff ? confidenceHighCorrGain : confidenceLowCorrGain;
        internalConfidence = std::min(internalConfidence + gain, kMaximumConfidence);
        report(timeStamp, x, x, corr, sd, annotation);
        return;
    }
    const float last = *lastMeasuredTempo;

    // With fewer reports than kConsensusReportCount the span covers the whole list, so the pointer
    // arithmetic never reaches before its start.
    const std::size_t recentCount = std::min(kConsensusReportCount, lastReportedBPMs.size());
    const std::span<const float> recent(
        lastReportedBPMs.data() + lastReportedBPMs.size() - recentCount, recentCount);
    if (const std::optional<float> consensus =
            kadro_custom_mode(recent, kConsensusMinimumReports)) {
        float multiplier = 0.0f;
        // The correction is open only while confidence is below confidenceHarmonicThreshold. The
        // corrected tempo is published, and the raw x goes along as the candidate so that the log
        // can show both.
        if (isHarmonicWith(*consensus, x, kConsensusHarmonicTolerance, multiplier) &&
            confidenceHarmonicThreshold > internalConfidence) {
            KadroLogger::debug([&] { return "harmonic found: " + floatDescription(multiplier); });
            internalConfidence = std::max(internalConfidence - confidenceHarmonicLoss, 0.0f);
            report(timeStamp, multiplier * x, x, corr, sd, annotation);
            return;
        }
    }

    // The loss comes before the test, so this disagreement can itself bring the score down to the
    // threshold and let the new tempo through. Repeated disagreements wear the score down, with
    // zero as the floor.
    internalConfidence = std::max(internalConfidence - kDisagreementConfidenceLoss, 0.0f);
    if (internalConfidence <= confidenceThreshold ||
        std::fabs(last - x) <= confidenceDiffThreshold) {
        report(timeStamp, x, x, corr, sd, annotation);
    } else if (kadro_is_conservative_harmonic_jump(x, last, kHarmonicJumpTolerance)) {
        KadroLogger::debug("ignoring due to harmonic jump");
        report(timeStamp, x, x, corr, sd, annotation);
    } else {
        // Holding publishes the old tempo again, so lastMeasuredTempo stays as it was and the next
        // estimate is still compared with it. The rejected x shows up only in the log.
        report(timeStamp, last, x, corr, sd, annotation);
    }
}

void KadroBPMDetector::report(double timeStamp, float value, float candidate, float corr, float sd,
                              const std::string& annotation) {
    if (beatDetectionHandler) {
        beatDetectionHandler(timeStamp, KadroBPMDetectionStatus::normal, value);
    }
    if (mediaPath) {
        if (!mediaBPMs) {
            mediaBPMs.emplace();
        }
        mediaBPMs->push_back({timeStamp, value});
    }
    testTotal += 1;
    // The multiplier affects only the test count and the log; the handler, the media list and the
    // report lists get the unscaled value.
    const float scaled = rangeMultiplier * value;
    std::string mark;
    if (testActualTempo - allowedTempoVariance < scaled &&
        scaled < testActualTempo + allowedTempoVariance) {
        testCorrect += 1;
    } else if (validationSemaphore) {
        mark = "xxx";
    }
    KadroLogger::debug([&] {
        const std::string confidence = floatDescription(internalConfidence);
        if (value == candidate) {
            return strprintf("%0.2f: bpm = %0.2f (corr: %0.2f) (conf: %s) %s %s", timeStamp,
                             static_cast<double>(scaled), static_cast<double>(corr),
                             confidence.c_str(), annotation.c_str(), mark.c_str());
        }
        return strprintf("%0.2f: bpm = %0.2f (adj from %0.2f) (conf: %s) %s %s", timeStamp,
                         static_cast<double>(scaled), static_cast<double>(candidate),
                         confidence.c_str(), annotation.c_str(), mark.c_str());
    });
    const auto window = static_cast<std::size_t>(std::max<int64_t>(recentBPMWindowSize, 0));
    // Fullness is judged before the append, so a full list gains one entry and loses its oldest. A
    // window of 0 leaves the lists empty. All three are treated alike, so equal indices keep
    // belonging to the same report.
    for (auto [list, entry] :
         {std::pair{&lastReportedBPMs, value}, std::pair{&lastReportedCorrs, corr},
          std::pair{&lastReportedSDs, sd}}) {
        const bool full = list->size() >= window;
        list->push_back(entry);
        if (full) {
            list->erase(list->begin());
        }
    }
    // streamStep compares this counter before and after a batch to learn whether anything was
    // reported.
    bpmGenerationCounter += 1;
    lastMeasuredTempo = value;
}

KadroBPMDetector::Metrics KadroBPMDetector::selectBestBPM() const {
    if (lastReportedBPMs.empty()) {
        throw std::logic_error("KadroBPMDetector::selectBestBPM: no tempo has been reported yet");
    }
    const auto& reports = lastReportedBPMs;
    const float average =
        recencyWeightedAverage(reports, kFinalTempoOutlierSigmas, recencyWeightingPower)
            .value_or(reports.back());
    // The average need not equal a report, so corr and sd are borrowed from the report closest to
    // it. For reports 118, 120, 124 and an average of 120.5 the distances are 2.5, 0.5 and 3.5,
    // which picks index 1. The strict comparison keeps the older report on a tie.
    std::size_t nearest = 0;
    for (std::size_t i = 1; i < reports.size(); ++i) {
        if (std::fabs(reports[i] - average) < std::fabs(reports[nearest] - average)) {
            nearest = i;
        }
    }
    const float corr = nearest < lastReportedCorrs.size() ? lastReportedCorrs[nearest] : 0.0f;
    const float sd = nearest < lastReportedSDs.size() ? lastReportedSDs[nearest] : 0.0f;
    return Metrics{average, corr, sd};
}

// Folds by octaves instead of cutting off: with a ceiling of 100, a tempo of 120 becomes 60, not
// 100.
float KadroBPMDetector::clampedBPM(float bpm) const {
    // A ceiling alone: every positive tempo is at least the smallest positive float.
    return foldIntoRange(bpm, std::numeric_limits<float>::denorm_min(), maxClampTempo());
}

}  // namespace kadro
