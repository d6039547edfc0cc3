#pragma once
// OnsetAnalysis: the onsets of a whole recording as `kadro onsets` ships them: the onset
// detector with the tempo detector's settings, each spectral-flux peak placed on the
// waveform. Recordings are read block by block, so memory does not grow with their
// length. One analysis object serves any number of recordings; calls may run on several
// threads at once.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "analysis/analysis_outcome.h"
#include "analysis/recording_source.h"
#include "analysis/whole_recording_analysis.h"
#include "spectral/onset_detector.h"

namespace kadro {

struct OnsetAnalysisOptions {
    // How far above the envelope's local percentile a peak must rise, as a factor,
    // finite and above 0; higher finds fewer onsets. Default 1.5.
    float thresholdDelta = 1.5f;
    // BPM, 1 ... 1000: a tempo known beforehand, which sets how far after a flux peak the
    // waveform is searched for its attack (a tenth of a beat plus 30 ms). Default absent:
    // 80 ms.
    std::optional<float> bpmHint;
    // Count of other analyses running at once beside this one, at least 1: a file is
    // decoded on a thread of its own only when a core is spare beside them. Default 1.
    // No effect on the answer.
    std::size_t busyThreads = 1;
};

struct OnsetAnalysisResult {
    // Ascending: the analysis frame (hop) of each (index; 200 samples at 22050 Hz each),
    // its time in seconds from the start of the recording (timestamp) and the strength of
    // its spectral-flux peak (magnitude).
    std::vector<OnsetPeak> onsets;
};

class OnsetAnalysis : public WholeRecordingAnalysis<OnsetAnalysis, OnsetAnalysisResult> {
  public:
    explicit OnsetAnalysis(OnsetAnalysisOptions options = {});

    const OnsetAnalysisOptions& options() const { return options_; }

    // A recording at 22050 Hz (analyseFile and analyseSamples read theirs through this), read once.
    AnalysisOutcome<OnsetAnalysisResult> analyseRecording(const RecordingSource& recording) const;

    // The onset detector these options give.
    KadroOnsetDetector detectorSettings() const;

  private:
    std::optional<AnalysisError> optionsError() const;

    OnsetAnalysisOptions options_;
};

}  // namespace kadro
