#include "tempo_plugin.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "alsa_midi_port.h"
#include "analysis/live_follower.h"
#include "platform/main_queue.h"
#include "platform/media/sample_rate_converter.h"
#include "shared_settings_monitor.h"

namespace kadro::plugin {

namespace {

constexpr double detectorRate = 22050.0;
// Seconds of host audio the ring holds: a worker that is late by this much loses audio.
constexpr double ringSeconds = 8.0;
// The longest block the live follower takes: a full ring, resampled. The worker cuts
// anything longer (the audio thread went on pushing while it drained) into such blocks.
constexpr auto maxFollowerBlock = static_cast<std::size_t>(ringSeconds * detectorRate);
constexpr std::size_t popChunk = 4096;
constexpr auto settingsPollInterval = std::chrono::milliseconds(250);

float statusValue(KadroBPMDetectionStatus status) {
    return static_cast<float>(static_cast<int>(status));
}

}  // namespace

// A note on every beat of the grid: the trigger runs on the worker (which drains the
// beat-sync engine's main queue) when the stream clock has reached the beat less the
// lead, so the beat itself lies `latency()` ahead of the clock.
class BeatNoteAction final : public BeatSyncAction {
  public:
    BeatNoteAction(const LiveFollower& follower, const std::atomic<double>& blockSeconds,
                   SpscRing<MidiEvent>& events, double hostRate)
        : follower_(follower), blockSeconds_(blockSeconds), events_(events), hostRate_(hostRate) {}

    // Two of the host's blocks (the worker runs up to one behind the audio thread and
    // the note must be queued before the block that holds its frame starts) and a
    // margin for the resampler's look-ahead and for a beat-detection pass, during which
    // the worker advances no clock.
    double latency() const override { return 2.0 * blockSeconds_.load() + 0.1; }

    void trigger() override {
        // The follower's clock reads the stream's seconds: the trigger's own time.
        const double beat = follower_.clock()->now() + latency();
        const auto frame = static_cast<int64_t>(std::llround(beat * hostRate_));
        const auto length = static_cast<int64_t>(std::llround(beatNoteSeconds * hostRate_));
        events_.push(MidiEvent{
            frame,
            {static_cast<uint8_t>(0x90 | beatNoteChannel), beatNoteNumber, beatNoteVelocity}});
        events_.push(MidiEvent{frame + length,
                               {static_cast<uint8_t>(0x80 | beatNoteChannel), beatNoteNumber, 0}});
    }

  private:
    const LiveFollower& follower_;
    const std::atomic<double>& blockSeconds_;
    SpscRing<MidiEvent>& events_;
    double hostRate_;
};

class TempoPlugin::Worker {
  public:
    explicit Worker(TempoPlugin& owner)
        : owner_(owner),
          settingsMonitor_(owner_.settingsFile_, settingsPollInterval),
          follower_(LiveFollowerOptions{.sampleRate = detectorRate,
                                        .maxBlock = maxFollowerBlock,
                                        .followBeats = true,
                                        .syncMethod = BeatSyncMethod::tracker,
                                        .recordTriggers = false},
                    mainQueue_) {
        popBuffer_.resize(popChunk);
        follower_.addAction(std::make_shared<BeatNoteAction>(
            follower_, owner_.blockSeconds_, owner_.beatEvents_, owner_.hostSampleRate_));
        applySettings();
        startStream();
        thread_ = std::thread([this] { run(); });
    }

    ~Worker() {
        stopping_ = true;
        owner_.wakeWorker();
        thread_.join();
        follower_.release();
    }

    void requestReset() {
        resetDone_.store(false);
        resetRequested_.store(true);
        owner_.wakeWorker();
        resetDone_.wait(false);
    }

  private:
    void run() {
        while (!stopping_.load()) {
            owner_.wake_.try_acquire_for(settingsPollInterval);
            while (owner_.wake_.try_acquire()) {
            }
            if (stopping_.load()) {
                break;
            }
            if (resetRequested_.exchange(false)) {
                startStream();
                resetDone_.store(true);
                resetDone_.notify_all();
            }
            if (settingsMonitor_.generation() != appliedSettings_) {
                applySettings();
            }
            drainAudio();
        }
    }

    void startStream() {
        // The previous stream's grid stops first: the notes it still queues land in the
        // rings, and everything the previous stream left there belongs to it.
        follower_.reset();
        while (owner_.audio_.pop(popBuffer_) > 0) {
        }
        owner_.beatEvents_.pop(std::span<MidiEvent>(discard_));
        owner_.tempoEvents_.pop(std::span<MidiEvent>(discard_));
        hostFrames_ = 0;
        owner_.droppedFrames_.store(0);
        owner_.processedFrames_.store(0);
        owner_.tempo_.store(0.0f);
        owner_.confidence_.store(0.0f);
        owner_.status_.store(statusValue(KadroBPMDetectionStatus::warmingUp));
        owner_.grids_.pop(std::span<BeatGrid>(discardGrids_));

        if (owner_.hostSampleRate_ != detectorRate) {
            converter_ = media::SampleRateConverter::create(
                *media::AudioFormat::make(owner_.hostSampleRate_, 1),
                *media::AudioFormat::make(detectorRate, 1));
            input_ = media::PlanarAudioBuffer::allocate(converter_->sourceFormat(), popChunk);
            output_ = media::PlanarAudioBuffer::allocate(converter_->targetFormat(), popChunk);
        }
    }

    void applySettings() {
        appliedSettings_ = settingsMonitor_.generation();
        settings_ = settingsMonitor_.current();
        // The detector's warm-up is shared by every detector in the process; every
        // instance reads the same store, so they agree on it.
        KadroBPMDetector::minAnalysisTime = settings_.warmUpTime;
        if (settings_.midiEnabled && !systemPort_ && !systemPortFailed_) {
            std::string error;
            systemPort_ = AlsaMidiPort::open(error);
            if (!systemPort_) {
                systemPortFailed_ = true;
                std::fprintf(stderr,
                             "Kadro BPM: no system MIDI port (ALSA sequencer: %s); the tempo "
                             "goes to the plug-in's MIDI output only\n",
                             error.c_str());
            }
        } else if (!settings_.midiEnabled) {
            systemPort_.reset();
        }
    }

    void drainAudio() {
        block_.clear();
        std::size_t count = 0;
        while ((count = owner_.audio_.pop(popBuffer_)) > 0) {
            const std::span<float> samples(popBuffer_.data(), count);
            // A faulty source must not poison the resampler's filter state.
            std::replace_if(
                samples.begin(), samples.end(), [](float v) { return !std::isfinite(v); }, 0.0f);
            hostFrames_ += static_cast<int64_t>(count);
            resample(samples);
        }
        hostFrames_ += owner_.droppedFrames_.exchange(0);
        if (!block_.empty()) {
            analyse();
        }
        owner_.processedFrames_.store(hostFrames_);
        owner_.processedFrames_.notify_all();
    }

    void resample(std::span<const float> samples) {
        if (!converter_) {
            block_.insert(block_.end(), samples.begin(), samples.end());
            return;
        }
        std::copy(samples.begin(), samples.end(), input_->channelStorage(0).begin());
        input_->setFrameLength(static_cast<uint32_t>(samples.size()));
        bool given = false;
        const media::SampleRateConverter::InputProvider provider =
            [&](media::SampleRateConverter::InputStatus& status)
            -> const media::PlanarAudioBuffer* {
            if (given) {
                status = media::SampleRateConverter::InputStatus::noDataNow;
                return nullptr;
            }
            given = true;
            status = media::SampleRateConverter::InputStatus::haveData;
            return &*input_;
        };
        std::string error;
        for (;;) {
            const auto status = converter_->convert(*output_, provider, error);
            const auto converted = output_->channel(0);
            block_.insert(block_.end(), converted.begin(), converted.end());
            if (status != media::SampleRateConverter::Status::haveData) {
                return;
            }
        }
    }

    void analyse() {
        const std::span<const float> samples(block_);
        for (std::size_t at = 0; at < samples.size(); at += maxFollowerBlock) {
            publish(follower_.process(
                samples.subspan(at, std::min(maxFollowerBlock, samples.size() - at))));
        }
    }

    void publish(const LiveFollowerReport& report) {
        publishGrid(report.tracking);
        // The status port shows what the latest analysis found, so that a steady tempo
        // reads as normal throughout; and a grid the tracker holds is a tempo found, once
        // the warm-up is over, whatever the detector's own analysis said last.
        const bool warmedUp =
            static_cast<double>(hostFrames_) >= settings_.warmUpTime * owner_.hostSampleRate_;
        owner_.status_.store(statusValue(report.tracking.locked && warmedUp
                                             ? KadroBPMDetectionStatus::normal
                                             : report.shownStatus));
        // The tempo: the beat tracker's, read from the beats it follows, once it holds a
        // grid; the tempo detector's before.
        float bpm = 0.0f;
        // The tracker may lock before the warm-up the settings ask for is over; its tempo
        // waits for it, as the detector's does.
        if (!warmedUp) {
            return;
        }
        if (report.tracking.locked) {
            // The first tempo after the warm-up goes out even when the grid locked during it.
            if (!report.tracking.tempoChanged && !report.tracking.lockChanged &&
                report.result.status != KadroBPMDetectionStatus::normal &&
                owner_.tempo_.load() != 0.0f) {
                return;
            }
            bpm = static_cast<float>(report.tracking.bpm);
        } else if (report.result.status == KadroBPMDetectionStatus::normal && report.result.bpm) {
            bpm = *report.result.bpm;
        } else {
            return;
        }
        owner_.tempo_.store(bpm);
        owner_.confidence_.store(report.confidence);
        if (settings_.midiEnabled) {
            const uint8_t value = tempoControllerValue(
                bpm, multiplierFromPort(owner_.multiplier_.load()), settings_.midiCCValueOffset);
            const auto controller = static_cast<uint8_t>(settings_.midiCCNumber);
            owner_.tempoEvents_.push(controlChange(hostFrames_, controller, value));
            if (systemPort_) {
                systemPort_->sendControlChange(controller, value);
            }
        }
    }

    // The tracker's grid, when it moved, for the positions the audio thread sends.
    void publishGrid(const LiveBeatUpdate& tracking) {
        const BeatGrid grid = tracking.locked && tracking.period > 0.0
                                  ? BeatGrid{true, tracking.lastBeat, tracking.period, tracking.bpm}
                                  : BeatGrid{};
        if (grid.locked != sentGrid_.locked || grid.beat != sentGrid_.beat ||
            grid.period != sentGrid_.period) {
            if (owner_.grids_.push(grid)) {
                sentGrid_ = grid;
            }
        }
    }

    TempoPlugin& owner_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> resetRequested_{false};
    std::atomic<bool> resetDone_{false};

    SharedSettingsMonitor settingsMonitor_;
    uint64_t appliedSettings_ = 0;  // the monitor's generation that settings_ holds
    SharedSettings settings_;
    std::unique_ptr<AlsaMidiPort> systemPort_;
    bool systemPortFailed_ = false;

    std::vector<float> popBuffer_;
    std::vector<float> block_;
    std::array<MidiEvent, 256> discard_{};
    std::array<BeatGrid, 64> discardGrids_{};
    BeatGrid sentGrid_;
    int64_t hostFrames_ = 0;
    std::optional<media::SampleRateConverter> converter_;
    std::optional<media::PlanarAudioBuffer> input_;
    std::optional<media::PlanarAudioBuffer> output_;

    // The queue the beat notes' triggers run on, drained by the follower on this thread.
    MainQueue mainQueue_;
    LiveFollower follower_;
};

namespace {

double checkedRate(double rate) {
    if (!(rate >= 8000.0 && rate <= 768000.0) || rate != std::floor(rate)) {
        throw std::invalid_argument("Kadro BPM: unsupported sample rate " + std::to_string(rate));
    }
    return rate;
}

}  // namespace

TempoPlugin::TempoPlugin(double hostSampleRate, std::string applicationGroup)
    : hostSampleRate_(checkedRate(hostSampleRate)),
      settingsFile_(sharedSettingsPath(applicationGroup)),
      audio_(static_cast<std::size_t>(hostSampleRate * ringSeconds)) {
    worker_ = std::make_unique<Worker>(*this);
}

TempoPlugin::~TempoPlugin() = default;

void TempoPlugin::activate() {
    worker_->requestReset();
    position_ = 0;
    unwokenFrames_ = 0;
    tempoOutCount_ = 0;
    beatOutCount_ = 0;
    beatPendingCount_ = 0;
    grid_ = {};
    beatsCounted_ = 0;
    lastCountedBeat_ = -1.0;
    positionBpm_ = 0.0;
    positionsOutCount_ = 0;
    beatPhase_ = 0.0f;
}

void TempoPlugin::wakeWorker() noexcept {
    wake_.release();
}

void TempoPlugin::pushMix(std::span<const float* const> inputs, uint32_t frames,
                          bool freewheeling) noexcept {
    std::size_t pushed = 0;
    bool dropping = false;
    while (pushed < frames && !dropping) {
        std::span<const float> chunk(inputs[0] + pushed, frames - pushed);
        if (inputs.size() > 1) {
            const std::size_t n = std::min<std::size_t>(mix_.size(), frames - pushed);
            const float scale = 1.0f / static_cast<float>(inputs.size());
            for (std::size_t i = 0; i < n; ++i) {
                float sum = 0.0f;
                for (const float* channel : inputs) {
                    sum += channel[pushed + i];
                }
                mix_[i] = sum * scale;
            }
            chunk = std::span<const float>(mix_.data(), n);
        }
        std::size_t done = 0;
        while (done < chunk.size()) {
            const std::size_t n = audio_.push(chunk.subspan(done));
            done += n;
            if (n == 0) {
                if (!freewheeling) {
                    dropping = true;  // the worker is far behind: drop rather than wait
                    break;
                }
                wakeWorker();
                std::this_thread::yield();
            }
        }
        pushed += done;
    }
    if (pushed < frames) {
        droppedFrames_.fetch_add(static_cast<int64_t>(frames - pushed), std::memory_order_relaxed);
    }
}

void TempoPlugin::process(std::span<const float* const> inputs, std::span<float* const> outputs,
                          uint32_t frames, float multiplierPort, bool freewheeling) noexcept {
    for (std::size_t c = 0; c < inputs.size() && c < outputs.size(); ++c) {
        if (outputs[c] != inputs[c] && frames > 0) {
            std::copy_n(inputs[c], frames, outputs[c]);
        }
    }
    multiplier_.store(multiplierPort, std::memory_order_relaxed);
    const double seconds = static_cast<double>(frames) / hostSampleRate_;
    if (seconds > blockSeconds_.load(std::memory_order_relaxed)) {
        blockSeconds_.store(seconds, std::memory_order_relaxed);
    }

    const int64_t blockStart = position_;
    if (!inputs.empty()) {
        pushMix(inputs.first(std::min(inputs.size(), maxChannels)), frames, freewheeling);
    }
    position_ += frames;
    // Hosts that run tiny blocks (lv2apply runs one frame at a time) would otherwise pay
    // a wake-up per block; the worker's own timeout bounds the wait in between.
    unwokenFrames_ += frames;
    if (unwokenFrames_ >= wakeFrames) {
        unwokenFrames_ = 0;
        wakeWorker();
        if (freewheeling) {
            // Offline: the outputs reflect all audio so far, whatever the machine's speed.
            for (int64_t done = processedFrames_.load(); done < position_;
                 done = processedFrames_.load()) {
                processedFrames_.wait(done);
            }
        }
    }

    tempoOutCount_ = 0;
    MidiEvent event;
    while (tempoOutCount_ < maxEventsPerBlock && tempoEvents_.pop(event)) {
        event.frame = 0;
        tempoOut_[tempoOutCount_++] = event;
    }
    collectBeatEvents(blockStart, frames);
    followGrid(blockStart, frames);
}

void TempoPlugin::followGrid(int64_t blockStart, uint32_t frames) noexcept {
    BeatGrid update;
    while (grids_.pop(update)) {
        grid_ = update;
    }
    positionsOutCount_ = 0;
    beatPhase_ = 0.0f;
    if (!grid_.locked || frames == 0) {
        return;
    }
    const double rate = hostSampleRate_;
    const double start = static_cast<double>(blockStart) / rate;
    const double end = static_cast<double>(blockStart + frames) / rate;
    const double intoBeat = (start - grid_.beat) / grid_.period;
    beatPhase_ = static_cast<float>(intoBeat - std::floor(intoBeat));

    // A new tempo is told at once, at the beat position the block starts on.
    if (beatsCounted_ > 0 && std::abs(grid_.bpm - positionBpm_) >= 0.01) {
        const double sinceBeat = std::clamp((start - lastCountedBeat_) / grid_.period, 0.0, 0.999);
        positionsOut_[positionsOutCount_++] = GridPosition{
            0, blockStart, static_cast<double>(beatsCounted_ - 1) + sinceBeat, grid_.bpm};
        positionBpm_ = grid_.bpm;
    }
    // The grid's beats in this block; one that the grid, having moved, places again close
    // to a beat already counted is that beat.
    for (double k = std::ceil(intoBeat - 1e-9); positionsOutCount_ < positionsOut_.size();
         k += 1.0) {
        const double beat = grid_.beat + k * grid_.period;
        if (beat >= end) {
            break;
        }
        if (beat < start ||
            (lastCountedBeat_ >= 0.0 && beat - lastCountedBeat_ < 0.5 * grid_.period)) {
            continue;
        }
        const auto frame = static_cast<int64_t>(std::llround(beat * rate));
        const auto offset =
            static_cast<uint32_t>(std::clamp<int64_t>(frame - blockStart, 0, frames - 1));
        positionsOut_[positionsOutCount_++] = GridPosition{
            offset, blockStart + offset, static_cast<double>(beatsCounted_), grid_.bpm};
        ++beatsCounted_;
        lastCountedBeat_ = beat;
        positionBpm_ = grid_.bpm;
    }
}

void TempoPlugin::collectBeatEvents(int64_t blockStart, uint32_t frames) noexcept {
    MidiEvent event;
    while (beatPendingCount_ < maxEventsPerBlock && beatEvents_.pop(event)) {
        beatPending_[beatPendingCount_++] = event;
    }
    std::sort(beatPending_.begin(),
              beatPending_.begin() + static_cast<std::ptrdiff_t>(beatPendingCount_),
              [](const MidiEvent& a, const MidiEvent& b) { return a.frame < b.frame; });
    const int64_t blockEnd = blockStart + frames;
    beatOutCount_ = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < beatPendingCount_; ++i) {
        MidiEvent due = beatPending_[i];
        if (due.frame < blockEnd && frames > 0) {
            // A note the worker queued too late still sounds, at the block's start.
            due.frame = std::max<int64_t>(due.frame - blockStart, 0);
            beatOut_[beatOutCount_++] = due;
        } else {
            beatPending_[kept++] = due;
        }
    }
    beatPendingCount_ = kept;
}

}  // namespace kadro::plugin
