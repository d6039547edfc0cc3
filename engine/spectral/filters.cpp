/*
 * Filters a series one value at a time with a low-pass, a steeper high-pass made of two sections
 * in a row, and an envelope follower. shapeAt() derives the coefficients both filter kinds share
 * from the cutoff and sample rate, and the section builders add the feed-forward ones. The filter
 * classes keep their state between calls of next(), while the functions on whole series build a
 * new filter for each call and return as many values as they were given.
 */
#include "spectral/filters.h"

#include <cmath>

namespace kadro {

namespace {

// A NaN or infinity that entered a section's feedback would linger there and spoil the outputs
// after it, so it is replaced before filtering.
float finiteOrSilence(float x) {
    return std::isfinite(x) ? x : 0.0f;
}

}  // namespace

namespace {

// What the low- and high-pass sections at a cutoff share (Q = 1/1.4142): the feedback
// coefficients and the cosine and normaliser their feed-forward ones are made of. The
// high-pass's feedback is written as the low-pass's: adding k1 y[-1] runs bit for bit
// as subtracting the negated coefficient's product would.
struct SectionShape {
    float c;
    float a0;
    float k1;
    float k2;
};

SectionShape shapeAt(float cutoffHz, float sampleRate) {
    // The cutoff as an angle per sample, with 6.283185 for two pi. A cutoff at a quarter of the
    // sample rate gives about 1.571, so c is near 0 and alpha near 0.707.
    const float omega = cutoffHz * 6.283185f / sampleRate;
    const float s = std::sin(omega);
    const float c = std::cos(omega);
    const float alpha = s / 1.4142f;
    const float a0 = 1.0f + alpha;
    return {c, a0, 2.0f * c / a0, (1.0f - alpha) / a0};
}

BiquadSection lowpassSection(float cutoffHz, float sampleRate) {
    const auto [c, a0, k1, k2] = shapeAt(cutoffHz, sampleRate);
    return BiquadSection(0.5f * (1.0f - c) / a0, (1.0f - c) / a0, k1, k2);
}

BiquadSection highpassSection(float cutoffHz, float sampleRate) {
    const auto [c, a0, k1, k2] = shapeAt(cutoffHz, sampleRate);
    // Using 1 + c instead of 1 - c and negating the second coefficient makes the same shape pass
    // the highs instead of the lows.
    return BiquadSection(0.5f * (1.0f + c) / a0, -(1.0f + c) / a0, k1, k2);
}

}  // namespace

LowpassFilter::LowpassFilter(float cutoffHz, float sampleRate)
    : section_(lowpassSection(cutoffHz, sampleRate)) {}

float LowpassFilter::next(float input) noexcept {
    return section_.next(finiteOrSilence(input));
}

HighpassFilter::HighpassFilter(float cutoffHz, float sampleRate)
    : first_(highpassSection(cutoffHz, sampleRate)),
      second_(highpassSection(cutoffHz, sampleRate)) {}

float HighpassFilter::next(float input) noexcept {
    // Two equal sections in series double the slope. Each is about 3 dB down at the cutoff, so the
    // pair is about 6 dB down there.
    return second_.next(first_.next(finiteOrSilence(input)));
}

std::vector<float> kadro_lowpass_filter(std::span<const float> x, float cutoffHz,
                                        float sampleRate) {
    LowpassFilter filter(cutoffHz, sampleRate);
    std::vector<float> y(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        y[n] = filter.next(x[n]);
    }
    return y;
}

std::vector<float> kadro_highpass_filter(std::span<const float> x, float cutoffHz,
                                         float sampleRate) {
    HighpassFilter filter(cutoffHz, sampleRate);
    std::vector<float> z(x.size());
    for (std::size_t n = 0; n < x.size(); ++n) {
        z[n] = filter.next(x[n]);
    }
    return z;
}

std::vector<float> kadro_envelope_follower(std::span<const float> x, float attackTimeMs,
                                           float releaseTimeMs, float sampleRate) {
    // The share of the old envelope kept per sample. 10 ms at 1000 Hz gives exp(-0.1), about
    // 0.905, so the envelope closes some 63% of a gap in the given time. A time of 0 gives 0, and
    // the envelope follows at once.
    const float attack = std::exp(-1000.0f / (attackTimeMs * sampleRate));
    const float release = std::exp(-1000.0f / (releaseTimeMs * sampleRate));
    std::vector<float> out(x.size());
    float env = 0.0f;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const float r = std::fabs(x[n]);
        // g is the part of the gap to close now: with attack at 0.905, an envelope at 0 meeting a
        // level of 1 moves to 0.095. A level equal to the envelope takes the release branch, which
        // leaves it in place.
        const float g = 1.0f - (r > env ? attack : release);
        env = env * (1.0f - g) + r * g;
        out[n] = env;
    }
    return out;
}

}  // namespace kadro
