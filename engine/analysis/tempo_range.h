#pragma once
// The tempo range an answer is steered into, and the rules that every front end applies
// to one: a range must hold every tempo folded by octaves (110-130 holds neither 100 nor
// 200), answers are folded into it by octaves, and the tempogram estimator searches in it.

#include <optional>
#include <string>

#include "detector/tempogram_estimator.h"

namespace kadro {

// A tempo range in BPM; either end may be open.
struct TempoRange {
    // The slowest and fastest tempo an end may name, BPM.
    static constexpr float slowest = 20.0f;
    static constexpr float fastest = 400.0f;

    std::optional<float> min;  // BPM, slowest ... fastest; open when absent
    std::optional<float> max;  // BPM, slowest ... fastest; open when absent

    bool bounded() const { return min || max; }
    // Doubles a tempo below the range and halves one above it until it lies inside:
    // the same tempo an octave up or down, never anything else.
    float fold(float bpm) const;
    // Empty when the range is usable; else why not: an end that is not finite or lies
    // outside slowest ... fastest, an inverted or empty range, or one narrower than an
    // octave.
    std::string problem() const;
};

// The tempogram estimator searches its tempo in the range: a given end replaces the
// estimator's own; an end left open moves, when it must, to keep an octave.
void searchTempogramIn(const TempoRange& range, TempogramOptions& options);

}  // namespace kadro
