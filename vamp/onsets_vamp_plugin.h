#pragma once
// The onsets plug-in: OnsetAnalysis of the whole recording (the onsets `kadro onsets`
// reports) and the onset strength they are the peaks of.

#include "analysis/onset_analysis.h"
#include "kadro_vamp_plugin.h"

namespace kadro::vamp {

class OnsetsVampPlugin : public KadroVampPlugin {
  public:
    explicit OnsetsVampPlugin(float inputSampleRate) : KadroVampPlugin(inputSampleRate) {}

    std::string getIdentifier() const override { return "onsets"; }
    std::string getName() const override { return "Onsets"; }
    std::string getDescription() const override;

    ParameterList getParameterDescriptors() const override;
    float getParameter(std::string identifier) const override;
    void setParameter(std::string identifier, float value) override;
    OutputList getOutputDescriptors() const override;

    enum Output : int { onsetsOutput = 0, strengthOutput = 1 };

  private:
    OnsetAnalysisOptions options() const;
    FeatureSet analyse(std::span<const float> recording, double sampleRate) override;

    float threshold_ = OnsetAnalysisOptions{}.thresholdDelta;
    float bpmHint_ = 0;  // 0: none
};

}  // namespace kadro::vamp
