/*
 * Checks the size and library of each new backend, then makes the matching plan and forwards every
 * transform to it. The array of built-in libraries drives the validity check, the public list and
 * the default. KissFFT is the path taken when no other library was chosen, so the check must come
 * before the plan is made.
 */
#include "platform/fft_backend.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "platform/fft/fft_plans.h"

namespace kadro {

namespace {

#ifdef KADRO_HAVE_FFTW
// Order matters: the first entry is the default library.
constexpr std::array builtIn{FFTLibrary::fftw, FFTLibrary::kissfft};
#else
constexpr std::array builtIn{FFTLibrary::kissfft};
#endif

void requireValid(std::size_t size, FFTLibrary library) {
    // A power of two has one bit set, so 8 & 7 is 0 while 12 & 11 is 8. The mask alone would let 0
    // and 1 through, hence the lower bound.
    if (size < 2 || (size & (size - 1)) != 0) {
        throw std::invalid_argument("FFT size must be a power of two of at least 2, got " +
                                    std::to_string(size));
    }
    if (std::find(builtIn.begin(), builtIn.end(), library) == builtIn.end()) {
        throw std::invalid_argument(std::string("FFT library not built in: ") +
                                    fftLibraryName(library));
    }
}

}  // namespace

const char* fftLibraryName(FFTLibrary library) {
    return library == FFTLibrary::fftw ? "fftw" : "kissfft";
}

std::span<const FFTLibrary> builtInFFTLibraries() {
    return builtIn;
}

FFTLibrary defaultFFTLibrary() {
    return builtIn.front();
}

RealFFTBackend::RealFFTBackend(std::size_t size, FFTLibrary library) : size_(size) {
    // Without this check, asking for FFTW in a build that lacks it would silently fall through to
    // a KissFFT plan.
    requireValid(size, library);
#ifdef KADRO_HAVE_FFTW
    if (library == FFTLibrary::fftw) {
        plan_ = fft::makeFftwRealPlan(size);
        return;
    }
#endif
    plan_ = fft::makeKissRealPlan(size);
}

// Defaulted here because the header only forward-declares the plan types, and unique_ptr needs the
// complete type to delete one. A moved-from backend has no plan and must be assigned another
// before it transforms again.
RealFFTBackend::~RealFFTBackend() = default;
RealFFTBackend::RealFFTBackend(RealFFTBackend&&) noexcept = default;
RealFFTBackend& RealFFTBackend::operator=(RealFFTBackend&&) noexcept = default;

void RealFFTBackend::forward(const float* input, std::complex<float>* output) noexcept {
    plan_->forward(input, output);
}

ComplexDoubleFFTBackend::ComplexDoubleFFTBackend(std::size_t size, Direction direction,
                                                 FFTLibrary library)
    : size_(size) {
    requireValid(size, library);
    const bool inverse = direction == Direction::inverse;
#ifdef KADRO_HAVE_FFTW
    if (library == FFTLibrary::fftw) {
        plan_ = fft::makeFftwComplexDoublePlan(size, inverse);
        return;
    }
#endif
    plan_ = fft::makeKissComplexDoublePlan(size, inverse);
}

ComplexDoubleFFTBackend::~ComplexDoubleFFTBackend() = default;
ComplexDoubleFFTBackend::ComplexDoubleFFTBackend(ComplexDoubleFFTBackend&&) noexcept = default;
ComplexDoubleFFTBackend& ComplexDoubleFFTBackend::operator=(ComplexDoubleFFTBackend&&) noexcept =
    default;

void ComplexDoubleFFTBackend::transform(const std::complex<double>* input,
                                        std::complex<double>* output) const noexcept {
    plan_->transform(input, output);
}

}  // namespace kadro
