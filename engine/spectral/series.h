#pragma once
// Whole-series operations that keep a series a series: a moving average and a
// bounded history.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kadro {

// Forward-looking moving average with a window that shrinks at the end.
std::vector<float> kadro_smooth(std::span<const float> x, int64_t w);

// Appends, then drops one element from the front when longer than maximumLength.
template <typename T>
void fixedLengthAppend(std::vector<T>& array, T element, std::size_t maximumLength) {
    array.push_back(std::move(element));
    if (array.size() > maximumLength) {
        array.erase(array.begin());
    }
}

}  // namespace kadro
