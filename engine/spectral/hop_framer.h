#pragma once
// HopFramer cuts samples that arrive in blocks of any size into frames of frameSize
// samples, one every hopSize samples from the first sample on, as many as fit: the same
// frames as cutting the whole stream at once. A frame that lies wholly inside a block is
// handed over in place; only the samples of a frame that straddles blocks are copied,
// and at most a frame's worth of earlier samples is held. Once its buffers have grown to
// a frame plus the largest block (or were reserved so), appending allocates nothing, so
// a real-time thread may use it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kadro {

class HopFramer {
  public:
    // A geometry that is not positive yields no frame.
    HopFramer(std::size_t frameSize, std::size_t hopSize) : frame_(frameSize), hop_(hopSize) {}

    // Room for blocks of up to `blockSize` samples without allocating.
    void reserve(std::size_t blockSize) {
        held_.reserve(frame_ + blockSize);
        joined_.reserve(frame_);
    }

    // Calls onFrame(start, frame) for every frame the samples complete, in order: start
    // is the frame's first sample's index in the stream, and the frame's samples are
    // valid during the call only.
    template <typename OnFrame>
    void append(std::span<const float> samples, OnFrame&& onFrame) {
        const int64_t blockStart = total_;
        total_ += static_cast<int64_t>(samples.size());
        if (frame_ == 0 || hop_ == 0) {
            return;
        }
        const auto frame = static_cast<int64_t>(frame_);
        while (next_ + frame <= total_) {
            if (next_ >= blockStart) {
                onFrame(next_,
                        samples.subspan(static_cast<std::size_t>(next_ - blockStart), frame_));
            } else {
                // held_ holds [heldStart_, blockStart): this frame's beginning.
                const auto from = held_.begin() + static_cast<std::ptrdiff_t>(next_ - heldStart_);
                joined_.assign(from, held_.end());
                const auto rest = static_cast<std::size_t>(next_ + frame - blockStart);
                joined_.insert(joined_.end(), samples.begin(),
                               samples.begin() + static_cast<std::ptrdiff_t>(rest));
                onFrame(next_, std::span<const float>(joined_));
            }
            next_ += static_cast<int64_t>(hop_);
        }
        // Kept: the samples from the next frame's start on.
        if (next_ >= total_) {
            held_.clear();
        } else if (next_ >= blockStart) {
            held_.assign(samples.begin() + static_cast<std::ptrdiff_t>(next_ - blockStart),
                         samples.end());
        } else {
            held_.erase(held_.begin(),
                        held_.begin() + static_cast<std::ptrdiff_t>(next_ - heldStart_));
            held_.insert(held_.end(), samples.begin(), samples.end());
        }
        heldStart_ = std::min(next_, total_);
    }

    // Forgets everything appended (the buffers keep their room).
    void reset() {
        held_.clear();
        heldStart_ = 0;
        total_ = 0;
        next_ = 0;
    }

    std::size_t frameSize() const { return frame_; }
    std::size_t hopSize() const { return hop_; }
    // Samples appended so far.
    int64_t sampleCount() const { return total_; }
    // The index of the first sample of the next frame to come.
    int64_t nextFrameStart() const { return next_; }

  private:
    std::size_t frame_;
    std::size_t hop_;
    std::vector<float> held_;    // the samples from heldStart_ up to the last appended
    std::vector<float> joined_;  // a frame that straddles blocks, put together
    int64_t heldStart_ = 0;
    int64_t total_ = 0;
    int64_t next_ = 0;
};

}  // namespace kadro
