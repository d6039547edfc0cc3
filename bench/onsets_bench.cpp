// Cost of the beat sync engine's analysis: onsets of a 4-second window, then beats.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "beats/beat_detector.h"
#include "spectral/onset_detector.h"

namespace {

constexpr float kRate = 22050.0f;

// Dense music-like audio: a bass line, a chord pad, kick and snare hits, off-beat hats
// and a noise bed, at 120 BPM.
std::vector<float> denseMusic(double seconds) {
    const auto count = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> out(count, 0.0f);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double twoPi = 2.0 * std::numbers::pi;
    const double beat = 0.5;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double inBeat = std::fmod(t, beat);
        const double inHalf = std::fmod(t + beat / 2.0, beat);
        const auto beatNumber = static_cast<int64_t>(t / beat);
        const double bass = 0.25 * std::sin(twoPi * (beatNumber % 4 < 2 ? 55.0 : 73.4) * t);
        const double pad = 0.08 * (std::sin(twoPi * 220.0 * t) + std::sin(twoPi * 277.2 * t) +
                                   std::sin(twoPi * 329.6 * t));
        double drums = 0.0;
        if (beatNumber % 2 == 0) {
            drums += 0.8 * std::exp(-inBeat * 12.0) *
                     std::sin(twoPi * (50.0 + 90.0 * std::exp(-inBeat * 30.0)) * inBeat);
        } else {
            drums += 0.5 * std::exp(-inBeat * 25.0) * noise(random);
        }
        drums += 0.15 * std::exp(-inHalf * 90.0) * noise(random);
        out[i] = static_cast<float>(bass + pad + drums + 0.02 * noise(random));
    }
    return out;
}

void BM_DetectOnsetPeaks4sAt22050(benchmark::State& state) {
    const auto samples = denseMusic(4.0);  // 88200 samples
    kadro::KadroOnsetDetector detector(kRate, 200, 2048, 60.0f, 180.0f, 3);
    detector.bpmHint = 120.0f;
    std::size_t peaks = 0;
    for (auto _ : state) {
        const auto found = detector.detectOnsetPeaks(samples, false);
        peaks = found.size();
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["peaks"] = static_cast<double>(peaks);
}
BENCHMARK(BM_DetectOnsetPeaks4sAt22050)->Unit(benchmark::kMillisecond);

void BM_DetectBeats40Onsets(benchmark::State& state) {
    // 40 onsets over 10 s: beats every 0.5 s with weaker off-beats and a little jitter.
    std::vector<kadro::OnsetPeak> onsets;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> jitter(-0.01, 0.01);
    for (int64_t k = 0; k < 40; ++k) {
        const bool onBeat = k % 2 == 0;
        onsets.push_back(
            kadro::OnsetPeak{.index = k * 27,
                             .magnitude = onBeat ? 800.0f : 300.0f,
                             .timestamp = 0.25 * static_cast<double>(k) + 0.1 + jitter(random)});
    }
    const kadro::KadroBeatDetector detector(kRate, 200);
    for (auto _ : state) {
        const auto beats = detector.detectBeats(onsets, 120.0f);
        benchmark::DoNotOptimize(beats.data());
    }
}
BENCHMARK(BM_DetectBeats40Onsets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
