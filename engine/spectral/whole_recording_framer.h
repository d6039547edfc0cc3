#pragma once
// WholeRecordingFramer cuts a recording that arrives in blocks into the frames that
// wholeRecordingFrameStarts gives for the whole of it, so that a long file is analysed
// while it is decoded instead of after it is whole in memory. It holds at most one
// frame's worth of earlier samples besides the block it is given.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "spectral/hop_framer.h"

namespace kadro {

class WholeRecordingFramer {
  public:
    // Receives each frame in order: its first sample's index in the recording and its
    // chunkSize samples (valid during the call only).
    using FrameHandler = std::function<void(int64_t start, std::span<const float> frame)>;

    // A geometry that is not positive yields no frame, as wholeRecordingFrameStarts.
    WholeRecordingFramer(int64_t chunkSize, int64_t hopSize, FrameHandler onFrame);

    // Hands over every frame on the hop grid that the samples so far complete.
    void append(std::span<const float> samples);
    // Room for blocks of up to `blockSize` samples without allocating.
    void reserve(std::size_t blockSize);
    // The recording has ended: hands over the frame ending at its last sample when the
    // hop grid missed it. Call once, after the last append.
    void finish();
    // Samples appended so far.
    int64_t sampleCount() const { return grid_.sampleCount(); }

  private:
    int64_t chunk_;
    HopFramer grid_;
    FrameHandler onFrame_;
    std::vector<float> tail_;  // the last chunk (or fewer) samples appended
    std::optional<int64_t> lastStart_;
};

}  // namespace kadro
