#pragma once
// Biquad low- and high-pass filters and an attack/release envelope follower, as the
// waveform refinement of onsets uses them. The filters run one sample at a time too, for
// recordings that arrive in blocks; either way an input sample that is not finite counts
// as silence, so that one bad sample cannot poison the filter's state for the rest of
// the recording.

#include <span>
#include <vector>

namespace kadro {

// One second-order section, y = b0 x + b1 x[-1] + b0 x[-2] + k1 y[-1] - k2 y[-2]: the
// form of both filters' sections (a low- or high-pass of this kind has equal first and
// last coefficients).
class BiquadSection {
  public:
    BiquadSection(float b0, float b1, float k1, float k2) : b0_(b0), b1_(b1), k1_(k1), k2_(k2) {}
    float next(float x) noexcept {
        const float out = (b1_ * x1_ + b0_ * x + b0_ * x2_) + k1_ * y1_ - k2_ * y2_;
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = out;
        return out;
    }
    void reset() noexcept { x1_ = x2_ = y1_ = y2_ = 0; }

  private:
    float b0_, b1_, k1_, k2_;
    float x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// The second-order low-pass section of kadro_lowpass_filter, one sample at a time.
class LowpassFilter {
  public:
    LowpassFilter(float cutoffHz, float sampleRate);
    float next(float x) noexcept;
    void reset() noexcept { section_.reset(); }

  private:
    BiquadSection section_;
};

// The two cascaded high-pass sections of kadro_highpass_filter, one sample at a time.
class HighpassFilter {
  public:
    HighpassFilter(float cutoffHz, float sampleRate);
    float next(float x) noexcept;
    void reset() noexcept {
        first_.reset();
        second_.reset();
    }

  private:
    BiquadSection first_;
    BiquadSection second_;
};

std::vector<float> kadro_lowpass_filter(std::span<const float> x, float cutoffHz, float sampleRate);
// Two cascaded high-pass sections (fourth order).
std::vector<float> kadro_highpass_filter(std::span<const float> x, float cutoffHz,
                                         float sampleRate);
std::vector<float> kadro_envelope_follower(std::span<const float> x, float attackTimeMs,
                                           float releaseTimeMs, float sampleRate);

}  // namespace kadro
