/*
 * Runs the onset analysis over a whole recording and hands the result to the host as two outputs:
 * onset instants and an onset strength curve. The host's parameter values are held in two floats,
 * which options() turns into analysis options on each call, so the declared curve rate and the
 * analysis itself come from the same state. analyse() takes the onsets first, then computes the
 * flux for the curve with the settings of that same analysis.
 */
#include "onsets_vamp_plugin.h"

#include "analysis/analysis_samples.h"
#include "analysis/tempo_range.h"

namespace kadro::vamp {

std::string OnsetsVampPlugin::getDescription() const {
    return "The onsets of the whole recording, each placed on the waveform, and the onset "
           "strength they are the peaks of";
}

OnsetsVampPlugin::ParameterList OnsetsVampPlugin::getParameterDescriptors() const {
    return {parameter("threshold", "Threshold",
                      "How far above its surroundings a peak of the onset strength must rise, as "
                      "a factor; higher finds fewer onsets",
                      "", 0.1f, 10.0f, OnsetAnalysisOptions{}.thresholdDelta),
            parameter("bpm", "Tempo hint",
                      "A tempo known beforehand, which sets how far after a peak its attack is "
                      "looked for; 0 for none",
                      "bpm", 0, TempoRange::fastest, 0)};
}

float OnsetsVampPlugin::getParameter(std::string identifier) const {
    if (identifier == "threshold") {
        return threshold_;
    }
    if (identifier == "bpm") {
        return bpmHint_;
    }
    return 0;
}

void OnsetsVampPlugin::setParameter(std::string identifier, float value) {
    if (identifier == "threshold") {
        threshold_ = value;
    } else if (identifier == "bpm") {
        bpmHint_ = value;
    }
}

OnsetsVampPlugin::OutputList OnsetsVampPlugin::getOutputDescriptors() const {
    // The curve's rate follows from the detector's settings: a sample rate of 22050 and a hop of
    // 441 would make 50 values per second. analyse() spaces its frames by the inverse of this, so
    // both must read the same settings.
    const KadroOnsetDetector settings = OnsetAnalysis(options()).detectorSettings();
    return {instants("onsets", "Onsets", "Every onset, at its attack on the waveform"),
            curve("onset-strength", "Onset strength",
                  "The spectral flux of the recording, one value per analysis frame", "",
                  settings.sampleRate / static_cast<float>(settings.hopSize))};
}

OnsetAnalysisOptions OnsetsVampPlugin::options() const {
    // A hint below 1, the default 0 included, counts as none: 0.5 gives nullopt, 120 is passed on.
    return {.thresholdDelta = threshold_,
            .bpmHint = bpmHint_ >= 1.0f ? std::optional<float>(bpmHint_) : std::nullopt};
}

OnsetsVampPlugin::FeatureSet OnsetsVampPlugin::analyse(std::span<const float> recording,
                                                       double sampleRate) {
    const OnsetAnalysis analysis(options());
    const auto onsets = analysis.analyseSamples(recording, sampleRate);
    // A failed analysis ends the run with no features at all, the curve included.
    if (!onsets) {
        reportFailure(onsets.error());
        return {};
    }
    FeatureSet features;
    for (const OnsetPeak& onset : onsets->onsets) {
        features[onsetsOutput].push_back(featureAt(onset.timestamp));
    }

    const auto input = AnalysisSamples::of(recording, sampleRate);
    const KadroOnsetDetector settings = analysis.detectorSettings();
    // Without usable input or flux the curve is left out, but the onsets gathered above are still
    // returned.
    if (const auto flux = input ? settings.computeFlux(input->samples()) : std::nullopt) {
        const std::vector<float> strength = settings.createOnsetEnvelope(flux->history);
        const double hopSeconds = static_cast<double>(settings.hopSize) / settings.sampleRate;
        for (std::size_t i = 0; i < strength.size(); ++i) {
            // Each time is worked out from the frame's index rather than by adding hops up, so
            // rounding does not build up over a long recording.
            Feature f = featureAt(static_cast<double>(i) * hopSeconds);
            f.values = {strength[i]};
            features[strengthOutput].push_back(std::move(f));
        }
    }
    return features;
}

}  // namespace kadro::vamp
