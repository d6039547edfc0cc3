#pragma once
// KadroBeatSync: keeps a beat grid locked to live audio and fires the client's actions
// on it. The audio thread appends samples to a window of the newest few seconds; the
// control thread reports each new tempo estimate. While looking for the beat, every
// tempo update runs onset and beat detection over the window and anchors the grid to
// the most confident beat; once synced, small tempo changes retune the interval and feed
// a conservative phase (and optionally tempo) correction loop, and a large change looks
// for the beat afresh. Each registered action gets one repeating timer, placed on the
// grid and brought forward by the action's own latency, so that its effect lands on the
// beat; its trigger() runs on the main queue.
//
// Threads:
//  - appendSamples: the audio thread; it takes only the sample lock, copies into a ring
//    buffer and never allocates.
//  - everything else: one control thread at a time. Detection passes and correction
//    steps run synchronously on it, on a copy of the window taken under the lock.
//  - action timers: the engine's private timer queue. Handlers hold the engine's timing
//    state and the action weakly, read the interval atomically and the trigger times
//    under their own lock; destroying the engine cancels every timer and waits for a
//    running handler, so no handler runs on a destroyed engine.
//  - trigger(): the main queue, asynchronously; the engine never waits for it.
//
// Host time comes from the HostClock given at construction (the steady clock unless a
// test or simulation passes a ManualHostClock); timers run on the same clock.
//
// Debug lines (printed while DebugConfig::enableDebugLogging() is on) write numbers with
// three fraction digits in the user's locale, counts as plain integers.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "beats/beat_detector.h"
#include "beats/live_beat_tracker.h"
#include "beats/sample_window.h"
#include "platform/host_clock.h"
#include "platform/main_queue.h"
#include "platform/timer_service.h"
#include "spectral/onset_detector.h"

namespace kadro {

// How a KadroBeatSync finds its grid.
enum class BeatSyncMethod {
    // Each tempo update runs onset and beat detection over the window and anchors the
    // grid to the most confident beat; once synced, a correction loop nudges the phase.
    detection,
    // A LiveBeatTracker follows the beats of every block that advance() brings, and the
    // grid is the line through its latest beats: tempo and phase beat by beat, the
    // coming beats predicted.
    tracker,
};

std::string_view toString(BeatSyncMethod method);
// "detection" or "tracker"; absent for any other text.
std::optional<BeatSyncMethod> beatSyncMethodFromRawValue(std::string_view text);

// An action fired on the beats of a KadroBeatSync grid. The engine identifies an action
// by object identity; registering the same object twice is allowed.
class BeatSyncAction {
  public:
    virtual ~BeatSyncAction() = default;
    // Seconds before a beat that the action must be triggered for its effect to land on
    // the beat; read each time the action's timer is scheduled.
    virtual double latency() const = 0;
    // Performs the action for one beat; always called on the main queue.
    virtual void trigger() = 0;
    // Gets ready; called when the engine starts, and on registration while it runs.
    virtual void prepare() {}
    // Ceases; called when the engine stops.
    virtual void stop() {}
};

class KadroBeatSync {
  public:
    struct SyncState {
        enum class Case { synced, idle, detecting, lostSync };
        Case kind = Case::idle;
        float bpm = 0.0f;         // synced only: the tempo at which the anchor was taken
        float confidence = 0.0f;  // synced only: the anchor beat's confidence

        static SyncState synced(float bpm, float confidence) {
            return {Case::synced, bpm, confidence};
        }
        static SyncState idle() { return {Case::idle}; }
        static SyncState detecting() { return {Case::detecting}; }
        static SyncState lostSync() { return {Case::lostSync}; }
        bool isSynced() const { return kind == Case::synced; }
        friend bool operator==(const SyncState&, const SyncState&) = default;
    };

    struct Configuration {
        float sampleRate = 22050.0f;     // Hz, of the appended samples
        int64_t hopSize = 200;           // samples; given to both detectors at construction
        int64_t chunkSize = 2048;        // samples; fewest for which a detection pass runs
        int64_t numberOfBands = 3;       // given to the onset detector at construction
        float minimumConfidence = 0.6f;  // the best beat needs this to establish sync
        double analysisWindowSeconds = 4.0;
        float resyncThresholdBPM = 2.0f;      // while synced, a tempo further away re-detects
        double phaseErrorThreshold = 0.025;   // seconds; smoothed error that moves the anchor
        double phaseCorrectionFactor = 0.6;   // share of the smoothed error applied
        double phaseOutlierThreshold = 0.45;  // beat intervals; larger errors are ignored
        double phaseErrorSmoothing = 0.6;     // weight of the newest error
        double tempoCorrectionFactor = 0.0;   // 0 switches tempo correction off
        double maxIntervalCorrection = 0.02;  // beat intervals; bound of one tempo correction
        int64_t tempoSamplesRequired = 3;     // kept for clients; nothing reads it
        WaveformRefinementFilter waveformRefinementFilter = WaveformRefinementFilter::lowpass;
        // How the grid is found. Default detection.
        BeatSyncMethod method = BeatSyncMethod::detection;
        // The tracker's options (method tracker only); it runs at sampleRate.
        LiveBeatTrackerOptions tracker;
    };

    // The steady host clock and the process-wide main queue.
    KadroBeatSync();
    // Throws std::invalid_argument for a null clock. The main queue must outlive every
    // trigger the engine queues on it.
    explicit KadroBeatSync(std::shared_ptr<HostClock> clock,
                           MainQueue& mainQueue = MainQueue::shared());
    // Cancels every timer; a handler that is running finishes first.
    ~KadroBeatSync();
    KadroBeatSync(const KadroBeatSync&) = delete;
    KadroBeatSync& operator=(const KadroBeatSync&) = delete;

    const Configuration& configuration() const { return configuration_; }
    // Also sets the onset detector's waveform refinement filter and resizes the window.
    void setConfiguration(const Configuration& configuration);
    SyncState syncState() const { return syncState_; }
    bool isSuspended() const { return isSuspended_; }

    bool isTempoLocked = false;         // while synced, tempo updates change only the tempo
    double measuredInputLatency = 0.0;  // seconds from a sample sounding to its arrival
    double phaseOffset = 0.0;           // beats; shift of the action grid
    std::optional<Beat> anchorBeat;     // its timestamp is its place in its window
    double anchorBeatWallTime = 0.0;    // host time of the anchor beat
    double anchorAudioTimestamp = 0.0;  // audio time of the anchor beat
    double beatIntervalSeconds() const;
    void setBeatIntervalSeconds(double seconds);

    void start();
    void stop();
    void suspend();
    void resume();
    void togglePhase();

    // Audio thread. Keeps the newest analysisWindowSeconds of samples; the time stamp is
    // not used.
    void appendSamples(std::span<const float> samples, double audioTimestamp) noexcept;
    // Control thread. bpm: the newest tempo estimate; audioTimestamp: the audio time of
    // the newest appended sample. With the tracker method only noted: the tracker reads
    // its own tempo from the beats.
    void updateBPM(float bpm, double audioTimestamp);
    // Control thread, tracker method (does nothing with the other, or while idle): runs
    // the tracker over the samples appended since the last call (a stretch the window
    // no longer holds counts as silence) and moves the grid onto its latest beats.
    // audioTimestamp: the audio time of the newest appended sample. Allocates only when
    // the grid moves (the timers are armed afresh).
    void advance(double audioTimestamp);
    // The tracker's latest update (method tracker; nothing tracked with the other).
    const LiveBeatUpdate& trackerUpdate() const;

    void addAction(const std::shared_ptr<BeatSyncAction>& action);
    void removeAction(const std::shared_ptr<BeatSyncAction>& action);

    const std::shared_ptr<HostClock>& clock() const { return clock_; }

  private:
    friend struct BeatSyncAccess;  // lets the tests reach the private steps

    using ActionKey = std::weak_ptr<BeatSyncAction>;
    using ByIdentity = std::owner_less<ActionKey>;

    // What the timer handlers use; they hold it weakly, so it outlives the engine only
    // while a handler that locked it is finishing.
    struct TriggerState {
        std::shared_ptr<HostClock> clock;
        MainQueue* mainQueue = nullptr;
        std::atomic<double> beatIntervalSeconds{0.5};
        std::mutex triggerLock;  // guards lastTriggerTimes
        std::map<ActionKey, double, ByIdentity> lastTriggerTimes;
    };

    void runBeatDetection(double audioTimestamp, double now);
    void establishSync(const Beat& beat, int64_t sampleCount, double now, double audioTimestamp);
    void loseSync();
    void resetCorrection();
    // Onset and beat detection over a copy of the window: its length, its number of
    // onset peaks and its most confident beat (absent with fewer than chunkSize
    // samples, no peaks or no beat).
    struct Measurement {
        std::optional<Beat> beat;
        int64_t sampleCount = 0;
        std::size_t peakCount = 0;
    };
    Measurement measureWindow();

    void correctPhase(double audioTimestamp);
    // Tracker method: the grid onto the tracker's latest update.
    void followTracker(const LiveBeatUpdate& update, double audioTimestamp);
    void prepareTracker();
    // Steps 2 to 9 of a correction step, for one measured phase error (seconds).
    void applyPhaseError(double error);

    void scheduleActionTimer(const std::shared_ptr<BeatSyncAction>& action, double now);
    void rescheduleAllActions(double now);
    void cancelAllTimers();
    static void fireAction(TriggerState& state, const std::shared_ptr<BeatSyncAction>& action);

    Configuration configuration_;
    SyncState syncState_;
    bool isSuspended_ = false;
    std::shared_ptr<HostClock> clock_;
    std::shared_ptr<TriggerState> triggerState_;

    std::vector<std::shared_ptr<BeatSyncAction>> actions_;
    std::map<ActionKey, TimerHandle, ByIdentity> actionTimers_;

    std::mutex sampleLock_;  // guards sampleBuffer_ and appended_
    SampleWindow sampleBuffer_;
    int64_t appended_ = 0;             // samples appended since the engine was made
    int64_t consumed_ = 0;             // control thread: of those, the ones the tracker has taken
    std::vector<float> trackerBlock_;  // control thread: samples on their way to the tracker
    std::unique_ptr<LiveBeatTracker> tracker_;  // method tracker, once started
    bool catchUpPassedBeat_ = false;  // tracker: whether a re-arm fires a beat just passed
    std::vector<float> windowCopy_;   // control thread: the window being analysed

    KadroOnsetDetector onsetDetector_;
    KadroBeatDetector beatDetector_;

    float currentBPM_ = 0.0f;
    float lastSyncedBPM_ = 0.0f;

    double smoothedPhaseError_ = 0.0;
    std::vector<bool> recentPhaseErrorSigns_;
    static constexpr std::size_t phaseErrorSignHistoryCount = 4;
    int lastCorrectionDirection_ = 0;
    std::vector<double> phaseErrorHistory_;
    static constexpr std::size_t phaseErrorHistoryCount = 6;

    // Last: destroyed first, so that its worker is joined while everything a handler
    // might reach is still alive.
    TimerService timerQueue_;
};

std::string_view toString(KadroBeatSync::SyncState::Case kind);

}  // namespace kadro
