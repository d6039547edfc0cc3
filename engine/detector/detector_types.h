#pragma once
// Value types of the BPM detector: statuses, algorithm identities, analysis results
// and the error of the offline estimation.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kadro {

enum class KadroBPMDetectionStatus { normal, silence, warmingUp, noBeatDetected };
std::string_view toString(KadroBPMDetectionStatus status);

// The analysis algorithms, in evaluation order.
enum class BPMAlgorithmType { multiBand, wideBand, bassOnly, compressed };
inline constexpr BPMAlgorithmType allBPMAlgorithmTypes[] = {
    BPMAlgorithmType::multiBand, BPMAlgorithmType::wideBand, BPMAlgorithmType::bassOnly,
    BPMAlgorithmType::compressed};
std::string_view rawValue(BPMAlgorithmType type);
std::optional<BPMAlgorithmType> algorithmTypeFromRawValue(std::string_view raw);
// Short tag of the algorithm in diagnostic lines and plot annotations.
std::string_view debugAnnotation(BPMAlgorithmType type);
int64_t legacyIndex(BPMAlgorithmType type);
int64_t plotSetNumber(BPMAlgorithmType type);

// The outcome of one analysis algorithm run.
struct KadroBPMDetectorAnalysisResult {
    float bpm = 0;
    float corr = 0;
    int64_t period = 0;  // beat period in flux frames; 0 when not computed
    std::optional<std::vector<int64_t>> bandIndices;
};

// What one frame leaves in a detector once its transform has been taken: the flux of
// every band of each analyser that runs (empty for one that does not), the mean log
// band level of the first analyser, and whether the overall level rose audibly since
// the frame before. The spans are views into the measurer's storage.
struct MeasuredFrame {
    std::span<const float> flux1;
    std::span<const float> flux2;
    std::span<const float> flux3;
    float averageMagnitude = 0;
    bool roseAudibly = false;
};

class EstimationError : public std::runtime_error {
  public:
    enum class Case { audioTooShort, insufficientSamples, noResult };

    static EstimationError audioTooShort(double duration, double requiredDuration);
    static EstimationError insufficientSamples();
    static EstimationError noResult();

    Case errorCase() const { return case_; }
    // Present for audioTooShort only.
    std::optional<double> duration() const { return duration_; }
    std::optional<double> requiredDuration() const { return requiredDuration_; }

  private:
    EstimationError(Case c, const std::string& text, std::optional<double> duration = {},
                    std::optional<double> required = {})
        : std::runtime_error(text), case_(c), duration_(duration), requiredDuration_(required) {}
    Case case_;
    std::optional<double> duration_;
    std::optional<double> requiredDuration_;
};

}  // namespace kadro
