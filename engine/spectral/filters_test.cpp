#include "spectral/filters.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/test_support.h"

namespace kadro {
namespace {

TEST(Filters, ConstantInputSettles) {
    const std::vector<float> constant(22050, 0.5f);
    const auto low = kadro_lowpass_filter(constant, 200.0f, 22050.0f);
    const auto high = kadro_highpass_filter(constant, 200.0f, 22050.0f);
    EXPECT_NEAR(low.back(), 0.5f, 1e-4f);
    EXPECT_NEAR(high.back(), 0.0f, 1e-4f);
    EXPECT_EQ(low[0], 0.5f * 0.5f * (1 - std::cos(200.0f * 6.283185f / 22050.0f)) /
                          (1 + std::sin(200.0f * 6.283185f / 22050.0f) / 1.4142f));

    // A tone far above the cut-off passes the high-pass and is removed by the low-pass.
    const auto tone = testing::sine(4000.0, 0.5, 22050.0f);
    auto rms = [](const std::vector<float>& x) {
        double s = 0;
        for (std::size_t i = x.size() / 2; i < x.size(); ++i)
            s += static_cast<double>(x[i]) * x[i];
        return std::sqrt(s / static_cast<double>(x.size() / 2));
    };
    EXPECT_NEAR(rms(kadro_highpass_filter(tone, 200.0f, 22050.0f)), std::sqrt(0.5), 0.01);
    EXPECT_LT(rms(kadro_lowpass_filter(tone, 200.0f, 22050.0f)), 0.01);

    const auto env = kadro_envelope_follower(std::vector<float>{1, 0, 0}, 1.0f, 100.0f, 1000.0f);
    EXPECT_NEAR(env[0], 1.0f - std::exp(-1.0f), 1e-6f);
    EXPECT_NEAR(env[1], env[0] * std::exp(-0.01f), 1e-6f);
}

}  // namespace
}  // namespace kadro
