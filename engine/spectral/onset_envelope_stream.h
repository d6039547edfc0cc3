#pragma once
// OnsetEnvelopeStream: the onset detector's envelope of a whole recording that arrives in
// blocks, one value per frame as the frames complete. The frames are those that
// KadroOnsetDetector::computeFlux measures for the whole recording at once (every hop
// from the start while a frame fits, and one ending at the recording's last sample when
// the hop grid misses it, handed over by finish()); each frame's band flux is merged as
// createOnsetEnvelope merges a flux history, so the values are bit for bit the same.
// Neither the samples nor the flux history are kept: at most a frame's worth of samples
// besides the block given.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spectral/kadro_spectral_flux.h"
#include "spectral/onset_detector.h"
#include "spectral/whole_recording_framer.h"

namespace kadro {

class OnsetEnvelopeStream {
  public:
    // Receives each frame's envelope value, in the order of the frames.
    using FrameHandler = std::function<void(float value)>;

    // The geometry, bands and envelope type of `settings`.
    OnsetEnvelopeStream(const KadroOnsetDetector& settings, FrameHandler onFrame);
    // Its framer calls back into it.
    OnsetEnvelopeStream(const OnsetEnvelopeStream&) = delete;
    OnsetEnvelopeStream& operator=(const OnsetEnvelopeStream&) = delete;

    // Whether the flux analyser takes the settings; when it does not, no frame is ever
    // handed over, as computeFlux then gives nothing. `refusal()` says why.
    bool analysable() const { return flux_.has_value(); }
    const std::string& refusal() const { return refusal_; }

    void append(std::span<const float> samples);
    // Room for blocks of up to `blockSize` samples, so that appending them allocates
    // nothing (reset keeps none of it).
    void reserve(std::size_t blockSize) { framer_.reserve(blockSize); }
    // The recording has ended: hands over the frame ending at its last sample when the
    // hop grid missed it. Call once, after the last append.
    void finish();
    // Forgets everything appended: the recording starts again.
    void reset();

    // The band flux of the frame whose value was handed over last (band 0 lowest);
    // within the frame handler, that of the frame being handed over.
    std::span<const float> bandFlux() const { return bandFlux_; }

    int64_t sampleCount() const { return framer_.sampleCount(); }
    int64_t frameCount() const { return frames_; }
    // Separate audible rises of the frames' overall level so far (AudibleRiseCounter).
    int64_t audibleRises() const { return flux_ ? flux_->audibleRises() : 0; }

  private:
    void measure(std::span<const float> frame);
    WholeRecordingFramer makeFramer();

    OnsetEnvelopeType type_;
    int64_t chunk_;
    int64_t hop_;
    FrameHandler onFrame_;
    std::string refusal_;  // before flux_, which sets it
    std::optional<KadroSpectralFlux> flux_;
    std::vector<float> bandFlux_;
    WholeRecordingFramer framer_;
    int64_t frames_ = 0;
};

}  // namespace kadro
