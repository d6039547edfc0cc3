#pragma once
// The analysis algorithms the detector runs at each analysis time. Clients may
// register their own implementation for a type in the detector's registry.

#include <cstdint>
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

// The built-in algorithms differ only in what they read and how they merge it: one
// class driven by a recipe, with a named preset for each algorithm type.
class BuiltInAnalysisAlgorithm : public BPMAnalysisAlgorithm {
  public:
    // The analyser whose flux history the algorithm reads and plots.
    enum class FluxSource { analyser1, analyser2, analyser3 };
    // Each band autocorrelated and the band tempos merged, or the frame-wise maximum
    // of analyser 1's bands autocorrelated once.
    enum class Merge { bandTempos, bandEnvelope };
    struct Recipe {
        BPMAlgorithmType type;
        FluxSource source;
        Merge merge;
        int64_t bandCount;  // bands analysed from the first, 0 for all; bandTempos only
    };

    explicit BuiltInAnalysisAlgorithm(const Recipe& recipe) : recipe_(recipe) {}

    BPMAlgorithmType type() const override { return recipe_.type; }
    std::optional<KadroBPMDetectorAnalysisResult> analyze(KadroBPMDetector& detector,
                                                          double timeStamp) const override;
    int64_t getPlotSetNumber() const override { return plotSetNumber(recipe_.type); }
    std::vector<std::vector<float>> getFluxHistoryForPlot(
        const KadroBPMDetector& from) const override;

  private:
    Recipe recipe_;
};

// Every band of analyser 1, each analysed separately and merged.
class MultiBandAlgorithm : public BuiltInAnalysisAlgorithm {
  public:
    MultiBandAlgorithm()
        : BuiltInAnalysisAlgorithm(
              {BPMAlgorithmType::multiBand, FluxSource::analyser1, Merge::bandTempos, 0}) {}
};

// The two wide bands of analyser 2.
class WideBandAlgorithm : public BuiltInAnalysisAlgorithm {
  public:
    WideBandAlgorithm()
        : BuiltInAnalysisAlgorithm(
              {BPMAlgorithmType::wideBand, FluxSource::analyser2, Merge::bandTempos, 0}) {}
};

// The lowest of analyser 3's narrow bands.
class BassOnlyAlgorithm : public BuiltInAnalysisAlgorithm {
  public:
    BassOnlyAlgorithm()
        : BuiltInAnalysisAlgorithm(
              {BPMAlgorithmType::bassOnly, FluxSource::analyser3, Merge::bandTempos, 1}) {}
};

// The envelope (frame-wise maximum) of analyser 1's bands.
class CompressedAlgorithm : public BuiltInAnalysisAlgorithm {
  public:
    CompressedAlgorithm()
        : BuiltInAnalysisAlgorithm(
              {BPMAlgorithmType::compressed, FluxSource::analyser1, Merge::bandEnvelope, 0}) {}
};

}  // namespace kadro
