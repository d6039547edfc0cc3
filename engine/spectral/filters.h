#pragma once
// Biquad low- and high-pass filters and an attack/release envelope follower, as the
// waveform refinement of onsets uses them. The filters run one sample at a time too, for
// recordings that arrive in blocks; either way an input sample that is not finite counts
// as silence, so that one bad sample cannot poison the filter's state for the rest of
// the recording.

#include <span>
#include <vector>

namespace kadro {

// The second-order low-pass section of kadro_lowpass_filter, one sample at a time.
class LowpassFilter {
  public:
    LowpassFilter(float cutoffHz, float sampleRate);
    float next(float x) noexcept;
    void reset() noexcept;

  private:
    float b0_, b1_, k1_, k2_;
    float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// The two cascaded high-pass sections of kadro_highpass_filter, one sample at a time.
class HighpassFilter {
  public:
    HighpassFilter(float cutoffHz, float sampleRate);
    float next(float x) noexcept;
    void reset() noexcept;

  private:
    float b0_, b1_, k1_, k2_;
    float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;  // first section
    float u1_ = 0, u2_ = 0, z1_ = 0, z2_ = 0;  // second section
};

std::vector<float> kadro_lowpass_filter(std::span<const float> x, float cutoffHz, float sampleRate);
// Two cascaded high-pass sections (fourth order).
std::vector<float> kadro_highpass_filter(std::span<const float> x, float cutoffHz,
                                         float sampleRate);
std::vector<float> kadro_envelope_follower(std::span<const float> x, float attackTimeMs,
                                           float releaseTimeMs, float sampleRate);

}  // namespace kadro
