// `kadro beats FILE [--bpm X] [--min-bpm A --max-bpm B]`: every beat of a whole
// recording, from the first to the last, at the given tempo or at the one the tracker
// finds in the range.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_loader.h"
#include "beats/beat_tracker.h"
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
    std::optional<float> bpm;  // the tracker's own choice when absent
    float minBPM = BeatTrackerOptions{}.minBPM;
    float maxBPM = BeatTrackerOptions{}.maxBPM;
};

int runBeats(const BeatsOptions& options) {
    try {
        if (options.minBPM > options.maxBPM) {
            printError(options.file, "--min-bpm is above --max-bpm");
            return exitUsage;
        }
        const std::vector<float> samples = AudioLoader().loadAudio(options.file);
        const KadroBPMDetector settings;
        BeatTrackerOptions tracking;
        tracking.minBPM = options.minBPM;
        tracking.maxBPM = options.maxBPM;
        tracking.bpm = options.bpm;
        const BeatTrack track = BeatTracker::track(samples, onsetDetectorFor(settings), tracking);
        const auto& beats = track.beats;
        const float bpm = track.bpm;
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
    command->add_option("--bpm", options->bpm, "Tempo of the file (default: the tracker finds it)")
        ->check(inRange(1.0, 1000.0));
    command->add_option("--min-bpm", options->minBPM, "Slowest tempo to consider (default 60)")
        ->check(inRange(20.0, 400.0));
    command->add_option("--max-bpm", options->maxBPM, "Fastest tempo to consider (default 200)")
        ->check(inRange(20.0, 400.0));
    command->callback([options] { finishCommand(runBeats(*options)); });
}

}  // namespace kadro::cli
