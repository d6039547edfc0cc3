/*
 * Turns a finished recording into labelled beats, downbeats and an onset curve, with four tunable
 * values deciding how the beats are sought. A host's settings are stored as they come, checked
 * together by parameterProblem() when the base class initialises, and packed by options() when
 * analyse() runs at the end. analyse() files its features under the Output numbers, so these must
 * agree with the order of the list from getOutputDescriptors(). The curve is computed in a second
 * pass over the same samples, after the beats have succeeded.
 */
#include "beats_vamp_plugin.h"

#include <string>

#include "analysis/analysis_samples.h"
#include "analysis/recording_analysis.h"
#include "analysis/tempo_range.h"

namespace kadro::vamp {

namespace {

// The least tempo a pinned tempo may be (BeatAnalysisOptions::bpm); below it the tempo
// is estimated.
constexpr float slowestPinned = 1.0f;

}  // namespace

std::string BeatsVampPlugin::getDescription() const {
    return "Every beat of the whole recording, labelled with its place in its bar (1 on "
           "downbeats), the downbeats, and the onset envelope the beats follow";
}

BeatsVampPlugin::ParameterList BeatsVampPlugin::getParameterDescriptors() const {
    // A default-constructed options object also initialises the member fields, so the defaults
    // shown to a host equal what getParameter() returns before anything is set.
    const BeatAnalysisOptions defaults;
    return {parameter("minbpm", "Slowest tempo", "The slowest beat level looked for", "bpm",
                      TempoRange::slowest, TempoRange::fastest, defaults.minBPM),
            parameter("maxbpm", "Fastest tempo",
                      "The fastest beat level looked for; at least twice the slowest", "bpm",
                      TempoRange::slowest, TempoRange::fastest, defaults.maxBPM),
            parameter("bpm", "Pinned tempo",
                      "A tempo held throughout, whatever the range; 0 estimates it from the "
                      "recording and follows it where it moves",
                      "bpm", 0, TempoRange::fastest, 0),
            parameter("tightness", "Tightness",
                      "How strongly the beats keep their spacing against the onsets' pull", "", 10,
                      2000, defaults.tightness)};
}

float BeatsVampPlugin::getParameter(std::string identifier) const {
    if (identifier == "minbpm") {
        return minBpm_;
    }
    if (identifier == "maxbpm") {
        return maxBpm_;
    }
    if (identifier == "bpm") {
        return pinnedBpm_;
    }
    if (identifier == "tightness") {
        return tightness_;
    }
    // An unknown identifier reads as 0, and setParameter() ignores it.
    return 0;
}

// Stores the value without checking it, so the two tempo bounds can be set in either order; the
// pair is judged only in parameterProblem().
void BeatsVampPlugin::setParameter(std::string identifier, float value) {
    if (identifier == "minbpm") {
        minBpm_ = value;
    } else if (identifier == "maxbpm") {
        maxBpm_ = value;
    } else if (identifier == "bpm") {
        pinnedBpm_ = value;
    } else if (identifier == "tightness") {
        tightness_ = value;
    }
}

BeatsVampPlugin::OutputList BeatsVampPlugin::getOutputDescriptors() const {
    // The curve's rate is frames per second, taken from the same onset settings that analyse()
    // uses to time the frames, so the two agree.
    const KadroOnsetDetector onsets = BeatAnalysis::onsetSettings();
    return {instants("beats", "Beats",
                     "Every beat, labelled with its place in its bar (1 on a downbeat) when the "
                     "bars can be told"),
            instants("downbeats", "Downbeats",
                     "The first beat of every bar, labelled with the bar's number"),
            curve("onset-envelope", "Onset envelope",
                  "The onset strength the beats are tracked on, one value per analysis frame", "",
                  onsets.sampleRate / static_cast<float>(onsets.hopSize))};
}

// A pinned tempo below slowestPinned becomes nullopt: 0 or 0.5 leaves the tempo to be estimated,
// while 120 is passed on as 120.
BeatAnalysisOptions BeatsVampPlugin::options() const {
    return {.minBPM = minBpm_,
            .maxBPM = maxBpm_,
            .bpm = pinnedBpm_ >= slowestPinned ? std::optional<float>(pinnedBpm_) : std::nullopt,
            .tightness = tightness_};
}

std::optional<std::string> BeatsVampPlugin::parameterProblem() const {
    // An empty problem text means the range is acceptable. The pinned tempo and tightness are not
    // part of this check.
    const std::string problem = TempoRange{.min = minBpm_, .max = maxBpm_}.problem();
    return problem.empty() ? std::nullopt : std::optional<std::string>(problem);
}

BeatsVampPlugin::FeatureSet BeatsVampPlugin::analyse(std::span<const float> recording,
                                                     double sampleRate) {
    const BeatAnalysis analysis(options());
    const auto beats = analysis.analyseSamples(recording, sampleRate);
    if (!beats) {
        reportFailure(beats.error());
        return {};
    }
    FeatureSet features;
    // Counts downbeats, not beats: if beats 1 and 5 are downbeats, they get the bar labels 1 and
    // 2.
    int bar = 0;
    for (const auto& beat : beats->beats) {
        Feature f = featureAt(beat.time);
        // The position is optional; without it the beat is still returned, but unlabelled.
        if (beat.barPosition) {
            f.label = std::to_string(*beat.barPosition);
        }
        // A beat whose downbeat state is unknown counts as no downbeat, so it does not advance the
        // bar number.
        if (beat.downbeat.value_or(false)) {
            Feature downbeat = featureAt(beat.time);
            downbeat.label = std::to_string(++bar);
            features[downbeatsOutput].push_back(std::move(downbeat));
        }
        features[beatsOutput].push_back(std::move(f));
    }

    // The envelope as the beat reading builds it from the same samples.
    const auto input = AnalysisSamples::of(recording, sampleRate);
    // If the samples cannot be prepared, the beats found above are still returned, just without
    // the curve.
    if (input) {
        BeatReading reading = analysis.reading();
        reading.append(input->samples());
        const KadroOnsetDetector onsets = BeatAnalysis::onsetSettings();
        // Seconds per frame, at the onset detector's rate and not the host's. Multiplying it by
        // the index below avoids the rounding error that repeated addition would gather.
        const double hopSeconds = static_cast<double>(onsets.hopSize) / onsets.sampleRate;
        const std::vector<float>& envelope = reading.envelope();
        for (std::size_t i = 0; i < envelope.size(); ++i) {
            Feature f = featureAt(static_cast<double>(i) * hopSeconds);
            f.values = {envelope[i]};
            features[envelopeOutput].push_back(std::move(f));
        }
    }
    return features;
}

}  // namespace kadro::vamp
