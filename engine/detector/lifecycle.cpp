// Construction, derived values, setup, reset and configuration copy of the detector.

#include <cmath>

#include "detector/bpm_detector.h"

namespace kadro {

KadroBPMDetector::KadroBPMDetector()
    : streamingQueue_(std::make_unique<SerialQueue>("kadro.detector.streaming")) {
    algorithmRegistry[BPMAlgorithmType::multiBand] = std::make_shared<MultiBandAlgorithm>();
    algorithmRegistry[BPMAlgorithmType::wideBand] = std::make_shared<WideBandAlgorithm>();
    algorithmRegistry[BPMAlgorithmType::bassOnly] = std::make_shared<BassOnlyAlgorithm>();
    algorithmRegistry[BPMAlgorithmType::compressed] = std::make_shared<CompressedAlgorithm>();
}

KadroBPMDetector::~KadroBPMDetector() {
    // Work items still queued answer without touching the detector; the one running
    // now (if any) finishes before the members go.
    destroying_ = true;
    if (!streamingQueue_->isCurrent()) {
        streamingQueue_->sync([] {});
    }
}

namespace {
const std::vector<std::vector<float>>* historyOf(const std::unique_ptr<KadroSpectralFlux>& flux) {
    return flux ? &flux->fluxHistory() : nullptr;
}
const std::vector<std::vector<float>>* fullHistoryOf(
    const std::unique_ptr<KadroSpectralFlux>& flux) {
    return flux && flux->fullFluxHistory() ? &*flux->fullFluxHistory() : nullptr;
}
}  // namespace

const std::vector<std::vector<float>>* KadroBPMDetector::fluxHistory() const {
    return historyOf(spectralFlux1);
}
const std::vector<std::vector<float>>* KadroBPMDetector::fluxHistory2() const {
    return historyOf(spectralFlux2);
}
const std::vector<std::vector<float>>* KadroBPMDetector::fluxHistory3() const {
    return historyOf(spectralFlux3);
}
const std::vector<std::vector<float>>* KadroBPMDetector::fullFluxHistory() const {
    return fullHistoryOf(spectralFlux1);
}
const std::vector<std::vector<float>>* KadroBPMDetector::fullFluxHistory2() const {
    return fullHistoryOf(spectralFlux2);
}
const std::vector<std::vector<float>>* KadroBPMDetector::fullFluxHistory3() const {
    return fullHistoryOf(spectralFlux3);
}

int64_t KadroBPMDetector::magHistoryLength() const {
    const float frames = sampleRate / static_cast<float>(hopSize) * 2.0f;
    return std::isfinite(frames) && frames > 0 ? static_cast<int64_t>(frames) : 0;
}

bool KadroBPMDetector::needsFFT1() const {
    return enabledAlgorithms.contains(BPMAlgorithmType::multiBand) ||
           enabledAlgorithms.contains(BPMAlgorithmType::compressed);
}
bool KadroBPMDetector::needsFFT2() const {
    return enabledAlgorithms.contains(BPMAlgorithmType::wideBand);
}
bool KadroBPMDetector::needsFFT3() const {
    return enabledAlgorithms.contains(BPMAlgorithmType::bassOnly);
}

float KadroBPMDetector::minMeasureDuration() const {
    return 60.0f / maxTempo * 3.0f;
}
float KadroBPMDetector::minMeasurePeriod() const {
    return minMeasureDuration() * sampleRate / static_cast<float>(hopSize);
}
float KadroBPMDetector::maxMeasureDuration() const {
    return 60.0f / minTempo * 4.0f;
}
float KadroBPMDetector::maxMeasurePeriod() const {
    return maxMeasureDuration() * sampleRate / static_cast<float>(hopSize);
}
float KadroBPMDetector::maxBeatPeriod() const {
    return maxMeasurePeriod() / 3.0f;
}
float KadroBPMDetector::minBeatPeriod() const {
    return minMeasurePeriod() * 0.25f;
}

void KadroBPMDetector::setupCommon() {
    if (!spectralFlux1) {
        spectralFlux1 = std::make_unique<KadroSpectralFlux>(sampleRate, chunkSize, frequencyBands,
                                                            100.0f, maxFrequency);
        spectralFlux2 = std::make_unique<KadroSpectralFlux>(sampleRate, chunkSize, frequencyBands2,
                                                            100.0f, maxFrequency);
        spectralFlux3 = std::make_unique<KadroSpectralFlux>(sampleRate, chunkSize, frequencyBands3,
                                                            100.0f, maxFrequency);
    }
    for (auto* flux : {spectralFlux1.get(), spectralFlux2.get(), spectralFlux3.get()}) {
        flux->reset();
    }
    for (auto* flux : {spectralFlux1.get(), spectralFlux2.get(), spectralFlux3.get()}) {
        flux->setSaveFullHistory(savePlotData);
    }
    fluxTimeStamps.emplace();
    avgMagnitudeHistory.emplace();
    mediaBPMs.emplace();
    if (savePlotData) {
        peakSelections.emplace();
    }
    lastMeasuredTempo.reset();
    internalConfidence = 0;
    lastAnalyzeTime.reset();
    startTime.reset();
    currentTimeSignatureFactor.reset();
    lastReportedBPMs.clear();
    lastReportedCorrs.clear();
    lastReportedSDs.clear();
    bpmGenerationCounter = 0;
    lastBeatTimestamp.reset();
    nextExpectedBeatTimestamp.reset();
    isBeatTrackingActive = false;
    queuedSamples.reset();
    queueHead_ = 0;
    queuedSamplesPtr = 0;
    savedTimeStamp.reset();
}

void KadroBPMDetector::clearHistory() {
    setupCommon();
}

void KadroBPMDetector::setUpIfNeeded() {
    if (!spectralFlux1) {
        setupCommon();
    }
}

void KadroBPMDetector::resetAll() {
    if (spectralFlux1) {
        spectralFlux1->reset();
        spectralFlux2->reset();
        spectralFlux3->reset();
    } else {
        setupCommon();
    }
    fluxTimeStamps.emplace();
    avgMagnitudeHistory.emplace();
    mediaBPMs.emplace();
    lastMeasuredTempo.reset();
    lastReportedBPMs.clear();
    lastReportedCorrs.clear();
    lastReportedSDs.clear();
    internalConfidence = 0;
    lastAnalyzeTime.reset();
    startTime.reset();
    currentTimeSignatureFactor.reset();
    lastStatus.reset();
    mediaStartTime = 0;
    mediaEndTime = 0;
    mediaPath.reset();
    if (validationSemaphore) {
        testTotal = 0;
        testCorrect = 0;
    }
}

void KadroBPMDetector::cloneConfiguration(KadroBPMDetector& into) const {
    into.sampleRate = sampleRate;
    into.chunkSize = chunkSize;
    into.hopSize = hopSize;
    into.minTempo = minTempo;
    into.maxTempo = maxTempo;
    into.rangeMultiplier = rangeMultiplier;
    into.fftBandType = fftBandType;
    into.maxFrequency = maxFrequency;
    into.frequencyBands = frequencyBands;
    into.frequencyBands2 = frequencyBands2;
    into.frequencyBands3 = frequencyBands3;
    into.reportAllSilence = reportAllSilence;
    into.fluxHistoryLength = fluxHistoryLength;
    into.correlationValueThreshold = correlationValueThreshold;
    into.confidenceThreshold = confidenceThreshold;
    into.confidenceDiffThreshold = confidenceDiffThreshold;
    into.silenceThreshold = silenceThreshold;
    into.recentBPMWindowSize = recentBPMWindowSize;
    into.recencyWeightingPower = recencyWeightingPower;
    into.algorithmSwitchThreshold = algorithmSwitchThreshold;
    into.confidenceCorrCutoff = confidenceCorrCutoff;
    into.confidenceLowCorrGain = confidenceLowCorrGain;
    into.confidenceHighCorrGain = confidenceHighCorrGain;
    into.confidenceHarmonicLoss = confidenceHarmonicLoss;
    into.confidenceHarmonicThreshold = confidenceHarmonicThreshold;
    into.allow2XResults = allow2XResults;
    into.allowedTempoVariance = allowedTempoVariance;
    into.modelSDBias = modelSDBias;
    into.savePlotData = savePlotData;
    into.harmonicSearchTolerance = harmonicSearchTolerance;
    into.harmonicBoostFactor = harmonicBoostFactor;
    into.useParabolicInterpolation = useParabolicInterpolation;
    into.longestMeasurePadding = longestMeasurePadding;
    into.enabledAlgorithms = enabledAlgorithms;
    into.currentAudioFileName = currentAudioFileName;
}

void KadroBPMDetector::enablePlotDataSaving() {
    savePlotData = true;
}

}  // namespace kadro
