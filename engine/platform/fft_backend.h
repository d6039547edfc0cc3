#pragma once
// The one seam between the engine and an FFT library: a forward real transform in
// single precision and a complex transform in double precision, each of a fixed
// power-of-two size. The plans are made once at construction; the transforms allocate
// nothing. Another backend can replace this one without touching the spectral classes.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace kadro {

namespace fft {
class RealPlan;
class ComplexDoublePlan;
}  // namespace fft

// The FFT libraries a build can carry. KissFFT is always built in; FFTW when the build
// was configured with it, and then it is the default.
enum class FFTLibrary { kissfft, fftw };
const char* fftLibraryName(FFTLibrary library);
std::span<const FFTLibrary> builtInFFTLibraries();
FFTLibrary defaultFFTLibrary();

class RealFFTBackend {
  public:
    // Throws std::invalid_argument when size is not a power of two of at least 2 or the
    // library is not built in, std::runtime_error when the library cannot make a plan.
    explicit RealFFTBackend(std::size_t size, FFTLibrary library = defaultFFTLibrary());
    ~RealFFTBackend();
    RealFFTBackend(const RealFFTBackend&) = delete;
    RealFFTBackend& operator=(const RealFFTBackend&) = delete;
    RealFFTBackend(RealFFTBackend&&) noexcept;
    RealFFTBackend& operator=(RealFFTBackend&&) noexcept;

    std::size_t size() const { return size_; }

    // Unnormalised DFT X[k] = sum x[n] e^(-2 pi i k n / N) for k = 0 ... N/2;
    // `input` holds size() samples, `output` room for size()/2 + 1 values.
    void forward(const float* input, std::complex<float>* output) noexcept;

  private:
    std::size_t size_;
    std::unique_ptr<fft::RealPlan> plan_;
};

// Unnormalised complex DFT in double precision, X[k] = sum x[n] e^(-+2 pi i k n / N)
// with the sign of the direction, so that an inverse after a forward transform gives
// size() times the input.
class ComplexDoubleFFTBackend {
  public:
    enum class Direction { forward, inverse };

    // Throws std::invalid_argument when size is not a power of two of at least 2 or the
    // library is not built in, std::runtime_error when the library cannot make a plan.
    ComplexDoubleFFTBackend(std::size_t size, Direction direction,
                            FFTLibrary library = defaultFFTLibrary());
    ~ComplexDoubleFFTBackend();
    ComplexDoubleFFTBackend(const ComplexDoubleFFTBackend&) = delete;
    ComplexDoubleFFTBackend& operator=(const ComplexDoubleFFTBackend&) = delete;
    ComplexDoubleFFTBackend(ComplexDoubleFFTBackend&&) noexcept;
    ComplexDoubleFFTBackend& operator=(ComplexDoubleFFTBackend&&) noexcept;

    std::size_t size() const { return size_; }

    // `input` and `output` hold size() values each and must not overlap. Distinct
    // backends may transform on several threads at once.
    void transform(const std::complex<double>* input, std::complex<double>* output) const noexcept;

  private:
    std::size_t size_;
    std::unique_ptr<fft::ComplexDoublePlan> plan_;
};

}  // namespace kadro
