#pragma once
// TempoAnalysis: the tempo of a whole recording as Kadro's front ends report it (`kadro
// bpm`, the benchmarks): the estimate of the method chosen, folded into the caller's
// range, with its candidates and confidence when asked, and for a seamless loop its
// length in bars. One analysis object serves any number of recordings, one call each;
// calls may run on several threads at once.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "analysis/analysis_outcome.h"
#include "analysis/recording_source.h"
#include "analysis/tempo_range.h"
#include "detector/bpm_detector.h"
#include "detector/tempo_candidates.h"
#include "detector/tempogram_estimator.h"
#include "platform/worker_pool.h"

namespace kadro {

struct TempoAnalysisOptions {
    // The most candidates that may be asked for: all that the assessment keeps.
    static constexpr std::size_t mostCandidates = maxTempoCandidates;

    // How the tempo is estimated: windowed (analysis windows along the recording) or
    // tempogram (a tempogram of the whole recording). Default windowed.
    TempoMethod method = TempoMethod::windowed;
    // BPM; each end TempoRange::slowest ... fastest, at least an octave wide when both
    // are given (TempoRange::problem). The answer is folded into it by octaves, and the
    // tempogram searches in it. Default: open at both ends (the analysis' own octave,
    // which mostly lies in 70-140 BPM).
    TempoRange range;
    // Count, 0 ... mostCandidates: the strongest distinct tempo candidates listed in the
    // result, the answer first, with the confidence. Default 0: none, and no confidence.
    std::size_t candidates = 0;
    // Whether each recording is a seamless loop: it is analysed repeated to
    // loopAnalysisSeconds, and its length told in whole 4/4 bars when it holds them.
    // Default false.
    bool loop = false;
    // Where the estimates run: a pool shared with other work, or, when null (the default),
    // the process-wide pool. Given the pool whose thread calls, an estimate runs on the
    // calling thread. No effect on the answer.
    std::shared_ptr<WorkerPool> workerPool;
};

struct TempoAnalysisResult {
    float bpm = 0;   // BPM, within the options' range when one is given
    float corr = 0;  // 0 ... 1; windowed: the normalised autocorrelation at the beat
                     // period; tempogram: 1 minus the best rival's share
    float sd = 0;    // BPM: the spread of the reports (windowed) or windows (tempogram)
    // With candidates > 0: at most that many candidates (the answer first) and the
    // confidence, 0 ... 1, that the answer is within 4 % of the tempo a listener counts.
    std::optional<TempoAssessment> assessment;
    // With loop: the loop's length as the recording holds it, seconds, and the number of
    // whole 4/4 bars it holds at bpm (absent when it is not a whole number within
    // barTempoTolerance).
    std::optional<double> loopSeconds;
    std::optional<long> bars;
};

class TempoAnalysis {
  public:
    // A loop is analysed repeated to at least this long, seconds: well past the least
    // length the analysis takes, so that it reports many times and its choice settles.
    static constexpr double loopAnalysisSeconds = 20.0;
    // A loop holds whole 4/4 bars when the tempo that whole bars give its length lies
    // this close (relative) to the tempo found: 2 % is about a beat in 12 bars, well
    // beyond the estimate's own spread and well short of a beat more or less in a 4-bar
    // loop (6 %).
    static constexpr double barTempoTolerance = 0.02;

    explicit TempoAnalysis(TempoAnalysisOptions options = {});

    const TempoAnalysisOptions& options() const { return options_; }

    // A file as AudioLoader decodes it (22050 Hz mono), decoded as it is analysed.
    AnalysisOutcome<TempoAnalysisResult> analyseFile(const std::filesystem::path& file) const;
    // Mono samples at `sampleRate` Hz (AnalysisSamples), the same answer as a file that
    // decodes to them.
    AnalysisOutcome<TempoAnalysisResult> analyseSamples(std::span<const float> samples,
                                                        double sampleRate) const;
    // A recording at 22050 Hz that `recording` delivers block by block; it is read once,
    // on the estimate's thread, and never held whole (a loop is, to be repeated).
    AnalysisOutcome<TempoAnalysisResult> analyseRecording(const RecordingSource& recording) const;

    // The number of 4/4 bars a loop of `seconds` holds at `bpm`, when it is a whole
    // number (within barTempoTolerance).
    static std::optional<long> wholeBars(double seconds, float bpm);

  private:
    // The options' problem, when they have one.
    std::optional<AnalysisError> optionsError() const;
    std::shared_ptr<KadroBPMDetector> detector() const;
    TempoAnalysisResult analyseLoop(std::span<const float> loop) const;
    TempoAnalysisResult finished(const KadroBPMDetector::Metrics& metrics) const;

    TempoAnalysisOptions options_;
};

}  // namespace kadro
