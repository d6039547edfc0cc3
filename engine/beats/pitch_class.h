#pragma once
// The pitch class of a frequency, to the nearest equal-tempered semitone (A = 440 Hz):
// 0 for C, 1 for C sharp, ... 11 for B. Spectra are folded onto these twelve classes to
// read the harmony whatever the octave.

#include <cmath>

namespace kadro {

inline int pitchClassOf(double hz) {
    const long midi = std::lround(69.0 + 12.0 * std::log2(hz / 440.0));
    return static_cast<int>(((midi % 12) + 12) % 12);
}

}  // namespace kadro
