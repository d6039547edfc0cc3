/*
 * Runs the beat tracker over a recording and turns its track into the records callers get.
 * analyseRecording checks the options, hands the onset settings and tracker options to
 * trackRecordingBeats, and has resultOf reshape what comes back. reading() is built from the same
 * two sets of settings, so a caller that drives the reading itself tracks with the same
 * parameters.
 */
#include "analysis/beat_analysis.h"

#include <string>
#include <utility>

#include "analysis/option_checks.h"
#include "analysis/tempo_range.h"
#include "detector/bpm_detector.h"

namespace kadro {

BeatAnalysis::BeatAnalysis(BeatAnalysisOptions options) : options_(std::move(options)) {}

KadroOnsetDetector BeatAnalysis::onsetSettings() {
    // Read from a default-constructed detector, so the options' minBPM and maxBPM reach the
    // tracker but leave the onset settings unchanged.
    const KadroBPMDetector settings;
    return KadroOnsetDetector(settings.sampleRate, settings.hopSize, settings.chunkSize,
                              settings.minTempo, settings.maxTempo, settings.frequencyBands);
}

BeatTrackerOptions BeatAnalysis::trackerOptions() const {
    BeatTrackerOptions tracking;
    tracking.minBPM = options_.minBPM;
    tracking.maxBPM = options_.maxBPM;
    tracking.bpm = options_.bpm;
    tracking.tightness = options_.tightness;
    // A tempo the caller gives holds throughout; the estimate's is followed.
    tracking.followTempo = !options_.bpm;
    return tracking;
}

BeatReading BeatAnalysis::reading() const {
    return BeatReading(onsetSettings(), trackerOptions());
}

BeatAnalysisResult BeatAnalysis::resultOf(const BeatTrack& track) {
    BeatAnalysisResult result{.bpm = track.bpm, .bars = track.bars};
    result.beats.reserve(track.beats.size());
    for (std::size_t i = 0; i < track.beats.size(); ++i) {
        const Beat& beat = track.beats[i];
        BeatAnalysisResult::TrackedBeat tracked{
            .time = beat.timestamp, .confidence = beat.confidence, .magnitude = beat.magnitude};
        if (const std::optional<BarGrid>& bars = track.bars) {
            const auto perBar = static_cast<std::size_t>(bars->beatsPerBar);
            const std::size_t first = bars->firstDownbeat;
            tracked.downbeat = bars->isDownbeat(i);
            // Counts forward from the first downbeat and backward before it, in separate branches
            // because the unsigned difference would wrap. With 4 beats a bar and the first
            // downbeat at index 2, beats 0 to 6 get 3, 4, 1, 2, 3, 4, 1.
            tracked.barPosition = static_cast<int>(i >= first ? (i - first) % perBar + 1
                                                              : perBar - (first - i - 1) % perBar);
        }
        result.beats.push_back(tracked);
    }
    return result;
}

std::optional<AnalysisError> BeatAnalysis::optionsError() const {
    // The first failing check is the one reported, and the range is checked even when a fixed
    // tempo is given.
    const std::string problem =
        TempoRange{.min = options_.minBPM, .max = options_.maxBPM}.problem();
    if (!problem.empty()) {
        return AnalysisError{AnalysisErrorKind::invalidOptions, problem};
    }
    if (auto error = givenTempoProblem(options_.bpm, "the tempo")) {
        return error;
    }
    if (auto error = factorProblem(options_.tightness, "the tightness")) {
        return error;
    }
    return busyThreadsProblem(options_.busyThreads);
}

AnalysisOutcome<BeatAnalysisResult> BeatAnalysis::analyseRecording(
    const RecordingSource& recording) const {
    return guardedAnalysis<BeatAnalysisResult>(optionsError(), [&] {
        return resultOf(trackRecordingBeats(recording, onsetSettings(), trackerOptions()));
    });
}

}  // namespace kadro
