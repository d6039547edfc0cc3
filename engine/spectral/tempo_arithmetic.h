#pragma once
// Comparisons of tempos (nearness, harmonic relations, plausible jumps) and the
// octave folding that moves a tempo or beat interval into a range by doubling or
// halving it.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace kadro {

// Tempos are beats a minute: a beat at `bpm` lasts 60 / bpm seconds, and
// 60 * rate / bpm frames (or samples) of a series with `rate` of them a second. Each is
// written once here, as the one expression every caller evaluates.
template <std::floating_point T>
constexpr T secondsPerBeat(T bpm) {
    return T(60) / bpm;
}
constexpr double framesPerBeat(double rate, double bpm) {
    return 60.0 * rate / bpm;
}
// The tempo of a beat `frames` long at `rate` frames a second.
constexpr double tempoOfBeatFrames(double rate, double frames) {
    return 60.0 * rate / frames;
}

// Two tempos are one within 4 % of the reference: how the accuracy figures judge an
// estimate, how far apart distinct tempo candidates lie, and the spread a clip's
// annotated tempo is given.
inline constexpr double tempoTolerance = 0.04;
static_assert(static_cast<float>(tempoTolerance) == 0.04f);
template <std::floating_point T>
bool withinTempoTolerance(T estimate, T reference) {
    return std::abs(estimate - reference) <= static_cast<T>(tempoTolerance) * reference;
}

bool kadro_is_conservative_harmonic_jump(float bpm, float lastMeasuredTempo, float tolerance);
bool kadro_is_power_of_2(int64_t n);

// Float extensions.
bool isNearTempo(float self, float other, float epsilon);
bool isHarmonicWith(float self, float other, float epsilon, float& multiplier);

// Whether the upper bound of a folding range belongs to it: [lo, hi] or [lo, hi).
enum class FoldUpperBound { inclusive, exclusive };

// Doubles x while it is below lo, then halves it while it is above hi (or at hi, when
// hi is exclusive). A value or bound that is not a positive finite number, and a value
// whose doubling would overflow, is returned as it is, so that the loops always end.
// For a ceiling alone, pass the smallest positive value as lo.
template <std::floating_point T>
T foldIntoRange(T x, T lo, T hi, FoldUpperBound upper = FoldUpperBound::inclusive) {
    const auto positiveFinite = [](T v) { return v > T(0) && std::isfinite(v); };
    if (!positiveFinite(x) || !positiveFinite(lo) || !positiveFinite(hi)) {
        return x;
    }
    const T unfolded = x;
    while (lo > x) {
        if (x > std::numeric_limits<T>::max() / T(2)) {
            return unfolded;
        }
        x *= T(2);
    }
    if (upper == FoldUpperBound::inclusive) {
        while (x > hi) {
            x /= T(2);
        }
    } else {
        while (x >= hi) {
            x /= T(2);
        }
    }
    return x;
}

}  // namespace kadro
