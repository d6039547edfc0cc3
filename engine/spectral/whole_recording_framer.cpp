/*
 * Passes each block to a hop grid that emits the frames it completes, and keeps the recording's
 * last chunk in a tail buffer beside it. At the end, the start of the last frame handed over
 * decides whether that tail is still owed as a final frame.
 */
#include "spectral/whole_recording_framer.h"

#include <algorithm>
#include <utility>

namespace kadro {

namespace {

std::size_t sizeOrNone(int64_t size) {
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

}  // namespace

WholeRecordingFramer::WholeRecordingFramer(int64_t chunkSize, int64_t hopSize, FrameHandler onFrame)
    : chunk_(chunkSize),
      grid_(sizeOrNone(chunkSize), sizeOrNone(hopSize)),
      onFrame_(std::move(onFrame)) {}

void WholeRecordingFramer::reserve(std::size_t blockSize) {
    grid_.reserve(blockSize);
    tail_.reserve(sizeOrNone(chunk_) + blockSize);
}

void WholeRecordingFramer::append(std::span<const float> samples) {
    grid_.append(samples, [this](int64_t start, std::span<const float> frame) {
        lastStart_ = start;
        onFrame_(start, frame);
    });
    if (grid_.frameSize() == 0 || grid_.hopSize() == 0) {
        return;
    }
    // The last chunk, for a final frame the grid misses.
    const auto chunk = static_cast<std::size_t>(chunk_);
    if (samples.size() >= chunk) {
        // A block of at least one chunk replaces the tail outright, as nothing older can belong to
        // it.
        tail_.assign(samples.end() - static_cast<std::ptrdiff_t>(chunk), samples.end());
    } else {
        tail_.insert(tail_.end(), samples.begin(), samples.end());
        if (tail_.size() > chunk) {
            tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(chunk));
        }
    }
}

void WholeRecordingFramer::finish() {
    const int64_t total = grid_.sampleCount();
    if (grid_.frameSize() == 0 || grid_.hopSize() == 0 || total < chunk_) {
        return;
    }
    const int64_t last = total - chunk_;
    // With 6125 samples, chunk 2048 and hop 200, the grid ends at 4000, but the last full frame
    // starts at 4077.
    if (lastStart_ != last) {
        lastStart_ = last;
        onFrame_(last, std::span<const float>(tail_));
    }
}

}  // namespace kadro
