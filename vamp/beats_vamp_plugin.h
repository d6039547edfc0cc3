#pragma once
// The beats plug-in: BeatAnalysis of the whole recording (the beats `kadro beats`
// reports), each beat labelled with its place in its bar, the downbeats, and the onset
// envelope the beats were tracked on.

#include "analysis/beat_analysis.h"
#include "kadro_vamp_plugin.h"

namespace kadro::vamp {

class BeatsVampPlugin : public KadroVampPlugin {
  public:
    explicit BeatsVampPlugin(float inputSampleRate) : KadroVampPlugin(inputSampleRate) {}

    std::string getIdentifier() const override { return "beats"; }
    std::string getName() const override { return "Beats"; }
    std::string getDescription() const override;

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string identifier) const override;
    void setParameter(std::string identifier, float value) override;
    OutputList getOutputDescriptors() const override;

    enum Output : int { beatsOutput = 0, downbeatsOutput = 1, envelopeOutput = 2 };

  private:
    BeatAnalysisOptions options() const;
    std::optional<std::string> parameterProblem() const override;
    FeatureSet analyse(std::span<const float> recording, double sampleRate) override;

    float minBpm_ = BeatAnalysisOptions{}.minBPM;
    float maxBpm_ = BeatAnalysisOptions{}.maxBPM;
    float pinnedBpm_ = 0;  // 0: estimated
    float tightness_ = BeatAnalysisOptions{}.tightness;
};

}  // namespace kadro::vamp
