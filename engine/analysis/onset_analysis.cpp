/*
 * Runs the onset detector over a whole recording with the beat analysis' detector settings, in
 * which the options replace only the threshold and the tempo hint. The constructor accepts any
 * options; they are checked again on each analysis, so a bad value shows up there.
 */
#include "analysis/onset_analysis.h"

#include <utility>

#include "analysis/beat_analysis.h"
#include "analysis/option_checks.h"
#include "analysis/recording_analysis.h"

namespace kadro {

OnsetAnalysis::OnsetAnalysis(OnsetAnalysisOptions options) : options_(std::move(options)) {}

KadroOnsetDetector OnsetAnalysis::detectorSettings() const {
    KadroOnsetDetector settings = BeatAnalysis::onsetSettings();
    settings.thresholdDelta = options_.thresholdDelta;
    // An absent hint is copied too, replacing whatever the shared settings hold.
    settings.bpmHint = options_.bpmHint;
    return settings;
}

std::optional<AnalysisError> OnsetAnalysis::optionsError() const {
    if (auto error = factorProblem(options_.thresholdDelta, "the threshold factor")) {
        return error;
    }
    if (auto error = givenTempoProblem(options_.bpmHint, "the tempo hint")) {
        return error;
    }
    return busyThreadsProblem(options_.busyThreads);
}

AnalysisOutcome<OnsetAnalysisResult> OnsetAnalysis::analyseRecording(
    const RecordingSource& recording) const {
    return guardedAnalysis<OnsetAnalysisResult>(optionsError(), [&] {
        return OnsetAnalysisResult{detectRecordingOnsets(recording, detectorSettings())};
    });
}

}  // namespace kadro
