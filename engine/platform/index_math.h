#pragma once
// Conversion of a computed floating-point position (a bin, a sample, a rank) to an
// integer index without the undefined behaviour of a plain cast for NaN or
// out-of-range values.

#include <cmath>
#include <concepts>
#include <cstdint>

namespace kadro {

// Truncates towards zero into [lo, hi]; values at or beyond a bound, infinities
// included, give that bound, and NaN counts as 0. The bounds are compared in the
// value's own precision. When lo > hi, lo wins.
template <std::floating_point T>
int64_t clampedIndex(T value, int64_t lo, int64_t hi) {
    const T position = std::isnan(value) ? T(0) : value;
    if (position <= static_cast<T>(lo)) {
        return lo;
    }
    if (position >= static_cast<T>(hi)) {
        return hi;
    }
    return static_cast<int64_t>(position);
}

}  // namespace kadro
