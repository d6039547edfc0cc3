#pragma once
// Samples that a caller holds in memory, at the rate the analyses take (22050 Hz, the
// rate AudioLoader decodes to): the caller's own samples when they are at that rate,
// else a resampled copy.

#include <span>
#include <vector>

#include "analysis/analysis_outcome.h"
#include "analysis/recording_source.h"

namespace kadro {

class AnalysisSamples {
  public:
    // The slowest and fastest rate taken, Hz: those AudioLoader takes in a file.
    static constexpr double slowestRate = 1000.0;
    static constexpr double fastestRate = 768000.0;

    // invalidInput for no samples, or for a rate that is not a whole number of hertz in
    // slowestRate ... fastestRate. The caller's samples must outlive the result when they
    // are at the analyses' rate already.
    static AnalysisOutcome<AnalysisSamples> of(std::span<const float> samples, double sampleRate);

    // `analyse` (a callable taking a RecordingSource and returning an
    // AnalysisOutcome<T>) of the samples at the analyses' rate, or their error.
    template <typename T, typename Analyse>
    static AnalysisOutcome<T> analysed(std::span<const float> samples, double sampleRate,
                                       Analyse&& analyse) {
        const auto input = of(samples, sampleRate);
        if (!input) {
            return input.error();
        }
        return analyse(samplesRecording(input->samples()));
    }

    std::span<const float> samples() const { return resampled_.empty() ? given_ : resampled_; }
    // The samples' length at the analyses' rate, seconds.
    double seconds() const;

  private:
    AnalysisSamples() = default;

    std::span<const float> given_;
    std::vector<float> resampled_;
};

}  // namespace kadro
