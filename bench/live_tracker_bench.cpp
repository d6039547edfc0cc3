// The live beat tracker's cost: a minute of a drum loop through process() in blocks of
// 512 samples at 22050 Hz, the way the live front ends feed it, and the allocations per
// block once prepared (the benchmark fails when a block allocates). The goal is a minute
// of audio in well under 100 ms of one core.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "beats/live_beat_tracker.h"
#include "testing/allocation_counting/counting_allocator.h"

namespace {

constexpr float rate = 22050.0f;
constexpr std::size_t block = 512;

// Kick on the beat, noise hats between, at 124 BPM.
std::vector<float> minuteOfDrums() {
    std::vector<float> out(static_cast<std::size_t>(60.0 * rate), 0.0f);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double beat = 60.0 / 124.0;
    for (double at = 0.0; at < 60.0; at += beat) {
        const auto start = static_cast<std::size_t>(at * rate);
        for (std::size_t i = 0; i < static_cast<std::size_t>(0.2 * rate) && start + i < out.size();
             ++i) {
            const double t = static_cast<double>(i) / rate;
            out[start + i] += static_cast<float>(0.8 * std::exp(-t * 12.0) *
                                                 std::sin(2.0 * std::numbers::pi * 70.0 * t));
        }
        const auto hat = static_cast<std::size_t>((at + beat / 2.0) * rate);
        for (std::size_t i = 0; i < static_cast<std::size_t>(0.04 * rate) && hat + i < out.size();
             ++i) {
            out[hat + i] += 0.2f * std::exp(-static_cast<float>(i) / 300.0f) * noise(random);
        }
    }
    return out;
}

void BM_LiveBeatTrackerMinuteInBlocksOf512(benchmark::State& state) {
    const std::vector<float> audio = minuteOfDrums();
    kadro::LiveBeatTracker tracker;
    tracker.prepare(rate, block);
    std::size_t blocks = 0;
    std::size_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tracker.reset();
        state.ResumeTiming();
        const std::size_t before = kadro::testing::allocationsOnThisThread();
        for (std::size_t at = 0; at < audio.size(); at += block) {
            const std::size_t n = std::min(block, audio.size() - at);
            benchmark::DoNotOptimize(
                tracker.process(std::span<const float>(audio.data() + at, n)).bpm);
            ++blocks;
        }
        allocations += kadro::testing::allocationsOnThisThread() - before;
    }
    state.counters["allocationsPerBlock"] =
        static_cast<double>(allocations) / static_cast<double>(std::max<std::size_t>(blocks, 1));
    state.counters["bpm"] = tracker.update().bpm;
    if (allocations != 0) {
        state.SkipWithError("a block allocated");
    }
}
BENCHMARK(BM_LiveBeatTrackerMinuteInBlocksOf512)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
