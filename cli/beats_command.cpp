// `kadro beats FILE [--bpm X]`: the beats of a whole recording, at the given tempo or at
// its estimated one.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_loader.h"
#include "beats/beat_detector.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "spectral/onset_detector.h"

namespace kadro::cli {

namespace {

struct BeatsOptions {
    std::string file;
    bool json = false;
    std::optional<float> bpm;  // the offline estimate when absent
};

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
            printOutput(strprintf("# %s: %zu beats at %.2f BPM", printable(options.file).c_str(),
                                  beats.size(), static_cast<double>(bpm)));
        }
        for (const Beat& beat : beats) {
            if (options.json) {
                printOutput(jsonLine(nlohmann::json{{"time", beat.timestamp},
                                                    {"confidence", jsonNumber(beat.confidence)},
                                                    {"magnitude", jsonNumber(beat.magnitude)}}));
            } else {
                printOutput(strprintf("%.4f\t%.3f\t%.3f", beat.timestamp,
                                      static_cast<double>(beat.confidence),
                                      static_cast<double>(beat.magnitude)));
            }
        }
        return exitOk;
    } catch (const std::exception& e) {
        reportFileError(options.file, e.what(), options.json);
        return exitFailed;
    }
}

}  // namespace

void registerBeatsCommand(CLI::App& app) {
    auto options = std::make_shared<BeatsOptions>();
    auto* command =
        app.add_subcommand("beats", "Beats of a whole file: time, confidence, magnitude");
    command->add_option("file", options->file, "Audio file")->required();
    command->add_flag("--json", options->json, "One JSON object per line");
    command->add_option("--bpm", options->bpm, "Tempo of the file (default: its estimated tempo)")
        ->check(finiteNumber())
        ->check(CLI::Range(1.0f, 1000.0f));
    command->callback([options] { finishCommand(runBeats(*options)); });
}

}  // namespace kadro::cli
