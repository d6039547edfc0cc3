// `kadro plot FILE [--out DIR]`: every plot file of one recording. The onset detector's
// export runs first, then the offline estimate with plot saving on, whose files of the
// same names (set 1 flux bands, onset analysis, filtered waveform) replace the onset
// detector's because they also carry the tempo analysis' beat marks and the ground
// truth; last come the beats at the estimated tempo. The writers report each file they
// cannot write and go on, so the command checks that the directory takes files before
// it starts and, from the writers' tally, that every file was written when it is done.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "audio/audio_loader.h"
#include "beats/beat_detector.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/verbosity.h"
#include "detector/bpm_detector.h"
#include "diagnostics/data_directories.h"
#include "diagnostics/logging.h"
#include "diagnostics/plot_files.h"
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
        std::fprintf(stderr, "kadro: cannot create %s: %s\n", printable(directory.string()).c_str(),
                     error.message().c_str());
        return false;
    }
    std::fprintf(stderr,
                 "kadro: plot-data directory does not exist: %s (create it, set "
                 "KADRO_PLOT_DATA, or pass --out DIR)\n",
                 printable(directory.string()).c_str());
    return false;
}

// Creates and removes a file in the directory. Permission bits cannot tell: a
// privileged user writes past them, and a read-only mount refuses everyone.
std::optional<std::string> unwritableReason(const std::filesystem::path& directory) {
    std::string probe = (directory / ".kadro-write-check-XXXXXX").string();
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::error_code(errno, std::generic_category()).message();
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

void printPlotFailure(const std::filesystem::path& directory, const std::string& reason) {
    std::fprintf(stderr, "kadro: cannot write plot data in %s: %s\n",
                 printable(directory.string()).c_str(), reason.c_str());
}

int runPlot(const PlotOptions& options) {
    if (!preparePlotDirectory(options.out)) {
        return exitFailed;
    }
    const auto directory = plotDataDirectory();
    if (const auto reason = unwritableReason(directory)) {
        printPlotFailure(directory, *reason);
        return exitFailed;
    }
    const FileLabel label(options.file, FileLabel::Scope::everyThread);
    try {
        const plot::WriteTally before = plot::writeTally();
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
        const plot::WriteTally after = plot::writeTally();
        if (after.failed > before.failed || after.written == before.written) {
            printPlotFailure(directory, std::to_string(after.failed - before.failed) + " of " +
                                            std::to_string(after.failed - before.failed +
                                                           after.written - before.written) +
                                            " plot files could not be written");
            return exitFailed;
        }

        printOutput(strprintf("%s\t%.2f BPM\t%zu onsets\t%zu beats\tplot data in %s",
                              printable(options.file).c_str(), static_cast<double>(metrics.bpm),
                              onsetCount, beats.size(), printable(directory.string()).c_str()));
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
