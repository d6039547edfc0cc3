/*
 * Averages each element with up to w - 1 that follow it, summing in double; near the end fewer
 * remain, so the divisor shrinks with them, and a window below 1 throws.
 */
#include "spectral/series.h"

#include <algorithm>
#include <stdexcept>

namespace kadro {

std::vector<float> kadro_smooth(std::span<const float> x, int64_t w) {
    if (w < 1) {
        throw std::invalid_argument("kadro_smooth: window must be at least 1");
    }
    const std::size_t n = x.size();
    const auto width = static_cast<std::size_t>(w);
    std::vector<float> out(n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t m = std::min(width, n - j);
        double sum = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            sum += x[j + i];
        }
        out[j] = static_cast<float>(sum / static_cast<double>(m));
    }
    return out;
}

}  // namespace kadro
