#include "platform/fft_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace kadro {
namespace {

using Complex = std::complex<double>;

std::vector<Complex> directForwardTransform(const std::vector<Complex>& x) {
    const std::size_t n = x.size();
    std::vector<Complex> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t j = 0; j < n; ++j) {
            const double angle =
                -2.0 * std::numbers::pi * static_cast<double>(k * j % n) / static_cast<double>(n);
            out[k] += x[j] * Complex(std::cos(angle), std::sin(angle));
        }
    }
    return out;
}

TEST(ComplexDoubleFFTBackend, MatchesTheDirectTransformAndUndoesItself) {
    using Direction = ComplexDoubleFFTBackend::Direction;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise;
    for (std::size_t n : {2u, 8u, 64u, 1024u}) {
        std::vector<Complex> x(n);
        for (auto& v : x) {
            v = {noise(rng), noise(rng)};
        }
        const ComplexDoubleFFTBackend forward(n, Direction::forward);
        const ComplexDoubleFFTBackend inverse(n, Direction::inverse);
        std::vector<Complex> spectrum(n);
        std::vector<Complex> back(n);
        forward.transform(x.data(), spectrum.data());
        inverse.transform(spectrum.data(), back.data());
        const auto expected = directForwardTransform(x);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_LT(std::abs(spectrum[k] - expected[k]), 1e-9) << "n " << n << " bin " << k;
            EXPECT_LT(std::abs(back[k] / static_cast<double>(n) - x[k]), 1e-12);
        }
    }
}

TEST(ComplexDoubleFFTBackend, RejectsSizesThatAreNotPowersOfTwo) {
    for (std::size_t n : {0u, 1u, 3u, 12u, 1000u}) {
        EXPECT_THROW(ComplexDoubleFFTBackend(n, ComplexDoubleFFTBackend::Direction::forward),
                     std::invalid_argument)
            << n;
    }
}

}  // namespace
}  // namespace kadro
