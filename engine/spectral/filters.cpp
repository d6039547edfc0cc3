#include "spectral/filters.h"

#include <cmath>

namespace kadro {

namespace {

float finiteOrSilence(float x) {
    return std::isfinite(x) ? x : 0.0f;
}

}  // namespace

LowpassFilter::LowpassFilter(float cutoffHz, float sampleRate) {
    const float omega = cutoffHz * 6.283185f / sampleRate;
    const float s = std::sin(omega);
    const float c = std::cos(omega);
    const float alpha = s / 1.4142f;
    const float a0 = 1.0f + alpha;
    b0_ = 0.5f * (1.0f - c) / a0;
    b1_ = (1.0f - c) / a0;
    k1_ = 2.0f * c / a0;
    k2_ = (1.0f - alpha) / a0;
}

float LowpassFilter::next(float input) noexcept {
    const float x = finiteOrSilence(input);
    const float out = (b1_ * x1_ + b0_ * x + b0_ * x2_) + k1_ * y1_ - k2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = out;
    return out;
}

void LowpassFilter::reset() noexcept {
    x1_ = x2_ = y1_ = y2_ = 0;
}

HighpassFilter::HighpassFilter(float cutoffHz, float sampleRate) {
    const float omega = cutoffHz * 6.283185f / sampleRate;
    const float s = std::sin(omega);
    const float c = std::cos(omega);
    const float alpha = s / 1.4142f;
    const float a0 = 1.0f + alpha;
    b0_ = 0.5f * (1.0f + c) / a0;
    b1_ = -(1.0f + c) / a0;
    k1_ = -2.0f * c / a0;
    k2_ = (1.0f - alpha) / a0;
}

float HighpassFilter::next(float input) noexcept {
    const float x = finiteOrSilence(input);
    const float y = b0_ * x2_ + (b1_ * x1_ + b0_ * x) - k1_ * y1_ - k2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    const float z = (b1_ * u1_ + b0_ * y + b0_ * u2_) - k1_ * z1_ - k2_ * z2_;
    u2_ = u1_;
    u1_ = y;
    z2_ = z1_;
    z1_ = z;
    return z;
}

void HighpassFilter::reset() noexcept {
    x1_ = x2_ = y1_ = y2_ = 0;
    u1_ = u2_ = z1_ = z2_ = 0;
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
    const float attack = std::exp(-1000.0f / (attackTimeMs * sampleRate));
    const float release = std::exp(-1000.0f / (releaseTimeMs * sampleRate));
    std::vector<float> out(x.size());
    float env = 0.0f;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const float r = std::fabs(x[n]);
        const float g = 1.0f - (r > env ? attack : release);
        env = env * (1.0f - g) + r * g;
        out[n] = env;
    }
    return out;
}

}  // namespace kadro
