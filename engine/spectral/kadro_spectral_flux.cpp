/*
 * Turns frames into per-band onset strength and keeps the results in histories. A raw frame is
 * length-checked and transformed by framePower, while a ready power spectrum enters at
 * processSpectrum; both then pass through measureSpectrum, which compares each band's log level
 * with the one left in lastMagnitudes_ by the previous frame. Frames must therefore arrive in
 * stream order, and reset() starts a new stream. recordFlux is kept apart from measuring so that a
 * frame can be measured without being stored.
 */
#include "spectral/kadro_spectral_flux.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace kadro {

namespace {
// Called from the initialiser list, so a bad count throws before the vectors are sized. A negative
// count cast to size_t would otherwise ask for an enormous allocation.
int64_t checkedBands(int64_t bands) {
    if (bands < 1) {
        throw std::invalid_argument("KadroSpectralFlux: needs at least one band, got " +
                                    std::to_string(bands));
    }
    return bands;
}
}  // namespace

KadroSpectralFlux::KadroSpectralFlux(float sampleRate, int64_t chunkSize, int64_t numberOfBands,
                                     float minFrequency, float maxFrequency)
    : sampleRate_(sampleRate),
      chunkSize_(chunkSize),
      numberOfBands_(checkedBands(numberOfBands)),
      minFrequency_(minFrequency),
      maxFrequency_(maxFrequency),
      fft_(chunkSize, sampleRate),
      bandBins_(linearBandBins(chunkSize / 2, sampleRate * 0.5f, minFrequency, maxFrequency,
                               numberOfBands)),
      lastMagnitudes_(static_cast<std::size_t>(numberOfBands), 0.0f),
      fluxHistory_(static_cast<std::size_t>(numberOfBands)) {
    frameValues_.resize(static_cast<std::size_t>(numberOfBands));
    // Sized once here because fluxFramePower writes into it without checking its length or growing
    // it.
    cleaned_.resize(static_cast<std::size_t>(std::max<int64_t>(chunkSize, 0)));
}

std::span<const float> fluxFramePower(KadroFFT& transform, std::span<const float> frame,
                                      std::span<float> cleaned) noexcept {
    // The raw frame is tried first, and the copy is made only if that attempt reports failure.
    // Just the pointer is passed on, so the caller must guarantee the frame length. A frame {0.2,
    // NaN, -0.1} is retried as {0.2, 0, -0.1}. The returned span views the transform's own
    // magnitudes, which the next frame overwrites.
    if (!transform.transformPreparedIfFinite(frame.data())) {
        std::transform(frame.begin(), frame.end(), cleaned.begin(),
                       [](float v) { return std::isfinite(v) ? v : 0.0f; });
        transform.transformPrepared(cleaned.data());
    }
    return transform.magnitudes();
}

void KadroSpectralFlux::setSaveFullHistory(bool save) {
    saveFullHistory_ = save;
    // A history created in mid-stream starts empty, so it holds fewer frames than fluxHistory_ if
    // frames were recorded before.
    if (save && !fullFluxHistory_) {
        fullFluxHistory_.emplace(static_cast<std::size_t>(numberOfBands_));
    }
}

std::vector<float> KadroSpectralFlux::lastFluxValues() const {
    std::vector<float> values;
    for (const auto& band : fluxHistory_) {
        // Recording and trimming treat all bands alike, so either all are empty or none is. The
        // result is thus empty or indexed by band.
        if (!band.empty()) {
            values.push_back(band.back());
        }
    }
    return values;
}

float KadroSpectralFlux::averageMagnitude() const {
    double sum = 0.0;
    for (float v : lastMagnitudes_) {
        sum += v;
    }
    // The divisor is at least 1 because the constructor rejects smaller band counts. Before the
    // first frame the levels are still 0, so the mean is 0.
    return static_cast<float>(sum / static_cast<double>(lastMagnitudes_.size()));
}

std::span<const float> KadroSpectralFlux::framePower(std::span<const float> frame,
                                                     const char* operation) {
    // This check guards the transform, which receives a bare pointer. `operation` puts the public
    // method's name in the message.
    if (static_cast<int64_t>(frame.size()) != chunkSize_) {
        throw std::invalid_argument(std::string("KadroSpectralFlux::") + operation +
                                    ": frame holds " + std::to_string(frame.size()) +
                                    " samples, expected " + std::to_string(chunkSize_));
    }
    fft_.prepareWindow();
    return fluxFramePower(fft_, frame, cleaned_);
}

float KadroSpectralFlux::processChunk(std::span<const float> frame) {
    return processSpectrum(framePower(frame, "processChunk"));
}

void KadroSpectralFlux::measureChunk(std::span<const float> frame, std::span<float> bandFlux) {
    measureSpectrum(framePower(frame, "measureChunk"), bandFlux);
}

float KadroSpectralFlux::processSpectrum(std::span<const float> power) noexcept {
    measureSpectrum(power, frameValues_);
    // Recording must come before nth_element, which reorders frameValues_ and would mix up the
    // bands.
    recordFlux(frameValues_);
    // Index size / 2 is the upper median: the third smallest of four values, the second of three.
    const auto middle = frameValues_.begin() + static_cast<std::ptrdiff_t>(frameValues_.size() / 2);
    std::nth_element(frameValues_.begin(), middle, frameValues_.end());
    return *middle;
}

void KadroSpectralFlux::measureSpectrum(std::span<const float> power,
                                        std::span<float> bandFlux) noexcept {
    double bandPower = 0.0;
    for (int64_t b = 0; b < numberOfBands_; ++b) {
        const auto band = static_cast<std::size_t>(b);
        const float value = linearBandValue(power, bandBins_[band]);
        // Multiplying the mean by the bin count restores the band's total power, so wide bands
        // weigh more. A band narrower than a bin still counts as one bin.
        bandPower +=
            static_cast<double>(value) *
            static_cast<double>(std::max<int64_t>(1, bandBins_[band].end - bandBins_[band].start));
        // The floor makes silence a level of -8 instead of minus infinity. The argument order
        // matters: std::max returns its first argument when the comparison is false, so a NaN
        // value also becomes the floor.
        const float level = std::log10(std::max(1e-8f, value));
        float flux = 0.0f;
        if (!isFirstFrame_) {
            // Band power going from 0.001 to 0.01 raises the level from -3 to -2, a flux of 1000.
            const float rise = level - lastMagnitudes_[band];
            flux = rise > 0.0f ? rise * 1000.0f : 0.0f;  // NaN compares false: 0
        }
        // Stored after falls too, so the comparison is with the frame just before, not an earlier
        // peak: levels -3, -5, -3 give a flux of 2000 on the last.
        lastMagnitudes_[band] = level;
        bandFlux[band] = flux;
    }
    // Cleared after the loop, so that all bands of the first frame yield 0.
    isFirstFrame_ = false;
    lastFrameRose_ = levelRises_.next(bandPower);
}

void KadroSpectralFlux::recordFlux(std::span<const float> bandFlux) noexcept {
    const bool recordFull = saveFullHistory_ && fullFluxHistory_.has_value();
    for (std::size_t band = 0; band < fluxHistory_.size(); ++band) {
        fluxHistory_[band].push_back(bandFlux[band]);
        if (recordFull) {
            (*fullFluxHistory_)[band].push_back(bandFlux[band]);
        }
    }
}

void KadroSpectralFlux::trimHistory(int64_t count) {
    // Must precede the cast below: -3 as size_t would be huge and empty the history.
    if (count <= 0) {
        return;
    }
    for (auto& band : fluxHistory_) {
        const auto n = std::min(static_cast<std::size_t>(count), band.size());
        band.erase(band.begin(), band.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

void KadroSpectralFlux::reset() {
    std::fill(lastMagnitudes_.begin(), lastMagnitudes_.end(), 0.0f);
    // Needed along with zeroing the levels, since a first level above 0 would otherwise count as a
    // rise.
    isFirstFrame_ = true;
    lastFrameRose_ = false;
    levelRises_.reset();
    for (auto& band : fluxHistory_) {
        band.clear();
    }
    if (saveFullHistory_) {
        fullFluxHistory_.emplace(static_cast<std::size_t>(numberOfBands_));
    }
}

std::vector<int64_t> wholeRecordingFrameStarts(int64_t sampleCount, int64_t chunkSize,
                                               int64_t hopSize) {
    std::vector<int64_t> starts;
    if (chunkSize <= 0 || hopSize <= 0 || sampleCount < chunkSize) {
        return starts;
    }
    // Room for the start at 0, the further hops and a possible tail. 613 samples, chunk 512 and
    // hop 100 give 101 / 100 + 2 = 3 entries: 0, 100 and 101.
    starts.reserve(static_cast<std::size_t>((sampleCount - chunkSize) / hopSize + 2));
    for (int64_t start = 0; start + chunkSize <= sampleCount; start += hopSize) {
        starts.push_back(start);
    }
    // The guard above ensures that start 0 was pushed, so back() is valid.
    if (starts.back() != sampleCount - chunkSize) {
        starts.push_back(sampleCount - chunkSize);
    }
    return starts;
}

const std::vector<std::vector<float>>& KadroSpectralFlux::processBuffer(
    std::span<const float> samples, int64_t hopSize) {
    // Checked before reset(), so a rejected call leaves the histories untouched.
    if (hopSize < 1) {
        throw std::invalid_argument(
            "KadroSpectralFlux::processBuffer: hop size must be at least "
            "1, got " +
            std::to_string(hopSize));
    }
    reset();
    setSaveFullHistory(true);
    for (int64_t start :
         wholeRecordingFrameStarts(static_cast<int64_t>(samples.size()), chunkSize_, hopSize)) {
        processChunk(
            samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(chunkSize_)));
    }
    // Refers to the member, which a later reset() rebuilds while saving is on; copy it to keep it.
    // Saving stays on after the return.
    return *fullFluxHistory_;
}

}  // namespace kadro
