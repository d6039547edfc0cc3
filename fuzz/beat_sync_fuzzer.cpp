// The beat-sync engine on arbitrary operations, with either method of finding its grid:
// sample blocks of any values, tempo updates with any floats and time stamps, the live
// tracker's steps, the lifecycle in any order, actions added
// and removed, odd settings (latencies, phase offsets, intervals, anchors, correction
// factors), and a manual clock moved so that timers fire. No sequence may crash, hang
// or leak, and every action trigger must run on the main queue.
//
// Input layout (read with FuzzedDataProvider): a window length and correction settings,
// then operations, each an opcode and its arguments. The window is kept short (at most
// a fifth of a second) so that a detection pass costs a fraction of a millisecond.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "beats/beat_sync.h"
#include "platform/host_clock.h"
#include "platform/main_queue.h"

namespace {

using kadro::KadroBeatSync;

constexpr int maxOperations = 64;
constexpr std::size_t maxBlockLength = 4096;
constexpr std::size_t maxPatternLength = 64;
constexpr int maxDetectionPasses = 3;
// Clock time per input: each timer firing is a hand-off to the timer queue's thread, and
// an interval of a millisecond fires a thousand times a second.
constexpr double maxClockTime = 1.0;  // seconds

class CountingAction final : public kadro::BeatSyncAction {
  public:
    explicit CountingAction(double latency) : latency_(latency) {}
    double latency() const override { return latency_; }
    void trigger() override { ++triggers; }
    void prepare() override { ++prepared; }
    void stop() override { ++stopped; }
    int triggers = 0;
    int prepared = 0;
    int stopped = 0;

  private:
    double latency_;
};

double anyDouble(FuzzedDataProvider& input) {
    if (input.ConsumeBool()) {
        return input.ConsumeFloatingPointInRange(-10.0, 10.0);
    }
    const auto bits = input.ConsumeIntegral<uint64_t>();
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float anyFloat(FuzzedDataProvider& input) {
    if (input.ConsumeBool()) {
        return input.ConsumeFloatingPointInRange(-50.0f, 300.0f);
    }
    const auto bits = input.ConsumeIntegral<uint32_t>();
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::vector<float> block(FuzzedDataProvider& input) {
    const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, maxBlockLength);
    std::vector<float> pattern(input.ConsumeIntegralInRange<std::size_t>(1, maxPatternLength));
    for (float& value : pattern) {
        value =
            input.ConsumeBool() ? anyFloat(input) : input.ConsumeFloatingPointInRange(-1.0f, 1.0f);
    }
    std::vector<float> samples(length);
    for (std::size_t i = 0; i < length; ++i) {
        samples[i] = pattern[i % pattern.size()];
    }
    return samples;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    auto clock = std::make_shared<kadro::ManualHostClock>(0.0);
    kadro::MainQueue mainQueue;
    std::vector<std::shared_ptr<CountingAction>> actions;
    {
        KadroBeatSync sync(clock, mainQueue);
        auto configuration = sync.configuration();
        configuration.analysisWindowSeconds = input.ConsumeFloatingPointInRange(0.0, 0.2);
        configuration.tempoCorrectionFactor = input.ConsumeFloatingPointInRange(0.0, 2.0);
        configuration.minimumConfidence = input.ConsumeFloatingPointInRange(0.0f, 1.0f);
        configuration.resyncThresholdBPM = input.ConsumeFloatingPointInRange(0.0f, 10.0f);
        configuration.method =
            input.ConsumeBool() ? kadro::BeatSyncMethod::tracker : kadro::BeatSyncMethod::detection;
        sync.setConfiguration(configuration);

        int passes = 0;
        double clockLeft = maxClockTime;
        double audioTime = 0.0;
        for (int op = 0; op < maxOperations && input.remaining_bytes() > 0; ++op) {
            switch (input.ConsumeIntegralInRange<int>(0, 12)) {
                case 0: {
                    const auto samples = block(input);
                    audioTime += static_cast<double>(samples.size()) / 22050.0;
                    sync.appendSamples(samples, audioTime);
                    break;
                }
                case 1:
                    if (passes++ < maxDetectionPasses) {
                        sync.updateBPM(anyFloat(input),
                                       input.ConsumeBool() ? audioTime : anyDouble(input));
                    }
                    break;
                case 2:
                    sync.start();
                    break;
                case 3:
                    sync.stop();
                    break;
                case 4:
                    input.ConsumeBool() ? sync.suspend() : sync.resume();
                    break;
                case 5:
                    sync.togglePhase();
                    break;
                case 6: {
                    auto action = std::make_shared<CountingAction>(anyDouble(input));
                    actions.push_back(action);
                    sync.addAction(action);
                    if (input.ConsumeBool()) {
                        sync.addAction(action);
                    }
                    break;
                }
                case 7:
                    if (!actions.empty()) {
                        const auto index =
                            input.ConsumeIntegralInRange<std::size_t>(0, actions.size() - 1);
                        sync.removeAction(actions[index]);
                    }
                    break;
                case 8: {
                    const double step = input.ConsumeFloatingPointInRange(0.0, clockLeft);
                    clockLeft -= step;
                    clock->advance(step);
                    mainQueue.drain();
                    break;
                }
                case 9:
                    sync.measuredInputLatency = anyDouble(input);
                    sync.phaseOffset = anyDouble(input);
                    sync.isTempoLocked = input.ConsumeBool();
                    break;
                case 10:
                    // Writers the engine must survive: the grid itself.
                    sync.setBeatIntervalSeconds(anyDouble(input));
                    sync.anchorBeatWallTime = anyDouble(input);
                    sync.anchorAudioTimestamp = anyDouble(input);
                    break;
                case 11: {
                    auto changed = sync.configuration();
                    changed.waveformRefinementFilter =
                        input.ConsumeBool() ? kadro::WaveformRefinementFilter::lowpass
                                            : kadro::WaveformRefinementFilter::highpass;
                    changed.analysisWindowSeconds = input.ConsumeFloatingPointInRange(0.0, 0.2);
                    sync.setConfiguration(changed);
                    break;
                }
                case 12:
                    // The tracker's step (nothing with the detection method).
                    sync.advance(input.ConsumeBool() ? audioTime : anyDouble(input));
                    (void)sync.trackerUpdate().bpm;
                    break;
            }
        }
        clock->advance(clockLeft);
    }
    // The engine is gone: nothing fires any more, and queued triggers still run.
    clock->advance(1.0);
    mainQueue.drain();
    if (mainQueue.pendingCount() != 0) {
        __builtin_trap();
    }
    return 0;
}
