/*
 * Decides whether tempos are close or related by simple ratios, and whether an integer is a power
 * of two. The functions are stateless; the two ratio tests differ in that one tolerance applies to
 * the ratio and the other to the tempo difference.
 */
#include "spectral/tempo_arithmetic.h"

#include <cmath>

namespace kadro {

bool kadro_is_conservative_harmonic_jump(float bpm, float lastMeasuredTempo, float tolerance) {
    // Also rejects not-a-number, and keeps both divisions below away from zero.
    if (!(bpm > 0.0f && lastMeasuredTempo > 0.0f)) {
        return false;
    }
    static constexpr float ratios[] = {0.5f, 0.667f, 0.75f, 1.333f, 1.5f, 2.0f, 3.0f};
    const float q = bpm / lastMeasuredTempo;
    const float inverse = lastMeasuredTempo / bpm;
    for (float r : ratios) {
        if (tolerance > std::fabs(q - r) || tolerance > std::fabs(inverse - r)) {
            return true;
        }
    }
    return false;
}

bool kadro_is_power_of_2(int64_t n) {
    const auto value = static_cast<float>(n);
    const float power = std::exp2(std::floor(std::log2(std::fabs(value))));
    // For 0 the power is exp2 of minus infinity, which is 0, and the remainder is not-a-number, so
    // the result is false. For 6 the power is 4 and the remainder -2.
    return std::remainder(value, power) == 0.0f;
}

bool isNearTempo(float self, float other, float epsilon) {
    return other - epsilon < self && self < other + epsilon;
}

bool isHarmonicWith(float self, float other, float epsilon, float& multiplier) {
    static constexpr float multipliers[] = {0.5f, 0.75f, 0.333f, 0.667f, 1.333f, 1.5f, 2.0f, 3.0f};
    for (float h : multipliers) {
        // The first match in table order wins, not the closest: 85 against 120 with epsilon 10
        // gives 0.75, although 0.667 is slightly nearer.
        if (epsilon >= std::fabs(self - h * other)) {
            multiplier = h;
            return true;
        }
    }
    return false;
}

}  // namespace kadro
