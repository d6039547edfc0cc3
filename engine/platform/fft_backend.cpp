#include "platform/fft_backend.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kadro {

static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>),
              "the transform writes std::complex<float> through kiss_fft_cpx");

struct RealFFTBackend::Plan {
    kiss_fftr_cfg config = nullptr;
    ~Plan() { kiss_fftr_free(config); }
};

RealFFTBackend::RealFFTBackend(std::size_t size) : size_(size) {
    if (size < 2 || (size & (size - 1)) != 0) {
        throw std::invalid_argument("FFT size must be a power of two of at least 2, got " +
                                    std::to_string(size));
    }
    plan_ = std::make_unique<Plan>();
    plan_->config = kiss_fftr_alloc(static_cast<int>(size), 0, nullptr, nullptr);
    if (plan_->config == nullptr) {
        throw std::runtime_error("could not create an FFT plan of size " + std::to_string(size));
    }
}

RealFFTBackend::~RealFFTBackend() = default;
RealFFTBackend::RealFFTBackend(RealFFTBackend&&) noexcept = default;
RealFFTBackend& RealFFTBackend::operator=(RealFFTBackend&&) noexcept = default;

namespace {
// The last transform made on this thread. The detector's analysers transform the same
// windowed frame one after another; the second one reuses the first one's spectrum.
// The result is bit for bit what a new transform would give.
struct LastTransform {
    std::vector<float> input;
    std::vector<std::complex<float>> output;
};
thread_local LastTransform lastTransform;
}  // namespace

void RealFFTBackend::forward(const float* input, std::complex<float>* output) {
    LastTransform& last = lastTransform;
    const std::size_t bins = size_ / 2 + 1;
    if (last.input.size() == size_ &&
        std::memcmp(last.input.data(), input, size_ * sizeof(float)) == 0) {
        std::copy(last.output.begin(), last.output.end(), output);
        return;
    }
    kiss_fftr(plan_->config, input, reinterpret_cast<kiss_fft_cpx*>(output));
    last.input.assign(input, input + size_);
    last.output.assign(output, output + bins);
}

}  // namespace kadro
