/*
 * Checks both ways kadro_autocorr gets its result: tiny series with results worked out by hand for
 * the direct sum, and longer noise compared with a plain double-precision sum for the transform.
 */
#include "spectral/autocorrelation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/test_support.h"

namespace kadro {
namespace {

TEST(Autocorr, SmallExampleAndNormalisation) {
    const std::vector<float> x{1, 2, 3};
    // Lag 0 is 1 + 4 + 9 = 14, lag 1 is 2 * 1 + 3 * 2 = 8 and lag 2 is 3 * 1 = 3.
    EXPECT_EQ(kadro_autocorr(x, false), (std::vector<float>{14, 8, 3}));
    EXPECT_EQ(kadro_autocorr(x, true), (std::vector<float>{1.0f, 8.0f / 14.0f, 3.0f / 14.0f}));
    EXPECT_EQ(kadro_autocorr(std::vector<float>{-3}, false), (std::vector<float>{9}));
    EXPECT_EQ(kadro_autocorr(std::vector<float>{-3}, true), (std::vector<float>{1}));
    EXPECT_TRUE(std::isnan(kadro_autocorr(std::vector<float>{0, 0, 0}, true)[1]));
}

TEST(Autocorr, MatchesTheDirectSumOnLongSeries) {
    // 65 is the shortest length that takes the transform path.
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
            // Equality is exact: the transform's error must disappear when the double is rounded
            // to float.
            EXPECT_EQ(fast[k], static_cast<float>(sum / energy)) << "n " << n << " lag " << k;
        }
    }
}

}  // namespace
}  // namespace kadro
