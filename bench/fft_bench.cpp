// Cost of the transforms behind the FFT seam, per library built in, and a check that
// the per-frame path (transform, bands, flux) allocates nothing.

#include <benchmark/benchmark.h>

#include <complex>
#include <cstdlib>
#include <iterator>
#include <new>
#include <random>
#include <vector>

#include "detector/bpm_detector.h"
#include "detector/frame_meter.h"
#include "platform/fft_backend.h"
#include "spectral/kadro_fft.h"
#include "testing/allocation_counting/counting_allocator.h"

namespace {

std::vector<float> noiseFrame(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> frame(n);
    for (auto& v : frame) {
        v = dist(random);
    }
    return frame;
}

kadro::FFTLibrary libraryOf(const benchmark::State& state) {
    return kadro::builtInFFTLibraries()[static_cast<std::size_t>(state.range(0))];
}

void nameLibraries(benchmark::internal::Benchmark* b) {
    b->ArgName("library");
    for (std::size_t i = 0; i < kadro::builtInFFTLibraries().size(); ++i) {
        b->Arg(static_cast<int64_t>(i));
    }
}

void BM_RealForward2048(benchmark::State& state) {
    const kadro::FFTLibrary library = libraryOf(state);
    state.SetLabel(kadro::fftLibraryName(library));
    kadro::RealFFTBackend backend(2048, library);
    const auto frame = noiseFrame(2048, 1);
    std::vector<std::complex<float>> spectrum(1025);
    for (auto _ : state) {
        backend.forward(frame.data(), spectrum.data());
        benchmark::DoNotOptimize(spectrum.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RealForward2048)->Apply(nameLibraries);

// The autocorrelation's transform: 9 s of flux at 22050 / 200 frames per second pads
// to 2048 complex values.
void BM_ComplexDouble2048(benchmark::State& state) {
    const kadro::FFTLibrary library = libraryOf(state);
    state.SetLabel(kadro::fftLibraryName(library));
    const kadro::ComplexDoubleFFTBackend backend(
        2048, kadro::ComplexDoubleFFTBackend::Direction::forward, library);
    const auto real = noiseFrame(2048, 2);
    std::vector<std::complex<double>> input(real.begin(), real.end());
    std::vector<std::complex<double>> output(2048);
    for (auto _ : state) {
        backend.transform(input.data(), output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ComplexDouble2048)->Apply(nameLibraries);

// KadroFFT::fftForward with the build's default library: window, transform, power.
void BM_FFTForward2048(benchmark::State& state) {
    state.SetLabel(kadro::fftLibraryName(kadro::defaultFFTLibrary()));
    kadro::KadroFFT fft(2048, 22050.0f);
    const auto a = noiseFrame(2048, 1);
    const auto b = noiseFrame(2048, 5);
    bool flip = false;
    for (auto _ : state) {
        fft.fftForward(flip ? a : b);
        flip = !flip;
        benchmark::DoNotOptimize(fft.magnitudes().data());
    }
}
BENCHMARK(BM_FFTForward2048);

// Times `frame` once per iteration and reports the allocations it made per frame; the
// benchmark fails with `failure` when it made any.
template <typename Frame>
void timeFramesCountingAllocations(benchmark::State& state, const Frame& frame,
                                   const char* failure) {
    std::size_t frames = 0;
    const std::size_t before = kadro::testing::allocationsOnThisThread();
    for (auto _ : state) {
        frame();
        ++frames;
    }
    const std::size_t allocations = kadro::testing::allocationsOnThisThread() - before;
    state.counters["allocationsPerFrame"] =
        static_cast<double>(allocations) / static_cast<double>(frames);
    if (allocations != 0) {
        state.SkipWithError(failure);
    }
}

// One frame through the detector's shared transform and its three analysers' bands and
// flux, as every hop of the real-time path does. Fails when a frame allocates.
void BM_FluxFrameAllocatesNothing(benchmark::State& state) {
    kadro::KadroBPMDetector detector;
    detector.setupCommon();
    const auto a = noiseFrame(2048, 3);
    const auto b = noiseFrame(2048, 4);
    const auto analysers = {detector.spectralFlux1.get(), detector.spectralFlux2.get(),
                            detector.spectralFlux3.get()};
    // The histories grow by one value per frame and are trimmed from the front, as the
    // detector keeps them to a fixed span; after a warm-up their capacity suffices.
    bool flip = false;
    const auto frame = [&] {
        benchmark::DoNotOptimize(detector.calculateFlux(flip ? a : b));
        flip = !flip;
        if (detector.spectralFlux1->fluxHistory()[0].size() > 4096) {
            for (auto* flux : analysers) {
                flux->trimHistory(2048);
            }
        }
    };
    for (int i = 0; i < 8192; ++i) {
        frame();
    }
    timeFramesCountingAllocations(state, frame, "the per-frame flux path allocated");
}
BENCHMARK(BM_FluxFrameAllocatesNothing)->Iterations(100000);

// One frame through a FrameMeter, as the helpers of an offline estimate measure the
// frames of a stretch: transform, bands and flux of the detector's running analysers.
// Fails when a frame allocates.
void BM_MeterFrameAllocatesNothing(benchmark::State& state) {
    kadro::KadroBPMDetector detector;
    detector.enabledAlgorithms.insert(std::begin(kadro::allBPMAlgorithmTypes),
                                      std::end(kadro::allBPMAlgorithmTypes));
    detector.setupCommon();
    kadro::FrameMeter meter(detector);
    const auto a = noiseFrame(2048, 3);
    const auto b = noiseFrame(2048, 4);
    bool flip = false;
    const auto frame = [&] {
        benchmark::DoNotOptimize(meter.measure(flip ? a : b).averageMagnitude);
        flip = !flip;
    };
    timeFramesCountingAllocations(state, frame, "measuring a frame allocated");
}
BENCHMARK(BM_MeterFrameAllocatesNothing)->Iterations(100000);

}  // namespace

BENCHMARK_MAIN();
