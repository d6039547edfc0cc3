#include "recording_buffer.h"

#include <algorithm>

namespace kadro::vamp {

void RecordingBuffer::start(std::size_t channels, std::size_t stepSize, std::size_t blockSize) {
    channels_ = std::max<std::size_t>(channels, 1);
    step_ = std::max<std::size_t>(stepSize, 1);
    block_ = std::max<std::size_t>(blockSize, 1);
    blocks_ = 0;
    mono_.clear();
}

void RecordingBuffer::restart() {
    blocks_ = 0;
    mono_.clear();
}

void RecordingBuffer::append(const float* const* channels) {
    const auto first = static_cast<std::size_t>(blocks_) * step_;
    ++blocks_;
    // A step longer than the block leaves samples no block covers.
    if (mono_.size() < first) {
        mono_.resize(first, 0.0f);
    }
    // Where blocks overlap, the samples already taken come again: only the new ones count.
    const std::size_t fresh = first + block_ - mono_.size();
    const std::size_t from = block_ - fresh;
    const float scale = 1.0f / static_cast<float>(channels_);
    for (std::size_t i = from; i < block_; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels_; ++c) {
            sum += channels[c][i];
        }
        mono_.push_back(channels_ == 1 ? sum : sum * scale);
    }
}

const std::vector<float>& RecordingBuffer::finished() {
    // Only the last block can run past the end: a recording's own silence before it stays.
    const std::size_t lastBlockStart = mono_.size() > block_ ? mono_.size() - block_ : 0;
    auto end = mono_.end();
    while (end != mono_.begin() + static_cast<std::ptrdiff_t>(lastBlockStart) &&
           *(end - 1) == 0.0f) {
        --end;
    }
    mono_.erase(end, mono_.end());
    return mono_;
}

}  // namespace kadro::vamp
