#pragma once
// The analysis algorithms the detector runs at each analysis time. Clients may
// register their own implementation for a type in the detector's registry.

#include <memory>
#include <optional>
#include <vector>

#include "detector/detector_types.h"

namespace kadro {

class KadroBPMDetector;

class BPMAnalysisAlgorithm {
  public:
    virtual ~BPMAnalysisAlgorithm() = default;
    virtual BPMAlgorithmType type() const = 0;
    virtual std::optional<KadroBPMDetectorAnalysisResult> analyze(KadroBPMDetector& detector,
                                                                  double timeStamp) const = 0;
    virtual int64_t getPlotSetNumber() const = 0;
    virtual std::vector<std::vector<float>> getFluxHistoryForPlot(
        const KadroBPMDetector& from) const = 0;
};

// Every band of analyser 1, each analysed separately and merged.
class MultiBandAlgorithm : public BPMAnalysisAlgorithm {
  public:
    BPMAlgorithmType type() const override { return BPMAlgorithmType::multiBand; }
    std::optional<KadroBPMDetectorAnalysisResult> analyze(KadroBPMDetector& detector,
                                                          double timeStamp) const override;
    int64_t getPlotSetNumber() const override { return 1; }
    std::vector<std::vector<float>> getFluxHistoryForPlot(
        const KadroBPMDetector& from) const override;
};

// The two wide bands of analyser 2.
class WideBandAlgorithm : public BPMAnalysisAlgorithm {
  public:
    BPMAlgorithmType type() const override { return BPMAlgorithmType::wideBand; }
    std::optional<KadroBPMDetectorAnalysisResult> analyze(KadroBPMDetector& detector,
                                                          double timeStamp) const override;
    int64_t getPlotSetNumber() const override { return 2; }
    std::vector<std::vector<float>> getFluxHistoryForPlot(
        const KadroBPMDetector& from) const override;
};

// The lowest of analyser 3's narrow bands.
class BassOnlyAlgorithm : public BPMAnalysisAlgorithm {
  public:
    BPMAlgorithmType type() const override { return BPMAlgorithmType::bassOnly; }
    std::optional<KadroBPMDetectorAnalysisResult> analyze(KadroBPMDetector& detector,
                                                          double timeStamp) const override;
    int64_t getPlotSetNumber() const override { return 3; }
    std::vector<std::vector<float>> getFluxHistoryForPlot(
        const KadroBPMDetector& from) const override;
};

// The envelope (frame-wise maximum) of analyser 1's bands.
class CompressedAlgorithm : public BPMAnalysisAlgorithm {
  public:
    BPMAlgorithmType type() const override { return BPMAlgorithmType::compressed; }
    std::optional<KadroBPMDetectorAnalysisResult> analyze(KadroBPMDetector& detector,
                                                          double timeStamp) const override;
    int64_t getPlotSetNumber() const override { return 1; }
    std::vector<std::vector<float>> getFluxHistoryForPlot(
        const KadroBPMDetector& from) const override;
};

}  // namespace kadro
