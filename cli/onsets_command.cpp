// `kadro onsets FILE`: the onsets of a whole recording.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/audio_loader.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "spectral/onset_detector.h"

namespace kadro::cli {

namespace {

struct OnsetsOptions {
    std::string file;
    bool json = false;
};

int runOnsets(const OnsetsOptions& options) {
    try {
        const std::vector<float> samples = AudioLoader().loadAudio(options.file);
        KadroOnsetDetector detector = onsetDetectorFor(KadroBPMDetector());
        for (const OnsetPeak& peak : detector.detectOnsetPeaks(samples, false)) {
            if (options.json) {
                printOutput(jsonLine(nlohmann::json{{"index", peak.index},
                                                    {"time", peak.timestamp},
                                                    {"magnitude", jsonNumber(peak.magnitude)}}));
            } else {
                printOutput(strprintf("%lld\t%.4f\t%.3f", static_cast<long long>(peak.index),
                                      peak.timestamp, static_cast<double>(peak.magnitude)));
            }
        }
        return exitOk;
    } catch (const std::exception& e) {
        reportFileError(options.file, e.what(), options.json);
        return exitFailed;
    }
}

}  // namespace

void registerOnsetsCommand(CLI::App& app) {
    auto options = std::make_shared<OnsetsOptions>();
    auto* command = app.add_subcommand("onsets", "Onsets of a whole file: index, time, magnitude");
    command->add_option("file", options->file, "Audio file")->required();
    command->add_flag("--json", options->json, "One JSON object per line");
    command->callback([options] { finishCommand(runOnsets(*options)); });
}

}  // namespace kadro::cli
