// `kadro plot FILE [--out DIR] [--svg OUT.svg]`: the plot files of one recording, and a
// picture of it.
//
// The plot files: the onset detector's export runs first, then the offline estimate with
// plot saving on, whose files of the same names (set 1 flux bands, onset analysis,
// filtered waveform) replace the onset detector's because they also carry the tempo
// analysis' beat marks and the ground truth; last come the beats at the estimated tempo.
// The writers report each file they cannot write and go on, so the command checks that
// the directory takes files before it starts and, from the writers' tally, that every
// file was written when it is done.
//
// The picture: the waveform, the onset detector's envelope, threshold and peaks, the
// beats of the whole-recording tracker that `kadro beats` uses, and the tempo reports of
// the real-time analysis run over the recording as a stream would feed it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "audio/audio_loader.h"
#include "beats/beat_detector.h"
#include "beats/beat_tracker.h"
#include "cli/beat_level.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/output_target.h"
#include "cli/plot_picture.h"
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
    std::optional<std::string> svg;  // the picture
};

// The plot-data directory (the user's, the environment's or the default one), made when
// missing.
bool preparePlotDirectory(const std::optional<std::string>& out) {
    if (out) {
        setPlotDataDirectory(std::filesystem::path(*out));
    }
    const auto directory = plotDataDirectory();
    std::error_code error;
    if (std::filesystem::is_directory(directory, error)) {
        return true;
    }
    std::filesystem::create_directories(directory, error);
    if (!error) {
        return true;
    }
    std::fprintf(stderr, "kadro: cannot create %s: %s\n", printable(directory.string()).c_str(),
                 error.message().c_str());
    return false;
}

void printPlotFailure(const std::filesystem::path& directory, const std::string& reason) {
    std::fprintf(stderr, "kadro: cannot write plot data in %s: %s\n",
                 printable(directory.string()).c_str(), reason.c_str());
}

// Writes every plot file of the recording into the plot-data directory.
int exportPlotData(const PlotOptions& options, const std::vector<float>& samples) {
    const auto directory = plotDataDirectory();
    const plot::WriteTally before = plot::writeTally();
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
    KadroBeatDetector beatDetector(detector->sampleRate, detector->hopSize);
    beatDetector.currentAudioFileName = fileName;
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
}

// Every tempo the real-time analysis reports when the recording is streamed through it
// in blocks, at the stream time of its analysis.
std::vector<TempoReport> streamedTempoReports(std::span<const float> samples) {
    auto detector = std::make_shared<KadroBPMDetector>();
    std::vector<TempoReport> reports;
    detector->beatDetectionHandler = [&reports](double time, KadroBPMDetectionStatus status,
                                                float bpm) {
        if (status == KadroBPMDetectionStatus::normal) {
            reports.push_back({time, bpm});
        }
    };
    constexpr std::size_t blockSize = 1 << 15;
    const auto rate = static_cast<double>(detector->sampleRate);
    for (std::size_t start = 0; start < samples.size(); start += blockSize) {
        detector->processStreamingSamples(
            samples.subspan(start, std::min(blockSize, samples.size() - start)),
            static_cast<double>(start) / rate);
    }
    return reports;
}

// The beats as `kadro beats` finds them with its default range: at the whole-recording
// tempo estimate, or at the tracker's own choice when the recording is too short for it.
BeatTrack trackedBeats(std::span<const float> samples) {
    BeatTrackerOptions tracking;
    chooseBeatLevel(samples, tracking);
    return BeatTracker::track(samples, onsetDetectorFor(KadroBPMDetector()), tracking);
}

int drawPicture(const PlotOptions& options, const std::vector<float>& samples) {
    const KadroBPMDetector settings;
    KadroOnsetDetector onsets = onsetDetectorFor(settings);
    onsets.detectOnsetPeaks(samples, false);
    onsets.lastSamples.reset();  // a copy of the recording, not needed for the picture
    std::vector<float> envelope;
    std::vector<float> threshold;
    PlotPicture picture;
    picture.fileName = std::filesystem::path(options.file).filename().string();
    picture.sampleRate = settings.sampleRate;
    picture.samples = samples;
    picture.framesPerSecond =
        static_cast<double>(onsets.sampleRate) / static_cast<double>(onsets.hopSize);
    if (onsets.lastFluxHistory) {
        // The same envelope the beat tracker follows, and the peaks on it before they are
        // moved onto the waveform.
        envelope = onsets.createOnsetEnvelope(*onsets.lastFluxHistory);
        threshold = onsets.calculateAdaptiveThreshold(envelope);
        for (const OnsetPeak& peak : onsets.detectPeaks(envelope, threshold)) {
            picture.peaks.push_back({peak.timestamp, peak.magnitude});
        }
    }
    picture.envelope = envelope;
    picture.threshold = threshold;
    const BeatTrack track = trackedBeats(samples);
    for (const Beat& beat : track.beats) {
        picture.beats.push_back(beat.timestamp);
    }
    picture.beatBPM = track.bpm;
    picture.tempo = streamedTempoReports(samples);
    try {
        plot::writeFileAtomically(*options.svg, plotSvg(picture));
    } catch (const std::exception& e) {
        printUnwritableTarget(*options.svg, e.what());
        return exitFailed;
    }
    const std::string tempo =
        track.bpm > 0 ? strprintf("%.2f BPM", static_cast<double>(track.bpm)) : "no tempo";
    printOutput(strprintf("%s\t%s\t%zu onsets\t%zu beats\tpicture in %s",
                          printable(options.file).c_str(), tempo.c_str(), picture.peaks.size(),
                          picture.beats.size(), printable(*options.svg).c_str()));
    return exitOk;
}

int runPlot(const PlotOptions& options) {
    // Without a picture the plot files are what the command is for; with one, only when
    // their directory is named.
    const bool exportData = options.out || !options.svg;
    if (options.svg) {
        if (const auto problem = outputTargetProblem(*options.svg, {options.file})) {
            printUnwritableTarget(*options.svg, *problem);
            return exitFailed;
        }
    }
    if (exportData) {
        if (!preparePlotDirectory(options.out)) {
            return exitFailed;
        }
        const auto directory = plotDataDirectory();
        if (const auto reason = unwritableReason(directory)) {
            printPlotFailure(directory, *reason);
            return exitFailed;
        }
    }
    const FileLabel label(options.file, FileLabel::Scope::everyThread);
    try {
        const std::vector<float> samples = AudioLoader().loadAudio(options.file);
        if (exportData) {
            if (const int status = exportPlotData(options, samples); status != exitOk) {
                return status;
            }
        }
        return options.svg ? drawPicture(options, samples) : exitOk;
    } catch (const std::exception& e) {
        printError(options.file, e.what());
        return exitFailed;
    }
}

}  // namespace

void registerPlotCommand(CLI::App& app) {
    auto options = std::make_shared<PlotOptions>();
    auto* command = app.add_subcommand(
        "plot", "Write the plot data (flux, onsets, beats, waveform) of a file, or draw it");
    command->footer(
        "--svg draws one picture: the waveform, the onset envelope with its adaptive threshold "
        "and peaks, the beats (as kadro beats finds them) and the tempo reports over time "
        "(as kadro stream reports them). With --svg the plot-data files are written only when "
        "--out is given too.");
    command->add_option("file", options->file, "Audio file")->required();
    command->add_option("--out", options->out,
                        "Plot-data directory, made when missing (default: "
                        "$KADRO_PLOT_DATA, else ./__PlotData)");
    command->add_option("--svg", options->svg, "Draw the picture into this SVG file");
    command->callback([options] { finishCommand(runPlot(*options)); });
}

}  // namespace kadro::cli
