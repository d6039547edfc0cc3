#pragma once
// The plug-in's engine, apart from any plug-in standard: audio goes straight through,
// a copy of it goes to the real-time detector and the beat-sync engine on a worker
// thread that the plug-in owns, and the tempo comes back as output values and MIDI.
//
// Threads:
//  - the audio thread calls process(); it copies samples into a lock-free ring, reads
//    and writes atomics and wakes the worker, and never allocates, locks or waits
//    (except in freewheel mode, where the host runs faster than real time and nobody
//    listens live: then, every few hundred frames, it waits for the worker to catch up,
//    so that offline renders lose no audio and come out the same on any machine).
//  - the worker resamples to the detector's rate, runs the detector and the beat-sync
//    engine, takes up the shared settings when they change and sends the tempo to the
//    system MIDI port.
//  - the settings monitor's thread looks at the shared settings file and reads it when
//    it changed, so that no file system delay reaches the detector.
//  - activate() and the destructor come from the host's instantiation thread, never at
//    the same time as process().
//
// Beat sync runs on a clock of its own whose seconds are the audio stream's (frames since
// activation / the host's rate), so that a beat's note lands on the frame of the beat,
// in real time and offline alike; the beat note action asks for enough lead to cover
// the worker's lag behind the audio thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "detector/detector_types.h"
#include "platform/spsc_ring.h"
#include "shared_settings.h"
#include "tempo_midi.h"

namespace kadro::plugin {

// The beat grid the worker hands the audio thread: a beat on it and the period, in
// seconds of the stream since activation; no grid while the tracker holds none.
struct BeatGrid {
    bool locked = false;
    double beat = 0.0;
    double period = 0.0;
    double bpm = 0.0;
};

// Where the host's transport would stand on the grid: at `frame` of the latest block
// (relative to its start), the beat count since the grid's first beat (`beat`, whole on a
// beat) at `bpm`; bars of beatsPerBar beats from the first beat, as the live path knows
// no downbeats.
struct GridPosition {
    uint32_t frame = 0;
    int64_t frameSinceActivation = 0;
    double beat = 0.0;
    double bpm = 0.0;
    static constexpr int beatsPerBar = 4;
};

class TempoPlugin {
  public:
    // Throws std::invalid_argument for a sample rate that is not a whole number of hertz
    // in 8000 ... 768000.
    TempoPlugin(double hostSampleRate, std::string applicationGroup);
    ~TempoPlugin();
    TempoPlugin(const TempoPlugin&) = delete;
    TempoPlugin& operator=(const TempoPlugin&) = delete;

    // Starts a fresh stream: empty histories, warm-up from the start, tempo 0. Waits
    // until the worker has let go of everything the previous stream left.
    void activate();

    // Audio thread. Each input is copied to the output of the same index (which may be
    // the same buffer); the analysis hears their mean. One to maxChannels channels.
    static constexpr std::size_t maxChannels = 2;
    void process(std::span<const float* const> inputs, std::span<float* const> outputs,
                 uint32_t frames, float multiplierPort, bool freewheeling) noexcept;
    void process(const float* input, float* output, uint32_t frames, float multiplierPort,
                 bool freewheeling) noexcept {
        process(std::span<const float* const>(&input, 1), std::span<float* const>(&output, 1),
                frames, multiplierPort, freewheeling);
    }

    // Results, as of the latest process() call.
    float tempo() const noexcept { return tempo_.load(std::memory_order_relaxed); }
    // KadroBPMDetectionStatus as its declaration index: normal 0, silence 1, warmingUp 2,
    // noBeatDetected 3.
    float status() const noexcept { return status_.load(std::memory_order_relaxed); }
    // The detector's confidence score, 0 ... 10.
    float confidence() const noexcept { return confidence_.load(std::memory_order_relaxed); }
    // MIDI of the latest block, frames relative to its start, in time order.
    std::span<const MidiEvent> tempoEvents() const noexcept {
        return {tempoOut_.data(), tempoOutCount_};
    }
    std::span<const MidiEvent> beatEvents() const noexcept {
        return {beatOut_.data(), beatOutCount_};
    }
    // The grid positions of the latest block, in time order: one on every beat of the
    // grid, and one at the block's start when the grid's tempo changed.
    std::span<const GridPosition> positions() const noexcept {
        return {positionsOut_.data(), positionsOutCount_};
    }
    // 0 ... 1: how far the start of the latest block lies into its beat; 0 without a grid.
    float beatPhase() const noexcept { return beatPhase_; }

  private:
    class Worker;
    static constexpr std::size_t maxEventsPerBlock = 64;

    void wakeWorker() noexcept;
    void pushMix(std::span<const float* const> inputs, uint32_t frames, bool freewheeling) noexcept;
    void collectBeatEvents(int64_t blockStart, uint32_t frames) noexcept;
    void followGrid(int64_t blockStart, uint32_t frames) noexcept;

    const double hostSampleRate_;
    const std::optional<std::filesystem::path> settingsFile_;  // absent without a home

    // Audio thread to worker.
    SpscRing<float> audio_;
    std::atomic<int64_t> droppedFrames_{0};
    std::atomic<float> multiplier_{1.0f};
    std::atomic<double> blockSeconds_{0.0};  // longest block seen, for the beat notes' lead
    std::counting_semaphore<> wake_{0};

    // Worker to audio thread.
    SpscRing<MidiEvent> tempoEvents_{256};
    SpscRing<MidiEvent> beatEvents_{256};
    SpscRing<BeatGrid> grids_{64};
    std::atomic<int64_t> processedFrames_{0};
    std::atomic<float> tempo_{0.0f};
    std::atomic<float> status_{2.0f};
    std::atomic<float> confidence_{0.0f};

    // Audio thread only.
    int64_t position_ = 0;       // frames since activation
    int64_t unwokenFrames_ = 0;  // pushed since the worker was last woken
    static constexpr int64_t wakeFrames = 256;
    std::array<MidiEvent, maxEventsPerBlock> tempoOut_{};
    std::size_t tempoOutCount_ = 0;
    std::array<MidiEvent, maxEventsPerBlock> beatOut_{};
    std::size_t beatOutCount_ = 0;
    std::array<MidiEvent, maxEventsPerBlock> beatPending_{};
    std::size_t beatPendingCount_ = 0;
    std::array<float, 256> mix_{};
    BeatGrid grid_;
    int64_t beatsCounted_ = 0;       // beats of the grid passed since activation
    double lastCountedBeat_ = -1.0;  // seconds, the latest of them
    double positionBpm_ = 0.0;       // tempo of the latest position sent
    std::array<GridPosition, maxEventsPerBlock> positionsOut_{};
    std::size_t positionsOutCount_ = 0;
    float beatPhase_ = 0.0f;

    std::unique_ptr<Worker> worker_;  // last: stopped before the rest goes
};

}  // namespace kadro::plugin
