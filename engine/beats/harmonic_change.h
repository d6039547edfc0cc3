#pragma once
// Harmonic change over a recording, which tells the beat tracker whether its grid sits
// on the beats or between them: how much the pitch-class profile (power from 60 Hz to
// 2 kHz folded onto the twelve pitch classes, log-compressed, relative to the frame's
// total) of the 0.2 s after each frame differs from that of the 0.2 s before. Chords and
// melody notes change on the beat far more often than half a beat from it. Drums change
// the profile too (a noise burst after a tuned kick), on and off the beat alike;
// `heldShare` tells music with held notes from drums alone.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "beats/pitch_class.h"
#include "spectral/kadro_fft.h"
#include "spectral/whole_recording_framer.h"

namespace kadro {

struct HarmonicChange {
    std::vector<double> novelty;
    double framesPerSecond = 0.0;
    double firstFrameTime = 0.0;  // time that frame 0 stands for (its centre)
    // The share of the power from 60 Hz to 2 kHz that is held: each bin's median over
    // 0.39 s, over its mean there (a drum hit is gone from the median, a held note or
    // chord stays). Generated drum loops hold under a hundredth, recorded drum kits up to
    // a quarter (cymbals ring), most of the annotated music more than half.
    double heldShare = 0.0;

    // The largest change within two frames of a time; absent outside the frames.
    std::optional<double> at(double time) const;
};

// The harmonic change of a recording that arrives in blocks, the same bit for bit as
// harmonicChange() of the whole: frames of 2048 samples every 512 from the start, each
// measured as it completes. Holds a frame's samples and the profiles of the 0.4 s the
// change reads besides the change itself (one value per frame).
class HarmonicChangeMeter {
  public:
    explicit HarmonicChangeMeter(float sampleRate);
    // Its framer calls back into it.
    HarmonicChangeMeter(const HarmonicChangeMeter&) = delete;
    HarmonicChangeMeter& operator=(const HarmonicChangeMeter&) = delete;

    void append(std::span<const float> samples);
    // Forgets everything appended: the recording starts again.
    void reset();
    // The change over everything appended; empty for a recording shorter than a frame or
    // a rate that is not a positive number. The meter is reset.
    HarmonicChange finish();

  private:
    void measure(std::span<const float> frame);
    WholeRecordingFramer makeFramer();

    float sampleRate_;
    std::optional<KadroFFT> fft_;
    std::vector<PitchClassBin> bins_;  // the bins folded onto the pitch-class profile
    std::size_t context_ = 1;  // frames either side of a frame that its change reads
    std::vector<float> frame_;
    std::vector<float> recent_;  // the latest spectra, as a ring
    std::vector<float> column_;
    std::vector<std::array<double, 12>> profiles_;  // the latest 2 x context_, as a ring
    std::size_t count_ = 0;
    double heldPower_ = 0.0;
    double meanPower_ = 0.0;
    std::vector<double> novelty_;
    WholeRecordingFramer framer_;
};

// The harmonic change of mono samples at `sampleRate`.
HarmonicChange harmonicChange(std::span<const float> samples, float sampleRate);

}  // namespace kadro
