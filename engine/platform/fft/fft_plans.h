#pragma once
// The plans behind the FFT seam, one pair per library; fft_backend.cpp picks the
// library and each library's file makes its plans.

#include <complex>
#include <cstddef>
#include <memory>

namespace kadro::fft {

class RealPlan {
  public:
    virtual ~RealPlan() = default;
    virtual void forward(const float* input, std::complex<float>* output) noexcept = 0;
};

class ComplexDoublePlan {
  public:
    virtual ~ComplexDoublePlan() = default;
    virtual void transform(const std::complex<double>* input,
                           std::complex<double>* output) const noexcept = 0;
};

std::unique_ptr<RealPlan> makeKissRealPlan(std::size_t size);
std::unique_ptr<ComplexDoublePlan> makeKissComplexDoublePlan(std::size_t size, bool inverse);

#ifdef KADRO_HAVE_FFTW
std::unique_ptr<RealPlan> makeFftwRealPlan(std::size_t size);
std::unique_ptr<ComplexDoublePlan> makeFftwComplexDoublePlan(std::size_t size, bool inverse);
#endif

}  // namespace kadro::fft
