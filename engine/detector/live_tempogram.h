#pragma once
// LiveTempogram: the whole-recording tempo estimator on a live stream. The audio comes in
// pieces of any length; the estimator's onset front end runs on each frame as soon as it
// is complete, and the flux of the last windowSeconds is kept in a ring. An estimate
// reads that window only: the tempo of the newest audio, whose octave is weighed by the
// same evidence as a whole recording's (the autocorrelation, the Fourier tempogram and
// the preference for tempos near 120 BPM) rather than folded. A change of tempo shows
// once the new tempo fills about half the window.
//
// Not thread-safe: one caller (the detector's streaming queue) appends and estimates.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "detector/tempogram_estimator.h"
#include "spectral/hop_framer.h"

namespace kadro {

struct LiveTempogramOptions {
    // The estimator's tunables; its Fourier window is cut to the live window.
    TempogramOptions tempogram;
    // Seconds of the newest audio each estimate reads. Shorter follows changes sooner and
    // decides the octave on less evidence; it must hold two periods of the slowest tempo.
    double windowSeconds = 6.0;
};

class LiveTempogram {
  public:
    // Throws std::invalid_argument unless the rate is a positive number and the window
    // a positive number of seconds.
    explicit LiveTempogram(float sampleRate, LiveTempogramOptions options = {});

    // Analyses every frame the new samples complete. Allocates nothing while appends stay
    // within a second of audio each (a longer one grows the framer's buffers once).
    void append(std::span<const float> samples);
    // The tempo of the window ending at the newest complete frame; nothing before the
    // window holds two periods of the slowest tempo, or in silence and steady sound.
    std::optional<TempogramEstimate> estimate() const;
    // Seconds of audio analysed since construction or reset().
    double secondsHeard() const;
    // Forgets all audio, as at construction.
    void reset();

    const LiveTempogramOptions& options() const { return options_; }

  private:
    LiveTempogramOptions options_;
    TempogramEstimator estimator_;
    TempogramFlux front_;
    HopFramer framer_;
    double framesPerSecond_;
    std::vector<float> ring_;      // flux of the newest frames; frame k at k % ring_.size()
    std::vector<float> bassRing_;  // their bass's share, at the same places
    std::size_t frames_ = 0;       // frames analysed
};

}  // namespace kadro
