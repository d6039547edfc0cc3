/*
 * Measures audio frames with a private transform and private analysers shaped like a detector's.
 * The constructor copies the geometry of those that run and sizes one flat row for their flux
 * values. For each frame, measure() takes a single power spectrum, lets the running analysers
 * write their bands side by side into that row, and has frameOf() cut the row back into three
 * views. Both walk the analysers in the same order, which is what makes the offsets agree.
 */
#include "detector/frame_meter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "detector/bpm_detector.h"

namespace kadro {

namespace {

// A meter's copy of one of the detector's analysers; null when the detector does not run
// it or has not made it.
std::unique_ptr<KadroSpectralFlux> copyOfGeometry(const KadroSpectralFlux* analyser, bool runs) {
    if (!runs || analyser == nullptr) {
        return nullptr;
    }
    // Only the geometry is taken over; the copy starts without the original's history.
    return std::make_unique<KadroSpectralFlux>(analyser->sampleRate(), analyser->chunkSize(),
                                               analyser->numberOfBands(), analyser->minFrequency(),
                                               analyser->maxFrequency());
}

const KadroSpectralFlux& setUpAnalyser(const KadroBPMDetector& detector) {
    if (!detector.spectralFlux1) {
        throw std::logic_error("FrameMeter: the detector has not been set up");
    }
    return *detector.spectralFlux1;
}

}  // namespace

// transform_ is the first member to be initialised, so a detector without analysers throws here
// before anything else is built.
FrameMeter::FrameMeter(const KadroBPMDetector& detector)
    : transform_(setUpAnalyser(detector).chunkSize(), setUpAnalyser(detector).sampleRate()),
      cleaned_(static_cast<std::size_t>(transform_.size()), 0.0f),
      analysers_{copyOfGeometry(detector.spectralFlux1.get(), detector.needsFFT1()),
                 copyOfGeometry(detector.spectralFlux2.get(), detector.needsFFT2()),
                 copyOfGeometry(detector.spectralFlux3.get(), detector.needsFFT3())} {
    transform_.prepareWindow();
    std::size_t values = 0;
    for (const auto& analyser : analysers_) {
        // With 3, 2 and 14 bands and the third analyser off, the row holds 3 + 2 + 0 = 5 values.
        values += analyser ? static_cast<std::size_t>(analyser->numberOfBands()) : 0;
    }
    flux_.assign(values, 0.0f);
}

void FrameMeter::reset() noexcept {
    for (const auto& analyser : analysers_) {
        if (analyser) {
            analyser->reset();
        }
    }
}

MeasuredFrame FrameMeter::measure(std::span<const float> frame) noexcept {
    const KadroSpectralFlux* level = nullptr;
    // An empty row means that no analyser runs; the transform is then skipped and the frame
    // reports no audible rise.
    if (!flux_.empty()) {
        const std::span<const float> power = fluxFramePower(transform_, frame, cleaned_);
        std::size_t offset = 0;
        for (const auto& analyser : analysers_) {
            if (!analyser) {
                continue;
            }
            const auto bands = static_cast<std::size_t>(analyser->numberOfBands());
            analyser->measureSpectrum(power, std::span<float>(flux_.data() + offset, bands));
            offset += bands;
            // The first analyser that runs decides whether the level rose, so with the first one
            // off the second answers.
            if (level == nullptr) {
                level = analyser.get();
            }
        }
    }
    // The detector's first analyser gives the level even where it does not run: its
    // levels then stay at their reset value, 0.
    return frameOf(flux_, analysers_[0] ? analysers_[0]->averageMagnitude() : 0.0f,
                   level != nullptr && level->lastFrameRoseAudibly());
}

MeasuredFrame FrameMeter::frameOf(std::span<const float> flux, float averageMagnitude,
                                  bool roseAudibly) const noexcept {
    std::array<std::span<const float>, 3> parts{};
    std::size_t offset = 0;
    for (std::size_t i = 0; i < analysers_.size(); ++i) {
        // An analyser that does not run takes no room in the row and leaves an empty view. With
        // only the second running, its bands start at offset 0.
        if (analysers_[i]) {
            const auto bands = static_cast<std::size_t>(analysers_[i]->numberOfBands());
            parts[i] = flux.subspan(offset, bands);
            offset += bands;
        }
    }
    return MeasuredFrame{.flux1 = parts[0],
                         .flux2 = parts[1],
                         .flux3 = parts[2],
                         .averageMagnitude = averageMagnitude,
                         .roseAudibly = roseAudibly};
}

}  // namespace kadro
