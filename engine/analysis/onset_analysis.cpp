#include "analysis/onset_analysis.h"

#include <cmath>
#include <utility>

#include "analysis/analysis_samples.h"
#include "analysis/beat_analysis.h"
#include "analysis/recording_analysis.h"

namespace kadro {

OnsetAnalysis::OnsetAnalysis(OnsetAnalysisOptions options) : options_(std::move(options)) {}

KadroOnsetDetector OnsetAnalysis::detectorSettings() const {
    KadroOnsetDetector settings = BeatAnalysis::onsetSettings();
    settings.thresholdDelta = options_.thresholdDelta;
    settings.bpmHint = options_.bpmHint;
    return settings;
}

std::optional<AnalysisError> OnsetAnalysis::optionsError() const {
    if (!(options_.thresholdDelta > 0.0f && std::isfinite(options_.thresholdDelta))) {
        return AnalysisError{AnalysisErrorKind::invalidOptions,
                             "the threshold factor must be a finite number above 0"};
    }
    if (options_.bpmHint && !(*options_.bpmHint >= 1.0f && *options_.bpmHint <= 1000.0f)) {
        return AnalysisError{AnalysisErrorKind::invalidOptions,
                             "the tempo hint must lie within 1 .. 1000 BPM"};
    }
    if (options_.busyThreads < 1) {
        return AnalysisError{AnalysisErrorKind::invalidOptions,
                             "at least one thread is busy: the analysis' own"};
    }
    return std::nullopt;
}

AnalysisOutcome<OnsetAnalysisResult> OnsetAnalysis::analyseRecording(
    const RecordingSource& recording) const {
    return guardedAnalysis<OnsetAnalysisResult>(optionsError(), [&] {
        return OnsetAnalysisResult{detectRecordingOnsets(recording, detectorSettings())};
    });
}

AnalysisOutcome<OnsetAnalysisResult> OnsetAnalysis::analyseFile(
    const std::filesystem::path& file) const {
    return analyseRecording(fileRecording(file, options_.busyThreads));
}

AnalysisOutcome<OnsetAnalysisResult> OnsetAnalysis::analyseSamples(std::span<const float> samples,
                                                                   double sampleRate) const {
    return AnalysisSamples::analysed<OnsetAnalysisResult>(
        samples, sampleRate, [this](const RecordingSource& r) { return analyseRecording(r); });
}

}  // namespace kadro
