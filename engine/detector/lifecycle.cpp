// Construction, derived values, setup, reset and configuration copy of the detector.

#include <cmath>

#include "detector/bpm_detector.h"
#include "spectral/tempo_arithmetic.h"

namespace kadro {

// All four algorithms are registered whatever the configuration says; enabledAlgorithms decides
// separately which analysers are needed.
KadroBPMDetector::KadroBPMDetector() {
    algorithmRegistry[BPMAlgorithmType::multiBand] = std::make_shared<MultiBandAlgorithm>();
    algorithmRegistry[BPMAlgorithmType::wideBand] = std::make_shared<WideBandAlgorithm>();
    algorithmRegistry[BPMAlgorithmType::bassOnly] = std::make_shared<BassOnlyAlgorithm>();
    algorithmRegistry[BPMAlgorithmType::compressed] = std::make_shared<CompressedAlgorithm>();
}

// Stream work items reach the detector only through a weak reference, so none can
// start once the destructor runs; the queue (a member) lets the waiting ones answer
// and joins its thread.
KadroBPMDetector::~KadroBPMDetector() = default;

// Creates the queue, and with it the worker thread, at the first call, so a detector that never
// streams costs no thread. call_once lets concurrent first callers agree on a single queue.
SerialQueue& KadroBPMDetector::streamingQueue() {
    std::call_once(queueOnce_, [this] {
        streamingQueue_ = std::make_unique<SerialQueue>("kadro.detector.streaming");
        // The release store publishes the pointer after the queue is complete, so a thread that
        // loads it with acquire, without passing through call_once, does not see a half-built
        // queue.
        queue_.store(streamingQueue_.get(), std::memory_order_release);
    });
    return *queue_.load(std::memory_order_acquire);
}

namespace {
const std::vector<std::vector<float>>* historyOf(const std::unique_ptr<KadroSpectralFlux>& flux) {
    return flux ? &flux->fluxHistory() : nullptr;
}
// Null in two cases: before setup, and while the analyser keeps no full history. The pointer leads
// into the analyser's own storage, so it must not outlive the analyser.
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

// Two seconds' worth of frames, rounded down: 22050 Hz with a hop of 200 gives 220.5, hence 220. A
// hop of zero makes the quotient infinite or NaN, which must not reach the integer cast, and so
// yields 0.
int64_t KadroBPMDetector::magHistoryLength() const {
    const float frames = sampleRate / static_cast<float>(hopSize) * 2.0f;
    return std::isfinite(frames) && frames > 0 ? static_cast<int64_t>(frames) : 0;
}

// multiBand and compressed both rest on the first analyser, so it is needed until neither is
// enabled.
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

// Three beats at the fastest tempo: at 220 BPM, 3 * 60 / 220 = 0.818 seconds.
float KadroBPMDetector::minMeasureDuration() const {
    return secondsPerBeat(maxTempo) * 3.0f;
}
// Converts seconds to flux frames. At 22050 Hz and a hop of 200 there are 110.25 frames a second,
// so 0.818 seconds become about 90.2 frames.
float KadroBPMDetector::minMeasurePeriod() const {
    return minMeasureDuration() * sampleRate / static_cast<float>(hopSize);
}
// Four beats at the slowest tempo: 4.0 seconds at 60 BPM, or 441 frames at 110.25 frames a second.
float KadroBPMDetector::maxMeasureDuration() const {
    return secondsPerBeat(minTempo) * 4.0f;
}
float KadroBPMDetector::maxMeasurePeriod() const {
    return maxMeasureDuration() * sampleRate / static_cast<float>(hopSize);
}
// Reads the longest measure as three beats, 441 / 3 = 147 frames. At 110.25 frames a second that
// is 45 BPM, so the beat range reaches below a minTempo of 60.
float KadroBPMDetector::maxBeatPeriod() const {
    return maxMeasurePeriod() / 3.0f;
}
// Reads the shortest measure as four beats, 90.2 / 4 = 22.55 frames, or about 293 BPM, which
// reaches above a maxTempo of 220.
float KadroBPMDetector::minBeatPeriod() const {
    return minMeasurePeriod() * 0.25f;
}

// Makes the analysers on the first call only and clears the running state on every call. Later
// changes to the sample rate, frame size or band counts therefore do not reach analysers that
// already exist.
void KadroBPMDetector::setupCommon() {
    if (!spectralFlux1) {
        // Every size is checked here, once: a bad band count or frame size throws before
        // anything is replaced, and the per-frame path can trust the geometry.
        auto flux1 = std::make_unique<KadroSpectralFlux>(sampleRate, chunkSize, frequencyBands,
                                                         100.0f, maxFrequency);
        auto flux2 = std::make_unique<KadroSpectralFlux>(sampleRate, chunkSize, frequencyBands2,
                                                         100.0f, maxFrequency);
        auto flux3 = std::make_unique<KadroSpectralFlux>(sampleRate, chunkSize, frequencyBands3,
                                                         100.0f, maxFrequency);
        // One transform per frame for all three, windowed as their own would be.
        auto transform = std::make_unique<KadroFFT>(chunkSize, sampleRate);
        transform->prepareWindow();
        cleanFrame_.assign(static_cast<std::size_t>(chunkSize), 0.0f);
        // Everything that can throw has run by now and these moves cannot, so a non-null
        // spectralFlux1 implies that the other analysers and the transform exist too. The checks
        // on spectralFlux1 alone, here and in resetAll(), depend on that.
        spectralFlux1 = std::move(flux1);
        spectralFlux2 = std::move(flux2);
        spectralFlux3 = std::move(flux3);
        frameTransform_ = std::move(transform);
    }
    for (auto* flux : {spectralFlux1.get(), spectralFlux2.get(), spectralFlux3.get()}) {
        flux->reset();
    }
    for (auto* flux : {spectralFlux1.get(), spectralFlux2.get(), spectralFlux3.get()}) {
        // Passed on at every setup, so a savePlotData flag changed in between takes effect for
        // analysers made earlier.
        flux->setSaveFullHistory(savePlotData);
    }
    liveTempogram_.reset();
    liveReport_.reset();
    // emplace() leaves an empty container rather than an absent one, so after setup these can be
    // dereferenced without a check.
    fluxTimeStamps.emplace();
    avgMagnitudeHistory.emplace();
    framesSinceAudibleRise_.reset();
    pendingTrimTime_.reset();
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
    algorithmTempos.clear();
    lastReportedCorrs.clear();
    lastReportedSDs.clear();
    bpmGenerationCounter = 0;
    lastBeatTimestamp.reset();
    nextExpectedBeatTimestamp.reset();
    isBeatTrackingActive = false;
    // The queued samples and both positions into them are dropped together; an old position would
    // not fit a new queue.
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

// Prepares for another recording. Unlike setupCommon() it leaves the queued samples, the beat
// tracking state and bpmGenerationCounter alone, but it also forgets the last status and the media
// fields, which setupCommon() keeps.
void KadroBPMDetector::resetAll() {
    if (spectralFlux1) {
        spectralFlux1->reset();
        spectralFlux2->reset();
        spectralFlux3->reset();
    } else {
        // The first analyser's absence means that none exist, so the whole setup runs instead;
        // clearing the same state again below does no harm.
        setupCommon();
    }
    fluxTimeStamps.emplace();
    avgMagnitudeHistory.emplace();
    framesSinceAudibleRise_.reset();
    pendingTrimTime_.reset();
    mediaBPMs.emplace();
    lastMeasuredTempo.reset();
    lastReportedBPMs.clear();
    algorithmTempos.clear();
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
    // The counters restart only when a validation semaphore is present; otherwise their totals
    // survive the reset.
    if (validationSemaphore) {
        testTotal = 0;
        testCorrect = 0;
    }
}

// Assigns through the base class, so only the DetectorConfiguration part is copied. The target
// keeps its own analysers, history and results, and a setting declared outside that base is not
// carried over.
void KadroBPMDetector::cloneConfiguration(KadroBPMDetector& into) const {
    static_cast<DetectorConfiguration&>(into) = static_cast<const DetectorConfiguration&>(*this);
}

// Sets the flag alone; setupCommon() is what hands it to the analysers and creates peakSelections,
// so call this before setup.
void KadroBPMDetector::enablePlotDataSaving() {
    savePlotData = true;
}

}  // namespace kadro
