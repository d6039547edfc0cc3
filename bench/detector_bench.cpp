// Cost of the detector's analysis and of the real-time path.

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <vector>

#include "analysis/live_follower.h"
#include "detector/bpm_detector.h"
#include "detector/stretch_framer.h"
#include "spectral/tempo_arithmetic.h"
#include "spectral/whole_recording_framer.h"

namespace {

// A drum-like loop: kicks, snares and off-beat hats from decaying sines and noise.
std::vector<float> groove(double bpm, double seconds, float rate) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0f);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double beat = kadro::secondsPerBeat(bpm);
    for (int n = 0; n * beat < seconds; ++n) {
        const auto start = static_cast<std::size_t>(n * beat * rate);
        const auto hat = static_cast<std::size_t>((n + 0.5) * beat * rate);
        for (std::size_t i = 0; i < 4000 && start + i < out.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            out[start + i] += static_cast<float>(
                n % 2 == 0 ? 0.9 * std::exp(-t * 12) * std::sin(2 * std::numbers::pi * 60 * t)
                           : std::exp(-t * 25) * 0.5 * noise(random));
        }
        for (std::size_t i = 0; i < 1000 && hat + i < out.size(); ++i) {
            out[hat + i] += 0.15f * std::exp(-static_cast<float>(i) / 200.0f) * noise(random);
        }
    }
    return out;
}

long residentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * 4;
}

void BM_DoAnalysisFullHistory(benchmark::State& state) {
    kadro::KadroBPMDetector detector;
    detector.setupCommon();
    const auto audio = groove(120, 9.5, 22050.0f);
    double t = 0;
    for (std::size_t s = 0; s + 2048 <= audio.size(); s += 200, t += 200.0 / 22050.0) {
        detector.analyzeAudioChunk(t, std::span<const float>(audio).subspan(s, 2048));
    }
    for (auto _ : state) {
        detector.doAnalysis(t);
    }
    state.counters["historyFrames"] = static_cast<double>(detector.fluxHistory()->at(0).size());
}
BENCHMARK(BM_DoAnalysisFullHistory)->Unit(benchmark::kMicrosecond);

// 60 s of audio through the stream API in 512-sample buffers. The work runs on the
// detector's queue, so the process's CPU time is the cost (CPU column; divided by 60 s,
// the share of one core) and real time the wait.
void BM_RealTime60Seconds(benchmark::State& state) {
    const auto audio = groove(120, 60, 22050.0f);
    for (auto _ : state) {
        auto detector = std::make_shared<kadro::KadroBPMDetector>();
        detector->startStreaming();
        std::future<kadro::KadroBPMDetector::AnalysisResult> last;
        for (std::size_t i = 0; i < audio.size(); i += 512) {
            const std::size_t n = std::min<std::size_t>(512, audio.size() - i);
            last = detector->processRealTimeAudio(
                std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(i),
                                   audio.begin() + static_cast<std::ptrdiff_t>(i + n)),
                static_cast<double>(i) / 22050.0);
        }
        benchmark::DoNotOptimize(last.get());
    }
}
BENCHMARK(BM_RealTime60Seconds)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The same 60 s as the live callers used to play them: each buffer's answer awaited
// before the next buffer goes (a future and a hop to the queue's thread per buffer).
void BM_RealTime60SecondsAwaitingEachBuffer(benchmark::State& state) {
    const auto audio = groove(120, 60, 22050.0f);
    for (auto _ : state) {
        auto detector = std::make_shared<kadro::KadroBPMDetector>();
        detector->startStreaming();
        kadro::KadroBPMDetector::AnalysisResult last;
        for (std::size_t i = 0; i < audio.size(); i += 512) {
            const std::size_t n = std::min<std::size_t>(512, audio.size() - i);
            last = detector
                       ->processRealTimeAudio(
                           std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(i),
                                              audio.begin() + static_cast<std::ptrdiff_t>(i + n)),
                           static_cast<double>(i) / 22050.0)
                       .get();
        }
        benchmark::DoNotOptimize(last);
    }
}
BENCHMARK(BM_RealTime60SecondsAwaitingEachBuffer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The same 60 s through the live follower, which runs the stream step on the calling
// thread: tempo only (argument 0) or with the beat-sync engine on the simulated clock (1).
void BM_LiveFollower60Seconds(benchmark::State& state) {
    const auto audio = groove(120, 60, 22050.0f);
    const bool beats = state.range(0) != 0;
    int64_t triggers = 0;
    for (auto _ : state) {
        kadro::MainQueue queue;
        kadro::LiveFollower follower({.maxBlock = 512, .followBeats = beats}, queue);
        follower.prepare();
        triggers = 0;
        for (std::size_t i = 0; i < audio.size(); i += 512) {
            const auto& report = follower.process(std::span<const float>(audio).subspan(
                i, std::min<std::size_t>(512, audio.size() - i)));
            triggers += static_cast<int64_t>(report.triggers.size());
        }
    }
    state.counters["triggers"] = static_cast<double>(triggers);
}
BENCHMARK(BM_LiveFollower60Seconds)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Ten minutes of streaming on the calling thread: resident memory after the first
// minute and at the end.
void BM_TenMinuteStreamMemory(benchmark::State& state) {
    const auto minute = groove(120, 60, 22050.0f);
    for (auto _ : state) {
        kadro::KadroBPMDetector detector;
        detector.setupCommon();
        long afterFirstMinute = 0;
        for (int m = 0; m < 10; ++m) {
            for (std::size_t i = 0; i < minute.size(); i += 512) {
                const std::size_t n = std::min<std::size_t>(512, minute.size() - i);
                detector.processStreamingSamples(std::span<const float>(minute).subspan(i, n),
                                                 60.0 * m + static_cast<double>(i) / 22050.0);
            }
            if (m == 0) {
                afterFirstMinute = residentKilobytes();
            }
        }
        state.counters["rssAfter1minKB"] = static_cast<double>(afterFirstMinute);
        state.counters["rssAfter10minKB"] = static_cast<double>(residentKilobytes());
        state.counters["reports"] = static_cast<double>(detector.bpmGenerationCounter);
    }
}
BENCHMARK(BM_TenMinuteStreamMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// The frames and analyses of an offline estimate of 60 s, delivered in 16384-sample
// blocks as a decoder does: one after the other (argument 0) or measured in stretches
// with that many helper threads. Real time is the wait; on a machine whose other cores
// are busy the helpers gain nothing.
void BM_Offline60SecondsFrames(benchmark::State& state) {
    const auto audio = groove(120, 60, 22050.0f);
    const auto helpers = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto worker = std::make_shared<kadro::KadroBPMDetector>();
        worker->setupCommon();
        worker->trimHistoriesAtAnalyses = true;
        const double rate = worker->sampleRate;
        const auto feed = [&audio](auto& framer) {
            for (std::size_t i = 0; i < audio.size(); i += 16384) {
                framer.append(std::span<const float>(audio).subspan(
                    i, std::min<std::size_t>(16384, audio.size() - i)));
            }
            framer.finish();
        };
        if (helpers == 0) {
            kadro::WholeRecordingFramer framer(
                worker->chunkSize, worker->hopSize, [&](int64_t start, auto frame) {
                    worker->analyzeAudioChunk(static_cast<double>(start) / rate, frame);
                });
            feed(framer);
        } else {
            kadro::StretchFramer framer(*worker, worker->hopSize, {.helpers = helpers},
                                        [&](int64_t start, const kadro::MeasuredFrame& frame) {
                                            worker->analyzeMeasuredFrame(
                                                static_cast<double>(start) / rate, frame);
                                        });
            feed(framer);
        }
        benchmark::DoNotOptimize(worker->lastReportedBPMs.data());
    }
}
BENCHMARK(BM_Offline60SecondsFrames)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
