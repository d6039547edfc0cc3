// KadroBeatSync: construction, the sample window, tempo updates, the detection pass and
// the lifecycle. The correction loop is in phase_correction.cpp, the action timers in
// beat_actions.cpp.

#include <cmath>
#include <stdexcept>
#include <string>

#include "beats/beat_sync.h"
#include "diagnostics/logging.h"
#include "spectral/tempo_arithmetic.h"

namespace kadro {

namespace {

// Onset detection of the beat-sync engine looks for tempi in this range.
constexpr float onsetMinTempo = 60.0f;
constexpr float onsetMaxTempo = 220.0f;
// Bound of the window, so that an absurd configuration cannot take all the memory:
// ten minutes at 48 kHz.
constexpr double maxWindowSamples = 600.0 * 48000.0;

// Samples kept in the window: the window length at the sample rate, truncated.
std::size_t windowCapacity(const KadroBeatSync::Configuration& configuration) {
    const double samples =
        static_cast<double>(configuration.sampleRate) * configuration.analysisWindowSeconds;
    if (!(samples >= 1.0)) {  // also NaN
        return 0;
    }
    return static_cast<std::size_t>(std::min(samples, maxWindowSamples));
}

// The tracker's grid is armed afresh when its next beat moves by more than this, or its
// interval by enough to move the fourth beat from now that far; smaller moves would only
// churn the timers.
constexpr double gridMoveTolerance = 0.001;  // seconds
constexpr double shownTempoStep = 0.05;      // BPM

}  // namespace

std::string_view toString(BeatSyncMethod method) {
    return method == BeatSyncMethod::tracker ? "tracker" : "detection";
}

std::optional<BeatSyncMethod> beatSyncMethodFromRawValue(std::string_view text) {
    if (text == "detection") {
        return BeatSyncMethod::detection;
    }
    if (text == "tracker") {
        return BeatSyncMethod::tracker;
    }
    return std::nullopt;
}

std::string_view toString(KadroBeatSync::SyncState::Case kind) {
    using Case = KadroBeatSync::SyncState::Case;
    switch (kind) {
        case Case::synced:
            return "synced";
        case Case::idle:
            return "idle";
        case Case::detecting:
            return "detecting";
        case Case::lostSync:
            return "lostSync";
    }
    return "idle";
}

KadroBeatSync::KadroBeatSync() : KadroBeatSync(SteadyHostClock::shared()) {}

KadroBeatSync::KadroBeatSync(std::shared_ptr<HostClock> clock, MainQueue& mainQueue)
    : clock_(clock ? std::move(clock)
                   : throw std::invalid_argument("KadroBeatSync: a host clock is required")),
      triggerState_(std::make_shared<TriggerState>()),
      sampleBuffer_(windowCapacity(configuration_)),
      onsetDetector_(configuration_.sampleRate, configuration_.hopSize, configuration_.chunkSize,
                     onsetMinTempo, onsetMaxTempo, configuration_.numberOfBands),
      beatDetector_(configuration_.sampleRate, configuration_.hopSize),
      timerQueue_(clock_, "kadro.beatsync.timers") {
    triggerState_->clock = clock_;
    triggerState_->mainQueue = &mainQueue;
    onsetDetector_.waveformRefinementFilter = configuration_.waveformRefinementFilter;
    windowCopy_.reserve(sampleBuffer_.capacity());
}

KadroBeatSync::~KadroBeatSync() {
    cancelAllTimers();
}

void KadroBeatSync::setConfiguration(const Configuration& configuration) {
    configuration_ = configuration;
    onsetDetector_.waveformRefinementFilter = configuration.waveformRefinementFilter;
    const std::size_t capacity = windowCapacity(configuration);
    // The new window is made before the lock that the audio thread's appends take, and
    // the old one is released after it: under the lock only samples are copied.
    SampleWindow resized(capacity);
    {
        std::lock_guard lock(sampleLock_);
        if (sampleBuffer_.capacity() != capacity) {
            resized.takeNewestOf(sampleBuffer_);
            sampleBuffer_.swap(resized);
        }
    }
    windowCopy_.reserve(capacity);
    // A tracker made for other settings is made afresh: now, when the engine runs, or
    // when it next starts.
    tracker_.reset();
    if (configuration_.method == BeatSyncMethod::tracker &&
        syncState_.kind != SyncState::Case::idle) {
        prepareTracker();
    }
}

double KadroBeatSync::beatIntervalSeconds() const {
    return triggerState_->beatIntervalSeconds.load(std::memory_order_relaxed);
}

void KadroBeatSync::setBeatIntervalSeconds(double seconds) {
    triggerState_->beatIntervalSeconds.store(seconds, std::memory_order_relaxed);
}

void KadroBeatSync::appendSamples(std::span<const float> samples, double) noexcept {
    std::lock_guard lock(sampleLock_);
    sampleBuffer_.append(samples);
    appended_ += static_cast<int64_t>(samples.size());
}

const LiveBeatUpdate& KadroBeatSync::trackerUpdate() const {
    static const LiveBeatUpdate nothing;
    return tracker_ ? tracker_->update() : nothing;
}

void KadroBeatSync::prepareTracker() {
    if (!tracker_) {
        tracker_ = std::make_unique<LiveBeatTracker>(configuration_.tracker);
    }
    const std::size_t block = std::max<std::size_t>(sampleBuffer_.capacity(), 1);
    tracker_->prepare(static_cast<double>(configuration_.sampleRate), block);
    trackerBlock_.assign(block, 0.0f);
    std::lock_guard lock(sampleLock_);
    consumed_ = appended_;
}

void KadroBeatSync::advance(double audioTimestamp) {
    if (configuration_.method != BeatSyncMethod::tracker ||
        syncState_.kind == SyncState::Case::idle || !tracker_) {
        return;
    }
    int64_t fresh = 0;
    std::size_t copied = 0;
    {
        std::lock_guard lock(sampleLock_);
        fresh = appended_ - consumed_;
        consumed_ = appended_;
        const auto wanted = static_cast<std::size_t>(
            std::min<int64_t>(fresh, static_cast<int64_t>(trackerBlock_.size())));
        copied = sampleBuffer_.copyNewest(std::span<float>(trackerBlock_.data(), wanted));
    }
    // What the window no longer holds went by unheard: silence to the tracker, so that
    // its clock keeps the stream's; a gap of more than a second it skips (a control thread
    // that fell that far behind would fall further behind feeding it silence).
    int64_t missing = fresh - static_cast<int64_t>(copied);
    if (static_cast<double>(missing) > static_cast<double>(configuration_.sampleRate)) {
        tracker_->skip(missing);
        missing = 0;
    }
    if (missing > 0) {
        static constexpr float silence[512] = {};
        while (missing > 0) {
            const auto n = static_cast<std::size_t>(std::min<int64_t>(missing, 512));
            tracker_->process(std::span<const float>(silence, n));
            missing -= static_cast<int64_t>(n);
        }
    }
    const LiveBeatUpdate& update =
        tracker_->process(std::span<const float>(trackerBlock_.data(), copied));
    followTracker(update, audioTimestamp);
}

void KadroBeatSync::followTracker(const LiveBeatUpdate& update, double audioTimestamp) {
    if (!update.locked || update.predicted == 0) {
        if (syncState_.isSynced()) {
            KadroLogger::debug("tracker lost the beat");
            loseSync();
        } else if (syncState_.kind != SyncState::Case::lostSync) {
            syncState_ = SyncState::detecting();
        }
        return;
    }
    const double now = clock_->now();
    // Host time of the tracker's latest grid beat: the newest sample arrived now and
    // sounded measuredInputLatency ago.
    const double timeSinceBeat = tracker_->streamTime() - update.lastBeat;
    const double beatWallTime = now - measuredInputLatency - timeSinceBeat;
    const double interval = update.period;
    const bool wasSynced = syncState_.isSynced();
    // The state tells a tempo to a hundredth of a BPM and changes with it only when it
    // moves by shownTempoStep: the tracker refines its tempo with every beat, and a
    // state that changed each time would say nothing.
    const double shown = std::round(update.bpm * 100.0) / 100.0;
    if (!wasSynced || std::fabs(shown - static_cast<double>(syncState_.bpm)) >= shownTempoStep) {
        syncState_ = SyncState::synced(static_cast<float>(shown), update.confidence);
    }
    currentBPM_ = static_cast<float>(update.bpm);
    lastSyncedBPM_ = currentBPM_;
    anchorBeat = Beat{.timestamp = update.lastBeat, .confidence = update.confidence};
    anchorAudioTimestamp = audioTimestamp - timeSinceBeat;
    // Where the armed grid puts the coming beat, against where the tracker does. The
    // anchor is the armed grid's: it moves only when the timers are armed afresh, so that
    // moves too small to re-arm for cannot add up unseen.
    const double oldInterval = beatIntervalSeconds();
    const double k = std::ceil((now - anchorBeatWallTime) / oldInterval);
    const double armedNext = anchorBeatWallTime + k * oldInterval;
    const double trackedNext =
        beatWallTime + std::ceil((armedNext - beatWallTime) / interval - 0.5) * interval;
    if (!wasSynced || !std::isfinite(armedNext) ||
        std::fabs(trackedNext - armedNext) > gridMoveTolerance ||
        std::fabs(interval - oldInterval) * 4.0 > gridMoveTolerance) {
        if (!wasSynced) {
            KadroLogger::debug([&] {
                std::string line = "tracker synced! BPM=" + f3(update.bpm);
                line += ", confidence=";
                line += f3(update.confidence);
                return line;
            });
        }
        anchorBeatWallTime = beatWallTime;
        setBeatIntervalSeconds(interval);
        if (!isSuspended_) {
            catchUpPassedBeat_ = wasSynced;
            rescheduleAllActions(now);
            catchUpPassedBeat_ = false;
        }
    }
}

void KadroBeatSync::updateBPM(float bpm, double audioTimestamp) {
    if (syncState_.kind == SyncState::Case::idle) {
        return;
    }
    if (configuration_.method == BeatSyncMethod::tracker) {
        return;
    }
    const double now = clock_->now();
    currentBPM_ = bpm;
    onsetDetector_.bpmHint = bpm;
    if (syncState_.isSynced()) {
        if (isTempoLocked) {
            return;
        }
        // A difference that is not a number counts as within the threshold.
        if (!(std::fabs(bpm - lastSyncedBPM_) > configuration_.resyncThresholdBPM)) {
            const double newInterval = secondsPerBeat(static_cast<double>(bpm));
            if (std::fabs(newInterval - beatIntervalSeconds()) > 0.005) {
                setBeatIntervalSeconds(newInterval);
                rescheduleAllActions(clock_->now());
            }
            correctPhase(audioTimestamp);
            return;
        }
    }
    runBeatDetection(audioTimestamp, now);
}

KadroBeatSync::Measurement KadroBeatSync::measureWindow() {
    {
        std::lock_guard lock(sampleLock_);
        sampleBuffer_.copyTo(windowCopy_);
    }
    Measurement measurement;
    measurement.sampleCount = static_cast<int64_t>(windowCopy_.size());
    if (measurement.sampleCount < configuration_.chunkSize) {
        return measurement;
    }
    const auto peaks = onsetDetector_.detectOnsetPeaks(std::span<const float>(windowCopy_), false);
    measurement.peakCount = peaks.size();
    if (peaks.empty()) {
        return measurement;
    }
    const auto beats = beatDetector_.detectBeats(peaks, currentBPM_);
    measurement.beat = best(beats);
    return measurement;
}

void KadroBeatSync::runBeatDetection(double audioTimestamp, double now) {
    const Measurement measurement = measureWindow();
    if (measurement.sampleCount < configuration_.chunkSize) {
        KadroLogger::debug(
            [&] { return "not enough samples (" + std::to_string(measurement.sampleCount) + ")"; });
        return;
    }
    if (measurement.peakCount == 0) {
        KadroLogger::debug("no onset peaks detected");
    } else if (!measurement.beat) {
        KadroLogger::debug([&] {
            return "no beats detected from " + std::to_string(measurement.peakCount) + " peaks";
        });
    }
    if (!measurement.beat) {
        if (syncState_.isSynced()) {
            loseSync();
        }
        return;
    }
    const Beat& beat = *measurement.beat;
    KadroLogger::debug([&] {
        std::string line = "best beat at " + f3(beat.timestamp);
        line += ", confidence=";
        line += f3(beat.confidence);
        return line;
    });
    if (beat.confidence >= configuration_.minimumConfidence) {
        establishSync(beat, measurement.sampleCount, now, audioTimestamp);
        return;
    }
    KadroLogger::debug([&] {
        std::string line = "confidence " + f3(beat.confidence);
        line += " below threshold ";
        line += f3(configuration_.minimumConfidence);
        return line;
    });
    if (syncState_.isSynced()) {
        loseSync();
    } else {
        syncState_ = SyncState::detecting();
    }
}

void KadroBeatSync::loseSync() {
    syncState_ = SyncState::lostSync();
    cancelAllTimers();
}

void KadroBeatSync::establishSync(const Beat& beat, int64_t sampleCount, double now,
                                  double audioTimestamp) {
    anchorBeat = beat;
    lastSyncedBPM_ = currentBPM_;
    setBeatIntervalSeconds(secondsPerBeat(static_cast<double>(currentBPM_)));
    const double bufferDuration =
        static_cast<double>(sampleCount) / static_cast<double>(configuration_.sampleRate);
    const double beatOffset = beat.timestamp;
    const double timeSinceBeat = bufferDuration - beatOffset;
    const double totalDelay = measuredInputLatency + timeSinceBeat;
    anchorBeatWallTime = now - totalDelay;
    anchorAudioTimestamp = audioTimestamp - timeSinceBeat;
    syncState_ = SyncState::synced(currentBPM_, beat.confidence);
    KadroLogger::debug([&] {
        std::string line = "synced! BPM=" + f3(currentBPM_);
        line += ", interval=";
        line += f3(beatIntervalSeconds());
        line += "s";
        return line;
    });
    KadroLogger::debug([&] {
        std::string line = "wallTime=" + f3(now);
        line += ", bufferDuration=";
        line += f3(bufferDuration);
        line += "s, beatOffset=";
        line += f3(beatOffset);
        line += "s";
        return line;
    });
    KadroLogger::debug([&] {
        std::string line = "totalDelay=" + f3(totalDelay * 1000.0);
        line += "ms, anchorWallTime=";
        line += f3(anchorBeatWallTime);
        return line;
    });
    resetCorrection();
    rescheduleAllActions(now);
}

void KadroBeatSync::resetCorrection() {
    smoothedPhaseError_ = 0.0;
    recentPhaseErrorSigns_.clear();
    lastCorrectionDirection_ = 0;
    phaseErrorHistory_.clear();
}

void KadroBeatSync::start() {
    syncState_ = SyncState::detecting();
    if (configuration_.method == BeatSyncMethod::tracker) {
        prepareTracker();
    }
    for (const auto& action : actions_) {
        action->prepare();
    }
    KadroLogger::debug([&] {
        std::string line = "KadroBeatSync started, inputLatency=" + f3(measuredInputLatency);
        line += "s";
        return line;
    });
}

void KadroBeatSync::stop() {
    cancelAllTimers();
    syncState_ = SyncState::idle();
    isSuspended_ = false;
    anchorBeat.reset();
    resetCorrection();
    {
        std::lock_guard lock(triggerState_->triggerLock);
        triggerState_->lastTriggerTimes.clear();
    }
    {
        std::lock_guard lock(sampleLock_);
        sampleBuffer_.clear();
        consumed_ = appended_;
    }
    if (tracker_) {
        tracker_->reset();
    }
    for (const auto& action : actions_) {
        action->stop();
    }
    KadroLogger::debug("KadroBeatSync stopped");
}

void KadroBeatSync::suspend() {
    if (isSuspended_) {
        return;
    }
    isSuspended_ = true;
    cancelAllTimers();
    KadroLogger::debug("KadroBeatSync suspended");
}

void KadroBeatSync::resume() {
    if (!isSuspended_) {
        return;
    }
    isSuspended_ = false;
    if (syncState_.isSynced() && anchorBeat) {
        rescheduleAllActions(clock_->now());
        KadroLogger::debug("KadroBeatSync resumed");
    }
}

void KadroBeatSync::togglePhase() {
    phaseOffset = phaseOffset == 0.0 ? 0.5 : 0.0;
    if (syncState_.isSynced()) {
        rescheduleAllActions(clock_->now());
    }
    KadroLogger::debug(phaseOffset == 0.0 ? "Phase offset toggled to 0.0"
                                          : "Phase offset toggled to 0.5");
}

}  // namespace kadro
