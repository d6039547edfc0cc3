#include "spectral/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <vector>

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

// A sample that is not finite passes as silence: it cannot poison the filter's state for
// the rest of the recording. One sample at a time, the filters give what they give whole.
TEST(Filters, NonFiniteSamplesCountAsSilence) {
    const auto tone = testing::sine(100.0, 0.2, 22050.0f);
    using Filter = std::vector<float> (*)(std::span<const float>, float, float);
    for (const Filter filter : {Filter{kadro_lowpass_filter}, Filter{kadro_highpass_filter}}) {
        for (const float bad : {NAN, INFINITY, -INFINITY}) {
            auto glitched = tone;
            auto silenced = tone;
            for (std::size_t i = 99; i < tone.size(); i += 1000) {
                glitched[i] = bad;
                silenced[i] = 0.0f;
            }
            EXPECT_EQ(filter(glitched, 200.0f, 22050.0f), filter(silenced, 200.0f, 22050.0f));
        }
    }
    LowpassFilter low(200.0f, 22050.0f);
    HighpassFilter high(260.0f, 22050.0f);
    std::vector<float> lows;
    std::vector<float> highs;
    for (const float v : tone) {
        lows.push_back(low.next(v));
        highs.push_back(high.next(v));
    }
    EXPECT_EQ(lows, kadro_lowpass_filter(tone, 200.0f, 22050.0f));
    EXPECT_EQ(highs, kadro_highpass_filter(tone, 260.0f, 22050.0f));
    low.reset();
    EXPECT_EQ(low.next(tone[0]), lows[0]);
}

}  // namespace
}  // namespace kadro
