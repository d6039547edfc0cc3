/*
 * Turns a recording that arrives in blocks into envelope values. Samples pass from append() into
 * the framer, whose callback runs measure() on a completed frame; that fills the shared band
 * buffer, folds it into one number and calls the handler before returning. Refused settings leave
 * the analyser empty and the reason stored, and the same calls then do nothing.
 */
#include "spectral/onset_envelope_stream.h"

#include <stdexcept>
#include <utility>

namespace kadro {

namespace {

// The analyser's constructor is not given the hop, so the hop is checked here first. Exceptions
// other than std::logic_error pass through to the caller.
std::optional<KadroSpectralFlux> fluxAnalyserFor(const KadroOnsetDetector& settings,
                                                 std::string& refusal) {
    if (settings.hopSize < 1) {
        refusal = "the hop size must be at least 1, got " + std::to_string(settings.hopSize);
        return std::nullopt;
    }
    try {
        return KadroSpectralFlux(settings.sampleRate, settings.chunkSize, settings.numberOfBands,
                                 KadroOnsetDetector::fluxMinFrequency,
                                 KadroOnsetDetector::fluxMaxFrequency);
    } catch (const std::logic_error& error) {
        refusal = error.what();
        return std::nullopt;
    }
}

}  // namespace

OnsetEnvelopeStream::OnsetEnvelopeStream(const KadroOnsetDetector& settings, FrameHandler onFrame)
    : type_(settings.envelopeType),
      chunk_(settings.chunkSize),
      hop_(settings.hopSize),
      onFrame_(std::move(onFrame)),
      refusal_(),
      flux_(fluxAnalyserFor(settings, refusal_)),
      bandFlux_(flux_ ? static_cast<std::size_t>(flux_->numberOfBands()) : 0),
      framer_(makeFramer()) {}

WholeRecordingFramer OnsetEnvelopeStream::makeFramer() {
    // A refused geometry frames nothing, however many samples arrive.
    return WholeRecordingFramer(flux_ ? chunk_ : 0, hop_,
                                [this](int64_t, std::span<const float> frame) { measure(frame); });
}

void OnsetEnvelopeStream::measure(std::span<const float> frame) {
    flux_->measureChunk(frame, bandFlux_);
    float value = 0.0f;
    for (std::size_t band = 0; band < bandFlux_.size(); ++band) {
        value =
            KadroOnsetDetector::mergeBand(type_, value, bandFlux_[band], band, bandFlux_.size());
    }
    // Counted before the handler runs, so frameCount() read inside it already includes this frame.
    ++frames_;
    onFrame_(value);
}

void OnsetEnvelopeStream::append(std::span<const float> samples) {
    framer_.append(samples);
}

void OnsetEnvelopeStream::finish() {
    framer_.finish();
}

void OnsetEnvelopeStream::reset() {
    if (flux_) {
        flux_->reset();
    }
    // A new framer drops the samples still waiting for a full frame.
    framer_ = makeFramer();
    frames_ = 0;
}

}  // namespace kadro
