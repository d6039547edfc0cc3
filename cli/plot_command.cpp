// `kadro plot FILE [--out DIR]`: every plot file of one recording. The onset detector's
// export runs first, then the offline estimate with plot saving on, whose files of the
// same names (set 1 flux bands, onset analysis, filtered waveform) replace the onset
// detector's because they also carry the tempo analysis' beat marks and the ground
// truth; last come the beats at the estimated tempo.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_loader.h"
#include "beats/beat_detector.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "detector/bpm_detector.h"
#include "diagnostics/data_directories.h"
#include "diagnostics/logging.h"
#include "spectral/onset_detector.h"

namespace kadro::cli {

namespace {

struct PlotOptions {
    std::string file;
    std::optional<std::string> out;  // the plot-data directory, made when missing
};

// The plot-data directory, made when the user named it; the default one must exist.
bool preparePlotDirectory(const std::optional<std::string>& out) {
    if (out) {
        setPlotDataDirectory(std::filesystem::path(*out));
    }
    const auto directory = plotDataDirectory();
    std::error_code error;
    if (std::filesystem::is_directory(directory, error)) {
        return true;
    }
    if (out) {
        std::filesystem::create_directories(directory, error);
        if (!error) {
            return true;
        }
        std::fprintf(stderr, "kadro: cannot create %s: %s\n", directory.string().c_str(),
                     error.message().c_str());
        return false;
    }
    std::fprintf(stderr,
                 "kadro: plot-data directory does not exist: %s (create it, set "
                 "KADRO_PLOT_DATA, or pass --out DIR)\n",
                 directory.string().c_str());
    return false;
}

int runPlot(const PlotOptions& options) {
    if (!preparePlotDirectory(options.out)) {
        return exitFailed;
    }
    try {
        const std::vector<float> samples = AudioLoader().loadAudio(options.file);
        const std::string fileName = std::filesystem::path(options.file).filename().string();
        auto detector = std::make_shared<KadroBPMDetector>();
        detector->enablePlotDataSaving();
        detector->currentAudioFileName = fileName;

        KadroOnsetDetector onsets = onsetDetectorFor(*detector);
        onsets.currentAudioFileName = fileName;
        const auto onsetCount = onsets.detectOnsetPeaks(samples, true).size();
        onsets.savePlotData();

        const auto metrics = detector->getEstimatedBPMWithMetricsClamped(samples).get();

        onsets.bpmHint = metrics.bpm;
        const auto peaks = onsets.detectOnsetPeaks(samples, false);
        const KadroBeatDetector beatDetector(detector->sampleRate, detector->hopSize);
        const auto beats = beatDetector.detectBeats(peaks, metrics.bpm);
        beatDetector.savePlotData(beats, metrics.bpm);

        printOutput(strprintf("%s\t%.2f BPM\t%zu onsets\t%zu beats\tplot data in %s",
                              options.file.c_str(), static_cast<double>(metrics.bpm), onsetCount,
                              beats.size(), plotDataDirectory().string().c_str()));
        return exitOk;
    } catch (const std::exception& e) {
        printError(options.file, e.what());
        return exitFailed;
    }
}

}  // namespace

void registerPlotCommand(CLI::App& app) {
    auto options = std::make_shared<PlotOptions>();
    auto* command =
        app.add_subcommand("plot", "Write the plot data (flux, onsets, beats, waveform) of a file");
    command->add_option("file", options->file, "Audio file")->required();
    command->add_option("--out", options->out,
                        "Plot-data directory, made when missing (default: "
                        "$KADRO_PLOT_DATA, else ./__PlotData, which must exist)");
    command->callback([options] { finishCommand(runPlot(*options)); });
}

}  // namespace kadro::cli
