#include "platform/fft_backend.h"

#include <kissfft/kiss_fftr.h>
#include <kissfft/kissfft.hh>

#include <stdexcept>
#include <string>

namespace kadro {

static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>),
              "the transform writes std::complex<float> through kiss_fft_cpx");

struct RealFFTBackend::Plan {
    kiss_fftr_cfg config = nullptr;
    ~Plan() { kiss_fftr_free(config); }
};

namespace {

void requirePowerOfTwo(std::size_t size) {
    if (size < 2 || (size & (size - 1)) != 0) {
        throw std::invalid_argument("FFT size must be a power of two of at least 2, got " +
                                    std::to_string(size));
    }
}

}  // namespace

RealFFTBackend::RealFFTBackend(std::size_t size) : size_(size) {
    requirePowerOfTwo(size);
    plan_ = std::make_unique<Plan>();
    plan_->config = kiss_fftr_alloc(static_cast<int>(size), 0, nullptr, nullptr);
    if (plan_->config == nullptr) {
        throw std::runtime_error("could not create an FFT plan of size " + std::to_string(size));
    }
}

RealFFTBackend::~RealFFTBackend() = default;
RealFFTBackend::RealFFTBackend(RealFFTBackend&&) noexcept = default;
RealFFTBackend& RealFFTBackend::operator=(RealFFTBackend&&) noexcept = default;

void RealFFTBackend::forward(const float* input, std::complex<float>* output) noexcept {
    kiss_fftr(plan_->config, input, reinterpret_cast<kiss_fft_cpx*>(output));
}

struct ComplexDoubleFFTBackend::Plan {
    kissfft<double> transform;
};

ComplexDoubleFFTBackend::ComplexDoubleFFTBackend(std::size_t size, Direction direction)
    : size_(size) {
    requirePowerOfTwo(size);
    plan_ = std::make_unique<Plan>(Plan{kissfft<double>(size, direction == Direction::inverse)});
}

ComplexDoubleFFTBackend::~ComplexDoubleFFTBackend() = default;
ComplexDoubleFFTBackend::ComplexDoubleFFTBackend(ComplexDoubleFFTBackend&&) noexcept = default;
ComplexDoubleFFTBackend& ComplexDoubleFFTBackend::operator=(ComplexDoubleFFTBackend&&) noexcept =
    default;

void ComplexDoubleFFTBackend::transform(const std::complex<double>* input,
                                        std::complex<double>* output) const noexcept {
    plan_->transform.transform(input, output);
}

}  // namespace kadro
