#include "validation/live_sync.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

#include "detector/bpm_detector.h"

namespace kadro {

namespace {

// Records the host time of every trigger; runs on the main queue, which the run drains
// on its own thread.
class ClickAction final : public BeatSyncAction {
  public:
    ClickAction(std::shared_ptr<HostClock> clock, double latency)
        : clock_(std::move(clock)), latency_(latency) {}
    double latency() const override { return latency_; }
    void trigger() override { fired.push_back(clock_->now()); }

    std::vector<double> fired;

  private:
    std::shared_ptr<HostClock> clock_;
    double latency_;
};

// The two ways time passes: a manual clock moved to each timer deadline in turn (with
// the main queue run after each, so that a trigger reads the time its timer fired at),
// or the steady clock while the main queue runs until the wall time comes.
class Pacer {
  public:
    Pacer(bool realtime, MainQueue& mainQueue)
        : manual_(realtime ? nullptr : std::make_shared<ManualHostClock>(0.0)),
          mainQueue_(mainQueue) {
        clock_ = manual_ ? std::shared_ptr<HostClock>(manual_) : SteadyHostClock::shared();
        start_ = clock_->now();
    }
    const std::shared_ptr<HostClock>& clock() const { return clock_; }
    // Host time of the run's start; time on the host clock relative to it is audio time.
    double start() const { return start_; }

    void waitUntil(double hostTime) {
        if (manual_) {
            while (auto deadline = manual_->nextDeadline()) {
                if (*deadline > hostTime) {
                    break;
                }
                manual_->advanceTo(std::max(*deadline, manual_->now()));
                mainQueue_.drain();
            }
            manual_->advanceTo(std::max(hostTime, manual_->now()));
            mainQueue_.drain();
            return;
        }
        const double remaining = hostTime - clock_->now();
        if (remaining > 0.0) {
            mainQueue_.runFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(remaining)));
        }
        mainQueue_.drain();
    }

  private:
    std::shared_ptr<ManualHostClock> manual_;
    std::shared_ptr<HostClock> clock_;
    MainQueue& mainQueue_;
    double start_ = 0.0;
};

}  // namespace

LiveSyncRun::LiveSyncRun(LiveSyncOptions options, MainQueue& mainQueue)
    : options_(options), mainQueue_(mainQueue) {
    if (options_.bufferSize < 1) {
        throw std::invalid_argument("the buffer size must be at least 1 sample");
    }
    if (!(options_.sampleRate > 0.0f) || !std::isfinite(options_.sampleRate)) {
        throw std::invalid_argument("the sample rate must be a positive number");
    }
    if (!std::isfinite(options_.actionLatency) || !std::isfinite(options_.inputLatency)) {
        throw std::invalid_argument("latencies must be finite numbers of seconds");
    }
}

LiveSyncSummary LiveSyncRun::run(const BlockSource& source, const EventHandler& onEvent,
                                 const std::function<void(KadroBeatSync&)>& configure) {
    Pacer pacer(options_.realtime, mainQueue_);
    auto detector = std::make_shared<KadroBPMDetector>();
    detector->sampleRate = options_.sampleRate;
    detector->tempoMethod = options_.tempoMethod;
    detector->tempogramOptions = options_.tempogramOptions;
    auto sync = std::make_unique<KadroBeatSync>(pacer.clock(), mainQueue_);
    sync->measuredInputLatency = options_.inputLatency;
    auto action = std::make_shared<ClickAction>(pacer.clock(), options_.actionLatency);
    sync->addAction(action);
    if (configure) {
        configure(*sync);
    }

    LiveSyncSummary summary;
    // Host time at which the recording's time 0 sounded: in simulation the host clock
    // runs input latency ahead of the newest sample, in real time the samples arrive at
    // the speed of the audio from the start.
    const double recordingZero =
        options_.realtime ? pacer.start() - options_.inputLatency : pacer.start();
    std::size_t reported = 0;
    auto reportTriggers = [&] {
        for (; reported < action->fired.size(); ++reported) {
            LiveSyncEvent event;
            event.kind = LiveSyncEvent::Kind::trigger;
            event.time = action->fired[reported] - recordingZero;
            event.latency = options_.actionLatency;
            summary.triggerTimes.push_back(event.time + event.latency);
            ++summary.triggers;
            if (onEvent) {
                onEvent(event);
            }
        }
    };

    detector->startStreaming();
    sync->start();
    const double rate = options_.sampleRate;
    const auto bufferSize = static_cast<std::size_t>(options_.bufferSize);
    std::vector<float> buffer;
    buffer.reserve(bufferSize);
    int64_t fed = 0;
    std::optional<float> lastTempo;
    KadroBeatSync::SyncState lastState = sync->syncState();

    auto play = [&](std::vector<float> samples) {
        const double startTime = static_cast<double>(fed) / rate;
        fed += static_cast<int64_t>(samples.size());
        const double endTime = static_cast<double>(fed) / rate;
        const double arrival = options_.realtime ? pacer.start() + endTime
                                                 : pacer.start() + endTime + options_.inputLatency;
        pacer.waitUntil(arrival);
        reportTriggers();
        sync->appendSamples(samples, endTime);
        const auto result = detector->processRealTimeAudio(std::move(samples), startTime).get();
        if (result.status == KadroBPMDetectionStatus::normal && result.bpm) {
            lastTempo = result.bpm;
            sync->updateBPM(*result.bpm, endTime);
        }
        const auto state = sync->syncState();
        if (state != lastState) {
            lastState = state;
            ++summary.stateChanges;
            if (state.isSynced()) {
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
            const std::size_t take = std::min(bufferSize - buffer.size(), block->size() - at);
            buffer.insert(buffer.end(), block->begin() + static_cast<std::ptrdiff_t>(at),
                          block->begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
            if (buffer.size() == bufferSize) {
                play(std::exchange(buffer, {}));
                buffer.reserve(bufferSize);
            }
        }
    }
    if (!buffer.empty()) {
        play(std::move(buffer));
    }
    // Triggers due before the end of the recording still land in it.
    pacer.waitUntil((options_.realtime ? pacer.start() : pacer.start() + options_.inputLatency) +
                    summary.duration);
    reportTriggers();
    sync->stop();
    detector->stopStreaming();
    sync.reset();
    mainQueue_.drain();
    return summary;
}

namespace {

// Signed distance from t to the nearest beat; beats ascending and not empty.
double nearestBeatError(double t, std::span<const double> beats) {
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
    if (beats.empty()) {
        return score;
    }
    std::vector<double> after;
    std::vector<double> errors;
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
            score.drift = medianOf(last) - medianOf(first);
        }
    }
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
