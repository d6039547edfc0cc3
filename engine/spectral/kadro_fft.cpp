/*
 * Turns a frame of samples into a power spectrum and groups its bins into bands. A frame is
 * windowed into frame_, transformed into spectrum_ and squared into magnitudes_, which the band
 * and frequency queries read. Band results belong to the last band calculation: a new transform
 * does not refresh them. An empty magnitudes_ marks that there is no spectrum yet, and resetState
 * returns to that condition.
 */
#include "spectral/kadro_fft.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "platform/index_math.h"

namespace kadro {

int64_t rawValue(KadroFFTWindowType type) {
    return static_cast<int64_t>(type);
}

std::optional<KadroFFTWindowType> windowTypeFromRawValue(int64_t raw) {
    // The enumerators are exactly 0, 1 and 2; casting another number would give a value that no
    // enumerator names.
    if (raw < 0 || raw > 2) {
        return std::nullopt;
    }
    return static_cast<KadroFFTWindowType>(raw);
}

namespace {

// Mean of a run of values, accumulated in double and rounded once. Eight running sums
// let the additions proceed side by side rather than each wait for the one before; in
// double the order of the additions moves the sum by far less than the float result's
// last place.
float meanOf(const float* values, int64_t count) {
    // For 19 values, two rounds fill the eight sums and the last three values go to sums[0]. A
    // count of 0 would divide by zero; the callers here pass at least 2.
    constexpr int64_t kLanes = 8;
    std::array<double, kLanes> sums{};
    int64_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        for (int64_t lane = 0; lane < kLanes; ++lane) {
            sums[static_cast<std::size_t>(lane)] += static_cast<double>(values[i + lane]);
        }
    }
    for (; i < count; ++i) {
        sums[0] += static_cast<double>(values[i]);
    }
    const double sum =
        ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
    return static_cast<float>(sum / static_cast<double>(count));
}

int64_t checkedSize(int64_t size) {
    // A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8. The
    // constructor runs this for its first member, so a bad size throws before the backend and the
    // buffers are built.
    if (size < 2 || (size & (size - 1)) != 0) {
        throw std::invalid_argument("KadroFFT: size must be a power of two of at least 2, got " +
                                    std::to_string(size));
    }
    return size;
}

// The bin of a frequency in a power spectrum of `count` bins up to the Nyquist frequency.
int64_t binIndexForFrequency(float frequency, int64_t count, float nyquist) {
    // With 512 bins up to 11025 Hz, 1000 Hz gives 46.4 and so bin 46. The Nyquist frequency itself
    // gives 512, one past the end, hence the upper bound of count - 1.
    const float scaled = static_cast<float>(count) * frequency / nyquist;
    return clampedIndex(std::trunc(static_cast<double>(scaled)), 0, count - 1);
}

void requireFinite(float frequency, const char* operation) {
    if (!std::isfinite(frequency)) {
        throw std::invalid_argument(std::string("KadroFFT::") + operation +
                                    ": frequencies must be finite");
    }
}

}  // namespace

std::vector<LinearBandBins> linearBandBins(int64_t binCount, float nyquistFrequency,
                                           float minFrequency, float maxFrequency,
                                           int64_t numberOfBands) {
    const int64_t count = binCount;
    // A negative minimum becomes 0, and so does NaN, for which the comparison is false.
    const float lo = minFrequency >= 0.0f ? minFrequency : 0.0f;
    const float hi = std::min(maxFrequency, nyquistFrequency);
    const int64_t minIndex =
        std::clamp(binIndexForFrequency(lo, count, nyquistFrequency), int64_t{0}, count - 1);
    // At least one bin remains even when the maximum lies at or below the minimum, so step stays
    // positive.
    const int64_t maxIndex =
        std::max(std::min(binIndexForFrequency(hi, count, nyquistFrequency), count), minIndex + 1);
    const float step = static_cast<float>(maxIndex - minIndex) / static_cast<float>(numberOfBands);
    std::vector<LinearBandBins> bins(static_cast<std::size_t>(numberOfBands));
    for (int64_t i = 0; i < numberOfBands; ++i) {
        // Edges round outwards, so neighbours can share a bin. Ten bins in 4 bands give a step of
        // 2.5: band 0 is [0, 3) and band 1 is [2, 5), both holding bin 2. With more bands than
        // bins, several bands read the same bin. The bounds by count keep a rounded edge inside
        // the spectrum.
        const float a = static_cast<float>(i) * step;
        const float b = static_cast<float>(i + 1) * step;
        bins[static_cast<std::size_t>(i)] = {
            std::min(static_cast<int64_t>(std::floor(a)) + minIndex, count - 1),
            std::min(static_cast<int64_t>(std::ceil(b)) + minIndex, count)};
    }
    return bins;
}

float linearBandValue(std::span<const float> power, LinearBandBins bins) noexcept {
    // The index is not checked: the bins must lie within power, as those from linearBandBins do
    // for a spectrum of the same binCount.
    return bins.start + 1 >= bins.end ? power[static_cast<std::size_t>(bins.start)]
                                      : meanOf(power.data() + bins.start, bins.end - bins.start);
}

KadroFFT::KadroFFT(int64_t withSize, float sampleRate)
    : size_(checkedSize(withSize)),
      sampleRate_(sampleRate),
      halfSize_(withSize / 2),
      backend_(static_cast<std::size_t>(withSize)),
      frame_(static_cast<std::size_t>(withSize), 0.0f),
      spectrum_(static_cast<std::size_t>(withSize / 2 + 1)) {
    // Written as a negation so that NaN is rejected too.
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate)) {
        throw std::invalid_argument("KadroFFT: sample rate must be positive and finite");
    }
    // Only room is set aside; the size stays 0 until the first transform. The later resize in
    // transformLoaded then needs no allocation, which could not report failure from a noexcept
    // method.
    magnitudes_.reserve(static_cast<std::size_t>(halfSize_));
}

float KadroFFT::bandwidth() const {
    return nyquistFrequency() / static_cast<float>(magnitudes_.size());
}

void KadroFFT::buildWindow() {
    window_.assign(static_cast<std::size_t>(size_), 0.0f);
    // Dividing by size_ rather than size_ - 1 makes the window periodic: its lowest value stands
    // at index 0 and is not repeated at the end.
    const double n = static_cast<double>(size_);
    for (int64_t i = 0; i < size_; ++i) {
        const double c = std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n);
        // The two windows differ in scale: hanning runs from 0 to 1.633 and its squares average
        // about 1 from size 4 up, while hamming runs from 0.08 to 1. Band values therefore change
        // level with the window type.
        window_[static_cast<std::size_t>(i)] = windowType == KadroFFTWindowType::hanning
                                                   ? static_cast<float>(0.8165 * (1.0 - c))
                                                   : static_cast<float>(0.54 - 0.46 * c);
    }
}

void KadroFFT::fftForward(std::span<const float> frame) {
    // loadFrame reads size_ samples through a bare pointer, so the length has to be settled here.
    if (static_cast<int64_t>(frame.size()) != size_) {
        throw std::invalid_argument("KadroFFT::fftForward: frame holds " +
                                    std::to_string(frame.size()) + " samples, expected " +
                                    std::to_string(size_));
    }
    prepareWindow();
    transformPrepared(frame.data());
}

void KadroFFT::prepareWindow() {
    // Only an empty window is built. Switching between hanning and hamming afterwards keeps the
    // old one until resetState, whereas switching to none takes effect at once, because loadFrame
    // tests the type itself.
    if (windowType != KadroFFTWindowType::none && window_.empty()) {
        buildWindow();
    }
}

void KadroFFT::transformPrepared(const float* frame) noexcept {
    // The result of the finite check is dropped: a frame holding NaN or infinity is transformed
    // all the same.
    loadFrame(frame);
    transformLoaded();
}

bool KadroFFT::transformPreparedIfFinite(const float* frame) noexcept {
    // Returning here leaves spectrum_ and magnitudes_ untouched; only the working copy frame_ has
    // been overwritten.
    if (!loadFrame(frame)) {
        return false;
    }
    transformLoaded();
    return true;
}

bool KadroFFT::loadFrame(const float* frame) noexcept {
    // A sample is finite unless its exponent bits are all set; the check rides along the
    // pass that windows the frame, without an early exit, so that it vectorises.
    constexpr uint32_t exponentBits = 0x7f800000u;
    const auto nonFiniteBit = [](float v) {
        return static_cast<uint32_t>((std::bit_cast<uint32_t>(v) & exponentBits) == exponentBits);
    };
    uint32_t nonFinite = 0;
    const auto n = static_cast<std::size_t>(size_);
    // The size test covers a window that has not been built: the frame is then copied unwindowed
    // instead of reading past an empty vector.
    if (windowType != KadroFFTWindowType::none && window_.size() == n) {
        for (std::size_t i = 0; i < n; ++i) {
            nonFinite |= nonFiniteBit(frame[i]);
            frame_[i] = frame[i] * window_[i];
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            nonFinite |= nonFiniteBit(frame[i]);
            frame_[i] = frame[i];
        }
    }
    return nonFinite == 0;
}

void KadroFFT::transformLoaded() noexcept {
    backend_.forward(frame_.data(), spectrum_.data());

    // The packed real transform scales every term by 2 and stores the (real) Nyquist
    // term in the imaginary slot of bin 0, hence 4 (X[0]^2 + X[N/2]^2) there.
    magnitudes_.resize(static_cast<std::size_t>(halfSize_));  // reserved at construction
    const float dc = 2.0f * spectrum_[0].real();
    const float nyquist = 2.0f * spectrum_[static_cast<std::size_t>(halfSize_)].real();
    magnitudes_[0] = dc * dc + nyquist * nyquist;
    for (int64_t k = 1; k < halfSize_; ++k) {
        // A term of 3 + 4i becomes 6 and 8, hence 100, which is 4 times its squared magnitude of
        // 25.
        const float re = 2.0f * spectrum_[static_cast<std::size_t>(k)].real();
        const float im = 2.0f * spectrum_[static_cast<std::size_t>(k)].imag();
        magnitudes_[static_cast<std::size_t>(k)] = re * re + im * im;
    }
}

void KadroFFT::requireSpectrum(const char* operation) const {
    if (magnitudes_.empty()) {
        throw std::logic_error(std::string("KadroFFT::") + operation +
                               ": no spectrum yet (call fftForward first)");
    }
}

void KadroFFT::calculateLinearBands(float minFrequency, float maxFrequency, int64_t numberOfBands) {
    requireSpectrum("calculateLinearBands");
    // Both checks come before any member changes, so a rejected call leaves the previous bands in
    // place.
    if (numberOfBands < 1) {
        throw std::invalid_argument(
            "KadroFFT::calculateLinearBands: needs at least one band, got " +
            std::to_string(numberOfBands));
    }
    const auto count = static_cast<int64_t>(magnitudes_.size());
    numberOfBands_ = numberOfBands;
    const float lo = minFrequency >= 0.0f ? minFrequency : 0.0f;
    const float hi = std::min(maxFrequency, nyquistFrequency());

    if (!bandMagnitudes_) {
        bandMagnitudes_.emplace();
    }
    if (!bandFrequencies_) {
        bandFrequencies_.emplace();
    }
    auto& values = *bandMagnitudes_;
    auto& centres = *bandFrequencies_;
    values.assign(static_cast<std::size_t>(numberOfBands), 0.0f);
    centres.assign(static_cast<std::size_t>(numberOfBands), 0.0f);

    // The same layout as in linearBandBins, worked out again because the centres need minIndex and
    // step. The two must change together, or the frequencies would no longer match the values.
    const int64_t minIndex =
        std::clamp(binIndexForFrequency(lo, count, nyquistFrequency()), int64_t{0}, count - 1);
    const int64_t maxIndex = std::max(
        std::min(binIndexForFrequency(hi, count, nyquistFrequency()), count), minIndex + 1);
    const float step = static_cast<float>(maxIndex - minIndex) / static_cast<float>(numberOfBands);
    const float binWidth = bandwidth();
    const auto bins =
        linearBandBins(count, nyquistFrequency(), minFrequency, maxFrequency, numberOfBands);

    for (int64_t i = 0; i < numberOfBands; ++i) {
        const float a = static_cast<float>(i) * step;
        const float b = static_cast<float>(i + 1) * step;
        const auto slot = static_cast<std::size_t>(i);
        values[slot] = linearBandValue(magnitudes_, bins[slot]);
        // The centre comes from the unrounded edges. With a step of 2.5 bins, minIndex 4 and bins
        // 20 Hz wide, the first centre is (1.25 + 4) * 20 = 105 Hz.
        centres[slot] = (a + (b - a) * 0.5f + static_cast<float>(minIndex)) * binWidth;
    }
    // These limits are the centres of the outer bands, not the edges of the range.
    bandMinFreq_ = centres.front();
    bandMaxFreq_ = centres.back();
}

void KadroFFT::calculateLogarithmicBands(float minFrequency, float maxFrequency,
                                         int64_t bandsPerOctave) {
    requireSpectrum("calculateLogarithmicBands");
    if (bandsPerOctave < 0) {
        throw std::invalid_argument(
            "KadroFFT::calculateLogarithmicBands: bandsPerOctave must "
            "not be negative");
    }
    const auto count = static_cast<int64_t>(magnitudes_.size());
    const float top = std::min(maxFrequency, nyquistFrequency());
    // A floor of 1 Hz makes the halving below end; towards 0 it would go on through ever smaller
    // values.
    const float bottom = std::isnan(minFrequency) ? 1.0f : std::max(minFrequency, 1.0f);

    // Octaves are laid from the top down, so the lowest may begin below the requested minimum.
    // From 11025 Hz with a minimum of 100, halving stops at 86.1 Hz and gives seven octaves. One
    // octave is made even when top is below bottom.
    std::vector<float> edges{top};
    do {
        edges.push_back(edges.back() * 0.5f);
    } while (edges.back() > bottom);
    std::reverse(edges.begin(), edges.end());

    bandMagnitudes_.emplace();
    bandFrequencies_.emplace();
    const float binWidth = bandwidth();
    for (std::size_t octave = 0; octave + 1 < edges.size(); ++octave) {
        const float low = edges[octave];
        const float high = edges[octave + 1];
        const int64_t first = clampedIndex(std::floor(static_cast<double>(low / binWidth)), 0,
                                           std::numeric_limits<int32_t>::max());
        int64_t last = clampedIndex(std::ceil(static_cast<double>(high / binWidth)), 0,
                                    std::numeric_limits<int32_t>::max());
        if (first == last) {
            last = first + 1;
        }
        // An octave with no bin inside the spectrum adds no bands, so the total can be less than
        // octaves times bandsPerOctave.
        const int64_t stop = std::min(last, count);
        if (stop <= first || bandsPerOctave == 0) {
            continue;
        }
        const float* slice = magnitudes_.data() + first;
        const int64_t n = stop - first;
        const float step = static_cast<float>(n) / static_cast<float>(bandsPerOctave);
        for (int64_t j = 0; j < bandsPerOctave; ++j) {
            const float a = static_cast<float>(j) * step;
            const float b = static_cast<float>(j + 1) * step;
            // The clamps give every band at least one bin. An octave of 4 bins in 12 bands has a
            // step of a third, so the first three bands all read slice[0].
            const int64_t s = std::clamp(static_cast<int64_t>(std::floor(a)), int64_t{0}, n - 1);
            const int64_t e = std::clamp(static_cast<int64_t>(std::ceil(b)), s + 1, n);
            bandMagnitudes_->push_back(e - s <= 1 ? slice[s] : meanOf(slice + s, e - s));
            bandFrequencies_->push_back((a + b) * 0.5f * binWidth + low);
        }
    }
    numberOfBands_ = static_cast<int64_t>(bandMagnitudes_->size());
    if (!bandFrequencies_->empty()) {
        bandMinFreq_ = bandFrequencies_->front();
        bandMaxFreq_ = bandFrequencies_->back();
    } else {
        // With no bands there are no centres, so the limits of the range stand in for them.
        bandMinFreq_ = bottom;
        bandMaxFreq_ = top;
    }
}

float KadroFFT::magnitudeAtBand(int64_t index) const {
    if (!bandMagnitudes_ || index < 0 || index >= static_cast<int64_t>(bandMagnitudes_->size())) {
        throw std::out_of_range("KadroFFT::magnitudeAtBand: band " + std::to_string(index) +
                                " is outside the last band computation");
    }
    return (*bandMagnitudes_)[static_cast<std::size_t>(index)];
}

float KadroFFT::frequencyAtBand(int64_t index) const {
    if (!bandFrequencies_ || index < 0 || index >= static_cast<int64_t>(bandFrequencies_->size())) {
        throw std::out_of_range("KadroFFT::frequencyAtBand: band " + std::to_string(index) +
                                " is outside the last band computation");
    }
    return (*bandFrequencies_)[static_cast<std::size_t>(index)];
}

float KadroFFT::magnitudeAtFrequency(float frequency) const {
    requireSpectrum("magnitudeAtFrequency");
    const auto count = static_cast<int64_t>(magnitudes_.size());
    // Frequencies below 0 read the first bin and those beyond the spectrum the last.
    const double bin = std::floor(static_cast<double>(frequency / bandwidth()));
    return magnitudes_[static_cast<std::size_t>(clampedIndex(bin, 0, count - 1))];
}

float KadroFFT::frequencyAtMagIndex(int64_t index) const {
    // Needs a transform first, since the bin width is derived from the number of filled bins.
    return static_cast<float>(index) * bandwidth();
}

float KadroFFT::averageMagnitude(float lowFreq, float highFreq) const {
    requireFinite(lowFreq, "averageMagnitude");
    requireFinite(highFreq, "averageMagnitude");
    // Ranges starting at or above the Nyquist frequency give 0 before the spectrum is asked for,
    // so they do not throw even without one.
    if (!(nyquistFrequency() > lowFreq)) {
        return 0.0f;
    }
    const float upper = std::min(nyquistFrequency() - 1.0f, highFreq);
    if (upper < lowFreq) {
        return 0.0f;
    }
    requireSpectrum("averageMagnitude");
    const float step = bandwidth();
    float sum = 0.0f;
    float n = 0.0f;
    float f = lowFreq;
    // Samples the spectrum once per bin width from lowFreq: with 20 Hz bins, 100 to 150 Hz reads
    // 100, 120 and 140 and divides by 3. The body runs at least once, so n is never 0.
    do {
        sum += magnitudeAtFrequency(f);
        n += 1.0f;
        f += step;
    } while (upper >= f);
    return sum / n;
}

float KadroFFT::sumMagnitudes(float lowFreq, float highFreq, bool useDB) const {
    requireFinite(lowFreq, "sumMagnitudes");
    requireFinite(highFreq, "sumMagnitudes");
    if (!(highFreq >= lowFreq)) {
        return 0.0f;
    }
    requireSpectrum("sumMagnitudes");
    const float step = bandwidth();
    float sum = 0.0f;
    float f = lowFreq;
    do {
        float m = magnitudeAtFrequency(f);
        if (useDB) {
            // Levels below 0 dB count as nothing instead of lowering the sum: a power of 100 adds
            // 20, a power of 0.1 adds 0.
            m = std::max(0.0f, toDB(m));
        }
        sum += m;
        const float next = f + step;
        // Large floats lie further apart than a bin: near 2^30 the spacing is 128, so adding 20
        // changes nothing and the loop would never end.
        if (next == f) {
            throw std::invalid_argument("KadroFFT::sumMagnitudes: frequency range too large");
        }
        f = next;
    } while (highFreq >= f);
    return sum;
}

void KadroFFT::resetState() {
    // Clearing keeps the reserved room, so the next transform still allocates nothing here.
    magnitudes_.clear();
    bandMagnitudes_.reset();
    bandFrequencies_.reset();
    numberOfBands_ = 0;
    bandMinFreq_.reset();
    bandMaxFreq_.reset();
    // The next prepareWindow builds afresh with the current windowType; until it runs,
    // transformPrepared works on unwindowed samples.
    window_.clear();
    std::fill(frame_.begin(), frame_.end(), 0.0f);
}

float KadroFFT::toDB(float x) {
    // The factor is 10 because x is a power. The floor of 1e-12 limits the result to -120 dB,
    // which zero, negative values and, by the order of the arguments, NaN also give.
    return 10.0f * std::log10(std::max(1e-12f, x));
}

}  // namespace kadro
