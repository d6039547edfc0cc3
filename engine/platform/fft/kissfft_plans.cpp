/*
 * Puts KissFFT's C real transform and its C++ complex template behind the two plan interfaces.
 * Each plan owns its library state from construction to destruction, and the factories at the end
 * hand plans out through the base types.
 */
#include <kissfft/kiss_fftr.h>
#include <kissfft/kissfft.hh>

#include <stdexcept>
#include <string>

#include "platform/fft/fft_plans.h"

namespace kadro::fft {

// A KissFFT built with double as its scalar would have a larger kiss_fft_cpx, and the build stops
// here instead of writing past the output.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>),
              "the transform writes std::complex<float> through kiss_fft_cpx");

namespace {

class KissRealPlan final : public RealPlan {
  public:
    explicit KissRealPlan(std::size_t size)
        : config_(kiss_fftr_alloc(static_cast<int>(size), 0, nullptr, nullptr)) {
        // With no memory passed in, the library allocates the state itself and reports failure as
        // null.
        if (config_ == nullptr) {
            throw std::runtime_error("could not create an FFT plan of size " +
                                     std::to_string(size));
        }
    }
    ~KissRealPlan() override { kiss_fftr_free(config_); }
    // The raw config has one owner; a copy would free it twice.
    KissRealPlan(const KissRealPlan&) = delete;
    KissRealPlan& operator=(const KissRealPlan&) = delete;

    void forward(const float* input, std::complex<float>* output) noexcept override {
        // The config also holds the library's scratch buffer, so two threads must not run one plan
        // together.
        kiss_fftr(config_, input, reinterpret_cast<kiss_fft_cpx*>(output));
    }

  private:
    kiss_fftr_cfg config_;
};

class KissComplexDoublePlan final : public ComplexDoublePlan {
  public:
    KissComplexDoublePlan(std::size_t size, bool inverse) : transform_(size, inverse) {}

    void transform(const std::complex<double>* input,
                   std::complex<double>* output) const noexcept override {
        transform_.transform(input, output);
    }

  private:
    kissfft<double> transform_;
};

}  // namespace

std::unique_ptr<RealPlan> makeKissRealPlan(std::size_t size) {
    return std::make_unique<KissRealPlan>(size);
}

std::unique_ptr<ComplexDoublePlan> makeKissComplexDoublePlan(std::size_t size, bool inverse) {
    return std::make_unique<KissComplexDoublePlan>(size, inverse);
}

}  // namespace kadro::fft
