/*
 * Plays a recording block by block through a LiveFollower and turns what it reports into events
 * and a summary, then rates trigger times against annotated beats. Blocks are recut into buffers
 * of a fixed size; each buffer goes through the follower, whose triggers are reported before any
 * change of sync state seen in the same report. The follower and the main queue share the calling
 * thread, so triggers that wait on the queue depend on it being run between buffers. Scoring is
 * separate and needs only the trigger times, the beats and the lock time.
 */
#include "validation/live_sync.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

#include "analysis/live_follower.h"

namespace kadro {

namespace {

// Time passes at the speed of the audio: the main queue runs on this thread until the
// wall time comes (with the simulated clock the follower moves time itself).
void runMainQueueUntil(MainQueue& mainQueue, const HostClock& clock, double hostTime) {
    // When processing has fallen behind, the remaining time is zero or negative and there is no
    // wait, only the drain below, so a late run catches up instead of sleeping.
    const double remaining = hostTime - clock.now();
    if (remaining > 0.0) {
        mainQueue.runFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(remaining)));
    }
    mainQueue.drain();
}

}  // namespace

// Options are copied but the queue is held by reference, so it must outlive this object.
LiveSyncRun::LiveSyncRun(LiveSyncOptions options, MainQueue& mainQueue)
    : options_(options), mainQueue_(mainQueue) {
    if (options_.bufferSize < 1) {
        throw std::invalid_argument("the buffer size must be at least 1 sample");
    }
    // Written as a negated comparison so that NaN, which fails every comparison, is rejected too;
    // infinity passes it and is caught by isfinite.
    if (!(options_.sampleRate > 0.0f) || !std::isfinite(options_.sampleRate)) {
        throw std::invalid_argument("the sample rate must be a positive number");
    }
    // Negative latencies are accepted; only NaN and infinities are refused.
    if (!std::isfinite(options_.actionLatency) || !std::isfinite(options_.inputLatency)) {
        throw std::invalid_argument("latencies must be finite numbers of seconds");
    }
}

LiveSyncSummary LiveSyncRun::run(const BlockSource& source, const EventHandler& onEvent,
                                 const std::function<void(KadroBeatSync&)>& configure) {
    // The follower is local to play, so it is already destroyed when the queue is drained; merging
    // the two functions would put the drain before its destruction.
    LiveSyncSummary summary = play(source, onEvent, configure);
    // Whatever the engine queued as it stopped runs now, and goes to no one.
    mainQueue_.drain();
    return summary;
}

LiveSyncSummary LiveSyncRun::play(const BlockSource& source, const EventHandler& onEvent,
                                  const std::function<void(KadroBeatSync&)>& configure) {
    const auto bufferSize = static_cast<std::size_t>(options_.bufferSize);
    // maxBlock equals the buffer size because playBuffer is never handed more samples than that.
    LiveFollower follower(
        LiveFollowerOptions{.sampleRate = options_.sampleRate,
                            .maxBlock = bufferSize,
                            .tempoMethod = options_.tempoMethod,
                            .tempogramOptions = options_.tempogramOptions,
                            .followBeats = true,
                            .syncMethod = options_.syncMethod,
                            .trackerOptions = options_.trackerOptions,
                            .recordTriggers = true,
                            .actionLatency = options_.actionLatency,
                            .inputLatency = options_.inputLatency,
                            .clock = options_.realtime ? LiveFollowerOptions::Clock::real
                                                       : LiveFollowerOptions::Clock::simulated},
        mainQueue_);
    follower.prepare();
    // Runs before the first buffer is processed, and before lastState is read below, so a state
    // set here does not count as a change.
    if (configure) {
        configure(*follower.beatSync());
    }
    const HostClock& clock = *follower.clock();
    // Host time of the run's start. On the simulated clock host time is the time in the
    // recording at which a sound was heard; in real time the samples arrive at the speed
    // of the audio from the start, each input latency after it sounded.
    const double start = clock.now();
    // Subtracting this from a host time gives a recording time. In real time with start 100 and
    // input latency 0.1 it is 99.9, so a trigger at host time 102 belongs to 2.1 s of the
    // recording.
    const double recordingZero = options_.realtime ? start - options_.inputLatency : start;

    LiveSyncSummary summary;
    auto reportTriggers = [&](std::span<const double> fired) {
        for (const double hostTime : fired) {
            LiveSyncEvent event;
            event.kind = LiveSyncEvent::Kind::trigger;
            event.time = hostTime - recordingZero;
            event.latency = options_.actionLatency;
            // The summary keeps when the effect lands, while the event keeps the trigger time and
            // latency apart: a trigger at 2.1 with latency 0.05 is stored as 2.15.
            summary.triggerTimes.push_back(event.time + event.latency);
            ++summary.triggers;
            if (onEvent) {
                onEvent(event);
            }
        }
    };

    const double rate = options_.sampleRate;
    std::vector<float> buffer;
    buffer.reserve(bufferSize);
    int64_t fed = 0;
    std::optional<float> lastTempo;
    KadroBeatSync::SyncState lastState = follower.beatSync()->syncState();

    auto playBuffer = [&](std::span<const float> samples) {
        fed += static_cast<int64_t>(samples.size());
        // Derived from the total sample count rather than by adding buffer lengths, so rounding
        // errors do not build up over a long recording.
        const double endTime = static_cast<double>(fed) / rate;
        if (options_.realtime) {
            runMainQueueUntil(mainQueue_, clock, start + endTime);
        }
        const LiveFollowerReport& report = follower.process(samples);
        reportTriggers(report.triggers);
        // Updated before the state check so that a state change carries the tempo from its own
        // buffer. Reports without a normal status or a tempo leave the previous value in place.
        if (report.result.status == KadroBPMDetectionStatus::normal && report.result.bpm) {
            lastTempo = report.result.bpm;
        }
        const auto state = report.syncState;
        if (state != lastState) {
            lastState = state;
            ++summary.stateChanges;
            if (state.isSynced()) {
                // The tempo follows each later synced state, whereas lockTime keeps the first one
                // even if sync is lost and regained.
                summary.tempo = state.bpm;
                if (!summary.lockTime) {
                    summary.lockTime = endTime;
                }
            }
            if (onEvent) {
                LiveSyncEvent event;
                event.time = endTime;
                event.state = state;
                event.tempo = lastTempo;
                onEvent(event);
            }
        }
        summary.duration = endTime;
    };

    while (auto block = source()) {
        for (std::size_t at = 0; at < block->size();) {
            // Takes what still fits or what the block has left, whichever is less. With buffers of
            // 512, a block of 3000 gives five full buffers and leaves 440 samples, so the next
            // block first supplies 72.
            const std::size_t take = std::min(bufferSize - buffer.size(), block->size() - at);
            buffer.insert(buffer.end(), block->begin() + static_cast<std::ptrdiff_t>(at),
                          block->begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
            if (buffer.size() == bufferSize) {
                playBuffer(buffer);
                buffer.clear();
            }
        }
    }
    // The last buffer may be short; it is played as it is, without padding, so the duration
    // matches the samples given.
    if (!buffer.empty()) {
        playBuffer(buffer);
    }
    // Triggers due before the end of the recording still land in it.
    if (options_.realtime) {
        runMainQueueUntil(mainQueue_, clock, start + summary.duration);
    }
    reportTriggers(follower.flush());
    return summary;
}

namespace {

// Signed distance from t to the nearest beat; beats ascending and not empty.
double nearestBeatError(double t, std::span<const double> beats) {
    // Only the beats on either side of t can be nearest. For beats 1 and 2, t = 1.9 gives -0.1
    // (early) and t = 1.2 gives 0.2 (late); an exact tie keeps the later beat, hence a negative
    // error.
    const auto after = std::lower_bound(beats.begin(), beats.end(), t);
    double best = std::numeric_limits<double>::infinity();
    if (after != beats.end()) {
        best = t - *after;
    }
    if (after != beats.begin()) {
        const double before = t - *(after - 1);
        if (std::fabs(before) < std::fabs(best)) {
            best = before;
        }
    }
    return best;
}

// Takes a copy because it sorts. The values must not be empty: n / 2 - 1 would wrap around.
double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Beat F-measure: each estimate matches at most one annotation within the window, in
// time order.
double beatFMeasure(std::span<const double> estimates, std::span<const double> annotations,
                    double window) {
    if (estimates.empty() || annotations.empty()) {
        return 0.0;
    }
    std::size_t matched = 0;
    std::size_t a = 0;
    for (const double e : estimates) {
        // Annotations too old for this estimate are too old for all later ones, so one forward
        // pass is enough, provided both lists ascend. Effects 1.01, 2.03 and 3.1 against beats 0
        // to 9 with a 0.07 window match twice: precision 2/3, recall 0.2, F about 0.31.
        while (a < annotations.size() && annotations[a] < e - window) {
            ++a;
        }
        if (a < annotations.size() && std::fabs(annotations[a] - e) <= window) {
            ++matched;
            ++a;
        }
    }
    const double precision = static_cast<double>(matched) / static_cast<double>(estimates.size());
    const double recall = static_cast<double>(matched) / static_cast<double>(annotations.size());
    return precision + recall > 0.0 ? 2.0 * precision * recall / (precision + recall) : 0.0;
}

}  // namespace

SyncScore scoreSync(std::span<const double> effects, std::span<const double> beats,
                    std::optional<double> lockTime, const SyncScoring& scoring) {
    SyncScore score;
    // nearestBeatError needs at least one beat, so without any the default score is returned.
    if (beats.empty()) {
        return score;
    }
    std::vector<double> after;
    std::vector<double> errors;
    // Without a lock the error figures stay unset, but the F-measure below is still computed,
    // since it uses effects from before the lock as well.
    if (lockTime) {
        for (const double t : effects) {
            if (t >= *lockTime) {
                after.push_back(t);
                errors.push_back(nearestBeatError(t, beats));
            }
        }
    }
    score.triggersAfterLock = static_cast<int64_t>(after.size());
    if (!errors.empty()) {
        std::vector<double> magnitudes(errors.size());
        std::transform(errors.begin(), errors.end(), magnitudes.begin(),
                       [](double e) { return std::fabs(e); });
        score.medianError = medianOf(magnitudes);
        score.withinTolerance =
            static_cast<double>(std::count_if(magnitudes.begin(), magnitudes.end(),
                                              [&](double e) { return e <= scoring.tolerance; })) /
            static_cast<double>(magnitudes.size());
        const double lastMinuteStart = after.back() - 10.0;
        // A span of 60 s keeps the two ten-second windows apart, and each holds at least its own
        // end trigger, so neither median gets an empty list.
        if (after.back() - after.front() >= 60.0) {
            std::vector<double> first;
            std::vector<double> last;
            for (std::size_t i = 0; i < after.size(); ++i) {
                if (after[i] < after.front() + 10.0) {
                    first.push_back(errors[i]);
                }
                if (after[i] >= lastMinuteStart) {
                    last.push_back(errors[i]);
                }
            }
            // Signed errors are used here, as magnitudes would hide a slide from early to late.
            // Triggers every 0.5 s that slip 0.2 ms per beat over 140 beats give 0.0002 * 120 =
            // 0.024 s.
            score.drift = medianOf(last) - medianOf(first);
        }
    }
    // Both lists are cut at the same time, so skipped beats do not lower recall and skipped
    // effects do not lower precision.
    std::vector<double> estimates;
    std::copy_if(effects.begin(), effects.end(), std::back_inserter(estimates),
                 [&](double t) { return t >= scoring.skip; });
    std::vector<double> annotations;
    std::copy_if(beats.begin(), beats.end(), std::back_inserter(annotations),
                 [&](double t) { return t >= scoring.skip; });
    score.fMeasure = beatFMeasure(estimates, annotations, scoring.fMeasureWindow);
    return score;
}

}  // namespace kadro
