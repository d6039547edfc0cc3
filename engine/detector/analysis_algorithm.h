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

// The analyser whose flux history a built-in algorithm reads and plots.
enum class AlgorithmFluxSource { analyser1, analyser2, analyser3 };
// Each band autocorrelated and the band tempos merged, or the frame-wise maximum of
// analyser 1's bands autocorrelated once.
enum class AlgorithmMerge { bandTempos, bandEnvelope };

// All that distinguishes one built-in algorithm from another.
struct BuiltInAlgorithmRecipe {
    BPMAlgorithmType type;
    AlgorithmFluxSource source;
    AlgorithmMerge merge;
    int64_t bandCount;  // bands analysed from the first, 0 for all; bandTempos only
};

// The built-in algorithms: one class that follows its recipe.
class BuiltInAnalysisAlgorithm : public BPMAnalysisAlgorithm {
  public:
    explicit BuiltInAnalysisAlgorithm(const BuiltInAlgorithmRecipe& recipe) : recipe_(recipe) {}

    BPMAlgorithmType type() const override { return recipe_.type; }
    std::optional<KadroBPMDetectorAnalysisResult> analyze(KadroBPMDetector& detector,
                                                          double timeStamp) const override;
    int64_t getPlotSetNumber() const override { return plotSetNumber(recipe_.type); }
    std::vector<std::vector<float>> getFluxHistoryForPlot(
        const KadroBPMDetector& from) const override;

  private:
    BuiltInAlgorithmRecipe recipe_;
};

// A built-in algorithm with its recipe fixed, so that it is made without arguments.
template <BuiltInAlgorithmRecipe recipe>
class PresetAnalysisAlgorithm : public BuiltInAnalysisAlgorithm {
  public:
    PresetAnalysisAlgorithm() : BuiltInAnalysisAlgorithm(recipe) {}
};

// Every band of analyser 1, each analysed separately and merged.
using MultiBandAlgorithm = PresetAnalysisAlgorithm<BuiltInAlgorithmRecipe{
    BPMAlgorithmType::multiBand, AlgorithmFluxSource::analyser1, AlgorithmMerge::bandTempos, 0}>;
// The two wide bands of analyser 2.
using WideBandAlgorithm = PresetAnalysisAlgorithm<BuiltInAlgorithmRecipe{
    BPMAlgorithmType::wideBand, AlgorithmFluxSource::analyser2, AlgorithmMerge::bandTempos, 0}>;
// The lowest of analyser 3's narrow bands.
using BassOnlyAlgorithm = PresetAnalysisAlgorithm<BuiltInAlgorithmRecipe{
    BPMAlgorithmType::bassOnly, AlgorithmFluxSource::analyser3, AlgorithmMerge::bandTempos, 1}>;
// The envelope (frame-wise maximum) of analyser 1's bands.
using CompressedAlgorithm = PresetAnalysisAlgorithm<BuiltInAlgorithmRecipe{
    BPMAlgorithmType::compressed, AlgorithmFluxSource::analyser1, AlgorithmMerge::bandEnvelope, 0}>;

}  // namespace kadro
