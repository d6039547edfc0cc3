/*
 * Pins down the shrinking last window ({3, 4} averages 3.5, then 4 stands alone), empty input, and
 * that an append drops at most one element, so an overlong history stays overlong.
 */
#include "spectral/series.h"

#include <gtest/gtest.h>

#include <vector>

namespace kadro {
namespace {

TEST(Series, SmoothAndFixedLengthAppend) {
    EXPECT_EQ(kadro_smooth(std::vector<float>{1, 2, 3, 4}, 2),
              (std::vector<float>{1.5f, 2.5f, 3.5f, 4}));
    EXPECT_TRUE(kadro_smooth(std::vector<float>{}, 3).empty());

    std::vector<int> a{1, 2, 3};
    fixedLengthAppend(a, 4, 3);
    EXPECT_EQ(a, (std::vector<int>{2, 3, 4}));
    std::vector<int> b{1, 2, 3, 4, 5};
    fixedLengthAppend(b, 6, 3);
    EXPECT_EQ(b, (std::vector<int>{2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace kadro
