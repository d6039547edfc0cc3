#pragma once
// The outline of a recording that a picture draws of its waveform: the least and
// greatest sample of every short stretch, gathered as the recording arrives, in memory
// that does not grow with the recording's length.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kadro {

// Least and greatest finite value of a stretch of samples or frames.
struct ValueRange {
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
    bool empty() const { return low > high; }
    void add(float value);
    void add(const ValueRange& other);
};

// The least and greatest sample of every stretch of stretchLength() samples. A stretch
// is one sample long until the recording reaches maxStretches samples; from then on
// neighbouring stretches merge whenever there are maxStretches of them, so the outline
// holds at most that many, and a picture that gives each of its columns the stretches
// that start there is exact up to that length and within a stretch of a column's edge
// beyond.
class WaveformOutline {
  public:
    static constexpr std::size_t maxStretches = std::size_t{1} << 20;

    void append(std::span<const float> samples);
    void reset();

    uint64_t sampleCount() const { return count_; }
    uint64_t stretchLength() const { return length_; }
    // In order; the last one may be shorter.
    const std::vector<ValueRange>& stretches() const { return stretches_; }

  private:
    std::vector<ValueRange> stretches_;
    uint64_t length_ = 1;
    uint64_t filled_ = 0;  // samples in the last stretch, when it is not full
    uint64_t count_ = 0;
};

}  // namespace kadro
