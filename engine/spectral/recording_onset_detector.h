#pragma once
// RecordingOnsetDetector: the onsets of a whole recording that arrives in blocks, as
// KadroOnsetDetector::detectOnsetPeaks(samples, false) finds them in the whole recording
// at once, bit for bit, without ever holding the recording.
//
// The envelope frames come from an OnsetEnvelopeStream. A frame's adaptive threshold
// reads the envelope a few seconds either side of it, so the peaks are picked a little
// behind the newest frame; each peak's waveform search then waits only for the samples
// its window reaches. Whether the envelope is sparse (which decides both the threshold
// and the search) is known only at the end, so the peaks of both readings are picked
// and placed side by side, and finish() keeps one of them. What is held is bounded by
// the settings' windows whatever the length of the recording: the envelope frames the
// threshold windows reach, the raw and filtered samples the searches of the peaks not
// yet placed reach, and the placed peaks themselves.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "spectral/filters.h"
#include "spectral/onset_detector.h"
#include "spectral/onset_envelope_stream.h"

namespace kadro {

class RecordingOnsetDetector {
  public:
    // The settings of `settings` (its leftovers of earlier runs are not copied).
    explicit RecordingOnsetDetector(const KadroOnsetDetector& settings);
    // Its envelope stream calls back into it.
    RecordingOnsetDetector(const RecordingOnsetDetector&) = delete;
    RecordingOnsetDetector& operator=(const RecordingOnsetDetector&) = delete;

    void append(std::span<const float> samples);
    // Forgets everything appended: the recording starts again.
    void reset();
    // The recording has ended: its onsets. Call once, after the last append.
    std::vector<OnsetPeak> finish();

    int64_t sampleCount() const { return total_; }
    // What is held now: samples (each of the raw and the filtered ones), envelope frames
    // and peaks waiting for their samples.
    std::size_t heldSamples() const { return raw_.size(); }
    std::size_t heldFrames() const { return envelope_.size(); }
    std::size_t waitingPeaks() const { return dense_.waiting.size() + sparse_.waiting.size(); }

  private:
    // The peaks of one reading of the envelope: picked with its threshold and spacing,
    // waiting for the samples of their search, placed.
    struct Reading {
        int64_t next = 1;  // the first frame not decided yet
        std::optional<int64_t> last;
        std::deque<OnsetPeak> waiting;
        std::vector<OnsetPeak> placed;
    };

    void onFrame(float value);
    float envelopeAt(int64_t frame) const;
    // Picks the peaks of both readings among the frames whose neighbours (and, dense,
    // threshold windows) are complete, or all of them at the end.
    void pickPeaks(bool ended);
    void pick(Reading& reading, int64_t frame, bool sparse);
    // Places the waiting peaks whose searches the held samples reach, or all at the end.
    void placePeaks(bool ended);
    void dropWhatNoneNeeds();
    float nextFiltered(float sample);

    KadroOnsetDetector settings_;
    std::size_t percentileHalf_;
    std::size_t maxHalf_;
    int64_t thresholdReach_;  // frames either side that a dense threshold reads
    int64_t spacing_;
    LowpassFilter lowpass_;
    HighpassFilter highpass_;
    OnsetEnvelopeStream stream_;

    std::vector<float> clean_;     // the block, non-finite samples silenced
    std::vector<float> raw_;       // samples from heldFrom_ up to total_
    std::vector<float> filtered_;  // the refinement filter's output for the same samples
    int64_t heldFrom_ = 0;
    int64_t total_ = 0;

    std::vector<float> envelope_;  // frames from envelopeFrom_ up to frames_
    int64_t envelopeFrom_ = 0;
    int64_t frames_ = 0;
    int64_t quietFrames_ = 0;  // below sparsenessFluxThreshold

    Reading dense_;
    Reading sparse_;
};

}  // namespace kadro
