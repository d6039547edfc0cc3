#include "detector/live_tempogram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kadro {

namespace {

TempogramOptions cutToWindow(TempogramOptions options, double windowSeconds) {
    options.windowSeconds =
        static_cast<float>(std::min(static_cast<double>(options.windowSeconds), windowSeconds));
    return options;
}

}  // namespace

LiveTempogram::LiveTempogram(float sampleRate, LiveTempogramOptions options)
    : options_(options),
      estimator_(cutToWindow(options.tempogram, options.windowSeconds)),
      front_(sampleRate, options.tempogram.compression),
      framesPerSecond_(TempogramEstimator::framesPerSecond(sampleRate)) {
    if (!(options.windowSeconds > 0.0) || !std::isfinite(options.windowSeconds)) {
        throw std::invalid_argument(
            "LiveTempogram: the window must be a positive number of seconds");
    }
    const auto capacity =
        static_cast<std::size_t>(std::ceil(options.windowSeconds * framesPerSecond_));
    ring_.assign(std::max<std::size_t>(capacity, 1), 0.0f);
    bassRing_.assign(ring_.size(), 0.0f);
    pending_.reserve(front_.frameSize() + static_cast<std::size_t>(sampleRate));
}

void LiveTempogram::append(std::span<const float> samples) {
    if (pendingHead_ > 0 && pending_.size() + samples.size() > pending_.capacity()) {
        // Move the unconsumed tail to the front rather than growing.
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<std::ptrdiff_t>(pendingHead_));
        pendingHead_ = 0;
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    const std::size_t chunk = front_.frameSize();
    const std::size_t hop = front_.hopSize();
    while (pending_.size() - pendingHead_ >= chunk) {
        ring_[frames_ % ring_.size()] =
            front_.next(std::span<const float>(pending_.data() + pendingHead_, chunk));
        bassRing_[frames_ % ring_.size()] = front_.bassRise();
        ++frames_;
        pendingHead_ += hop;
    }
}

std::optional<TempogramEstimate> LiveTempogram::estimate() const {
    const std::size_t count = std::min(frames_, ring_.size());
    std::vector<float> flux(count);
    std::vector<float> bass(count);
    for (std::size_t i = 0; i < count; ++i) {
        flux[i] = ring_[(frames_ - count + i) % ring_.size()];
        bass[i] = bassRing_[(frames_ - count + i) % ring_.size()];
    }
    return estimator_.estimateFromEnvelope(detrendedFlux(flux, framesPerSecond_), framesPerSecond_,
                                           detrendedFlux(bass, framesPerSecond_));
}

double LiveTempogram::secondsHeard() const {
    return static_cast<double>(frames_) / framesPerSecond_;
}

void LiveTempogram::reset() {
    front_.reset();
    pending_.clear();
    pendingHead_ = 0;
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    std::fill(bassRing_.begin(), bassRing_.end(), 0.0f);
    frames_ = 0;
}

}  // namespace kadro
