/*
 * Runs a detector on a file, on samples or on a recording read block by block, and turns its
 * metrics into a result folded into the caller's range. The options are checked before any
 * analysis starts, and each estimate gets a detector of its own, so concurrent calls share no
 * detector object. Loops take another path: they are gathered whole, repeated to the analysis
 * length, and given a bar count from their original length.
 */
#include "analysis/tempo_analysis.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis_samples.h"
#include "audio/audio_loader.h"

namespace kadro {

namespace {

// The loop repeated to at least TempoAnalysis::loopAnalysisSeconds.
std::vector<float> repeatedToAnalysisLength(std::span<const float> loop) {
    const auto wanted = static_cast<std::size_t>(TempoAnalysis::loopAnalysisSeconds *
                                                 AudioLoader::targetSampleRate);
    std::vector<float> samples;
    // An empty loop would never reach the wanted length, and the loop below would not end.
    if (loop.empty()) {
        return samples;
    }
    // Whole copies are appended, so every seam is the loop's own: 8 s become 24 s. The last copy
    // overshoots by less than one loop, which this reserve covers.
    samples.reserve(wanted + loop.size());
    while (samples.size() < wanted) {
        samples.insert(samples.end(), loop.begin(), loop.end());
    }
    return samples;
}

}  // namespace

TempoAnalysis::TempoAnalysis(TempoAnalysisOptions options) : options_(std::move(options)) {}

std::optional<long> TempoAnalysis::wholeBars(double seconds, float bpm) {
    // A 4/4 bar lasts 240 / bpm seconds. At 120 BPM, 8.1 s are 4.05 bars, rounded to 4; four bars
    // in 8.1 s mean 118.5 BPM, 1.2 % off, which passes. A loop of 8.4 s gives 114.3 BPM, 4.8 %
    // off, and no count.
    const double bars = std::round(seconds * static_cast<double>(bpm) / 240.0);
    // Less than half a bar rounds to 0. This also stops a loop of no length before the division by
    // its seconds.
    if (bars < 1.0) {
        return std::nullopt;
    }
    const double barTempo = bars * 240.0 / seconds;
    if (std::fabs(barTempo / static_cast<double>(bpm) - 1.0) > barTempoTolerance) {
        return std::nullopt;
    }
    return static_cast<long>(bars);
}

std::optional<AnalysisError> TempoAnalysis::optionsError() const {
    if (std::string problem = options_.range.problem(); !problem.empty()) {
        return AnalysisError{AnalysisErrorKind::invalidOptions, std::move(problem)};
    }
    if (options_.candidates > TempoAnalysisOptions::mostCandidates) {
        return AnalysisError{AnalysisErrorKind::invalidOptions,
                             "at most " + std::to_string(TempoAnalysisOptions::mostCandidates) +
                                 " candidates can be listed"};
    }
    return std::nullopt;
}

std::shared_ptr<KadroBPMDetector> TempoAnalysis::detector() const {
    auto detector = std::make_shared<KadroBPMDetector>();
    detector->workerPool = options_.workerPool;
    detector->tempoMethod = options_.method;
    // This narrows the tempogram's search only; finished() folds the answer into the range
    // whatever the method.
    searchTempogramIn(options_.range, detector->tempogramOptions);
    detector->assessEstimates = options_.candidates > 0;
    return detector;
}

TempoAnalysisResult TempoAnalysis::finished(const KadroBPMDetector::Metrics& metrics) const {
    TempoAnalysisResult result{.bpm = options_.range.fold(metrics.bpm),
                               .corr = metrics.corr,
                               .sd = metrics.sd,
                               .assessment = metrics.assessment};
    // The detector assessed its own tempo. When folding has moved the answer, say from 70 to 140
    // BPM, the assessment is made again for the tempo that is reported.
    if (result.assessment && result.bpm != metrics.bpm) {
        result.assessment =
            reassessedFor(*result.assessment, options_.method, result.bpm, metrics.corr);
    }
    if (!options_.candidates) {
        result.assessment.reset();
    } else if (result.assessment && result.assessment->candidates.size() > options_.candidates) {
        // Cut only after the reassessment, which thus gets all the candidates the detector kept.
        result.assessment->candidates.resize(options_.candidates);
    }
    return result;
}

TempoAnalysisResult TempoAnalysis::analyseLoop(std::span<const float> loop) const {
    const auto metrics = detector()->getEstimatedBPM(repeatedToAnalysisLength(loop)).get();
    TempoAnalysisResult result = finished(metrics);
    // Measured on the loop as given, not on its repeated copy: 44100 samples are 2 s, one bar at
    // 120 BPM.
    result.loopSeconds = static_cast<double>(loop.size()) / AudioLoader::targetSampleRate;
    result.bars = wholeBars(*result.loopSeconds, result.bpm);
    return result;
}

AnalysisOutcome<TempoAnalysisResult> TempoAnalysis::analyseFile(
    const std::filesystem::path& file) const {
    return guardedAnalysis<TempoAnalysisResult>(optionsError(), [&] {
        if (options_.loop) {
            return analyseLoop(AudioLoader().loadAudio(file));
        }
        return finished(detector()->getEstimatedBPMWithMetrics(file.string()).get());
    });
}

AnalysisOutcome<TempoAnalysisResult> TempoAnalysis::analyseSamples(std::span<const float> samples,
                                                                   double sampleRate) const {
    // Checked ahead of the samples, so when both are wrong the options' error is the one returned;
    // the guarded call below then has no options error to be given.
    if (auto error = optionsError()) {
        return std::move(*error);
    }
    const auto input = AnalysisSamples::of(samples, sampleRate);
    if (!input) {
        return input.error();
    }
    return guardedAnalysis<TempoAnalysisResult>(std::nullopt, [&] {
        const std::span<const float> at = input->samples();
        if (options_.loop) {
            return analyseLoop(at);
        }
        return finished(
            detector()
                ->getEstimatedBPMWithMetricsClamped(std::vector<float>(at.begin(), at.end()))
                .get());
    });
}

AnalysisOutcome<TempoAnalysisResult> TempoAnalysis::analyseRecording(
    const RecordingSource& recording) const {
    return guardedAnalysis<TempoAnalysisResult>(optionsError(), [&] {
        if (options_.loop) {
            std::vector<float> loop;
            // After a restart the recording comes again from its first sample, so what was
            // gathered is dropped; kept, it would put the opening into the loop twice and falsify
            // its length and bars.
            recording(AudioSink{.samples =
                                    [&loop](std::span<const float> block) {
                                        loop.insert(loop.end(), block.begin(), block.end());
                                    },
                                .restart = [&loop] { loop.clear(); }});
            return analyseLoop(loop);
        }
        return finished(detector()->getEstimatedBPMWithMetrics(recording).get());
    });
}

}  // namespace kadro
