// The analysis algorithms, their selection at each analysis time and octave
// normalisation of candidates.

#include <algorithm>
#include <cmath>

#include "detector/analysis_constants.h"
#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "spectral/statistics.h"
#include "spectral/tempo_arithmetic.h"

namespace kadro {

namespace {

// Runs the enabled algorithms at an analysis time and passes one result on to be reported.
// doAnalysis asks selectBestAlgorithm, which has performAlgorithm run each enabled type through
// the registry, move its tempo to a suitable octave and measure how far it would spread the recent
// reports. The lowest spread wins only if it beats multi-band by a margin. The recent reports
// serve both as octave reference and as basis of the spread, so what is reported now influences
// the next choice. The built-in algorithms hand the work back to the detector, choosing the
// analysis and the flux history by their recipe.
const std::vector<std::vector<float>>& historyOf(const KadroBPMDetector& detector,
                                                 AlgorithmFluxSource source) {
    // Static, so that the returned reference stays valid when the chosen analyser has no history.
    static const std::vector<std::vector<float>> empty;
    const std::vector<std::vector<float>>* history = nullptr;
    switch (source) {
        case AlgorithmFluxSource::analyser1:
            history = detector.fluxHistory();
            break;
        case AlgorithmFluxSource::analyser2:
            history = detector.fluxHistory2();
            break;
        case AlgorithmFluxSource::analyser3:
            history = detector.fluxHistory3();
            break;
    }
    return history != nullptr ? *history : empty;
}

}  // namespace

std::optional<KadroBPMDetectorAnalysisResult> BuiltInAnalysisAlgorithm::analyze(
    KadroBPMDetector& detector, double timeStamp) const {
    // This merge passes on neither the recipe's source nor its band count; those matter only for
    // the multi-band call below.
    if (recipe_.merge == AlgorithmMerge::bandEnvelope) {
        return detector.performCompressedCorrelationAnalysis(timeStamp);
    }
    return detector.performMultiBandCorrelationAnalysis(
        timeStamp, historyOf(detector, recipe_.source), recipe_.bandCount);
}

std::vector<std::vector<float>> BuiltInAnalysisAlgorithm::getFluxHistoryForPlot(
    const KadroBPMDetector& from) const {
    return historyOf(from, recipe_.source);
}

void KadroBPMDetector::doAnalysis(double timeStamp) {
    const std::optional<AlgorithmSelectionResultType> chosen = selectBestAlgorithm(timeStamp);
    // Covers both no enabled algorithm and no algorithm with a result. Nothing is reported, so the
    // last tempo and the confidence stay as they are.
    if (!chosen) {
        return;
    }
    const std::string annotation(debugAnnotation(chosen->algorithmType));
    // The report may publish a corrected or held tempo, while the plot data below follows the
    // period of the chosen result.
    handleEstimatedBPM(timeStamp, chosen->result.bpm, chosen->result.corr, chosen->sd, annotation);
    if (!savePlotData) {
        return;
    }
    // The selection carries only the algorithm's type, so the object that supplies the plot
    // history has to be looked up again.
    const auto entry = algorithmRegistry.find(chosen->algorithmType);
    if (entry == algorithmRegistry.end() || !entry->second) {
        return;
    }
    const int64_t setNumber = entry->second->getPlotSetNumber();
    const auto history = entry->second->getFluxHistoryForPlot(*this);
    const std::vector<int64_t> bands = chosen->result.bandIndices.value_or(std::vector<int64_t>{});
    const auto beats = findBeatLocations(chosen->result.period, history, bands, timeStamp);
    if (!peakSelections) {
        peakSelections.emplace();
    }
    for (double t : beats) {
        peakSelections->push_back({t, chosen->result.period, setNumber, bands, annotation});
    }
}

std::optional<KadroBPMDetector::AlgorithmSelectionResultType> KadroBPMDetector::selectBestAlgorithm(
    double timeStamp) {
    if (enabledAlgorithms.empty()) {
        KadroLogger::debug("No algorithms enabled");
        return std::nullopt;
    }
    std::optional<float> previous;
    if (!lastReportedBPMs.empty()) {
        previous = lastReportedBPMs.back();
    }
    std::vector<AlgorithmSelectionResultType> candidates;
    // Walks the fixed list of types instead of the enabled set, so candidates keep that list's
    // order. The order matters: it decides the fallback without multi-band and ties between equal
    // spreads.
    for (BPMAlgorithmType type : allBPMAlgorithmTypes) {
        if (enabledAlgorithms.contains(type)) {
            if (auto r = performAlgorithm(type, timeStamp, previous)) {
                candidates.push_back(std::move(*r));
            }
        }
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    // Records the octave-normalised tempo of every candidate, not just of the winner.
    if (assessEstimates) {
        for (const auto& c : candidates) {
            algorithmTempos.push_back(c.result.bpm);
        }
    }
    auto tag = [](const AlgorithmSelectionResultType& c) {
        return std::string(debugAnnotation(c.algorithmType));
    };
    if (candidates.size() == 1) {
        KadroLogger::debug([&] {
            return strprintf("SELECTED: %s (SD=%.2f) -- only algorithm", tag(candidates[0]).c_str(),
                             static_cast<double>(candidates[0].sd));
        });
        return candidates.front();
    }
    const auto multi = std::find_if(candidates.begin(), candidates.end(), [](const auto& c) {
        return c.algorithmType == BPMAlgorithmType::multiBand;
    });
    // Without multi-band there is no baseline for the margin, so the first candidate is taken even
    // if a later one has a lower spread.
    if (multi == candidates.end()) {
        KadroLogger::debug([&] {
            return strprintf("SELECTED: %s (SD=%.2f) -- multi-band not available",
                             tag(candidates[0]).c_str(), static_cast<double>(candidates[0].sd));
        });
        return candidates.front();
    }
    const AlgorithmSelectionResultType m = *multi;
    // The alternative with the lowest spread that beats multi-band by the margin; the
    // first in candidate order among equal spreads.
    const AlgorithmSelectionResultType* best = nullptr;
    // With a threshold of 0.5, a multi-band spread of 2.0 and alternatives at 1.6 and 1.2, the
    // limit is 1.5: the first alternative fails and the second wins. The margin keeps small
    // differences in spread from switching the algorithm.
    for (const auto& c : candidates) {
        if (c.algorithmType != BPMAlgorithmType::multiBand &&
            c.sd < m.sd - algorithmSwitchThreshold && (best == nullptr || c.sd < best->sd)) {
            best = &c;
        }
    }
    if (best != nullptr) {
        const AlgorithmSelectionResultType& a = *best;
        KadroLogger::debug([&] {
            return strprintf("SELECTED: %s (SD=%.2f) over %s (SD=%.2f) -- improvement: %.2f",
                             tag(a).c_str(), static_cast<double>(a.sd), tag(m).c_str(),
                             static_cast<double>(m.sd), static_cast<double>(m.sd - a.sd));
        });
        return a;
    }
    KadroLogger::debug([&] {
        return strprintf("SELECTED: %s (SD=%.2f) -- no alternative met threshold", tag(m).c_str(),
                         static_cast<double>(m.sd));
    });
    return m;
}

std::optional<KadroBPMDetector::AlgorithmSelectionResultType> KadroBPMDetector::performAlgorithm(
    BPMAlgorithmType type, double timeStamp, std::optional<float> previousBPM) {
    const auto entry = algorithmRegistry.find(type);
    if (entry == algorithmRegistry.end() || !entry->second) {
        KadroLogger::debug(
            [&] { return "Algorithm " + std::string(rawValue(type)) + " not found in registry"; });
        return std::nullopt;
    }
    const std::optional<KadroBPMDetectorAnalysisResult> r =
        entry->second->analyze(*this, timeStamp);
    if (!r) {
        return std::nullopt;
    }
    // Folding has to precede the spread: a reading of 60 among reports near 120 would otherwise
    // look like a large deviation although it is the same beat an octave lower.
    const float b = normalizeToCanonicalOctave(r->bpm, previousBPM);
    // Works on a copy, building the report list as it would look if this candidate were reported.
    // With a window of 4, reports 118, 120, 121, 120 and a candidate of 122, the spread is taken
    // over 120, 121, 120, 122.
    std::vector<float> window = lastReportedBPMs;
    window.push_back(b);
    if (static_cast<int64_t>(lastReportedBPMs.size()) >= recentBPMWindowSize) {
        window.erase(window.begin());
    }
    const float sd = standardDeviation(window);
    KadroLogger::debug([&] {
        return strprintf("Algorithm %s (%s): BPM=%.2f, corr=%.3f, SD=%.2f",
                         std::string(debugAnnotation(type)).c_str(),
                         std::string(rawValue(type)).c_str(), static_cast<double>(b),
                         static_cast<double>(r->corr), static_cast<double>(sd));
    });
    // Only the tempo is replaced by its folded value; the period is still the one the algorithm
    // measured.
    return AlgorithmSelectionResultType{type, {b, r->corr, r->period, r->bandIndices}, sd};
}

// Without a previous report the tempo is folded into the canonical octave. With one, it is folded
// into the following range, and then x, its double and its half compete for the smallest distance
// to the previous tempo.
float KadroBPMDetector::normalizeToCanonicalOctave(float bpm,
                                                   std::optional<float> previousBPM) const {
    // A tempo that is not a positive finite number cannot be folded, nor moved towards
    // the previous report; a client-registered algorithm might still produce one.
    if (!(bpm > 0.0f) || !std::isfinite(bpm)) {
        return bpm;
    }
    if (!previousBPM) {
        return foldIntoRange(bpm, kCanonicalOctaveLow, kCanonicalOctaveHigh,
                             FoldUpperBound::exclusive);
    }
    const float p = *previousBPM;
    const float x =
        foldIntoRange(bpm, kFollowingRangeLow, kFollowingRangeHigh, FoldUpperBound::exclusive);
    float best = x;
    float distance = std::fabs(x - p);
    // Doubling must stay below the exclusive upper bound. If the range allows 140, x = 70 with a
    // previous tempo of 138 gives distances of 68 and 2, so 140 wins. On a tie x stays: for x = 80
    // and a previous tempo of 120, both 80 and 160 are 40 away.
    if (2.0f * x < kFollowingRangeHigh && std::fabs(2.0f * x - p) < distance) {
        best = 2.0f * x;
        distance = std::fabs(2.0f * x - p);
    }
    // The lower bound is inclusive, and the distance compared against is already that of the
    // better of x and its double.
    if (x / 2.0f >= kFollowingRangeLow && std::fabs(x / 2.0f - p) < distance) {
        best = x / 2.0f;
    }
    return best;
}

}  // namespace kadro
