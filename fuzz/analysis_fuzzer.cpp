// The analysis layer's whole-recording analyses on arbitrary samples at arbitrary rates
// with arbitrary options: tempo, beats and onsets of whatever a caller may hand over
// (NaN, infinities, the largest and the subnormal numbers, silence, rates the analyses
// refuse). Every call must return a value, never throw or crash; a result must hold
// numbers, beats and onsets in ascending order.
//
// Input layout (read with FuzzedDataProvider): the analyses' options and the shortest
// length the tempo analysis takes, the sample rate, then a short pattern of samples
// repeated over the length, so that a few bytes fill a recording. The audio per input is
// bounded to keep a run quick.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "analysis/beat_analysis.h"
#include "analysis/onset_analysis.h"
#include "analysis/tempo_analysis.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace kadro;

constexpr std::size_t maxSamples = 1 << 16;  // about 3 s at 22050 Hz
constexpr std::size_t maxPatternLength = 256;

double sampleRate(FuzzedDataProvider& input) {
    static constexpr double rates[] = {
        22050.0, 44100.0, 8000.0,   1000.0,  768000.0,
        999.0,   0.0,     -22050.0, 22050.5, std::numeric_limits<double>::quiet_NaN()};
    return input.ConsumeBool() ? input.PickValueInArray(rates)
                               : input.ConsumeFloatingPoint<double>();
}

std::optional<float> maybeTempo(FuzzedDataProvider& input) {
    if (!input.ConsumeBool()) {
        return std::nullopt;
    }
    return input.ConsumeBool() ? input.ConsumeFloatingPointInRange<float>(1.0f, 1000.0f)
                               : input.ConsumeFloatingPoint<float>();
}

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

bool finite(float value) {
    return std::isfinite(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The default 8.5 s would leave the tempo estimate unreached by bounded inputs.
    KadroBPMDetector::minAnalysisTime = input.ConsumeIntegralInRange<int>(0, 30) * 0.1;
    const TempoAnalysisOptions tempoOptions{
        .method = input.ConsumeBool() ? TempoMethod::tempogram : TempoMethod::windowed,
        .range = {.min = maybeTempo(input), .max = maybeTempo(input)},
        .candidates = input.ConsumeIntegralInRange<std::size_t>(0, 24),
        .loop = input.ConsumeBool()};
    const BeatAnalysisOptions beatOptions{
        .minBPM = input.ConsumeFloatingPointInRange<float>(0.0f, 500.0f),
        .maxBPM = input.ConsumeFloatingPointInRange<float>(0.0f, 500.0f),
        .bpm = maybeTempo(input),
        .tightness = input.ConsumeFloatingPoint<float>()};
    const OnsetAnalysisOptions onsetOptions{.thresholdDelta = input.ConsumeFloatingPoint<float>(),
                                            .bpmHint = maybeTempo(input)};
    const double rate = sampleRate(input);
    const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, maxSamples);
    std::vector<float> pattern(input.ConsumeIntegralInRange<std::size_t>(1, maxPatternLength));
    for (float& value : pattern) {
        value = fuzzing::sample(input);
    }
    std::vector<float> samples(length);
    for (std::size_t i = 0; i < length; ++i) {
        samples[i] = pattern[i % pattern.size()];
    }

    if (const auto tempo = TempoAnalysis(tempoOptions).analyseSamples(samples, rate)) {
        check(finite(tempo->bpm) && tempo->bpm > 0.0f);
        check(!tempoOptions.range.min || tempo->bpm >= *tempoOptions.range.min * 0.999f);
        check(!tempoOptions.range.max || tempo->bpm <= *tempoOptions.range.max * 1.001f);
        if (tempo->assessment) {
            check(tempo->assessment->candidates.size() <= tempoOptions.candidates);
            check(tempo->assessment->confidence >= 0.0f && tempo->assessment->confidence <= 1.0f);
        }
    } else {
        check(!tempo.error().description.empty());
    }
    if (const auto beats = BeatAnalysis(beatOptions).analyseSamples(samples, rate)) {
        for (std::size_t i = 0; i < beats->beats.size(); ++i) {
            check(std::isfinite(beats->beats[i].time));
            check(i == 0 || beats->beats[i].time > beats->beats[i - 1].time);
            check(beats->beats[i].downbeat.has_value() == beats->bars.has_value());
        }
    } else {
        check(!beats.error().description.empty());
    }
    if (const auto onsets = OnsetAnalysis(onsetOptions).analyseSamples(samples, rate)) {
        for (std::size_t i = 0; i < onsets->onsets.size(); ++i) {
            check(std::isfinite(onsets->onsets[i].timestamp));
            check(i == 0 || onsets->onsets[i].timestamp >= onsets->onsets[i - 1].timestamp);
        }
    } else {
        check(!onsets.error().description.empty());
    }
    return 0;
}
