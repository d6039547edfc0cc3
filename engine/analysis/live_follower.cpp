#include "analysis/live_follower.h"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace kadro {

// The follower's own action: notes the host time of each trigger. It runs on the main
// queue, which with the real clock may be drained on another thread than the stream's,
// so the times wait under a lock that is held only to copy them. Closures still queued
// when the follower goes hold the recorder, not the follower.
class LiveFollower::TriggerRecorder final : public BeatSyncAction {
  public:
    TriggerRecorder(std::shared_ptr<HostClock> clock, double latency)
        : clock_(std::move(clock)), latency_(latency) {
        pending_.reserve(reservedTriggers);
    }
    double latency() const override { return latency_; }
    void trigger() override {
        const double now = clock_->now();
        std::lock_guard lock(mutex_);
        pending_.push_back(now);
    }
    // Moves the times noted since the last call into `out` (emptied first); both lists
    // keep their storage, so that this allocates only when a block holds more triggers
    // than any before it.
    void takeInto(std::vector<double>& out) {
        out.clear();
        std::lock_guard lock(mutex_);
        std::swap(out, pending_);
    }

    static constexpr std::size_t reservedTriggers = 64;

  private:
    std::shared_ptr<HostClock> clock_;
    double latency_;
    std::mutex mutex_;
    std::vector<double> pending_;
};

namespace {

void checkRate(double sampleRate) {
    if (!std::isfinite(sampleRate) || !(sampleRate > 0.0)) {
        throw std::invalid_argument(
            "LiveFollower: the sample rate must be a positive number, not " +
            std::to_string(sampleRate));
    }
}

void checkMaxBlock(std::size_t maxBlock) {
    if (maxBlock < 1) {
        throw std::invalid_argument("LiveFollower: the longest block must be at least 1 sample");
    }
}

const LiveFollowerOptions& checked(const LiveFollowerOptions& options) {
    checkRate(options.sampleRate);
    checkMaxBlock(options.maxBlock);
    if (!std::isfinite(options.actionLatency) || !std::isfinite(options.inputLatency)) {
        throw std::invalid_argument("LiveFollower: latencies must be finite numbers of seconds");
    }
    return options;
}

}  // namespace

LiveFollower::LiveFollower(LiveFollowerOptions options, MainQueue& mainQueue)
    : options_(checked(options)), mainQueue_(mainQueue) {}

LiveFollower::~LiveFollower() {
    release();
}

void LiveFollower::prepare(double sampleRate, std::size_t maxBlock) {
    checkRate(sampleRate);
    checkMaxBlock(maxBlock);
    options_.sampleRate = sampleRate;
    options_.maxBlock = maxBlock;
    build();
}

void LiveFollower::prepare() {
    build();
}

void LiveFollower::reset() {
    build();
}

void LiveFollower::build() {
    release();
    detector_ = std::make_unique<KadroBPMDetector>();
    detector_->sampleRate = static_cast<float>(options_.sampleRate);
    detector_->tempoMethod = options_.tempoMethod;
    detector_->tempogramOptions = options_.tempogramOptions;
    detector_->setupCommon();

    if (options_.clock == LiveFollowerOptions::Clock::simulated) {
        manualClock_ = std::make_shared<ManualHostClock>(0.0);
        clock_ = manualClock_;
    } else {
        clock_ = SteadyHostClock::shared();
    }
    if (options_.followBeats) {
        beatSync_ = std::make_unique<KadroBeatSync>(clock_, mainQueue_);
        beatSync_->measuredInputLatency = options_.inputLatency;
        if (options_.syncMethod == BeatSyncMethod::tracker) {
            auto configuration = beatSync_->configuration();
            configuration.sampleRate = static_cast<float>(options_.sampleRate);
            configuration.method = options_.syncMethod;
            configuration.tracker = options_.trackerOptions;
            beatSync_->setConfiguration(configuration);
        }
        if (options_.recordTriggers) {
            recorder_ = std::make_shared<TriggerRecorder>(clock_, options_.actionLatency);
            beatSync_->addAction(recorder_);
        }
        for (const auto& action : actions_) {
            beatSync_->addAction(action);
        }
        beatSync_->start();
    }
    fed_ = 0;
    triggers_.clear();
    triggers_.reserve(TriggerRecorder::reservedTriggers);
    report_ = LiveFollowerReport{};
    if (beatSync_) {
        report_.syncState = beatSync_->syncState();
    }
}

void LiveFollower::release() {
    if (beatSync_) {
        beatSync_->stop();
        beatSync_.reset();
        if (manualClock_) {
            // What the engine queued before it stopped still runs, on the clock it read.
            mainQueue_.drain();
        }
    }
    recorder_.reset();
    manualClock_.reset();
    clock_.reset();
    detector_.reset();
}

double LiveFollower::streamTime() const {
    return static_cast<double>(fed_) / options_.sampleRate;
}

void LiveFollower::stepClockTo(double time) {
    if (manualClock_) {
        manualClock_->advanceThrough(time, mainQueue_);
    }
}

void LiveFollower::collectTriggers() {
    if (recorder_) {
        recorder_->takeInto(triggers_);
    }
    report_.triggers = triggers_;
}

const LiveFollowerReport& LiveFollower::process(std::span<const float> block) {
    if (!detector_) {
        throw std::logic_error("LiveFollower::process: the follower is not prepared");
    }
    if (block.size() > options_.maxBlock) {
        throw std::invalid_argument("LiveFollower::process: a block of " +
                                    std::to_string(block.size()) + " samples is longer than " +
                                    std::to_string(options_.maxBlock));
    }
    const double start = streamTime();
    fed_ += static_cast<int64_t>(block.size());
    const double end = streamTime();
    // Every timer due by the block's arrival runs before the block is looked at; one that
    // the block's own tempo update arms for that same instant runs with the next block
    // (or flush), at the time it fell due.
    stepClockTo(end + options_.inputLatency);
    if (beatSync_) {
        beatSync_->appendSamples(block, end);
        beatSync_->advance(end);
    }
    const std::optional<double> analysedBefore = detector_->lastAnalyzeTime;
    report_.result = detector_->streamStep(block, start);
    report_.analysed = detector_->lastAnalyzeTime != analysedBefore;
    const KadroBPMDetectionStatus status = report_.result.status;
    if (report_.analysed || status != KadroBPMDetectionStatus::noBeatDetected) {
        report_.shownStatus = status;
    }
    report_.confidence = detector_->internalConfidence;
    if (beatSync_ && status == KadroBPMDetectionStatus::normal && report_.result.bpm) {
        beatSync_->updateBPM(*report_.result.bpm, end);
    }
    if (beatSync_) {
        report_.syncState = beatSync_->syncState();
        report_.tracking = beatSync_->trackerUpdate();
    }
    collectTriggers();
    return report_;
}

std::span<const double> LiveFollower::flush() {
    if (!detector_) {
        throw std::logic_error("LiveFollower::flush: the follower is not prepared");
    }
    stepClockTo(streamTime() + options_.inputLatency);
    collectTriggers();
    return triggers_;
}

void LiveFollower::addAction(std::shared_ptr<BeatSyncAction> action) {
    if (!options_.followBeats || !action) {
        return;
    }
    actions_.push_back(action);
    if (beatSync_) {
        beatSync_->addAction(action);
    }
}

}  // namespace kadro
