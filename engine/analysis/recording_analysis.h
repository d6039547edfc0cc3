#pragma once
// The whole-recording analyses behind `kadro onsets`, `kadro beats` and the picture of
// `kadro plot`, on recordings read block by block: memory stays bounded by the analyses'
// windows and by what their results hold, whatever the length of the recording, and the
// results are bit for bit those of the same analyses run on the whole recording in
// memory.

#include <vector>

#include "analysis/recording_source.h"
#include "beats/beat_tracker.h"
#include "detector/tempogram_estimator.h"
#include "spectral/onset_detector.h"

namespace kadro {

// The onsets of a recording as KadroOnsetDetector::detectOnsetPeaks(samples, false)
// finds them with `settings`, in one reading (RecordingOnsetDetector).
std::vector<OnsetPeak> detectRecordingOnsets(const RecordingSource& recording,
                                             const KadroOnsetDetector& settings);

// The first reading of a recording's beats: the onset envelope and harmonic change the
// tracker reads (RecordingBeatTracker) and the envelopes of the whole-recording tempo
// estimate, which chooses the beat level.
class BeatReading {
  public:
    BeatReading(const KadroOnsetDetector& settings, const BeatTrackerOptions& options);
    BeatReading(const BeatReading&) = delete;
    BeatReading& operator=(const BeatReading&) = delete;

    void append(std::span<const float> samples);
    void reset();
    // After the last append, once: the beats without bars, at the options' tempo when
    // they pin one, else at the whole-recording tempo estimate within their range (which
    // makes fewer octave and two-thirds errors than the tracker's own choice of period),
    // else, for a recording too short for an estimate, at the tracker's own choice.
    BeatTrack finish();
    // The onset envelope the beats were tracked on (RecordingBeatTracker::envelope).
    const std::vector<float>& envelope() const { return tracker_.envelope(); }
    int64_t sampleCount() const { return tracker_.sampleCount(); }

  private:
    BeatTrackerOptions options_;
    TempogramOptions estimating_;
    RecordingBeatTracker tracker_;
    std::optional<OnsetEnvelopeBuilder> level_;  // when the tempo is not pinned
};

// The beats of a recording with their bars: a BeatReading, then, when there are beats
// enough to show a metre, a second reading for the bars (BarMeter).
BeatTrack trackRecordingBeats(const RecordingSource& recording, const KadroOnsetDetector& settings,
                              const BeatTrackerOptions& options);

}  // namespace kadro
