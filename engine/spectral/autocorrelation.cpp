/*
 * Computes the autocorrelation of a float series in double precision and can divide it by the
 * series' energy. Short inputs are summed directly; longer ones go through a forward transform,
 * squared magnitudes and an inverse transform. The transform plans are cached per thread, so
 * concurrent calls do not share them.
 */
#include "spectral/autocorrelation.h"

#include <complex>
#include <cstddef>
#include <optional>

#include "platform/fft_backend.h"

namespace kadro {

namespace {

// The transforms of one padded size. Each thread keeps the plans of its last size: the
// analyses of a detector all use one size, and several detectors may analyse at once.
struct TransformPlans {
    ComplexDoubleFFTBackend forward;
    ComplexDoubleFFTBackend inverse;
};

// The returned reference holds until the same thread asks for another size, which replaces both
// plans.
const TransformPlans& plansFor(std::size_t size) {
    thread_local std::optional<TransformPlans> plans;
    if (!plans || plans->forward.size() != size) {
        plans.emplace(TransformPlans{
            ComplexDoubleFFTBackend(size, ComplexDoubleFFTBackend::Direction::forward),
            ComplexDoubleFFTBackend(size, ComplexDoubleFFTBackend::Direction::inverse)});
    }
    return *plans;
}

std::vector<double> autocorrelationDouble(std::span<const float> x) {
    const std::size_t n = x.size();
    std::vector<double> r(n, 0.0);
    // Up to 64 values the direct sum needs at most 64 * 65 / 2 = 2080 products and no plan.
    if (n <= 64) {
        for (std::size_t k = 0; k < n; ++k) {
            double sum = 0.0;
            for (std::size_t p = 0; p + k < n; ++p) {
                sum += static_cast<double>(x[p + k]) * static_cast<double>(x[p]);
            }
            r[k] = sum;
        }
        return r;
    }
    std::size_t size = 1;
    // A transform correlates circularly. Padding with zeros to at least 2n keeps the wrapped
    // products out of lags 0 to n - 1; 939 values, for example, are padded to 2048.
    while (size < 2 * n) {
        size <<= 1;
    }
    const TransformPlans& plans = plansFor(size);
    std::vector<std::complex<double>> data(size);
    std::vector<std::complex<double>> spectrum(size);
    for (std::size_t i = 0; i < n; ++i) {
        data[i] = {static_cast<double>(x[i]), 0.0};
    }
    plans.forward.transform(data.data(), spectrum.data());
    for (auto& v : spectrum) {
        // The squared magnitude of the spectrum is the transform of the autocorrelation, so the
        // inverse transform below yields all lags at once.
        v = {std::norm(v), 0.0};
    }
    plans.inverse.transform(spectrum.data(), data.data());
    // Removes the factor of size that a forward and inverse pass leave when neither is scaled.
    const double scale = 1.0 / static_cast<double>(size);
    for (std::size_t k = 0; k < n; ++k) {
        r[k] = data[k].real() * scale;
    }
    return r;
}

double sumOfSquares(std::span<const float> x) {
    double s = 0.0;
    for (float v : x) {
        s += static_cast<double>(v) * static_cast<double>(v);
    }
    return s;
}

}  // namespace

std::vector<float> kadro_autocorr(std::span<const float> x, bool normalize) {
    if (x.empty()) {
        return {};
    }
    const std::vector<double> r = autocorrelationDouble(x);
    std::vector<float> out(r.size());
    if (normalize) {
        const double energy = sumOfSquares(x);
        for (std::size_t k = 0; k < r.size(); ++k) {
            // For an all-zero series this is 0 / 0, so every lag comes out as NaN, and the
            // correction of lag 0 below is skipped.
            out[k] = static_cast<float>(r[k] / energy);
        }
        if (energy > 0.0) {
            out[0] = 1.0f;  // exact by definition; the transform's rounding cannot shift it
        }
    } else {
        for (std::size_t k = 0; k < r.size(); ++k) {
            out[k] = static_cast<float>(r[k]);
        }
    }
    return out;
}

// The energy is rounded to float before dividing, whereas kadro_autocorr divides in double, so the
// last digits can differ. It is summed before a changes, so b may view a itself.
void kadro_normalize(std::vector<float>& a, std::span<const float> b) {
    const auto s = static_cast<float>(sumOfSquares(b));
    for (float& v : a) {
        v /= s;
    }
}

}  // namespace kadro
