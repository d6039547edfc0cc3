// The analysis algorithms, their selection at each analysis time and octave
// normalisation of candidates.

#include <algorithm>
#include <cmath>

#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "spectral/signal_utils.h"

namespace kadro {

namespace {
const std::vector<std::vector<float>>& historyOrEmpty(const std::vector<std::vector<float>>* h) {
    static const std::vector<std::vector<float>> empty;
    return h != nullptr ? *h : empty;
}
}  // namespace

std::optional<KadroBPMDetectorAnalysisResult> MultiBandAlgorithm::analyze(
    KadroBPMDetector& detector, double timeStamp) const {
    return detector.performMultiBandCorrelationAnalysis(timeStamp,
                                                        historyOrEmpty(detector.fluxHistory()), 0);
}
std::vector<std::vector<float>> MultiBandAlgorithm::getFluxHistoryForPlot(
    const KadroBPMDetector& from) const {
    return historyOrEmpty(from.fluxHistory());
}

std::optional<KadroBPMDetectorAnalysisResult> WideBandAlgorithm::analyze(KadroBPMDetector& detector,
                                                                         double timeStamp) const {
    return detector.performMultiBandCorrelationAnalysis(timeStamp,
                                                        historyOrEmpty(detector.fluxHistory2()), 0);
}
std::vector<std::vector<float>> WideBandAlgorithm::getFluxHistoryForPlot(
    const KadroBPMDetector& from) const {
    return historyOrEmpty(from.fluxHistory2());
}

std::optional<KadroBPMDetectorAnalysisResult> BassOnlyAlgorithm::analyze(KadroBPMDetector& detector,
                                                                         double timeStamp) const {
    return detector.performMultiBandCorrelationAnalysis(timeStamp,
                                                        historyOrEmpty(detector.fluxHistory3()), 1);
}
std::vector<std::vector<float>> BassOnlyAlgorithm::getFluxHistoryForPlot(
    const KadroBPMDetector& from) const {
    return historyOrEmpty(from.fluxHistory3());
}

std::optional<KadroBPMDetectorAnalysisResult> CompressedAlgorithm::analyze(
    KadroBPMDetector& detector, double timeStamp) const {
    return detector.performCompressedCorrelationAnalysis(timeStamp);
}
std::vector<std::vector<float>> CompressedAlgorithm::getFluxHistoryForPlot(
    const KadroBPMDetector& from) const {
    return historyOrEmpty(from.fluxHistory());
}

void KadroBPMDetector::doAnalysis(double timeStamp) {
    const std::optional<AlgorithmSelectionResultType> chosen = selectBestAlgorithm(timeStamp);
    if (!chosen) {
        return;
    }
    const std::string annotation(debugAnnotation(chosen->algorithmType));
    handleEstimatedBPM(timeStamp, chosen->result.bpm, chosen->result.corr, chosen->sd, annotation);
    if (!savePlotData) {
        return;
    }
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
    const float b = normalizeToCanonicalOctave(r->bpm, previousBPM);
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
    return AlgorithmSelectionResultType{type, {b, r->corr, r->period, r->bandIndices}, sd};
}

float KadroBPMDetector::normalizeToCanonicalOctave(float bpm,
                                                   std::optional<float> previousBPM) const {
    // A tempo that is not a positive finite number cannot be folded (the loops would
    // never end); a client-registered algorithm might still produce one.
    if (!(bpm > 0.0f) || !std::isfinite(bpm)) {
        return bpm;
    }
    float x = bpm;
    if (!previousBPM) {
        while (x < 70.0f) {
            x *= 2.0f;
        }
        while (x >= 140.0f) {
            x /= 2.0f;
        }
        return x;
    }
    const float p = *previousBPM;
    while (x < 35.0f) {
        x *= 2.0f;
    }
    while (x >= 280.0f) {
        x /= 2.0f;
    }
    float best = x;
    float distance = std::fabs(x - p);
    if (2.0f * x < 280.0f && std::fabs(2.0f * x - p) < distance) {
        best = 2.0f * x;
        distance = std::fabs(2.0f * x - p);
    }
    if (x / 2.0f >= 35.0f && std::fabs(x / 2.0f - p) < distance) {
        best = x / 2.0f;
    }
    return best;
}

}  // namespace kadro
