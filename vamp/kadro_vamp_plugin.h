#pragma once
// What Kadro's Vamp plug-ins share: each takes the whole recording (any block and step
// size, any number of channels, mixed to mono) and runs one whole-recording analysis of
// the analysis layer on it at the end, returning its features from
// getRemainingFeatures(), as Vamp allows an analysis of a whole recording to.

#include <vamp-sdk/Plugin.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "analysis/analysis_outcome.h"
#include "recording_buffer.h"

namespace kadro::vamp {

class KadroVampPlugin : public ::Vamp::Plugin {
  public:
    // The most channels taken; more would only be mixed down again.
    static constexpr std::size_t mostChannels = 8;
    static constexpr std::size_t preferredBlock = 1024;

    std::string getMaker() const override { return "Kadro"; }
    int getPluginVersion() const override { return 1; }
    std::string getCopyright() const override { return "GPL-3.0-or-later"; }

    InputDomain getInputDomain() const override { return TimeDomain; }
    std::size_t getPreferredBlockSize() const override { return preferredBlock; }
    std::size_t getPreferredStepSize() const override { return preferredBlock; }
    std::size_t getMinChannelCount() const override { return 1; }
    std::size_t getMaxChannelCount() const override { return mostChannels; }

    // False for a channel count or a rate the analyses cannot take, or for parameters
    // that do not go together (the reason goes to standard error).
    bool initialise(std::size_t channels, std::size_t stepSize, std::size_t blockSize) override;
    void reset() override;
    FeatureSet process(const float* const* inputBuffers, ::Vamp::RealTime timestamp) override;
    FeatureSet getRemainingFeatures() override;

  protected:
    explicit KadroVampPlugin(float inputSampleRate) : Plugin(inputSampleRate) {}

    // Why the parameters do not go together, when they do not.
    virtual std::optional<std::string> parameterProblem() const { return std::nullopt; }
    // The features of the recording, mono at the host's rate.
    virtual FeatureSet analyse(std::span<const float> recording, double sampleRate) = 0;
    // Reports an analysis that could not run (to standard error, as hosts show it); no
    // features follow.
    void reportFailure(const AnalysisError& error) const;

    // A parameter of `value` with a range (quantized to whole steps when `step` > 0).
    static ParameterDescriptor parameter(std::string identifier, std::string name,
                                         std::string description, std::string unit, float minValue,
                                         float maxValue, float defaultValue, float step = 0.0f);
    // An output of features at their own times.
    static OutputDescriptor instants(std::string identifier, std::string name,
                                     std::string description);
    // An output of one value per analysis frame at `frameRate` Hz.
    static OutputDescriptor curve(std::string identifier, std::string name, std::string description,
                                  std::string unit, float frameRate);
    // A feature at `seconds`.
    static Feature featureAt(double seconds);

  private:
    RecordingBuffer recording_;
    bool initialised_ = false;
};

}  // namespace kadro::vamp
