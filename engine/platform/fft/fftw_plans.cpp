#include <fftw3.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/fft/fft_plans.h"

namespace kadro::fft {

static_assert(sizeof(fftwf_complex) == sizeof(std::complex<float>) &&
                  sizeof(fftw_complex) == sizeof(std::complex<double>),
              "the transforms write std::complex through FFTW's complex types");

namespace {

// FFTW's planner and plan destruction share global state and are not thread-safe;
// executing distinct plans is. Every plan in the process is made and destroyed under
// this lock.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Planning arrays: FFTW_ESTIMATE never touches them, but the plan takes their
// alignment as the one its SIMD code may assume.
template <typename T>
struct PlanningArray {
    explicit PlanningArray(std::size_t count)
        : data(static_cast<T*>(fftw_malloc(sizeof(T) * count))) {
        if (data == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~PlanningArray() { fftw_free(data); }
    PlanningArray(const PlanningArray&) = delete;
    PlanningArray& operator=(const PlanningArray&) = delete;
    T* data;
};

std::runtime_error planFailure(std::size_t size) {
    return std::runtime_error("could not create an FFT plan of size " + std::to_string(size));
}

// FFTW_ESTIMATE rather than FFTW_MEASURE: a measured plan depends on the timings of
// the moment, so two runs could pick different algorithms and print numbers that
// differ in the last digits; estimating is also cheap enough for a plan per detector.
// Each transform has two plans: one for arrays aligned as FFTW's own allocations (the
// std::vector case, with SIMD) and one for any alignment, so that the caller's arrays
// are used in place and nothing is copied or allocated per transform.
constexpr unsigned alignedFlags = FFTW_ESTIMATE;
constexpr unsigned unalignedFlags = FFTW_ESTIMATE | FFTW_UNALIGNED;

class FftwRealPlan final : public RealPlan {
  public:
    explicit FftwRealPlan(std::size_t size) {
        const int n = static_cast<int>(size);
        PlanningArray<float> in(size);
        PlanningArray<fftwf_complex> out(size / 2 + 1);
        inputAlignment_ = fftwf_alignment_of(in.data);
        outputAlignment_ = fftwf_alignment_of(reinterpret_cast<float*>(out.data));
        const std::lock_guard lock(plannerMutex());
        aligned_ = fftwf_plan_dft_r2c_1d(n, in.data, out.data, alignedFlags);
        unaligned_ = fftwf_plan_dft_r2c_1d(n, in.data, out.data, unalignedFlags);
        if (aligned_ == nullptr || unaligned_ == nullptr) {
            destroy();
            throw planFailure(size);
        }
    }
    ~FftwRealPlan() override {
        const std::lock_guard lock(plannerMutex());
        destroy();
    }
    FftwRealPlan(const FftwRealPlan&) = delete;
    FftwRealPlan& operator=(const FftwRealPlan&) = delete;

    void forward(const float* input, std::complex<float>* output) noexcept override {
        // An out-of-place real forward transform leaves its input alone.
        auto* in = const_cast<float*>(input);
        auto* out = reinterpret_cast<fftwf_complex*>(output);
        const bool aligned = fftwf_alignment_of(in) == inputAlignment_ &&
                             fftwf_alignment_of(reinterpret_cast<float*>(out)) == outputAlignment_;
        fftwf_execute_dft_r2c(aligned ? aligned_ : unaligned_, in, out);
    }

  private:
    void destroy() noexcept {
        for (fftwf_plan plan : {aligned_, unaligned_}) {
            if (plan != nullptr) {
                fftwf_destroy_plan(plan);
            }
        }
    }

    fftwf_plan aligned_ = nullptr;
    fftwf_plan unaligned_ = nullptr;
    int inputAlignment_ = 0;
    int outputAlignment_ = 0;
};

class FftwComplexDoublePlan final : public ComplexDoublePlan {
  public:
    FftwComplexDoublePlan(std::size_t size, bool inverse) {
        const int n = static_cast<int>(size);
        const int sign = inverse ? FFTW_BACKWARD : FFTW_FORWARD;
        PlanningArray<fftw_complex> in(size);
        PlanningArray<fftw_complex> out(size);
        alignment_ = fftw_alignment_of(reinterpret_cast<double*>(in.data));
        const std::lock_guard lock(plannerMutex());
        aligned_ = fftw_plan_dft_1d(n, in.data, out.data, sign, alignedFlags);
        unaligned_ = fftw_plan_dft_1d(n, in.data, out.data, sign, unalignedFlags);
        if (aligned_ == nullptr || unaligned_ == nullptr) {
            destroy();
            throw planFailure(size);
        }
    }
    ~FftwComplexDoublePlan() override {
        const std::lock_guard lock(plannerMutex());
        destroy();
    }
    FftwComplexDoublePlan(const FftwComplexDoublePlan&) = delete;
    FftwComplexDoublePlan& operator=(const FftwComplexDoublePlan&) = delete;

    void transform(const std::complex<double>* input,
                   std::complex<double>* output) const noexcept override {
        // An out-of-place complex transform leaves its input alone.
        auto* in = reinterpret_cast<fftw_complex*>(const_cast<std::complex<double>*>(input));
        auto* out = reinterpret_cast<fftw_complex*>(output);
        const bool aligned = fftw_alignment_of(reinterpret_cast<double*>(in)) == alignment_ &&
                             fftw_alignment_of(reinterpret_cast<double*>(out)) == alignment_;
        fftw_execute_dft(aligned ? aligned_ : unaligned_, in, out);
    }

  private:
    void destroy() noexcept {
        for (fftw_plan plan : {aligned_, unaligned_}) {
            if (plan != nullptr) {
                fftw_destroy_plan(plan);
            }
        }
    }

    fftw_plan aligned_ = nullptr;
    fftw_plan unaligned_ = nullptr;
    int alignment_ = 0;
};

}  // namespace

std::unique_ptr<RealPlan> makeFftwRealPlan(std::size_t size) {
    return std::make_unique<FftwRealPlan>(size);
}

std::unique_ptr<ComplexDoublePlan> makeFftwComplexDoublePlan(std::size_t size, bool inverse) {
    return std::make_unique<FftwComplexDoublePlan>(size, inverse);
}

}  // namespace kadro::fft
