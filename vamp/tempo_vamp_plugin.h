#pragma once
// The tempo plug-in: TempoAnalysis of the whole recording (the tempo `kadro bpm` reports),
// its strongest candidates, and the local tempo over time read from the beats that
// BeatAnalysis tracks.

#include "analysis/tempo_analysis.h"
#include "kadro_vamp_plugin.h"

namespace kadro::vamp {

class TempoVampPlugin : public KadroVampPlugin {
  public:
    explicit TempoVampPlugin(float inputSampleRate) : KadroVampPlugin(inputSampleRate) {}

    std::string getIdentifier() const override { return "tempo"; }
    std::string getName() const override { return "Tempo"; }
    std::string getDescription() const override;

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string identifier) const override;
    void setParameter(std::string identifier, float value) override;
    OutputList getOutputDescriptors() const override;

    // The output numbers.
    enum Output : int { tempoOutput = 0, candidatesOutput = 1, curveOutput = 2 };
    static constexpr std::size_t defaultCandidates = 5;

  private:
    TempoAnalysisOptions options() const;
    std::optional<std::string> parameterProblem() const override;
    FeatureSet analyse(std::span<const float> recording, double sampleRate) override;

    float method_ = 0;  // TempoMethod's order: windowed, tempogram
    float minBpm_ = 0;  // 0: open
    float maxBpm_ = 0;  // 0: open
    float candidates_ = static_cast<float>(defaultCandidates);
};

}  // namespace kadro::vamp
