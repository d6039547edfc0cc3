#include "spectral/whole_recording_framer.h"

#include <algorithm>
#include <utility>

namespace kadro {

WholeRecordingFramer::WholeRecordingFramer(int64_t chunkSize, int64_t hopSize, FrameHandler onFrame)
    : chunk_(chunkSize), hop_(hopSize), onFrame_(std::move(onFrame)) {}

void WholeRecordingFramer::append(std::span<const float> samples) {
    const int64_t blockStart = total_;
    total_ += static_cast<int64_t>(samples.size());
    if (chunk_ <= 0 || hop_ <= 0) {
        return;
    }
    const auto at = [](auto& container, int64_t index) {
        return container.begin() + static_cast<std::ptrdiff_t>(index);
    };
    // held_ covers [heldStart_, blockStart + taken): the new samples are copied only as
    // far as a frame that starts in the held ones needs them.
    int64_t taken = 0;
    while (nextStart_ + chunk_ <= total_) {
        const auto length = static_cast<std::size_t>(chunk_);
        if (nextStart_ >= blockStart) {
            onFrame_(nextStart_,
                     samples.subspan(static_cast<std::size_t>(nextStart_ - blockStart), length));
        } else {
            const int64_t end = nextStart_ + chunk_ - blockStart;
            if (end > taken) {
                held_.insert(held_.end(), at(samples, taken), at(samples, end));
                taken = end;
            }
            onFrame_(nextStart_, std::span<const float>(held_).subspan(
                                     static_cast<std::size_t>(nextStart_ - heldStart_), length));
        }
        lastStart_ = nextStart_;
        nextStart_ += hop_;
    }
    // Kept: what the next frame on the grid needs, or the last chunk for a final frame.
    const int64_t keepFrom = std::max(heldStart_, std::min(nextStart_, total_ - chunk_));
    if (keepFrom >= blockStart) {
        held_.assign(at(samples, keepFrom - blockStart), samples.end());
    } else {
        held_.erase(held_.begin(), at(held_, keepFrom - heldStart_));
        held_.insert(held_.end(), at(samples, taken), samples.end());
    }
    heldStart_ = keepFrom;
}

void WholeRecordingFramer::finish() {
    if (chunk_ <= 0 || hop_ <= 0 || total_ < chunk_) {
        return;
    }
    const int64_t last = total_ - chunk_;
    if (lastStart_ != last) {
        lastStart_ = last;
        onFrame_(last,
                 std::span<const float>(held_).subspan(static_cast<std::size_t>(last - heldStart_),
                                                       static_cast<std::size_t>(chunk_)));
    }
}

}  // namespace kadro
