#include "analysis/beat_analysis.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "analysis/analysis_samples.h"
#include "analysis/tempo_range.h"
#include "detector/bpm_detector.h"

namespace kadro {

namespace {

constexpr float leastPinnedTempo = 1.0f;
constexpr float greatestPinnedTempo = 1000.0f;

}  // namespace

BeatAnalysis::BeatAnalysis(BeatAnalysisOptions options) : options_(std::move(options)) {}

KadroOnsetDetector BeatAnalysis::onsetSettings() {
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
            tracked.barPosition = static_cast<int>(i >= first ? (i - first) % perBar + 1
                                                              : perBar - (first - i - 1) % perBar);
        }
        result.beats.push_back(tracked);
    }
    return result;
}

std::optional<AnalysisError> BeatAnalysis::optionsError() const {
    const std::string problem =
        TempoRange{.min = options_.minBPM, .max = options_.maxBPM}.problem();
    if (!problem.empty()) {
        return AnalysisError{AnalysisErrorKind::invalidOptions, problem};
    }
    if (options_.bpm &&
        !(*options_.bpm >= leastPinnedTempo && *options_.bpm <= greatestPinnedTempo)) {
        char text[96];
        std::snprintf(text, sizeof text, "the tempo %g BPM is not within %g .. %g",
                      static_cast<double>(*options_.bpm), static_cast<double>(leastPinnedTempo),
                      static_cast<double>(greatestPinnedTempo));
        return AnalysisError{AnalysisErrorKind::invalidOptions, text};
    }
    if (!(options_.tightness > 0.0f && std::isfinite(options_.tightness))) {
        return AnalysisError{AnalysisErrorKind::invalidOptions,
                             "the tightness must be a finite number above 0"};
    }
    if (options_.busyThreads < 1) {
        return AnalysisError{AnalysisErrorKind::invalidOptions,
                             "at least one thread is busy: the analysis' own"};
    }
    return std::nullopt;
}

AnalysisOutcome<BeatAnalysisResult> BeatAnalysis::analyseRecording(
    const RecordingSource& recording) const {
    return guardedAnalysis<BeatAnalysisResult>(optionsError(), [&] {
        return resultOf(trackRecordingBeats(recording, onsetSettings(), trackerOptions()));
    });
}

AnalysisOutcome<BeatAnalysisResult> BeatAnalysis::analyseFile(
    const std::filesystem::path& file) const {
    return analyseRecording(fileRecording(file, options_.busyThreads));
}

AnalysisOutcome<BeatAnalysisResult> BeatAnalysis::analyseSamples(std::span<const float> samples,
                                                                 double sampleRate) const {
    return AnalysisSamples::analysed<BeatAnalysisResult>(
        samples, sampleRate, [this](const RecordingSource& r) { return analyseRecording(r); });
}

}  // namespace kadro
