#pragma once
// How the commands that run the real-time path (`stream`, `listen`) print what it
// reports: every tempo report, and each change of the status that holds (the follower's
// shown status: a block between two analyses keeps what the latest one found, and
// warmingUp holds until the first). One line of text, or one JSON object, per printed
// result.

#include <optional>

#include "analysis/live_follower.h"
#include "cli/options.h"
#include "detector/bpm_detector.h"

namespace kadro::cli {

class StreamReporter {
  public:
    // Tempos are folded into `range` by octaves.
    StreamReporter(Format format, bool header, TempoRange range = {})
        : writer_(format, header, {"time", "status", "bpm", "sd", "corr"}), range_(range) {}

    // `time`: seconds of audio before the buffer the result belongs to.
    void report(double time, const LiveFollowerReport& report);

  private:
    void print(double time, KadroBPMDetectionStatus status,
               const KadroBPMDetector::AnalysisResult& result);

    RecordWriter writer_;
    TempoRange range_;
    std::optional<KadroBPMDetectionStatus> lastShown_;
};

}  // namespace kadro::cli
