// `kadro onsets FILE` and `kadro beats FILE [--bpm X]`: the onsets and the beats of a
// whole recording.

#include <nlohmann/json.hpp>

#include "audio/audio_loader.h"
#include "beats/beat_detector.h"
#include "cli/commands.h"
#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "spectral/onset_detector.h"

namespace kadro::cli {

namespace {

KadroOnsetDetector onsetDetectorFor(const KadroBPMDetector& settings) {
    return KadroOnsetDetector(settings.sampleRate, settings.hopSize, settings.chunkSize,
                              settings.minTempo, settings.maxTempo, settings.frequencyBands);
}

int reportError(const std::string& file, const std::string& error, bool json) {
    printError(file, error);
    if (json) {
        printOutput(nlohmann::json{{"file", file}, {"error", error}}.dump());
    }
    return exitFailed;
}

}  // namespace

int runOnsets(const OnsetsOptions& options) {
    try {
        const std::vector<float> samples = AudioLoader().loadAudio(options.file);
        KadroOnsetDetector detector = onsetDetectorFor(KadroBPMDetector());
        for (const OnsetPeak& peak : detector.detectOnsetPeaks(samples, false)) {
            if (options.json) {
                printOutput(nlohmann::json{{"index", peak.index},
                                           {"time", peak.timestamp},
                                           {"magnitude", jsonNumber(peak.magnitude)}}
                                .dump());
            } else {
                printOutput(strprintf("%lld\t%.4f\t%.3f", static_cast<long long>(peak.index),
                                      peak.timestamp, static_cast<double>(peak.magnitude)));
            }
        }
        return exitOk;
    } catch (const std::exception& e) {
        return reportError(options.file, e.what(), options.json);
    }
}

int runBeats(const BeatsOptions& options) {
    try {
        const std::vector<float> samples = AudioLoader().loadAudio(options.file);
        auto estimator = std::make_shared<KadroBPMDetector>();
        const float bpm =
            options.bpm ? *options.bpm : estimator->getEstimatedBPMClamped(samples).get();
        KadroOnsetDetector onsets = onsetDetectorFor(*estimator);
        onsets.bpmHint = bpm;
        const auto peaks = onsets.detectOnsetPeaks(samples, false);
        const auto beats =
            KadroBeatDetector(estimator->sampleRate, estimator->hopSize).detectBeats(peaks, bpm);
        if (!options.json) {
            printOutput(strprintf("# %s: %zu beats at %.2f BPM", options.file.c_str(), beats.size(),
                                  static_cast<double>(bpm)));
        }
        for (const Beat& beat : beats) {
            if (options.json) {
                printOutput(nlohmann::json{{"time", beat.timestamp},
                                           {"confidence", jsonNumber(beat.confidence)},
                                           {"magnitude", jsonNumber(beat.magnitude)}}
                                .dump());
            } else {
                printOutput(strprintf("%.4f\t%.3f\t%.3f", beat.timestamp,
                                      static_cast<double>(beat.confidence),
                                      static_cast<double>(beat.magnitude)));
            }
        }
        return exitOk;
    } catch (const std::exception& e) {
        return reportError(options.file, e.what(), options.json);
    }
}

}  // namespace kadro::cli
