/*
 * Keeps the recent differences between host and stream time in a ring and steers the offset
 * towards the least of them, less the input latency.
 */
#include "analysis/stream_host_clock.h"

#include <algorithm>
#include <stdexcept>

namespace kadro {

StreamHostClock::StreamHostClock(double inputLatency, std::size_t window, double maxStep)
    : inputLatency_(inputLatency), maxStep_(maxStep), delays_(std::max<std::size_t>(window, 1)) {
    if (!(maxStep > 0.0)) {
        throw std::invalid_argument("StreamHostClock: maxStep must be above 0");
    }
}

void StreamHostClock::observe(double streamTime, double hostTime) {
    delays_[next_] = hostTime - streamTime;
    next_ = (next_ + 1) % delays_.size();
    count_ = std::min(count_ + 1, delays_.size());
    // Until the ring has filled, the slots past count_ still hold 0 and would win the minimum.
    const auto end = delays_.begin() + static_cast<std::ptrdiff_t>(count_);
    const double target = *std::min_element(delays_.begin(), end) - inputLatency_;
    // The first block sets the offset outright; after that a change of 5 ms takes 25 blocks at
    // 0.0002 s each.
    offset_ = count_ == 1 ? target : std::clamp(target, offset_ - maxStep_, offset_ + maxStep_);
}

}  // namespace kadro
