// kadro: runs the spectral front end over a generated drum-like signal and prints a
// one-line summary of its onset strength.

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "diagnostics/logging.h"
#include "spectral/kadro_spectral_flux.h"
#include "spectral/signal_utils.h"

int main() {
    using namespace kadro;
    constexpr float sampleRate = 22050.0f;
    constexpr int seconds = 10;
    constexpr double bpm = 120.0;
    std::vector<float> samples(static_cast<std::size_t>(sampleRate) * seconds, 0.0f);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const auto beat = static_cast<std::size_t>(sampleRate * 60.0 / bpm);
    for (std::size_t start = 0; start < samples.size(); start += beat) {
        for (std::size_t i = 0; i < 2000 && start + i < samples.size(); ++i) {
            const float t = static_cast<float>(i) / sampleRate;
            const float decay = std::exp(-t * 40.0f);
            samples[start + i] +=
                decay * (0.6f * std::sin(2.0f * std::numbers::pi_v<float> * 60.0f * t) +
                         0.3f * noise(random));
        }
    }
    KadroSpectralFlux flux(sampleRate, 2048, 3, 30.0f, 11025.0f);
    const auto& history = flux.processBuffer(samples, 200);
    const auto strength = kadro_autocorr(history[0], true);
    // Strongest lag between 0.3 s and 1.5 s of the low band's onset strength.
    const int64_t lo = static_cast<int64_t>(0.3 * sampleRate / 200);
    const int64_t hi = static_cast<int64_t>(1.5 * sampleRate / 200);
    int64_t bestLag = lo;
    for (int64_t lag = lo; lag <= hi && lag < static_cast<int64_t>(strength.size()); ++lag) {
        if (strength[static_cast<std::size_t>(lag)] > strength[static_cast<std::size_t>(bestLag)]) {
            bestLag = lag;
        }
    }
    const double tempo = 60.0 * sampleRate / (200.0 * static_cast<double>(bestLag));
    writeLine("kadro: " + std::to_string(history[0].size()) + " flux frames of a generated " +
              std::to_string(seconds) + " s groove at " + f1(bpm) + " BPM; strongest period " +
              std::to_string(bestLag) + " frames (" + f1(tempo) + " BPM)");
    return 0;
}
