#pragma once
// FrameMeter measures frames as a detector's analysers do, away from the detector: its
// own transform and analysers, made with the geometry of the detector's, turn each frame
// of a stream into the MeasuredFrame that KadroBPMDetector::analyzeMeasuredFrame keeps.
// Meters on several threads can so measure stretches of one recording while the
// detector keeps the frames and runs the analyses in order.
//
// A frame's flux is its rise since the frame before, and whether its level rose audibly
// depends on that frame alone: a stretch measured after reset() and one frame before it
// (measured and dropped) gives bit for bit the values of the whole stream's run.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "detector/detector_types.h"
#include "spectral/kadro_fft.h"
#include "spectral/kadro_spectral_flux.h"

namespace kadro {

class KadroBPMDetector;

class FrameMeter {
  public:
    // Takes the geometry of `detector`'s analysers and which of them run. Throws
    // std::logic_error when the detector has not been set up.
    explicit FrameMeter(const KadroBPMDetector& detector);

    int64_t chunkSize() const { return transform_.size(); }
    // Values of one frame's flux: the bands of the analysers that run.
    std::size_t fluxPerFrame() const { return flux_.size(); }
    // The next frame is measured as the first of a stream.
    void reset() noexcept;
    // Measures the next frame of the stream, of exactly chunkSize() samples (checked by
    // the caller). The views stay valid until the next call. Allocates nothing.
    MeasuredFrame measure(std::span<const float> frame) noexcept;

    // The last measured frame's flux values in one row, as frameOf() takes them.
    std::span<const float> lastFlux() const { return flux_; }
    // A frame measured by a meter of this geometry from its values stored elsewhere:
    // `flux` holds fluxPerFrame() values, as measure() lays them out.
    MeasuredFrame frameOf(std::span<const float> flux, float averageMagnitude,
                          bool roseAudibly) const noexcept;

  private:
    KadroFFT transform_;
    std::vector<float> cleaned_;
    // The detector's three analysers in order; null where the detector does not run one.
    std::array<std::unique_ptr<KadroSpectralFlux>, 3> analysers_;
    std::vector<float> flux_;  // this frame's flux, the running analysers' bands in order
};

}  // namespace kadro
