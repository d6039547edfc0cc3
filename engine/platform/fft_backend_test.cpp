/*
 * Checks both FFT backends against a plain DFT written out from the definition, once for each
 * library in the build. Seeded noise supplies the input, so a failure repeats from run to run. The
 * cases cover accuracy, the scale of the result, arrays at odd offsets and plans made on several
 * threads. A last test, outside the parameterised suite, covers the arguments the constructors
 * must refuse.
 */
#include "platform/fft_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kadro {
namespace {

using Complex = std::complex<double>;

// Sums the definition term by term, which takes n * n steps but shares no code with the libraries
// under test. It is unnormalised, like the backends.
std::vector<Complex> directForwardTransform(const std::vector<Complex>& x) {
    const std::size_t n = x.size();
    std::vector<Complex> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t j = 0; j < n; ++j) {
            // The exponential repeats every n steps, so k * j can be reduced modulo n without
            // changing the term. That keeps the angle within one turn, where cos and sin lose less
            // precision: for n = 8, k = 7 and j = 7, 49 becomes 1.
            const double angle =
                -2.0 * std::numbers::pi * static_cast<double>(k * j % n) / static_cast<double>(n);
            out[k] += x[j] * Complex(std::cos(angle), std::sin(angle));
        }
    }
    return out;
}

std::vector<Complex> noise(std::size_t n, bool complex, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<Complex> x(n);
    for (auto& v : x) {
        // Braces evaluate left to right, so the real part is drawn before the imaginary one. Real
        // noise draws one number per sample and complex noise two, so the same seed gives
        // different real parts in the two modes.
        v = {normal(rng), complex ? normal(rng) : 0.0};
    }
    return x;
}

// Every test runs once per FFT library that this build carries, so that each backend
// meets the same reference vectors.
class FFTLibraries : public testing::TestWithParam<FFTLibrary> {};

// Names each instance after its library, so that a failure shows which backend broke.
INSTANTIATE_TEST_SUITE_P(BuiltIn, FFTLibraries, testing::ValuesIn(builtInFFTLibraries()),
                         [](const auto& info) { return std::string(fftLibraryName(info.param)); });

TEST_P(FFTLibraries, ComplexDoubleMatchesTheDirectTransformAndUndoesItself) {
    using Direction = ComplexDoubleFFTBackend::Direction;
    // Starts at 2, the smallest size the backends accept.
    for (std::size_t n : {2u, 8u, 64u, 1024u}) {
        const auto x = noise(n, true, 7);
        const ComplexDoubleFFTBackend forward(n, Direction::forward, GetParam());
        const ComplexDoubleFFTBackend inverse(n, Direction::inverse, GetParam());
        std::vector<Complex> spectrum(n);
        std::vector<Complex> back(n);
        forward.transform(x.data(), spectrum.data());
        inverse.transform(spectrum.data(), back.data());
        const auto expected = directForwardTransform(x);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_LT(std::abs(spectrum[k] - expected[k]), 1e-9) << "n " << n << " bin " << k;
            // Neither direction scales, so the round trip returns n times the input and is divided
            // by n before comparing.
            EXPECT_LT(std::abs(back[k] / static_cast<double>(n) - x[k]), 1e-12);
        }
    }
}

// The engine hands over arrays of its own, but a caller may pass any offset into a
// larger buffer; the transform must not depend on where the arrays lie.
struct RealCase {
    const char* name;
    std::size_t size;
    std::size_t inputOffset;   // floats before the input
    std::size_t outputOffset;  // complex values before the output
};

// Offsets can change the plan FFTW uses, since they change alignment: one float shifts the input
// by 4 bytes, one complex value shifts the output by 8.
constexpr RealCase realCases[] = {
    {"smallest", 2, 0, 0},
    {"small", 16, 0, 0},
    {"frame of analysis", 2048, 0, 0},
    {"input off by one float", 2048, 1, 0},
    {"output off by one value", 512, 0, 1},
    {"both off", 256, 3, 1},
};

TEST_P(FFTLibraries, RealForwardMatchesTheDirectTransformWhereverTheArraysLie) {
    for (const RealCase& c : realCases) {
        const auto x = noise(c.size, false, 11);
        std::vector<float> input(c.inputOffset + c.size);
        for (std::size_t i = 0; i < c.size; ++i) {
            input[c.inputOffset + i] = static_cast<float>(x[i].real());
        }
        // A real input has a mirrored spectrum, so only bins 0 to N/2 are stored: 2 for size 2,
        // 1025 for size 2048.
        const std::size_t bins = c.size / 2 + 1;
        std::vector<std::complex<float>> output(c.outputOffset + bins);
        RealFFTBackend backend(c.size, GetParam());
        backend.forward(input.data() + c.inputOffset, output.data() + c.outputOffset);
        // The reference is built from the double samples, so the tolerance also has to absorb
        // their rounding to float. At 2048 samples it is about 0.0018.
        const auto expected = directForwardTransform(x);
        // Single precision: errors grow with the size and the magnitude of the sums.
        const double tolerance = 1e-5 * std::sqrt(static_cast<double>(c.size)) * 4.0;
        for (std::size_t k = 0; k < bins; ++k) {
            const Complex got(output[c.outputOffset + k].real(), output[c.outputOffset + k].imag());
            EXPECT_LT(std::abs(got - expected[k]), tolerance) << c.name << " bin " << k;
        }
    }
}

TEST_P(FFTLibraries, RealForwardOfAPureToneIsOneBinOfHalfTheEnergy) {
    constexpr std::size_t n = 64;
    // The tone makes exactly 5 cycles in the 64 samples. A fractional count would leak into the
    // neighbouring bins and the zero checks would fail.
    constexpr std::size_t bin = 5;
    std::vector<float> tone(n);
    for (std::size_t i = 0; i < n; ++i) {
        tone[i] =
            static_cast<float>(std::cos(2.0 * std::numbers::pi * bin * static_cast<double>(i) / n));
    }
    std::vector<std::complex<float>> spectrum(n / 2 + 1);
    RealFFTBackend(n, GetParam()).forward(tone.data(), spectrum.data());
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
        // Unnormalised: a unit cosine puts N/2 into its bin, and nothing anywhere else.
        EXPECT_NEAR(std::abs(spectrum[k]), k == bin ? n / 2.0 : 0.0, 1e-4) << "bin " << k;
    }
}

// Plans are made and dropped on several threads at once (offline estimates run in a
// pool); every thread must get the transform that one thread alone gets.
TEST_P(FFTLibraries, PlansMadeOnSeveralThreadsAtOnceTransformAlike) {
    const auto x = noise(1024, false, 3);
    std::vector<float> input(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        input[i] = static_cast<float>(x[i].real());
    }
    std::vector<std::complex<float>> reference(x.size() / 2 + 1);
    // Computed before any thread starts, so this plan is made without competition.
    RealFFTBackend(x.size(), GetParam()).forward(input.data(), reference.data());

    constexpr int threadCount = 4;
    // Each thread counts in its own element, so the counters need no lock.
    std::vector<int> mismatches(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                RealFFTBackend backend(x.size(), GetParam());
                // Never run: it is here so that plans of another kind and of sizes 64, 128, 256
                // and 512 are made and destroyed alongside the real ones.
                const ComplexDoubleFFTBackend other(
                    64u << (round % 4), ComplexDoubleFFTBackend::Direction::forward, GetParam());
                std::vector<std::complex<float>> spectrum(reference.size());
                backend.forward(input.data(), spectrum.data());
                // Compares exactly, with no tolerance: the same size, library and input must give
                // the same bits on every thread.
                mismatches[static_cast<std::size_t>(t)] += spectrum != reference ? 1 : 0;
            }
        });
    }
    // The counters may be read only after every thread has been joined.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(threadCount, 0));
}

TEST(FFTBackend, RejectsSizesThatAreNotPowersOfTwoAndLibrariesNotBuiltIn) {
    // 0 and 1 are below the minimum; 3, 12 and 1000 have more than one bit set.
    for (std::size_t n : {0u, 1u, 3u, 12u, 1000u}) {
        EXPECT_THROW(ComplexDoubleFFTBackend(n, ComplexDoubleFFTBackend::Direction::forward),
                     std::invalid_argument)
            << n;
        // Braces are needed: with parentheses the statement would declare a variable called n.
        EXPECT_THROW(RealFFTBackend{n}, std::invalid_argument) << n;
    }
    const auto builtIn = builtInFFTLibraries();
    // Where both libraries are built in, this loop has nothing to check.
    for (FFTLibrary library : {FFTLibrary::kissfft, FFTLibrary::fftw}) {
        if (std::find(builtIn.begin(), builtIn.end(), library) == builtIn.end()) {
            EXPECT_THROW(RealFFTBackend(64, library), std::invalid_argument)
                << fftLibraryName(library);
        }
    }
    EXPECT_EQ(defaultFFTLibrary(), builtIn.front());
}

}  // namespace
}  // namespace kadro
