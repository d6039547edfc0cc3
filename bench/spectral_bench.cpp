// Cost of one analysis frame of the spectral front end.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "spectral/autocorrelation.h"
#include "spectral/kadro_fft.h"
#include "spectral/kadro_spectral_flux.h"

namespace {

// Each benchmark times calls on seeded uniform noise that is made before its timed loop, so the
// cost of filling frames stays out of the measurement and the input is the same on each run. The
// FFT and flux benchmarks carry one object and a flip flag from pass to pass, while the
// autocorrelation benchmark calls a free function on one fixed frame.
std::vector<float> noiseFrame(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> frame(n);
    for (auto& v : frame) {
        v = dist(random);
    }
    return frame;
}

// Alternates two frames: a frame identical to the last one transformed would be served
// from the transform seam's one-frame memory.
void BM_FFTForward2048(benchmark::State& state) {
    kadro::KadroFFT fft(2048, 22050.0f);
    const auto a = noiseFrame(2048, 1);
    const auto b = noiseFrame(2048, 5);
    bool flip = false;
    for (auto _ : state) {
        fft.fftForward(flip ? a : b);
        flip = !flip;
        // Marks the spectrum as used, so the compiler can't drop the transform as dead work.
        benchmark::DoNotOptimize(fft.magnitudes().data());
    }
}
BENCHMARK(BM_FFTForward2048);

void BM_SpectralFluxProcessChunk2048x3(benchmark::State& state) {
    kadro::KadroSpectralFlux flux(22050.0f, 2048, 3, 30.0f, 11025.0f);
    const auto a = noiseFrame(2048, 2);
    const auto b = noiseFrame(2048, 3);
    bool flip = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(flux.processChunk(flip ? a : b));
        flip = !flip;
        // Keeps the stored flux from growing with the iteration count. The check and the
        // occasional trim run inside the timed loop, so their cost is part of the result.
        if (flux.fluxHistory()[0].size() > 4096) {
            flux.trimHistory(2048);
        }
    }
}
BENCHMARK(BM_SpectralFluxProcessChunk2048x3);

void BM_Autocorr994(benchmark::State& state) {
    const auto x = noiseFrame(994, 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kadro::kadro_autocorr(x, true));
    }
}
BENCHMARK(BM_Autocorr994);

}  // namespace

BENCHMARK_MAIN();
