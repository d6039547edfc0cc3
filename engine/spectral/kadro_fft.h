#pragma once
// KadroFFT: one frame of mono audio -> windowed power spectrum (the scale of a packed
// real transform: 4 |X[k]|^2) and its grouping into linear or logarithmic bands.

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/fft_backend.h"

namespace kadro {

enum class KadroFFTWindowType : int64_t { none = 0, hanning = 1, hamming = 2 };
int64_t rawValue(KadroFFTWindowType type);
std::optional<KadroFFTWindowType> windowTypeFromRawValue(int64_t raw);

enum class KadroFFTBandType { linear, logarithmic };

// The power-spectrum bins [start, end) that one linear band averages; a band with
// start + 1 >= end takes the single value at start.
struct LinearBandBins {
    int64_t start;
    int64_t end;
};
// The bins of `numberOfBands` equal bands between the two frequencies, over a power
// spectrum of `binCount` values up to the Nyquist frequency: the layout that
// calculateLinearBands uses. Needs binCount >= 1 and numberOfBands >= 1.
std::vector<LinearBandBins> linearBandBins(int64_t binCount, float nyquistFrequency,
                                           float minFrequency, float maxFrequency,
                                           int64_t numberOfBands);
// Mean of the bins of one band, accumulated in double and rounded once.
float linearBandValue(std::span<const float> power, LinearBandBins bins) noexcept;

class KadroFFT {
  public:
    // Throws std::invalid_argument for a size that is not a power of two of at least 2
    // or a sample rate that is not positive.
    KadroFFT(int64_t withSize, float sampleRate);

    int64_t size() const { return size_; }
    float sampleRate() const { return sampleRate_; }
    float nyquistFrequency() const { return sampleRate_ * 0.5f; }
    // Width of one bin in Hz; infinite before the first transform.
    float bandwidth() const;
    const std::optional<std::vector<float>>& bandMagnitudes() const { return bandMagnitudes_; }
    const std::optional<std::vector<float>>& bandFrequencies() const { return bandFrequencies_; }
    int64_t numberOfBands() const { return numberOfBands_; }
    std::optional<float> bandMinFreq() const { return bandMinFreq_; }
    std::optional<float> bandMaxFreq() const { return bandMaxFreq_; }
    // The power spectrum of the last frame (N/2 values; empty before the first transform).
    const std::vector<float>& magnitudes() const { return magnitudes_; }

    // Window used by the next window build; the cached window is kept until resetState.
    KadroFFTWindowType windowType = KadroFFTWindowType::hamming;

    // Throws std::invalid_argument unless the frame holds exactly size() samples.
    void fftForward(std::span<const float> frame);
    // Builds the window now, so that transforms allocate nothing.
    void prepareWindow();
    // fftForward for a caller that has checked the frame: `frame` holds size() samples
    // and prepareWindow() has run since the last resetState. For the per-hop path.
    void transformPrepared(const float* frame) noexcept;
    // transformPrepared for a frame that may hold samples that are not finite: when every
    // sample is finite it transforms and returns true; otherwise it returns false and the
    // spectrum is that of the transform before. One pass over the frame either way.
    bool transformPreparedIfFinite(const float* frame) noexcept;
    // Throws std::logic_error before any transform, std::invalid_argument for fewer than 1 band.
    void calculateLinearBands(float minFrequency, float maxFrequency, int64_t numberOfBands);
    void calculateLogarithmicBands(float minFrequency, float maxFrequency, int64_t bandsPerOctave);

    // Throw std::out_of_range for an index outside the last band computation.
    float magnitudeAtBand(int64_t index) const;
    float frequencyAtBand(int64_t index) const;
    // Throw std::logic_error before any transform.
    float magnitudeAtFrequency(float frequency) const;
    float frequencyAtMagIndex(int64_t index) const;
    float averageMagnitude(float lowFreq, float highFreq) const;
    float sumMagnitudes(float lowFreq, float highFreq, bool useDB) const;

    void resetState();

    static float toDB(float x);

  private:
    void requireSpectrum(const char* operation) const;
    void buildWindow();
    // Windows the frame into frame_; false when a sample is not finite.
    bool loadFrame(const float* frame) noexcept;
    // The transform of frame_ and its power spectrum.
    void transformLoaded() noexcept;

    int64_t size_;
    float sampleRate_;
    std::vector<float> magnitudes_;
    std::optional<std::vector<float>> bandMagnitudes_;
    std::optional<std::vector<float>> bandFrequencies_;
    int64_t numberOfBands_ = 0;
    std::optional<float> bandMinFreq_;
    std::optional<float> bandMaxFreq_;
    int64_t halfSize_;
    std::vector<float> window_;
    RealFFTBackend backend_;
    std::vector<float> frame_;                   // windowed working copy of the frame
    std::vector<std::complex<float>> spectrum_;  // N/2 + 1 bins of the transform
};

}  // namespace kadro
