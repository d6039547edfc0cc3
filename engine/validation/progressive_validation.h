#pragma once
// The accuracy validation run: every clip of a set is estimated progressively (its
// first 9 s, then 10 s, 11 s, … of audio) by a detector's offline analysis, each
// estimate is judged against the clip's annotation allowing half and double tempo, and
// a report is printed. The "[Tests] " lines of the report are always printed, the
// per-clip and per-chunk lines only while debug logging is on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "analysis/tempo_range.h"
#include "detector/bpm_detector.h"
#include "validation/validation_set.h"

namespace kadro {

// A run that cannot start: a single file without a tempo tag.
class ValidationError : public std::runtime_error {
  public:
    ValidationError(std::string domain, int64_t code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const { return domain_; }
    int64_t code() const { return code_; }

  private:
    std::string domain_;
    int64_t code_;
};

struct ValidationRunOptions {
    // Receives every line of the run (without line feed); empty: the engine's
    // diagnostic output. Lets a program keep its report apart from engine diagnostics.
    std::function<void(std::string_view line)> output;
    // Estimations of one clip allowed to run at once; 0: one per core. The results and
    // the lines are the same for every value. While debug logging is on, estimations
    // run one at a time so that the engine's own debug lines stay in order.
    unsigned concurrentEstimations = 0;
    // Every estimate is folded by octaves into the range before it is judged (and
    // printed), as a user who steers the octave would see it. Default: open, no fold.
    TempoRange tempoRange;
    // Told on the run's thread before the first clip (0 done) and after each clip is
    // judged: the clips done and the clips of the run. Empty: nothing is told.
    std::function<void(std::size_t done, std::size_t clips)> progress;
};

// Runs the given set; else a set "singleFile" with the clip at singleFilePath (relative
// to the test-media directory, or absolute), whose file name must carry a tempo tag
// (ValidationError "Could not parse BPM from filename: …" otherwise); else the set of
// the directory below the test-media directory. With none of them it returns 0 and
// prints nothing. The result is the overall accuracy in percent; the report's figures
// are also stored in the detector's finalReportSetResults, finalReportTestResults,
// testSetResults and finalOverallAccuracy. The run itself happens on the thread that
// waits for the future (get or wait), its estimations on the detector's worker pool.
// The detector's configuration is read by every estimation, so it must stay unchanged,
// and alive, until the future is ready.
std::future<float> runProgressiveValidation(
    KadroBPMDetector& detector, std::optional<ValidationSet> validationSet,
    std::optional<std::string> directory = std::nullopt,
    std::optional<std::string> singleFilePath = std::nullopt, ValidationRunOptions options = {});

}  // namespace kadro
