#pragma once
// Whether sound holds onsets a listener hears. Flux is computed per band on log powers,
// so a steady sound, whose band powers ripple by a fraction of a decibel as the analysis
// window meets its phase at each hop (and by many decibels in the bands that hold only
// the window's leakage), reads as a regular pulse. What sets a heard onset apart is that
// the overall level rises audibly from one frame to the next.

#include <cstdint>

namespace kadro {

// The least rise of the overall level from one frame to the next (dB) that counts as an
// onset a listener hears. Over the 134 annotated clips every 9-second window holds a
// rise of at least 1.1 dB; steady tones stay below 0.05 dB and white noise below 0.25.
inline constexpr float kAudibleLevelRiseDB = 0.5f;
// The fewest separate audible rises in which a whole recording can hold a rhythm: three
// onsets, two intervals. A tone that starts once and then holds has one.
inline constexpr int64_t kMinimumAudibleRises = 3;

// Follows the overall level of frames one at a time and counts its audible rises. A run
// of frames that each rise audibly (an attack spread over a few frames) counts once.
// Allocates nothing.
class AudibleRiseCounter {
  public:
    // The next frame's overall power (any unit, the same for every frame; values that
    // are not positive numbers count as silence). True when it rose by at least
    // kAudibleLevelRiseDB since the previous frame; the first frame has nothing to rise
    // from.
    bool next(double power) noexcept;
    // Separate audible rises since construction or reset().
    int64_t rises() const noexcept { return rises_; }
    void reset() noexcept;

  private:
    double previous_ = 0.0;
    bool first_ = true;
    bool rising_ = false;
    int64_t rises_ = 0;
};

}  // namespace kadro
