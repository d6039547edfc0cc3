// The real-time path on arbitrary audio: buffers of any length (empty ones too) with
// any float values (NaN, infinities, the largest and the subnormal numbers) and any
// time stamps go through processRealTimeAudio of a streaming detector. No buffer may
// crash the stream or make a result throw, and a reported tempo must be a number.
//
// Input layout (read with FuzzedDataProvider): the analysis schedule and algorithm
// choice, then buffers, each a length, a time stamp (the stream's running clock, or
// eight raw bytes) and a short pattern of samples repeated over the length, so that a
// few bytes fill a buffer. The audio per input is bounded to keep a run quick.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include "detector/bpm_detector.h"
#include "fuzz/fuzz_support.h"

namespace {

using kadro::KadroBPMDetector;

// About 0.75 s at 22050 Hz, some 70 frames: room for beat periods of the default tempo
// range (the shortest is some 22 frames) once the schedule is shortened below, and
// still hundreds of inputs a second.
constexpr std::size_t maxTotalSamples = 1 << 14;
constexpr std::size_t maxBufferLength = 4096;
constexpr int maxBuffers = 256;
constexpr std::size_t maxPatternLength = 64;

double rawDouble(FuzzedDataProvider& input) {
    const auto bits = input.ConsumeIntegral<uint64_t>();
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::vector<float> buffer(FuzzedDataProvider& input, std::size_t length) {
    std::vector<float> pattern(input.ConsumeIntegralInRange<std::size_t>(1, maxPatternLength));
    for (float& value : pattern) {
        value = kadro::fuzzing::sample(input);
    }
    std::vector<float> samples(length);
    for (std::size_t i = 0; i < length; ++i) {
        samples[i] = pattern[i % pattern.size()];
    }
    return samples;
}

void configure(KadroBPMDetector& detector, FuzzedDataProvider& input) {
    // The default schedule waits 8.5 s before the first analysis; a shorter one lets
    // bounded inputs reach the analysis and the reporting, down to a history of one frame.
    KadroBPMDetector::minAnalysisTime = input.ConsumeIntegralInRange<int>(0, 40) * 0.025;
    detector.analysisInterval = input.ConsumeIntegralInRange<int>(0, 20) * 0.05;
    // Any non-empty choice of algorithms; nothing chosen keeps the default set.
    const auto mask = input.ConsumeIntegralInRange<unsigned>(0, 15);
    detector.enabledAlgorithms = kadro::DetectorConfiguration{}.enabledAlgorithms;
    if (mask != 0) {
        detector.enabledAlgorithms.clear();
        for (int bit = 0; bit < 4; ++bit) {
            if ((mask & (1u << bit)) != 0) {
                detector.enabledAlgorithms.insert(kadro::allBPMAlgorithmTypes[bit]);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // One detector for the whole run, as a client keeps one across streams: each input
    // is a stream of its own, begun after a full reset, so that it replays alone. (A new
    // detector per input would spend most of the run starting and joining its queue.)
    static const auto detector = std::make_shared<KadroBPMDetector>();
    FuzzedDataProvider input(data, size);
    detector->streamingQueue().sync([&] {
        detector->resetAll();
        configure(*detector, input);
    });
    detector->startStreaming();

    std::vector<std::future<KadroBPMDetector::AnalysisResult>> results;
    std::size_t total = 0;
    double clock = 0.0;
    for (int i = 0; i < maxBuffers && input.remaining_bytes() > 0 && total < maxTotalSamples; ++i) {
        const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(
            0, std::min(maxBufferLength, maxTotalSamples - total));
        const double timestamp = input.ConsumeBool() ? clock : rawDouble(input);
        results.push_back(detector->processRealTimeAudio(buffer(input, length), timestamp));
        total += length;
        clock += static_cast<double>(length) / detector->sampleRate;
    }
    detector->stopStreaming();

    for (auto& result : results) {
        const KadroBPMDetector::AnalysisResult r = result.get();
        if (r.bpm && !std::isfinite(*r.bpm)) {
            std::abort();  // a tempo that is not a number reached the client
        }
    }
    return 0;
}
