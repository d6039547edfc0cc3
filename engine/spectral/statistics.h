#pragma once
// Summary numbers of a series: median, modes, percentile, spread, a recency-weighted
// mean, and the strongest values with their indexes.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kadro {

using IndexValue = std::pair<int64_t, float>;

// The n largest values with their indexes, largest first; equal values keep index order.
std::vector<IndexValue> kadro_max_n(std::span<const float> x, int64_t n);
// Upper median (element count/2 of the sorted copy). Throws std::invalid_argument when empty.
float kadro_median(std::span<const float> x);
// Most frequent nearest-integer bucket's first value; 0 when empty. Equal counts: the
// bucket created first wins.
float kadro_mode(std::span<const float> x);
// Mean of the largest cluster of values within 1.5 of its running mean, when it holds
// at least minFrequency values.
std::optional<float> kadro_custom_mode(std::span<const float> x, int64_t minFrequency);
float kadro_percentile(std::span<const float> x, float percentile);

// Array extensions.
inline float median(std::span<const float> x) {
    return kadro_median(x);
}
inline float standardMode(std::span<const float> x) {
    return kadro_mode(x);
}
inline std::optional<float> customMode(std::span<const float> x, int64_t minFrequency) {
    return kadro_custom_mode(x, minFrequency);
}
// Population standard deviation; equal values give exactly 0.
float standardDeviation(std::span<const float> x);
std::optional<float> recencyWeightedAverage(std::span<const float> x, float outlierSigmas,
                                            float power);

}  // namespace kadro
