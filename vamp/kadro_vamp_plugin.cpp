/*
 * Collects a host's audio block by block and hands the whole of it to a subclass's analyse() once
 * the input ends. A successful initialise() must come first: it sets the flag without which
 * process() drops its input and getRemainingFeatures() returns nothing. The static helpers fill in
 * the Vamp descriptors and timestamps that subclasses return.
 */
#include "kadro_vamp_plugin.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "analysis/analysis_samples.h"

namespace kadro::vamp {

bool KadroVampPlugin::initialise(std::size_t channels, std::size_t stepSize,
                                 std::size_t blockSize) {
    // Cleared first, so that a refused second call does not leave the plug-in running on its
    // earlier setup.
    initialised_ = false;
    const double rate = getInputSampleRate();
    if (channels < getMinChannelCount() || channels > getMaxChannelCount() || stepSize == 0 ||
        blockSize == 0) {
        return false;
    }
    // The negated range test also refuses NaN, which fails both comparisons. Fractional rates such
    // as 22050.5 are refused too.
    if (!(rate >= AnalysisSamples::slowestRate && rate <= AnalysisSamples::fastestRate) ||
        rate != std::floor(rate)) {
        std::fprintf(stderr, "Kadro %s: cannot analyse audio at %g Hz\n", getName().c_str(), rate);
        return false;
    }
    // Asked here because the host has set its parameters by now and can still be told no.
    if (const auto problem = parameterProblem()) {
        std::fprintf(stderr, "Kadro %s: %s\n", getName().c_str(), problem->c_str());
        return false;
    }
    recording_.start(channels, stepSize, blockSize);
    initialised_ = true;
    return true;
}

// Leaves initialised_ as it is, so a new recording can follow without another initialise().
void KadroVampPlugin::reset() {
    recording_.restart();
}

// Features never come from here, and the timestamp is unused: blocks are taken in the order they
// arrive.
KadroVampPlugin::FeatureSet KadroVampPlugin::process(const float* const* inputBuffers,
                                                     ::Vamp::RealTime) {
    if (initialised_) {
        recording_.append(inputBuffers);
    }
    return {};
}

KadroVampPlugin::FeatureSet KadroVampPlugin::getRemainingFeatures() {
    if (!initialised_) {
        return {};
    }
    const std::vector<float>& samples = recording_.finished();
    // With no audio there is nothing to analyse, so the subclass never sees an empty recording.
    if (samples.empty()) {
        return {};
    }
    return analyse(samples, getInputSampleRate());
}

void KadroVampPlugin::reportFailure(const AnalysisError& error) const {
    std::fprintf(stderr, "Kadro %s: %s\n", getName().c_str(), error.description.c_str());
}

KadroVampPlugin::ParameterDescriptor KadroVampPlugin::parameter(
    std::string identifier, std::string name, std::string description, std::string unit,
    float minValue, float maxValue, float defaultValue, float step) {
    ParameterDescriptor d;
    d.identifier = std::move(identifier);
    d.name = std::move(name);
    d.description = std::move(description);
    d.unit = std::move(unit);
    d.minValue = minValue;
    d.maxValue = maxValue;
    d.defaultValue = defaultValue;
    // The default step of 0 makes the parameter continuous; a step of 1 would allow only whole
    // steps.
    d.isQuantized = step > 0.0f;
    d.quantizeStep = step;
    return d;
}

KadroVampPlugin::OutputDescriptor KadroVampPlugin::instants(std::string identifier,
                                                            std::string name,
                                                            std::string description) {
    OutputDescriptor d;
    d.identifier = std::move(identifier);
    d.name = std::move(name);
    d.description = std::move(description);
    d.hasFixedBinCount = true;
    // No bins: such a feature carries only its time and label, and the variable rate below obliges
    // each one to have a timestamp.
    d.binCount = 0;
    d.sampleType = OutputDescriptor::VariableSampleRate;
    return d;
}

KadroVampPlugin::OutputDescriptor KadroVampPlugin::curve(std::string identifier, std::string name,
                                                         std::string description, std::string unit,
                                                         float frameRate) {
    OutputDescriptor d;
    d.identifier = std::move(identifier);
    d.name = std::move(name);
    d.description = std::move(description);
    d.unit = std::move(unit);
    d.hasFixedBinCount = true;
    // One bin, so each feature must hold exactly one value.
    d.binCount = 1;
    d.sampleType = OutputDescriptor::FixedSampleRate;
    d.sampleRate = frameRate;
    return d;
}

KadroVampPlugin::Feature KadroVampPlugin::featureAt(double seconds) {
    Feature f;
    // Without this flag a host would disregard the timestamp.
    f.hasTimestamp = true;
    f.timestamp = ::Vamp::RealTime::fromSeconds(seconds);
    return f;
}

}  // namespace kadro::vamp
