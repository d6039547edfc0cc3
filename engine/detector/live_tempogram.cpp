/*
 * Reduces a stream of samples to one flux and one bass value per frame, and estimates tempo from
 * the newest of them on demand. Appending fills two rings in step, both placed by the running
 * frame count; estimating copies them out in time order and leaves them unchanged, so the two
 * calls can alternate freely.
 */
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
      framer_(front_.frameSize(), front_.hopSize()),
      framesPerSecond_(TempogramEstimator::framesPerSecond(sampleRate)) {
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(options.windowSeconds > 0.0) || !std::isfinite(options.windowSeconds)) {
        throw std::invalid_argument(
            "LiveTempogram: the window must be a positive number of seconds");
    }
    const auto capacity =
        static_cast<std::size_t>(std::ceil(options.windowSeconds * framesPerSecond_));
    // At least one slot, since the ring's size is the divisor of every index.
    ring_.assign(std::max<std::size_t>(capacity, 1), 0.0f);
    bassRing_.assign(ring_.size(), 0.0f);
    framer_.reserve(static_cast<std::size_t>(sampleRate));
}

void LiveTempogram::append(std::span<const float> samples) {
    framer_.append(samples, [this](int64_t, std::span<const float> frame) {
        ring_[frames_ % ring_.size()] = front_.next(frame);
        bassRing_[frames_ % ring_.size()] = front_.bassRise();
        ++frames_;
    });
}

std::optional<TempogramEstimate> LiveTempogram::estimate() const {
    // Until the ring has filled, only the frames written so far count, not the zeros behind them.
    const std::size_t count = std::min(frames_, ring_.size());
    std::vector<float> flux(count);
    std::vector<float> bass(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Oldest first: with 4 slots and 6 frames analysed, i = 0 to 3 reads slots 2, 3, 0, 1.
        flux[i] = ring_[(frames_ - count + i) % ring_.size()];
        bass[i] = bassRing_[(frames_ - count + i) % ring_.size()];
    }
    return estimator_.estimateFromEnvelope(detrendedFlux(flux, framesPerSecond_), framesPerSecond_,
                                           detrendedFlux(bass, framesPerSecond_));
}

double LiveTempogram::secondsHeard() const {
    // Samples still waiting for a complete frame are not counted.
    return static_cast<double>(frames_) / framesPerSecond_;
}

void LiveTempogram::reset() {
    front_.reset();
    framer_.reset();
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    std::fill(bassRing_.begin(), bassRing_.end(), 0.0f);
    frames_ = 0;
}

}  // namespace kadro
