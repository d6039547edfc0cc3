#pragma once
// The live beat-sync path played from a recording: a LiveFollower takes the recording in
// buffers (the real-time detector's tempo reports driving a KadroBeatSync) and its own
// action records each trigger. It runs either as fast as the machine allows on the
// follower's simulated clock (host time = audio time of the newest sample plus the input
// latency, timers firing in order as the clock passes their deadlines) or at the speed
// of the audio on the steady clock.
//
// Also here: scoring the triggers of such a run against annotated beat times.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "beats/beat_sync.h"
#include "detector/tempogram_estimator.h"
#include "platform/main_queue.h"

namespace kadro {

struct LiveSyncOptions {
    int64_t bufferSize = 512;     // samples per buffer
    double actionLatency = 0.0;   // seconds; the click action's latency
    double inputLatency = 0.0;    // seconds; the engine's measuredInputLatency
    bool realtime = false;        // steady clock at the speed of the audio
    float sampleRate = 22050.0f;  // of the blocks the source gives
    // How the stream estimates the tempos it gives the beat-sync engine (the detector's
    // tempoMethod and tempogramOptions).
    TempoMethod tempoMethod = TempoMethod::windowed;
    TempogramOptions tempogramOptions;
    // How the beat-sync engine finds its grid, and the tracker's options (tracker only).
    BeatSyncMethod syncMethod = BeatSyncMethod::detection;
    LiveBeatTrackerOptions trackerOptions;
};

struct LiveSyncEvent {
    enum class Kind { stateChange, trigger };
    Kind kind = Kind::stateChange;
    // State change: the audio time of the newest sample when the state changed.
    // Trigger: the time in the recording at which the action was triggered; the effect
    // lands at time + latency.
    double time = 0.0;
    KadroBeatSync::SyncState state;  // state changes only
    std::optional<float> tempo;      // state changes: the newest reported tempo
    double latency = 0.0;            // triggers only
};

struct LiveSyncSummary {
    double duration = 0.0;           // seconds of audio played
    std::optional<double> lockTime;  // audio time of the first lock
    int64_t triggers = 0;
    int64_t stateChanges = 0;
    std::optional<float> tempo;        // tempo of the last lock
    std::vector<double> triggerTimes;  // recording times at which the effects land
};

class LiveSyncRun {
  public:
    // Gives the next block of mono samples at options.sampleRate; absent at the end.
    using BlockSource = std::function<std::optional<std::span<const float>>()>;
    using EventHandler = std::function<void(const LiveSyncEvent&)>;

    // Throws std::invalid_argument for a buffer size below 1 or a sample rate that is
    // not positive, or latencies that are not finite.
    explicit LiveSyncRun(LiveSyncOptions options, MainQueue& mainQueue = MainQueue::shared());

    // Plays the source through the live path; events are reported in time order on the
    // calling thread, which also runs the main queue (the action triggers). Tempo
    // reports and the beat-sync engine's configuration are those of their defaults
    // unless `configure` changes the engine before it starts.
    LiveSyncSummary run(const BlockSource& source, const EventHandler& onEvent,
                        const std::function<void(KadroBeatSync&)>& configure = {});

  private:
    LiveSyncSummary play(const BlockSource& source, const EventHandler& onEvent,
                         const std::function<void(KadroBeatSync&)>& configure);

    LiveSyncOptions options_;
    MainQueue& mainQueue_;
};

// How a run's triggers sit on the annotated beats.
struct SyncScore {
    int64_t triggersAfterLock = 0;
    std::optional<double> medianError;  // seconds, |effect - nearest beat| after lock
    double withinTolerance = 0.0;       // share of triggers after lock within `tolerance`
    double fMeasure = 0.0;              // beats and effects before `skip` seconds ignored
    // How far the grid drifted: the median signed error of the last ten seconds of
    // triggers minus that of the first ten seconds after lock, when the triggers after
    // lock span at least a minute.
    std::optional<double> drift;
};

struct SyncScoring {
    double tolerance = 0.025;       // seconds, for withinTolerance
    double fMeasureWindow = 0.070;  // seconds either side of a beat
    double skip = 5.0;              // seconds at the start left out of the F-measure
};

// effects: recording times at which the triggers' effects land, ascending; beats:
// annotated beat times, ascending.
SyncScore scoreSync(std::span<const double> effects, std::span<const double> beats,
                    std::optional<double> lockTime, const SyncScoring& scoring = {});

}  // namespace kadro
