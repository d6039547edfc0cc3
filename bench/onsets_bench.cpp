// Cost of the beat sync engine's analysis: onsets of a 4-second window, then beats;
// a whole detection pass of the engine and the audio thread's append.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "beats/beat_detector.h"
#include "beats/beat_sync.h"
#include "spectral/onset_detector.h"

namespace {

constexpr float kRate = 22050.0f;

// Dense music-like audio at 120 BPM: a bass line and a chord pad that change every beat,
// the pad with a tremolo, kick and snare hits, accented sixteenth-note hats and a noise
// bed. Dense enough that the onset envelope is not sparse, so the filtered refinement runs.
std::vector<float> denseMusic(double seconds) {
    const auto count = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> out(count, 0.0f);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double twoPi = 2.0 * std::numbers::pi;
    const double beat = 0.5;
    const double sixteenth = beat / 4.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double inBeat = std::fmod(t, beat);
        const double inSixteenth = std::fmod(t, sixteenth);
        const auto beatNumber = static_cast<int64_t>(t / beat);
        const auto step = static_cast<int64_t>(t / sixteenth);
        // Bass and a chord pad that change every beat, with a tremolo.
        const double root = (beatNumber % 4 < 2 ? 55.0 : 73.4);
        const double tremolo = 0.6 + 0.4 * std::sin(twoPi * 6.0 * t);
        const double bass = 0.2 * std::sin(twoPi * root * t);
        const double chord = beatNumber % 2 == 0 ? 1.0 : 1.189;
        const double pad =
            0.07 * tremolo *
            (std::sin(twoPi * 220.0 * chord * t) + std::sin(twoPi * 277.2 * chord * t) +
             std::sin(twoPi * 329.6 * chord * t) + std::sin(twoPi * 1318.5 * chord * t));
        double drums = 0.0;
        if (beatNumber % 2 == 0) {
            drums += 0.8 * std::exp(-inBeat * 12.0) *
                     std::sin(twoPi * (50.0 + 90.0 * std::exp(-inBeat * 30.0)) * inBeat);
        } else {
            drums += 0.5 * std::exp(-inBeat * 25.0) * noise(random);
        }
        // Sixteenth-note hats with accents.
        const double accent = step % 2 == 0 ? 0.12 : 0.06;
        drums += accent * std::exp(-inSixteenth * 60.0) * noise(random);
        out[i] = static_cast<float>(bass + pad + drums + 0.01 * noise(random));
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
    state.counters["sparse"] =
        detector.isEnvelopeSparse(detector.createOnsetEnvelope(*detector.lastFluxHistory)) ? 1 : 0;
}
BENCHMARK(BM_DetectOnsetPeaks4sAt22050)->Unit(benchmark::kMillisecond);

// The same window without the flux front end: envelope, threshold, peaks, the filtered
// refinement and merging. The difference to the full pipeline is the transform cost.
void BM_OnsetStagesAfterFlux4s(benchmark::State& state) {
    const auto samples = denseMusic(4.0);
    kadro::KadroOnsetDetector detector(kRate, 200, 2048, 60.0f, 180.0f, 3);
    detector.bpmHint = 120.0f;
    detector.detectOnsetPeaks(samples, false);
    const auto history = *detector.lastFluxHistory;
    for (auto _ : state) {
        const auto found = detector.detectOnsetPeaksFromFullHistory(
            history, std::span<const float>(samples), false);
        benchmark::DoNotOptimize(found.data());
    }
}
BENCHMARK(BM_OnsetStagesAfterFlux4s)->Unit(benchmark::kMillisecond);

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

// One detection pass of the beat sync engine: a tempo update while it looks for the beat,
// over a full 4-second window (onsets, beats, the best beat). The threshold is out of
// reach, so that every update runs a full pass.
void BM_BeatSyncDetectionPass4s(benchmark::State& state) {
    const auto samples = denseMusic(4.0);
    kadro::KadroBeatSync sync(std::make_shared<kadro::ManualHostClock>(0.0));
    auto configuration = sync.configuration();
    configuration.minimumConfidence = 2.0f;
    sync.setConfiguration(configuration);
    sync.appendSamples(samples, 4.0);
    sync.start();
    for (auto _ : state) {
        sync.updateBPM(120.0f, 4.0);
    }
}
BENCHMARK(BM_BeatSyncDetectionPass4s)->Unit(benchmark::kMillisecond);

// The audio thread's part: 512 samples into the full window.
void BM_BeatSyncAppend512(benchmark::State& state) {
    const auto samples = denseMusic(4.0);
    kadro::KadroBeatSync sync(std::make_shared<kadro::ManualHostClock>(0.0));
    sync.appendSamples(samples, 4.0);
    std::size_t at = 0;
    for (auto _ : state) {
        sync.appendSamples(std::span(samples).subspan(at, 512), 0.0);
        at = (at + 512) % (samples.size() - 512);
    }
}
BENCHMARK(BM_BeatSyncAppend512)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
