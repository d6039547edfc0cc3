#pragma once
// LiveFollower: the live path behind every front end that follows audio as it comes (the
// plug-in's worker, `kadro stream`, `kadro listen`, the live beat-sync run). Each block
// of mono samples goes through the tempo detector's stream step on the calling thread
// and, when it follows beats, to a KadroBeatSync: every block to its window, every tempo
// report to its updateBPM. With a simulated clock the follower also moves the host clock
// with the audio and runs the main queue, so that a recording plays through the beat-sync
// engine as fast as the machine allows, every trigger at its own time.
//
// Threads: prepare, process, flush, reset and release on one thread at a time (the
// stream's). With the real clock the beat-sync engine's timers run in real time and
// queue their triggers on the main queue, which the application drains on a thread of
// its own choosing; with the simulated clock process, flush and release drain it.
//
// Allocation: prepare and reset allocate. Once the detector's histories are full,
// process allocates nothing in a block in which no analysis runs and no trigger falls
// (an analysis, a tempo update of the beat-sync engine and a trigger do allocate).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "beats/beat_sync.h"
#include "detector/bpm_detector.h"
#include "detector/tempogram_estimator.h"
#include "platform/host_clock.h"
#include "platform/main_queue.h"

namespace kadro {

struct LiveFollowerOptions {
    // How host time passes for the beat-sync engine.
    enum class Clock {
        // A manual clock that moves only with the audio: when a block arrives it reads
        // the stream time of the block's end plus inputLatency (0 at the first sample),
        // having stopped at every timer deadline on the way. Host time is then the time
        // in the stream at which a sound was heard.
        simulated,
        // The steady clock: the blocks arrive as the audio sounds.
        real,
    };

    // Hz, of the blocks process() takes; finite and above 0. Default 22050, the rate the
    // detector and the beat-sync engine are tuned for. prepare(sampleRate, maxBlock)
    // replaces it.
    double sampleRate = 22050.0;
    // Samples, the longest block process() takes; at least 1. Default 4096.
    // prepare(sampleRate, maxBlock) replaces it.
    std::size_t maxBlock = 4096;
    // How the detector estimates tempos: its tempoMethod and, for the tempogram, its
    // tempogramOptions. Defaults: the windowed analysis; the estimator's defaults.
    TempoMethod tempoMethod = TempoMethod::windowed;
    TempogramOptions tempogramOptions;
    // Whether the tempo reports drive a beat-sync engine. Default false.
    bool followBeats = false;
    // Beat sync only: how the beat-sync engine finds its grid (the windowed detection of
    // its configuration, or the live beat tracker, which reads tempo and phase from
    // every block). Default detection.
    BeatSyncMethod syncMethod = BeatSyncMethod::detection;
    // Tracker method only: the tracker's options.
    LiveBeatTrackerOptions trackerOptions;
    // Beat sync only: whether the follower fires an action of its own on the grid and
    // lists its triggers in each report. Off, only the actions given to addAction fire.
    // Default true.
    bool recordTriggers = true;
    // Seconds, finite (normally 0 or more): how early before each beat the follower's
    // own action fires, so that an effect that takes this long lands on the beat.
    // Default 0.
    double actionLatency = 0.0;
    // Seconds, finite (normally 0 or more): from a sound to the arrival of its samples;
    // the beat-sync engine's measuredInputLatency and, with the simulated clock, how far
    // host time runs ahead of the newest sample. Default 0.
    double inputLatency = 0.0;
    // Default: simulated.
    Clock clock = Clock::simulated;
};

// What one block brought.
struct LiveFollowerReport {
    // The detector's answer for the block: the tempo in BPM (with status normal only),
    // the spread (sd, BPM) and correlation (corr, 0 ... 1) of that report, and the status.
    KadroBPMDetector::AnalysisResult result;
    // Whether an analysis ran in this block.
    bool analysed = false;
    // The status to show: the block's status, except that a block between two analyses
    // answers noBeatDetected only because nothing was looked at in it; such a block shows
    // what the latest analysis found (warmingUp before the first).
    KadroBPMDetectionStatus shownStatus = KadroBPMDetectionStatus::warmingUp;
    // The detector's confidence score after the block, 0 ... 10.
    float confidence = 0.0f;
    // The beat-sync engine's state after the block; idle when not following beats.
    KadroBeatSync::SyncState syncState;
    // With the tracker method, the live beat tracker's update after the block (its tempo
    // from the beats, the coming beats, its lock); nothing tracked otherwise.
    LiveBeatUpdate tracking;
    // Host times (seconds on clock()) of the triggers of the follower's own action since
    // the previous block, in order: with the simulated clock those whose time came by this
    // block's arrival; with the real clock those the main queue ran since.
    std::span<const double> triggers;
};

class LiveFollower {
  public:
    // Throws std::invalid_argument for options out of their ranges. The main queue
    // carries the triggers and must outlive the follower.
    explicit LiveFollower(LiveFollowerOptions options = {},
                          MainQueue& mainQueue = MainQueue::shared());
    // Releases what prepare made (release()).
    ~LiveFollower();
    LiveFollower(const LiveFollower&) = delete;
    LiveFollower& operator=(const LiveFollower&) = delete;

    const LiveFollowerOptions& options() const { return options_; }

    // Makes the detector, the beat-sync engine and the clock for blocks of at most
    // `maxBlock` samples at `sampleRate`, and starts the stream at time 0. Throws
    // std::invalid_argument for values out of the options' ranges.
    void prepare(double sampleRate, std::size_t maxBlock);
    // The same with the options' rate and longest block.
    void prepare();
    // Starts over as freshly prepared (prepares a follower that is not): a new stream at
    // time 0, a new clock, an engine that has seen nothing. Actions given to addAction
    // stay registered.
    void reset();
    // Stops the beat-sync engine (no trigger is queued after it returns; with the
    // simulated clock the ones it had queued run now) and lets go of what prepare made.
    // process and flush then need prepare() again.
    void release();

    // Takes the next block of the stream. Throws std::logic_error before prepare() and
    // std::invalid_argument for a block longer than maxBlock. The report is valid until
    // the next call of any of the follower's operations but its accessors.
    const LiveFollowerReport& process(std::span<const float> block);
    // At the end of a stream: with the simulated clock, runs the triggers due at the
    // newest block's arrival that the block's own tempo update armed; returns the
    // triggers not yet reported, valid as process's report.
    std::span<const double> flush();

    // Registers an action of the caller's on the beat-sync grid, kept over reset(); its
    // trigger runs on the main queue. Ignored when not following beats.
    void addAction(std::shared_ptr<BeatSyncAction> action);

    // The clock of the beat-sync engine (simulated or the steady clock); replaced by
    // prepare and reset. Null before prepare().
    const std::shared_ptr<HostClock>& clock() const { return clock_; }
    // The beat-sync engine when following beats, once prepared, else null; replaced by
    // prepare and reset (what is changed on it directly does not carry over).
    KadroBeatSync* beatSync() { return beatSync_.get(); }
    // Seconds of audio taken since the stream started.
    double streamTime() const;

  private:
    class TriggerRecorder;

    void build();
    // With the simulated clock: the clock through `time`, the main queue run at every
    // deadline on the way.
    void stepClockTo(double time);
    void collectTriggers();

    LiveFollowerOptions options_;
    MainQueue& mainQueue_;
    std::vector<std::shared_ptr<BeatSyncAction>> actions_;

    std::unique_ptr<KadroBPMDetector> detector_;
    std::shared_ptr<ManualHostClock> manualClock_;
    std::shared_ptr<HostClock> clock_;
    std::unique_ptr<KadroBeatSync> beatSync_;
    std::shared_ptr<TriggerRecorder> recorder_;

    int64_t fed_ = 0;  // samples taken since the stream started
    std::vector<double> triggers_;
    LiveFollowerReport report_;
};

}  // namespace kadro
