#pragma once
// Pitch classes: the twelve equal-tempered semitones whatever the octave (A = 440 Hz),
// 0 for C, 1 for C sharp, ... 11 for B. A spectrum folded onto them (its pitch-class
// profile) reads the harmony: the beat tracker's harmony rule and the bar finder both
// fold their spectra through pitchClassBins.

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kadro {

// The pitch class of a frequency, to the nearest semitone.
inline int pitchClassOf(double hz) {
    const long midi = std::lround(69.0 + 12.0 * std::log2(hz / 440.0));
    return static_cast<int>(((midi % 12) + 12) % 12);
}

struct PitchClassBin {
    std::size_t bin;
    std::size_t pitchClass;
};

// The bins 1 ... lastBin of a spectrum of `fftSize` samples at `sampleRate` whose
// centre frequency lies in [lowestHz, highestHz], in ascending order, each with its pitch
// class.
inline std::vector<PitchClassBin> pitchClassBins(std::size_t fftSize, double sampleRate,
                                                 std::size_t lastBin, double lowestHz,
                                                 double highestHz) {
    std::vector<PitchClassBin> bins;
    for (std::size_t k = 1; k <= lastBin; ++k) {
        const double hz = static_cast<double>(k) * sampleRate / static_cast<double>(fftSize);
        if (hz >= lowestHz && hz <= highestHz) {
            bins.push_back({k, static_cast<std::size_t>(pitchClassOf(hz))});
        }
    }
    return bins;
}

// Adds each bin's value to its pitch class, in the bins' order.
template <typename Values>
void addPitchClassProfile(const std::vector<PitchClassBin>& bins, const Values& values,
                          std::array<double, 12>& profile) {
    for (const PitchClassBin& b : bins) {
        profile[b.pitchClass] += values[b.bin];
    }
}

}  // namespace kadro
