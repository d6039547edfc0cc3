#pragma once
// What the analyses of whole recordings read block by block share (BeatAnalysis,
// OnsetAnalysis): a file and samples in memory both go through the analysis of a
// recording (Derived::analyseRecording), so that the three inputs give one answer.

#include <filesystem>
#include <span>

#include "analysis/analysis_outcome.h"
#include "analysis/analysis_samples.h"
#include "analysis/recording_source.h"

namespace kadro {

template <typename Derived, typename Result>
class WholeRecordingAnalysis {
  public:
    // A file as AudioLoader decodes it (22050 Hz mono), decoded as it is analysed: on a
    // thread of its own when a core is spare beside the options' busyThreads.
    AnalysisOutcome<Result> analyseFile(const std::filesystem::path& file) const {
        return derived().analyseRecording(fileRecording(file, derived().options().busyThreads));
    }
    // Mono samples at `sampleRate` Hz (AnalysisSamples): the same answer as a file that
    // decodes to them.
    AnalysisOutcome<Result> analyseSamples(std::span<const float> samples,
                                           double sampleRate) const {
        return AnalysisSamples::analysed<Result>(samples, sampleRate,
                                                 [this](const RecordingSource& recording) {
                                                     return derived().analyseRecording(recording);
                                                 });
    }

  private:
    const Derived& derived() const { return static_cast<const Derived&>(*this); }
};

}  // namespace kadro
