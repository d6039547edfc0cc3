/*
 * Feeds recordings block by block into the onset and beat detectors. Beats take one or two
 * readings: the first fills the tracker and, when no tempo is pinned, the envelopes of the tempo
 * estimate; the second, for the bars, can start only once the beats are known.
 */
#include "analysis/recording_analysis.h"

#include <cmath>

#include "spectral/recording_onset_detector.h"

namespace kadro {

std::vector<OnsetPeak> detectRecordingOnsets(const RecordingSource& recording,
                                             const KadroOnsetDetector& settings) {
    RecordingOnsetDetector detector(settings);
    recording(sinkInto(detector));
    return detector.finish();
}

BeatReading::BeatReading(const KadroOnsetDetector& settings, const BeatTrackerOptions& options)
    : options_(options), tracker_(settings) {
    estimating_.minBPM = options.minBPM;
    estimating_.maxBPM = options.maxBPM;
    const float rate = settings.sampleRate;
    if (!options.bpm && rate > 0.0f && std::isfinite(rate)) {
        level_.emplace(rate, estimating_.compression);
    }
}

void BeatReading::append(std::span<const float> samples) {
    tracker_.append(samples);
    if (level_) {
        level_->append(samples);
    }
}

// After a restart the recording comes again from its first sample, so both parts must forget the
// void attempt.
void BeatReading::reset() {
    tracker_.reset();
    if (level_) {
        level_->reset();
    }
}

BeatTrack BeatReading::finish() {
    tracker_.finish();
    BeatTrackerOptions tracking = options_;
    if (level_) {
        const double fps = TempogramEstimator::framesPerSecond(tracker_.sampleRate());
        if (const auto estimate =
                TempogramEstimator(estimating_).estimate(level_->envelopes(), fps)) {
            // Pins the tempo in the local copy only; without an estimate it stays absent and the
            // tracker chooses.
            tracking.bpm = estimate->bpm;
        }
        level_.reset();
    }
    return tracker_.track(tracking);
}

BeatTrack trackRecordingBeats(const RecordingSource& recording, const KadroOnsetDetector& settings,
                              const BeatTrackerOptions& options) {
    // Declared outside the block so that the reading and its envelopes are freed before the second
    // reading begins.
    BeatTrack track;
    {
        BeatReading reading(settings, options);
        recording(sinkInto(reading));
        track = reading.finish();
    }
    BarMeter bars(settings.sampleRate, track.beats);
    if (bars.wantsSamples()) {
        recording(sinkInto(bars));
        track.bars = bars.find();
    }
    return track;
}

}  // namespace kadro
