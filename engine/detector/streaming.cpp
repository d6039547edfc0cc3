// Real-time input: the stream API, the sample queue, the per-frame step and the
// analysis schedule.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "detector/bpm_detector.h"
#include "detector/frame_meter.h"
#include "diagnostics/logging.h"
#include "spectral/audible_rise.h"

namespace kadro {

// Cuts incoming samples into frames, measures flux and level for each, and starts a tempo analysis
// when one is due. Streamed samples pass from processRealTimeAudio through the queue to
// streamStep, whose frames reach analyzeAudioChunk and then scheduleAfterFrame; microphone
// buffers, single chunks and already measured frames join that path further along. A frame's flux
// is recorded before the schedule is consulted, so an analysis includes the frame that triggered
// it. Analyses publish through report, and streamStep notices this by the generation counter.
// Starting waits for its queue item, while stopping and processing only enqueue theirs.
void KadroBPMDetector::startStreaming() {
    streamingQueue().sync([this] {
        isStreamingActive = true;
        setupCommon();
    });
}

// Once a queue exists, the flag is cleared by a queued item, so it may still be set when this call
// returns.
void KadroBPMDetector::stopStreaming() {
    if (queue_.load(std::memory_order_acquire) == nullptr) {
        isStreamingActive = false;  // never started: no queue, nothing in flight
        return;
    }
    enqueueWhileAlive(
        [](KadroBPMDetector* self) {
            // The item may run after the detector is gone, in which case there is no flag left to
            // clear.
            if (self != nullptr) {
                self->isStreamingActive = false;
            }
        },
        "stopStreaming");
}

// Pending items hold only a weak pointer, so they don't prolong the detector's life. The work runs
// even when the detector is gone and then receives null, which lets a caller still settle a
// promise.
void KadroBPMDetector::enqueueWhileAlive(std::function<void(KadroBPMDetector*)> work,
                                         const char* operation) {
    std::weak_ptr<KadroBPMDetector> weak = weak_from_this();
    // For an object not owned by a shared_ptr the weak pointer is empty from the start, and every
    // item would see null. Throwing here makes the broken precondition visible.
    if (weak.expired()) {
        throw std::logic_error(std::string("KadroBPMDetector::") + operation +
                               ": the detector must be held by a std::shared_ptr");
    }
    // The item lets go of the detector before it returns, so that the detector's last
    // owner, not the queue, normally destroys it.
    streamingQueue().async([weak = std::move(weak), work = std::move(work)] {
        std::shared_ptr<KadroBPMDetector> self = weak.lock();
        work(self.get());
    });
}

std::future<KadroBPMDetector::AnalysisResult> KadroBPMDetector::processRealTimeAudio(
    std::vector<float> newSamples, double timestamp) {
    // Shared because std::function needs a copyable callable and std::promise can only be moved.
    // The samples below are shared too, so copying the callable doesn't copy the audio.
    auto promise = std::make_shared<std::promise<AnalysisResult>>();
    auto future = promise->get_future();
    // Tested ahead of the queue, so that a detector without a shared owner throws even before the
    // first startStreaming.
    if (weak_from_this().expired()) {
        throw std::logic_error(
            "KadroBPMDetector::processRealTimeAudio: the detector must be held by a "
            "std::shared_ptr");
    }
    if (queue_.load(std::memory_order_acquire) == nullptr) {
        // Before the first startStreaming there is no stream and no queue to start.
        promise->set_value(AnalysisResult{.status = KadroBPMDetectionStatus::noBeatDetected});
        return future;
    }
    auto samples = std::make_shared<std::vector<float>>(std::move(newSamples));
    enqueueWhileAlive(
        [promise, samples, timestamp](KadroBPMDetector* self) {
            // Covers a detector destroyed or stopped while the samples were waiting. The promise
            // must still be given a value, or the caller would get a broken promise instead of a
            // status.
            if (self == nullptr || !self->isStreamingActive) {
                promise->set_value(
                    AnalysisResult{.status = KadroBPMDetectionStatus::noBeatDetected});
                return;
            }
            try {
                promise->set_value(self->streamStep(*samples, timestamp));
            } catch (...) {
                // Hands a failure of the step to whoever waits on the future instead of letting it
                // escape into the queue.
                promise->set_exception(std::current_exception());
            }
        },
        "processRealTimeAudio");
    return future;
}

KadroBPMDetector::AnalysisResult KadroBPMDetector::streamStep(std::span<const float> samples,
                                                              double timestamp) {
    // Taken before the samples are processed, since only a change during this call counts as a new
    // result. Several reports within one batch yield one returned result.
    const int64_t generation = bpmGenerationCounter;
    processStreamingSamples(samples, timestamp);
    // liveReport_ outlives the call that made it, so the counter test is what keeps an old report
    // from being returned again.
    if (bpmGenerationCounter > generation && liveTempogram_ && liveReport_) {
        // Each estimate already reads several seconds: it is reported as it is, so that a
        // change of tempo shows at once rather than through an average of old reports.
        return *liveReport_;
    }
    if (bpmGenerationCounter > generation) {
        const Metrics best = selectBestBPM();
        return AnalysisResult{clampedBPM(best.bpm), best.sd, best.corr,
                              KadroBPMDetectionStatus::normal};
    }
    // Warm-up takes precedence over silence. startTime stays unset until a first complete frame
    // has been scheduled, so small early batches also end here.
    if (!startTime || timestamp - *startTime < minAnalysisTime.load()) {
        return AnalysisResult{.status = KadroBPMDetectionStatus::warmingUp};
    }
    if (lastStatus == KadroBPMDetectionStatus::silence) {
        return AnalysisResult{.status = KadroBPMDetectionStatus::silence};
    }
    return AnalysisResult{.status = KadroBPMDetectionStatus::noBeatDetected};
}

void KadroBPMDetector::runFrames(double& t, double hopSeconds) {
    if (chunkSize < 1 || hopSize < 1) {
        return;  // no frame grid: nothing can be analysed
    }
    // With a chunk of 1024, a hop of 256 and 1600 queued samples, frames start at 0, 256 and 512.
    // Then 832 samples remain, too few for another frame, and the head stands at 768.
    const auto chunk = static_cast<std::size_t>(chunkSize);
    const auto hop = static_cast<std::size_t>(hopSize);
    // The queue is re-read every frame: a callback may have set the detector up anew.
    while (queuedSamples &&
           queuedSamples->size() - std::min(queueHead_, queuedSamples->size()) >= chunk) {
        analyzeAudioChunk(t, std::span<const float>(queuedSamples->data() + queueHead_, chunk));
        // This position keeps counting across compactions, whereas queueHead_ is an index into the
        // present vector and returns to 0 with each one.
        queuedSamplesPtr += hopSize;
        queueHead_ += hop;
        // The caller's time moves along with the head, so on return it is the start of the next
        // frame.
        t += hopSeconds;
    }
}

void KadroBPMDetector::compactQueue() {
    if (!queuedSamples) {
        queueHead_ = 0;
        return;
    }
    // One move of the unconsumed tail per call instead of one per frame.
    const std::size_t consumed = std::min(queueHead_, queuedSamples->size());
    // The head can pass the end when the hop is larger than the chunk; the limit above keeps the
    // erase within the vector.
    queuedSamples->erase(queuedSamples->begin(),
                         queuedSamples->begin() + static_cast<std::ptrdiff_t>(consumed));
    queueHead_ = 0;
}

// The time of a batch counts only when no time is saved. After that the clock advances by one hop
// per frame, so it follows the samples consumed and not the timestamps of later batches.
void KadroBPMDetector::processStreamingSamples(std::span<const float> newSamples,
                                               double baseTimeStamp) {
    setUpIfNeeded();  // before the queue: setting up empties it
    if (!queuedSamples) {
        queuedSamples.emplace();
        queueHead_ = 0;
        queuedSamplesPtr = 0;
        savedTimeStamp = baseTimeStamp;
    }
    queuedSamples->insert(queuedSamples->end(), newSamples.begin(), newSamples.end());
    // The tempogram gets the whole batch before any frame runs, so an analysis triggered early in
    // the batch already has its later samples.
    feedLiveTempogram(newSamples);
    double t = savedTimeStamp.value_or(baseTimeStamp);
    runFrames(t, static_cast<double>(hopSize) / static_cast<double>(sampleRate));
    savedTimeStamp = t;
    compactQueue();
}

// Unlike processStreamingSamples, this keeps a saved time only while buffers are too short for a
// frame. Once frames have been run the time is cleared, and the next buffer's own timestamp
// applies.
void KadroBPMDetector::handleMicAudio(double timeStamp, int64_t numberOfFrames,
                                      std::span<const float> samples) {
    if (audioInputHandler) {
        audioInputHandler(timeStamp, samples);
    }
    setUpIfNeeded();  // before the queue: setting up empties it
    if (!queuedSamples) {
        queuedSamples.emplace();
        queueHead_ = 0;
    }
    const auto queued = static_cast<int64_t>(queuedSamples->size() - queueHead_);
    queuedSamples->insert(queuedSamples->end(), samples.begin(), samples.end());
    feedLiveTempogram(samples);
    // With a chunk of 1024 and buffers of 512, the first buffer only stores its timestamp. The
    // second reaches 1024 and runs a frame that carries the time of the first.
    if (numberOfFrames + queued < chunkSize) {
        if (!savedTimeStamp) {
            savedTimeStamp = timeStamp;
        }
        return;
    }
    double t = savedTimeStamp.value_or(timeStamp);
    runFrames(t, static_cast<double>(hopSize) / static_cast<double>(sampleRate));
    savedTimeStamp.reset();
    compactQueue();
}

// Analyses one stretch of a larger buffer without touching the sample queue. A stretch outside the
// buffer is ignored. Without an explicit time it is derived from the position: start 11025 at a
// rate of 22050 gives 0.5 s.
void KadroBPMDetector::processChunk(std::span<const float> samples, int64_t start, int64_t length,
                                    std::optional<double> explicitTimeStamp) {
    if (start < 0 || length <= 0 || start + length > static_cast<int64_t>(samples.size())) {
        return;
    }
    const double t =
        explicitTimeStamp.value_or(static_cast<double>(start) / static_cast<double>(sampleRate));
    analyzeAudioChunk(
        t, samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)));
}

void KadroBPMDetector::analyzeAudioChunk(double timeStamp, std::span<const float> samples) {
    setUpIfNeeded();
    if (static_cast<int64_t>(samples.size()) != frameTransform_->size()) {
        return;  // a frame the analysers were not made for (chunkSize changed since setup)
    }
    calculateFlux(samples);
    scheduleAfterFrame(timeStamp);
}

// Enters a frame whose flux and levels were measured elsewhere. It takes the place of
// calculateFlux; the level records and the schedule are the same as for a frame of samples.
void KadroBPMDetector::analyzeMeasuredFrame(double timeStamp, const MeasuredFrame& frame) {
    setUpIfNeeded();
    const std::span<const float> flux[] = {frame.flux1, frame.flux2, frame.flux3};
    KadroSpectralFlux* const analysers[] = {spectralFlux1.get(), spectralFlux2.get(),
                                            spectralFlux3.get()};
    const bool needed[] = {needsFFT1(), needsFFT2(), needsFFT3()};
    // All band counts are checked before anything is recorded. Recording in the same loop could
    // throw halfway and leave one analyser's history a frame longer than another's.
    for (std::size_t i = 0; i < 3; ++i) {
        if (!needed[i]) {
            continue;
        }
        if (static_cast<int64_t>(flux[i].size()) != analysers[i]->numberOfBands()) {
            throw std::invalid_argument(
                "KadroBPMDetector::analyzeMeasuredFrame: the frame was measured with " +
                std::to_string(flux[i].size()) + " bands where analyser " + std::to_string(i + 1) +
                " has " + std::to_string(analysers[i]->numberOfBands()));
        }
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (needed[i]) {
            analysers[i]->recordFlux(flux[i]);
        }
    }
    recordFrameLevels(frame.roseAudibly, frame.averageMagnitude);
    scheduleAfterFrame(timeStamp);
}

void KadroBPMDetector::scheduleAfterFrame(double timeStamp) {
    if (!startTime) {
        startTime = timeStamp;
    }
    // With a first frame at 0 s, a minimum of 8.5 s and an interval of 1 s, the first analysis can
    // run at 8.5 s. A frame at exactly 9.5 s doesn't trigger the next one, since the interval must
    // be exceeded.
    if (timeStamp - *startTime >= minAnalysisTime.load() &&
        (!lastAnalyzeTime || timeStamp - *lastAnalyzeTime > analysisInterval)) {
        // Postponed trimming has to happen before the histories are read, or the analysis would
        // see frames older than fluxHistoryLength.
        trimDeferredHistory();
        // Set before the analysis and whatever its outcome, so an attempt without a result also
        // waits out the interval.
        lastAnalyzeTime = timeStamp;
        if (liveTempogram_) {
            doLiveTempogramAnalysis(timeStamp);
        } else {
            doAnalysis(timeStamp);
        }
    }
    if (!fluxTimeStamps) {
        fluxTimeStamps.emplace();
    }
    fluxTimeStamps->push_back(timeStamp);
    // Remembering only the latest time is enough: with rising timestamps, one trim up to it
    // removes all that the skipped trims would have removed.
    if (trimHistoriesAtAnalyses) {
        pendingTrimTime_ = timeStamp;
    } else {
        expireHistory(timeStamp);
    }
}

void KadroBPMDetector::trimDeferredHistory() {
    if (pendingTrimTime_) {
        expireHistory(*pendingTrimTime_);
        pendingTrimTime_.reset();
    }
}

void KadroBPMDetector::expireHistory(double timeStamp) {
    if (!fluxTimeStamps) {
        return;
    }
    auto& stamps = *fluxTimeStamps;
    std::size_t expired = 0;
    // Relies on stamps in time order, as it stops at the first one still young enough. With a
    // length of 10 s, a time of 12 and stamps 1, 2, 3, only the first expires; the second is
    // exactly 10 s old and stays.
    while (expired < stamps.size() && timeStamp - stamps[expired] > fluxHistoryLength) {
        ++expired;
    }
    if (expired > 0) {
        stamps.erase(stamps.begin(), stamps.begin() + static_cast<std::ptrdiff_t>(expired));
        const auto count = static_cast<int64_t>(expired);
        // Each analyser in use drops as many frames as there were expired stamps, which keeps
        // stamps and flux histories in step.
        if (needsFFT1() && spectralFlux1) {
            spectralFlux1->trimHistory(count);
        }
        if (needsFFT2() && spectralFlux2) {
            spectralFlux2->trimHistory(count);
        }
        if (needsFFT3() && spectralFlux3) {
            spectralFlux3->trimHistory(count);
        }
    }
}

// The power spectrum is computed once and shared by the analysers in use. The returned flux is
// that of the first analyser, or 0 when it isn't needed.
float KadroBPMDetector::calculateFlux(std::span<const float> samples) noexcept {
    if (!frameTransform_ || static_cast<int64_t>(samples.size()) != frameTransform_->size()) {
        return 0.0f;  // not set up, or a frame the analysers were not made for
    }
    // A faulty source may deliver non-finite samples; they count as silence.
    const std::span<const float> power =
        needsFFT1() || needsFFT2() || needsFFT3()
            ? fluxFramePower(*frameTransform_, samples, cleanFrame_)
            : std::span<const float>();
    float f = 0.0f;
    if (needsFFT1()) {
        f = spectralFlux1->processSpectrum(power);
    }
    if (needsFFT2()) {
        spectralFlux2->processSpectrum(power);
    }
    if (needsFFT3()) {
        spectralFlux3->processSpectrum(power);
    }
    const KadroSpectralFlux* analysed = levelAnalyser();
    recordFrameLevels(analysed != nullptr && analysed->lastFrameRoseAudibly(),
                      spectralFlux1->averageMagnitude());
    return f;
}

void KadroBPMDetector::recordFrameLevels(bool roseAudibly, float averageMagnitude) noexcept {
    // How many frames ago the overall level last rose audibly.
    if (levelAnalyser() != nullptr) {
        if (roseAudibly) {
            framesSinceAudibleRise_ = 0;
        } else if (!framesSinceAudibleRise_) {
            // The largest value means that frames were measured and none rose. That differs from
            // an unset counter, which hasAudibleOnset takes as no evidence and lets pass.
            framesSinceAudibleRise_ = std::numeric_limits<int64_t>::max();  // none yet
        } else if (*framesSinceAudibleRise_ < std::numeric_limits<int64_t>::max()) {
            // Counting stops at the largest value, because going beyond it would overflow a signed
            // integer.
            ++*framesSinceAudibleRise_;
        }
    }
    if (!avgMagnitudeHistory) {
        avgMagnitudeHistory.emplace();
    }
    auto& levels = *avgMagnitudeHistory;
    levels.push_back(averageMagnitude);
    // Keeps only the newest levels, as many as isSilence needs before it gives a verdict.
    const auto limit = static_cast<std::size_t>(std::max<int64_t>(magHistoryLength(), 0));
    if (levels.size() > limit) {
        levels.erase(levels.begin(),
                     levels.begin() + static_cast<std::ptrdiff_t>(levels.size() - limit));
    }
}

// Silence requires a full history whose loudest frame is below the threshold, so a single louder
// frame is enough to rule it out. Until the history is full the answer is not silent, with a level
// of 0.
std::pair<bool, float> KadroBPMDetector::isSilence() const {
    if (!avgMagnitudeHistory || avgMagnitudeHistory->empty() ||
        static_cast<int64_t>(avgMagnitudeHistory->size()) < magHistoryLength()) {
        return {false, 0.0f};
    }
    const float loudest =
        *std::max_element(avgMagnitudeHistory->begin(), avgMagnitudeHistory->end());
    return {silenceThreshold > loudest, loudest};
}

void KadroBPMDetector::feedLiveTempogram(std::span<const float> samples) {
    if (tempoMethod != TempoMethod::tempogram) {
        // scheduleAfterFrame chooses the kind of analysis by this pointer, so releasing it also
        // returns the schedule to doAnalysis.
        liveTempogram_.reset();  // the method was changed back while streaming
        return;
    }
    if (!liveTempogram_) {
        liveTempogram_ = std::make_unique<LiveTempogram>(
            sampleRate, LiveTempogramOptions{.tempogram = tempogramOptions});
    }
    liveTempogram_->append(samples);
}

// The first analyser in use stands for the overall level, both when a rise is recorded and when it
// is looked for.
const KadroSpectralFlux* KadroBPMDetector::levelAnalyser() const {
    return needsFFT1()   ? spectralFlux1.get()
           : needsFFT2() ? spectralFlux2.get()
           : needsFFT3() ? spectralFlux3.get()
                         : nullptr;
}

bool KadroBPMDetector::hasAudibleOnset() const {
    const KadroSpectralFlux* analysed = levelAnalyser();
    // Without a measurement to judge by, the answer is yes, so that missing level data doesn't
    // suppress a tempo.
    if (!framesSinceAudibleRise_ || analysed == nullptr) {
        return true;
    }
    // The window is as long as the first band's flux history. If that holds 400 frames, a rise 399
    // frames ago still counts and one 400 frames ago doesn't.
    const auto window = static_cast<int64_t>(analysed->fluxHistory().front().size());
    if (*framesSinceAudibleRise_ < window) {
        return true;
    }
    KadroLogger::debug([window] {
        return "no audible onset: the level did not rise by " +
               floatDescription(kAudibleLevelRiseDB) + " dB in the last " + std::to_string(window) +
               " frames";
    });
    return false;
}

void KadroBPMDetector::doLiveTempogramAnalysis(double timeStamp) {
    // The silence check comes first because it also updates lastStatus and may notify the handler;
    // that must happen whether or not there was an onset.
    if (silenceCheck(timeStamp) || !hasAudibleOnset()) {
        return;
    }
    const std::optional<TempogramEstimate> estimate = liveTempogram_->estimate();
    if (!estimate) {
        return;
    }
    // The spread of this estimate and the recent reports (as many as the report lists hold).
    const auto window = static_cast<std::size_t>(std::max<int64_t>(recentBPMWindowSize, 1));
    // Leaves one place for the new estimate: with a window of 10 and 10 reports, the latest 9 are
    // used. The window is at least 1, so the subtraction can't wrap around.
    const std::size_t recent = std::min(lastReportedBPMs.size(), window - 1);
    std::vector<float> spread(lastReportedBPMs.end() - static_cast<std::ptrdiff_t>(recent),
                              lastReportedBPMs.end());
    spread.push_back(estimate->bpm);
    const float sd = standardDeviation(spread);
    // The stored result carries the tempo under the ceiling, while report gets the unclamped one.
    // Calling report directly bypasses the holding and harmonic correction of handleEstimatedBPM.
    liveReport_ = AnalysisResult{clampedBPM(estimate->bpm), sd, estimate->periodicity,
                                 KadroBPMDetectionStatus::normal};
    report(timeStamp, estimate->bpm, estimate->bpm, estimate->periodicity, sd, "tempogram");
}

// Returns true when the analysis should be skipped. A normal status set here says only that the
// input isn't silent, not that a beat was found.
bool KadroBPMDetector::silenceCheck(double timeStamp) {
    const auto [silent, level] = isSilence();
    if (!silent) {
        lastStatus = KadroBPMDetectionStatus::normal;
        return false;
    }
    // The handler hears of silence once, when it begins, unless reportAllSilence asks for a call
    // at each check. The test needs the former status, so lastStatus is updated only afterwards.
    if (reportAllSilence || lastStatus != KadroBPMDetectionStatus::silence) {
        KadroLogger::debug([level = level] { return "silence mag: " + floatDescription(level); });
        if (beatDetectionHandler) {
            beatDetectionHandler(timeStamp, KadroBPMDetectionStatus::silence, 0.0f);
        }
    }
    lastStatus = KadroBPMDetectionStatus::silence;
    return true;
}

}  // namespace kadro
