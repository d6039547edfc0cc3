/*
 * Pins the results of helpers reached through one gathering header: autocorrelation, strongest
 * values, summary statistics, tempo relations, smoothing, filters and array dumping. Inputs are
 * mostly small literals with hand-computed answers; exact equality guards the rounding itself,
 * while tolerances cover filter output that has settled or is measured as a level. The dump case
 * flips a shared logging switch, so it needs logging off when it starts and turns it off again
 * before it ends.
 */
#include "spectral/signal_utils.h"

#include <gtest/gtest.h>

#include <cmath>

#include "diagnostics/logging.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

TEST(Autocorr, SmallExampleAndNormalisation) {
    const std::vector<float> x{1, 2, 3};
    // Lag 0 is 1 + 4 + 9 = 14, lag 1 is 2 * 1 + 3 * 2 = 8 and lag 2 is 3 * 1 = 3. Normalising
    // divides each lag by lag 0.
    EXPECT_EQ(kadro_autocorr(x, false), (std::vector<float>{14, 8, 3}));
    EXPECT_EQ(kadro_autocorr(x, true), (std::vector<float>{1.0f, 8.0f / 14.0f, 3.0f / 14.0f}));
    EXPECT_EQ(kadro_autocorr(std::vector<float>{-3}, false), (std::vector<float>{9}));
    EXPECT_EQ(kadro_autocorr(std::vector<float>{-3}, true), (std::vector<float>{1}));
    // An all-zero series has zero energy, so normalising is 0 / 0 and callers get not-a-number
    // rather than 0.
    EXPECT_TRUE(std::isnan(kadro_autocorr(std::vector<float>{0, 0, 0}, true)[1]));
}

TEST(Autocorr, MatchesTheDirectSumOnLongSeries) {
    for (std::size_t n : {65u, 939u, 994u, 1500u}) {
        const auto x = testing::whiteNoise(n, 10.0f, static_cast<unsigned>(n));
        const auto fast = kadro_autocorr(x, true);
        double energy = 0;
        for (float v : x)
            energy += static_cast<double>(v) * v;
        ASSERT_EQ(fast.size(), n);
        for (std::size_t k = 0; k < n; ++k) {
            double sum = 0;
            for (std::size_t p = 0; p + k < n; ++p)
                sum += static_cast<double>(x[p + k]) * x[p];
            // Exact equality: the function must round to the same float as this double-precision
            // sum, so a method that differs in the last bit fails here.
            EXPECT_EQ(fast[k], static_cast<float>(sum / energy)) << "n " << n << " lag " << k;
        }
    }
}

TEST(MaxN, StableOrderOfEqualValues) {
    const std::vector<float> x{3, 1, 3, 2};
    EXPECT_EQ(kadro_max_n(x, 2), (std::vector<IndexValue>{{0, 3.0f}, {2, 3.0f}}));
    EXPECT_EQ(kadro_max_n(x, 10).size(), 4u);
    // A count of 10 is cut to the four values present, so the last entry is the smallest value, 1,
    // found at index 1.
    EXPECT_EQ(kadro_max_n(x, 10)[3], (IndexValue{1, 1.0f}));
    EXPECT_TRUE(kadro_max_n(x, 0).empty());
    EXPECT_TRUE(kadro_max_n(x, -1).empty());
}

TEST(Statistics, MedianModeCustomModePercentile) {
    EXPECT_EQ(kadro_median(std::vector<float>{4, 1, 3, 2}), 3.0f);
    EXPECT_EQ(kadro_median(std::vector<float>{5}), 5.0f);
    EXPECT_THROW(kadro_median(std::vector<float>{}), std::invalid_argument);

    EXPECT_EQ(kadro_mode(std::vector<float>{1.2f, 0.9f, 3.0f}), 1.2f);
    EXPECT_EQ(kadro_mode(std::vector<float>{}), 0.0f);
    EXPECT_EQ(kadro_mode(std::vector<float>{-1.5f, -2.4f, 7.0f}), -1.5f);  // -1.5 rounds to -2
    EXPECT_EQ(kadro_mode(std::vector<float>{5.0f, 9.0f}), 5.0f);           // tie: first bucket

    struct CustomCase {
        std::vector<float> values;
        int64_t minFrequency;
        std::optional<float> expected;
    };
    // 120 and 121 merge into one cluster with mean 120.5 and two members, enough for a minimum of
    // 2 but not of 3.
    for (const auto& c : std::vector<CustomCase>{
             {{120, 121, 60}, 2, 120.5f},
             {{120, 121, 60}, 3, std::nullopt},
             {{60, 120, 121}, 2, 120.5f},
             {{130, 90}, 1, 90.0f},  // equal counts: smaller mean
             {{}, 0, std::nullopt},
             {{100, 101.5f, 103}, 1, 100.75f},  // 103 is 2.25 from the running mean
         }) {
        EXPECT_EQ(kadro_custom_mode(c.values, c.minFrequency), c.expected);
    }

    const std::vector<float> p{40, 10, 30, 20};
    // The position is 3 * 0.5 = 1.5, truncated to index 1 of 10, 20, 30, 40. Nothing is
    // interpolated.
    EXPECT_EQ(kadro_percentile(p, 50), 20.0f);
    EXPECT_EQ(kadro_percentile(p, 100), 40.0f);
    EXPECT_EQ(kadro_percentile(p, -10), 10.0f);
    EXPECT_EQ(kadro_percentile(p, 1000), 40.0f);
    EXPECT_EQ(kadro_percentile(std::vector<float>{}, 50), 0.0f);
    std::vector<float> fifteen;
    for (int i = 15; i >= 1; --i)
        fifteen.push_back(static_cast<float>(i));
    // 14 * 0.6 = 8.4 truncates to index 8 of the sorted values 1 to 15, which is 9.
    EXPECT_EQ(kadro_percentile(fifteen, 60), 9.0f);
}

TEST(Statistics, StandardDeviationAndRecencyWeightedAverage) {
    EXPECT_EQ(standardDeviation(std::vector<float>{2, 4, 4, 4, 5, 5, 7, 9}), 2.0f);
    EXPECT_EQ(standardDeviation(std::vector<float>{}), 0.0f);
    // Equal values give exactly 0 (a single-precision sum of squares would go negative).
    EXPECT_EQ(standardDeviation(std::vector<float>(18, 121.3f)), 0.0f);

    const std::vector<float> reports{100, 100, 200};
    // The mean is 133.3 and the deviation 47.1, so 200 lies 66.7 away and is dropped, while both
    // 100s stay.
    EXPECT_EQ(recencyWeightedAverage(reports, 1, 1), 100.0f);
    EXPECT_EQ(recencyWeightedAverage(reports, 3, 0), 400.0f / 3.0f);
    EXPECT_EQ(recencyWeightedAverage(std::vector<float>{}, 1, 1), std::nullopt);
    EXPECT_EQ(recencyWeightedAverage(std::vector<float>(18, 121.3f), 1, 2), 121.3f);
    EXPECT_EQ(recencyWeightedAverage(std::vector<float>{1, 2}, 0, 1), std::nullopt);
    EXPECT_FLOAT_EQ(*recencyWeightedAverage(std::vector<float>{1, 2, 3}, 2, 2),
                    (1 + 4 * 2 + 9 * 3) / 14.0f);
}

TEST(Tempo, NearHarmonicAndConservativeJumps) {
    EXPECT_TRUE(isNearTempo(120, 121, 1.5f));
    EXPECT_FALSE(isNearTempo(120, 121, 1.0f));

    // The -1 is a marker that shows whether the call wrote to the output argument; a failed match
    // must leave it alone.
    float multiplier = -1;
    EXPECT_TRUE(isHarmonicWith(60, 120, 1, multiplier));
    EXPECT_EQ(multiplier, 0.5f);
    multiplier = -1;
    EXPECT_FALSE(isHarmonicWith(120, 120, 0.5f, multiplier));
    EXPECT_EQ(multiplier, -1.0f);
    EXPECT_TRUE(isHarmonicWith(90, 120, 0.01f, multiplier));
    EXPECT_EQ(multiplier, 0.75f);

    EXPECT_FALSE(kadro_is_conservative_harmonic_jump(0, 120, 0.1f));
    EXPECT_TRUE(kadro_is_conservative_harmonic_jump(90, 120, 0.01f));
    EXPECT_TRUE(kadro_is_conservative_harmonic_jump(160, 120, 0.01f));  // inverse ratio 0.75
    // 121 / 120 is about 1.008. The ratio 1 is not in the table, so staying at nearly the same
    // tempo is not a jump.
    EXPECT_FALSE(kadro_is_conservative_harmonic_jump(121, 120, 0.01f));
}

TEST(Helpers, PowerOfTwoSmoothAndFixedLengthAppend) {
    struct Case {
        int64_t n;
        bool expected;
    };
    for (const Case& c : {Case{1, true}, Case{2, true}, Case{1024, true}, Case{0, false},
                          Case{3, false}, Case{6, false}, Case{12, false}, Case{-4, true}}) {
        EXPECT_EQ(kadro_is_power_of_2(c.n), c.expected) << c.n;
    }

    // Each output averages a value with the one after it; the last has no successor and stays 4.
    EXPECT_EQ(kadro_smooth(std::vector<float>{1, 2, 3, 4}, 2),
              (std::vector<float>{1.5f, 2.5f, 3.5f, 4}));
    EXPECT_TRUE(kadro_smooth(std::vector<float>{}, 3).empty());

    std::vector<int> a{1, 2, 3};
    fixedLengthAppend(a, 4, 3);
    EXPECT_EQ(a, (std::vector<int>{2, 3, 4}));
    std::vector<int> b{1, 2, 3, 4, 5};
    // An array already over the limit loses just one element per append, so five elements stay
    // five and are not cut to three.
    fixedLengthAppend(b, 6, 3);
    EXPECT_EQ(b, (std::vector<int>{2, 3, 4, 5, 6}));
}

TEST(Filters, ConstantInputSettles) {
    const std::vector<float> constant(22050, 0.5f);
    const auto low = kadro_lowpass_filter(constant, 200.0f, 22050.0f);
    const auto high = kadro_highpass_filter(constant, 200.0f, 22050.0f);
    EXPECT_NEAR(low.back(), 0.5f, 1e-4f);
    EXPECT_NEAR(high.back(), 0.0f, 1e-4f);
    // With no earlier samples, the first output is the input 0.5 times the first coefficient. The
    // comparison is exact, so the shortened constants 6.283185 and 1.4142 matter too.
    EXPECT_EQ(low[0], 0.5f * 0.5f * (1 - std::cos(200.0f * 6.283185f / 22050.0f)) /
                          (1 + std::sin(200.0f * 6.283185f / 22050.0f) / 1.4142f));

    // A tone far above the cut-off passes the high-pass and is removed by the low-pass.
    const auto tone = testing::sine(4000.0, 0.5, 22050.0f);
    auto rms = [](const std::vector<float>& x) {
        double s = 0;
        // Skipping the first half keeps the filter's start-up transient out of the measured level.
        for (std::size_t i = x.size() / 2; i < x.size(); ++i)
            s += static_cast<double>(x[i]) * x[i];
        return std::sqrt(s / static_cast<double>(x.size() / 2));
    };
    // sqrt(0.5) is the level of a full sine of amplitude 1, so the tone must pass almost
    // unchanged.
    EXPECT_NEAR(rms(kadro_highpass_filter(tone, 200.0f, 22050.0f)), std::sqrt(0.5), 0.01);
    EXPECT_LT(rms(kadro_lowpass_filter(tone, 200.0f, 22050.0f)), 0.01);

    // At 1000 samples per second, 1 ms is one sample and 100 ms is 100 samples, hence the factors
    // exp(-1) while rising and exp(-0.01) while falling.
    const auto env = kadro_envelope_follower(std::vector<float>{1, 0, 0}, 1.0f, 100.0f, 1000.0f);
    EXPECT_NEAR(env[0], 1.0f - std::exp(-1.0f), 1e-6f);
    EXPECT_NEAR(env[1], env[0] * std::exp(-0.01f), 1e-6f);
}

TEST(Helpers, DumpArrayPrintsOnlyWithDebugLogging) {
    const std::vector<float> values{1.0f, 2.5f};
    testing::CapturedStdout out;
    // Logging is still off here, so this call must add nothing; the expected text holds a single
    // copy of the values.
    kadro_dump_array(values);
    DebugConfig::setEnableDebugLogging(true);
    kadro_dump_array(values);
    DebugConfig::setEnableDebugLogging(false);
    EXPECT_EQ(out.text(), "1.000\n2.500\n");
}

}  // namespace
}  // namespace kadro
