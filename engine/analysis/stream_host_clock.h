#pragma once
// StreamHostClock: where a live stream's samples lie on a host clock, from the times its
// blocks arrive. A block comes some time after its last sample sounded (the device's
// buffer, the hand-over to the analysis thread), never before: the least of the recent
// arrival delays is the best guess of the fixed part, and the input latency the device
// reports is taken off it. The estimate moves by at most maxStep a block, so that what
// follows it (a Link session, MIDI clock) does not jump when a quick block leaves the
// window.
//
// Threads: one thread at a time; no allocation after construction.

#include <cstddef>
#include <vector>

namespace kadro {

class StreamHostClock {
  public:
    // `inputLatency`: seconds from a sound to the device's delivery of its samples.
    explicit StreamHostClock(double inputLatency = 0.0, std::size_t window = 256,
                             double maxStep = 0.0002);

    // A block whose last sample is at `streamTime` (seconds since the stream started)
    // arrived at `hostTime` (seconds on the host clock).
    void observe(double streamTime, double hostTime);
    // Whether a block has been observed.
    bool ready() const { return count_ > 0; }
    // Seconds: stream time t sounded at host time t + offset().
    double offset() const { return offset_; }

  private:
    double inputLatency_;
    double maxStep_;
    std::vector<double> delays_;  // ring of the latest arrival offsets
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    double offset_ = 0.0;
};

}  // namespace kadro
