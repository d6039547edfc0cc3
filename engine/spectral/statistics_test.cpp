/*
 * Checks the series statistics against hand-computed values, and the strongest-value selection
 * also against a plain stable sort of the whole series. The random comparison covers lengths from
 * 0 to 119 and counts on both sides of the point where the selection changes method, so both
 * methods must give the same order. The remaining cases fix the results for ties, empty input and
 * out-of-range arguments.
 */
#include "spectral/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

namespace kadro {
namespace {

TEST(MaxN, StableOrderOfEqualValues) {
    const std::vector<float> x{3, 1, 3, 2};
    EXPECT_EQ(kadro_max_n(x, 2), (std::vector<IndexValue>{{0, 3.0f}, {2, 3.0f}}));
    EXPECT_EQ(kadro_max_n(x, 10).size(), 4u);
    EXPECT_EQ(kadro_max_n(x, 10)[3], (IndexValue{1, 1.0f}));
    EXPECT_TRUE(kadro_max_n(x, 0).empty());
    EXPECT_TRUE(kadro_max_n(x, -1).empty());
}

// Against a stable sort of the whole series: ties, not-a-number values and infinities in
// any position, and counts below, at and above the length.
TEST(MaxN, KeepsTheHeadOfAStableSort) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The fixed seed repeats the same series on each run, so a reported trial number can be
    // reproduced.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, 11);
    for (int trial = 0; trial < 200; ++trial) {
        // Lengths up to 119: both the few-kept pass and the partial sort of many.
        std::vector<float> x(static_cast<std::size_t>(trial % 120));
        for (float& v : x) {
            const int p = pick(random);
            // Picks 3 to 11 fold onto the five values 0 to 4, so ties are frequent and the index
            // order is really tested.
            v = p == 0 ? nan : p == 1 ? inf : p == 2 ? -inf : static_cast<float>(p % 5);
        }
        std::vector<IndexValue> sorted;
        for (std::size_t i = 0; i < x.size(); ++i) {
            sorted.emplace_back(static_cast<int64_t>(i), x[i]);
        }
        // The reference compares values only; stability supplies the index order that the tested
        // function has to produce by comparing indexes.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return !std::isnan(a.second) && (std::isnan(b.second) || a.second > b.second);
        });
        // Counts 1, 3 and 40 take the insertion pass; 100 reaches the partial sort once the series
        // is longer than 64.
        for (const int64_t n : {int64_t{1}, int64_t{3}, int64_t{40}, int64_t{100}}) {
            const auto kept = kadro_max_n(x, n);
            const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), x.size());
            ASSERT_EQ(kept.size(), count) << "trial " << trial << " n " << n;
            for (std::size_t i = 0; i < count; ++i) {
                // Compares indexes, not values: an index fixes its value, and two not-a-number
                // values would never compare equal.
                ASSERT_EQ(kept[i].first, sorted[i].first) << "trial " << trial << " n " << n;
            }
        }
    }
}

TEST(Statistics, MedianModeCustomModePercentile) {
    // The sorted copy is 1, 2, 3, 4 and element 4 / 2 = 2 is 3: the upper of the two middle
    // values, not their average.
    EXPECT_EQ(kadro_median(std::vector<float>{4, 1, 3, 2}), 3.0f);
    EXPECT_EQ(kadro_median(std::vector<float>{5}), 5.0f);
    EXPECT_THROW(kadro_median(std::vector<float>{}), std::invalid_argument);

    // 1.2 and 0.9 both round to 1, and the result is the first value of that bucket, not the
    // rounded key.
    EXPECT_EQ(kadro_mode(std::vector<float>{1.2f, 0.9f, 3.0f}), 1.2f);
    EXPECT_EQ(kadro_mode(std::vector<float>{}), 0.0f);
    EXPECT_EQ(kadro_mode(std::vector<float>{-1.5f, -2.4f, 7.0f}), -1.5f);  // -1.5 rounds to -2
    EXPECT_EQ(kadro_mode(std::vector<float>{5.0f, 9.0f}), 5.0f);           // tie: first bucket

    struct CustomCase {
        std::vector<float> values;
        int64_t minFrequency;
        std::optional<float> expected;
    };
    // The distance limit is inclusive: 101.5 is exactly 1.5 from 100 and joins it.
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
    EXPECT_EQ(kadro_percentile(p, 50), 20.0f);
    EXPECT_EQ(kadro_percentile(p, 100), 40.0f);
    EXPECT_EQ(kadro_percentile(p, -10), 10.0f);
    EXPECT_EQ(kadro_percentile(p, 1000), 40.0f);
    EXPECT_EQ(kadro_percentile(std::vector<float>{}, 50), 0.0f);
    std::vector<float> fifteen;
    for (int i = 15; i >= 1; --i)
        fifteen.push_back(static_cast<float>(i));
    EXPECT_EQ(kadro_percentile(fifteen, 60), 9.0f);
}

TEST(Statistics, StandardDeviationAndRecencyWeightedAverage) {
    // The mean is 5 and the squared distances add up to 32; 32 / 8 = 4, whose root is 2. Dividing
    // by 7 would fail.
    EXPECT_EQ(standardDeviation(std::vector<float>{2, 4, 4, 4, 5, 5, 7, 9}), 2.0f);
    EXPECT_EQ(standardDeviation(std::vector<float>{}), 0.0f);
    // Equal values give exactly 0 (a single-precision sum of squares would go negative).
    EXPECT_EQ(standardDeviation(std::vector<float>(18, 121.3f)), 0.0f);

    const std::vector<float> reports{100, 100, 200};
    EXPECT_EQ(recencyWeightedAverage(reports, 1, 1), 100.0f);
    // Power 0 makes each weight 1, and three deviations keep the 200, so this is the plain mean.
    EXPECT_EQ(recencyWeightedAverage(reports, 3, 0), 400.0f / 3.0f);
    EXPECT_EQ(recencyWeightedAverage(std::vector<float>{}, 1, 1), std::nullopt);
    EXPECT_EQ(recencyWeightedAverage(std::vector<float>(18, 121.3f), 1, 2), 121.3f);
    EXPECT_EQ(recencyWeightedAverage(std::vector<float>{1, 2}, 0, 1), std::nullopt);
    // The weights are the squared positions 1, 4 and 9, and no value lies beyond the limit of
    // about 1.63.
    EXPECT_FLOAT_EQ(*recencyWeightedAverage(std::vector<float>{1, 2, 3}, 2, 2),
                    (1 + 4 * 2 + 9 * 3) / 14.0f);
}

}  // namespace
}  // namespace kadro
