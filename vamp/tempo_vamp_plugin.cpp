/*
 * Estimates one tempo for the whole recording and adds the competing tempos and a local tempo
 * curve. Parameters are kept as the floats a host deals in and become analysis options only in
 * options(). In analyse() the tempo comes first and is required: without it nothing is returned.
 * The candidates and the curve are extras, each left out when its data is missing. The curve comes
 * from a separate beat analysis, shifted by octaves to lie beside the tempo.
 */
#include "tempo_vamp_plugin.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "analysis/beat_analysis.h"
#include "detector/tempo_candidates.h"
#include "tempo_curve.h"

namespace kadro::vamp {

namespace {

// An end of the range as a parameter gives it: 0 leaves it open.
std::optional<float> rangeEnd(float value) {
    // A negative value or NaN fails the comparison and leaves the end open as well.
    return value > 0.0f ? std::optional<float>(value) : std::nullopt;
}

}  // namespace

std::string TempoVampPlugin::getDescription() const {
    return "The tempo of the whole recording, the other tempos it holds evidence for, and "
           "its local tempo over time";
}

TempoVampPlugin::ParameterList TempoVampPlugin::getParameterDescriptors() const {
    ParameterDescriptor method =
        parameter("method", "Method",
                  "How the tempo is estimated: analysis windows along the recording, or a "
                  "tempogram of the whole recording",
                  "", 0, 1, 0, 1);
    // The value picks the name by position: 0 is windowed, 1 is tempogram, the same order
    // options() applies.
    method.valueNames = {"windowed", "tempogram"};
    return {method,
            parameter("minbpm", "Slowest tempo",
                      "The answer is folded into the range by octaves; 0 leaves this end open",
                      "bpm", 0, TempoRange::fastest, 0),
            parameter("maxbpm", "Fastest tempo",
                      "The answer is folded into the range by octaves; 0 leaves this end open",
                      "bpm", 0, TempoRange::fastest, 0),
            parameter("candidates", "Candidates", "How many candidate tempos are listed", "", 1,
                      static_cast<float>(TempoAnalysisOptions::mostCandidates),
                      static_cast<float>(defaultCandidates), 1)};
}

float TempoVampPlugin::getParameter(std::string identifier) const {
    if (identifier == "method") {
        return method_;
    }
    if (identifier == "minbpm") {
        return minBpm_;
    }
    if (identifier == "maxbpm") {
        return maxBpm_;
    }
    if (identifier == "candidates") {
        return candidates_;
    }
    return 0;
}

void TempoVampPlugin::setParameter(std::string identifier, float value) {
    if (identifier == "method") {
        // Snapped to exactly 0 or 1, so getParameter() gives back one of the two declared steps.
        method_ = value >= 0.5f ? 1.0f : 0.0f;
    } else if (identifier == "minbpm") {
        minBpm_ = value;
    } else if (identifier == "maxbpm") {
        maxBpm_ = value;
    } else if (identifier == "candidates") {
        // Rounded here because options() casts to an integer, which would cut 4.7 down to 4
        // instead of taking 5.
        candidates_ = std::round(value);
    }
}

TempoVampPlugin::OutputList TempoVampPlugin::getOutputDescriptors() const {
    OutputDescriptor tempo = instants("tempo", "Tempo", "The tempo of the whole recording");
    tempo.unit = "bpm";
    tempo.binCount = 1;
    // Declares that each tempo carries a duration; analyse() sets it on the feature to match.
    tempo.hasDuration = true;

    OutputDescriptor candidates = instants(
        "candidates", "Tempo candidates",
        "The strongest distinct tempos with evidence, the answer first, each with its "
        "score (0 to 1, of the strongest evidence); labelled with its ratio to the answer");
    // The order of the bins is the order in which analyse() fills the values: tempo, then score.
    candidates.binCount = 2;
    candidates.binNames = {"tempo", "score"};

    OutputDescriptor local = instants(
        "tempo-curve", "Tempo curve",
        "The local tempo at each beat: 60 over the median of the beat intervals around it");
    local.unit = "bpm";
    local.binCount = 1;
    // A position in this list is the output's number, so the order must match the Output enum that
    // analyse() uses as keys.
    return {tempo, candidates, local};
}

TempoAnalysisOptions TempoVampPlugin::options() const {
    return {.method = method_ >= 0.5f ? TempoMethod::tempogram : TempoMethod::windowed,
            .range = TempoRange{.min = rangeEnd(minBpm_), .max = rangeEnd(maxBpm_)},
            .candidates = static_cast<std::size_t>(candidates_)};
}

std::optional<std::string> TempoVampPlugin::parameterProblem() const {
    // The range tells of a problem by text; an empty text means there is none and becomes nullopt.
    const std::string problem = options().range.problem();
    return problem.empty() ? std::nullopt : std::optional<std::string>(problem);
}

TempoVampPlugin::FeatureSet TempoVampPlugin::analyse(std::span<const float> recording,
                                                     double sampleRate) {
    const auto tempo = TempoAnalysis(options()).analyseSamples(recording, sampleRate);
    if (!tempo) {
        reportFailure(tempo.error());
        return {};
    }
    FeatureSet features;
    Feature answer = featureAt(0);
    answer.hasDuration = true;
    // The answer spans the whole recording: 441000 samples at 44100 Hz give 10 seconds.
    answer.duration =
        ::Vamp::RealTime::fromSeconds(static_cast<double>(recording.size()) / sampleRate);
    answer.values = {tempo->bpm};
    char text[32];
    // The label is rounded to two decimals for display, 123.749 becoming "123.75 BPM", while the
    // value keeps its full precision. snprintf cuts off whatever would not fit in the buffer.
    std::snprintf(text, sizeof text, "%.2f BPM", static_cast<double>(tempo->bpm));
    answer.label = text;
    features[tempoOutput].push_back(answer);

    // Not every result carries an assessment; without one the tempo stands alone.
    if (tempo->assessment) {
        const std::vector<TempoCandidate>& listed = tempo->assessment->candidates;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            Feature candidate = featureAt(0);
            candidate.values = {listed[i].bpm, listed[i].score};
            // The first candidate is the answer, so its ratio to itself is 1. The others are
            // compared with it, and one without a named relation stays unlabelled.
            if (i == 0) {
                // (assign rather than `= "1"`: GCC 12 at -O3 reports a false overlap in the
                // inlined copy of a one-character literal and fails a -Werror build.)
                candidate.label.assign(1, '1');
            } else if (const auto relation = tempoRelation(listed[i].bpm, listed.front().bpm)) {
                candidate.label = std::string(*relation);
            }
            features[candidatesOutput].push_back(std::move(candidate));
        }
    }

    // The beats are tracked in their own range; the curve is shown at the answer's octave.
    const auto beats = BeatAnalysis().analyseSamples(recording, sampleRate);
    // A failed beat analysis is not reported as a failure: the tempo and candidates found so far
    // remain valid and only the curve is absent.
    if (beats && !beats->beats.empty()) {
        std::vector<double> times;
        times.reserve(beats->beats.size());
        for (const auto& beat : beats->beats) {
            times.push_back(beat.time);
        }
        // Beats tracked at 62 BPM beside an answer of 124 give a factor of 2, so the curve runs
        // near 124 rather than at half the reported tempo.
        const double octave = octaveBetween(beats->bpm, tempo->bpm);
        for (const TempoPoint& point : tempoCurve(times, octave)) {
            Feature f = featureAt(point.time);
            f.values = {static_cast<float>(point.bpm)};
            features[curveOutput].push_back(std::move(f));
        }
    }
    return features;
}

}  // namespace kadro::vamp
