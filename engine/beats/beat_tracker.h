#pragma once
// BeatTracker: every beat of a whole recording, from its first to its last. It works on
// the onset envelope of the whole recording (the onset detector's merged spectral
// flux): the beat period is chosen from the envelope's autocorrelation weighted by a
// prior over the perceptual tempo range (so the octave is decided by the evidence of
// the whole song, not by a fold), and the beats are then the best chain of envelope
// frames under dynamic programming, rewarding onset strength and penalising spacings
// away from the period. The chain follows gentle tempo drift and carries on through
// breaks, where the spacing term alone places the beats.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "beats/bar_finder.h"
#include "beats/beat_detector.h"
#include "beats/harmonic_change.h"
#include "spectral/onset_envelope_stream.h"

namespace kadro {

struct BeatTrackerOptions {
    float minBPM = 60.0f;  // tempo range the period is chosen from
    float maxBPM = 200.0f;
    std::optional<float> bpm;     // pins the period to this tempo, whatever the range
    float preferredBPM = 120.0f;  // centre of the tempo prior
    float priorOctaves = 1.0f;    // spread of the prior, in octaves (one standard deviation)
    float tightness = 400.0f;     // weight of the spacing penalty against onset strength
    // Whether the spacing may follow the music where its tempo moves away from the
    // chosen one (a change of tempo, an accelerando), up to 30 % either way, as the
    // envelope's autocorrelation over the few seconds around each beat shows; false
    // holds the chosen period throughout.
    bool followTempo = true;
};

struct BeatTrack {
    float bpm = 0.0f;         // the tempo of the chosen period
    std::vector<Beat> beats;  // ascending; confidence 0...1 from the onset strength there
    // Where the bars start among the beats, when a metre can be inferred (only the
    // pipeline on samples looks for bars; an envelope alone does not tell them).
    std::optional<BarGrid> bars;
};

class BeatTracker {
  public:
    // Envelope frames every 1/framesPerSecond seconds; frame i stands for the time
    // i / framesPerSecond + frameOffset seconds. An empty or silent envelope, a frame
    // rate that is not positive or a range that holds no tempo give no beats. The grid
    // reaches back to frameOffset and on to `duration` (the end of the recording, in the
    // frames' seconds) where the music plays there; without a duration, to the last frame.
    static BeatTrack track(std::span<const float> envelope, double framesPerSecond,
                           double frameOffset, const BeatTrackerOptions& options = {},
                           double duration = 0.0);

    // The whole pipeline on mono samples: onset envelope from the onset detector's
    // settings, then track(), then the bars (BarFinder); no beats for a steady sound (one
    // whose level rises audibly fewer than kMinimumAudibleRises times). The frame offset
    // places each flux frame where its onsets sound (the frames of the flux lead the
    // attacks they respond to). The samples also tell where the harmonies change: where
    // they change clearly more often halfway between the tracked beats than on them, the
    // onsets have put the grid on the off-beats, and it moves by half a beat.
    static BeatTrack track(std::span<const float> samples, const KadroOnsetDetector& settings,
                           const BeatTrackerOptions& options = {});

    // Autocorrelation tempo of an envelope under the prior; absent when nothing in the
    // range has any evidence.
    static std::optional<double> choosePeriod(std::span<const float> envelope,
                                              double framesPerSecond,
                                              const BeatTrackerOptions& options);
};

// The pipeline on samples of BeatTracker::track for a recording that arrives in blocks,
// up to the bars: all that the beats need of the recording is its onset envelope and its
// harmonic change, gathered as the samples arrive (a value or two per frame), so the
// recording itself is never held. The bars read the recording around every beat, once
// the beats are known: a second reading through a BarMeter of the beats.
class RecordingBeatTracker {
  public:
    // The onset envelope from the settings of `settings`.
    explicit RecordingBeatTracker(const KadroOnsetDetector& settings);
    // Its envelope stream calls back into it.
    RecordingBeatTracker(const RecordingBeatTracker&) = delete;
    RecordingBeatTracker& operator=(const RecordingBeatTracker&) = delete;

    void append(std::span<const float> samples);
    // Forgets everything appended: the recording starts again.
    void reset();
    // The recording has ended. Call once, after the last append, before track().
    void finish();
    // The beats of the recording without bars, as BeatTracker::track of its samples
    // finds them.
    BeatTrack track(const BeatTrackerOptions& options = {}) const;

    // The onset envelope, one value per frame (frame i at i hops from the start); empty
    // when no frame fits or the settings cannot be analysed.
    const std::vector<float>& envelope() const { return envelope_; }
    int64_t sampleCount() const { return stream_.sampleCount(); }
    float sampleRate() const { return sampleRate_; }

  private:
    float sampleRate_;
    int64_t hopSize_;
    std::vector<float> envelope_;
    OnsetEnvelopeStream stream_;
    HarmonicChangeMeter harmonicMeter_;
    HarmonicChange harmonic_;
};

}  // namespace kadro
