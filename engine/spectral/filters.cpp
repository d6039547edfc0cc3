#include "spectral/filters.h"

#include <cmath>

namespace kadro {

std::vector<float> kadro_lowpass_filter(std::span<const float> x, float cutoffHz,
                                        float sampleRate) {
    const float omega = cutoffHz * 6.283185f / sampleRate;
    const float s = std::sin(omega);
    const float c = std::cos(omega);
    const float alpha = s / 1.4142f;
    const float a0 = 1.0f + alpha;
    const float b0 = 0.5f * (1.0f - c) / a0;
    const float b1 = (1.0f - c) / a0;
    const float k1 = 2.0f * c / a0;
    const float k2 = (1.0f - alpha) / a0;

    std::vector<float> y(x.size());
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const float out = (b1 * x1 + b0 * x[n] + b0 * x2) + k1 * y1 - k2 * y2;
        x2 = x1;
        x1 = x[n];
        y2 = y1;
        y1 = out;
        y[n] = out;
    }
    return y;
}

std::vector<float> kadro_highpass_filter(std::span<const float> x, float cutoffHz,
                                         float sampleRate) {
    const float omega = cutoffHz * 6.283185f / sampleRate;
    const float s = std::sin(omega);
    const float c = std::cos(omega);
    const float alpha = s / 1.4142f;
    const float a0 = 1.0f + alpha;
    const float b0 = 0.5f * (1.0f + c) / a0;
    const float b1 = -(1.0f + c) / a0;
    const float k1 = -2.0f * c / a0;
    const float k2 = (1.0f - alpha) / a0;

    std::vector<float> y(x.size());
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const float out = b0 * x2 + (b1 * x1 + b0 * x[n]) - k1 * y1 - k2 * y2;
        x2 = x1;
        x1 = x[n];
        y2 = y1;
        y1 = out;
        y[n] = out;
    }
    std::vector<float> z(y.size());
    x1 = x2 = y1 = y2 = 0;
    for (std::size_t n = 0; n < y.size(); ++n) {
        const float out = (b1 * x1 + b0 * y[n] + b0 * x2) - k1 * y1 - k2 * y2;
        x2 = x1;
        x1 = y[n];
        y2 = y1;
        y1 = out;
        z[n] = out;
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
