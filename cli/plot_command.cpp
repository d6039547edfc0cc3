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
// the real-time analysis run over the recording as a stream would feed it, all from one
// reading of the recording as it is decoded.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/recording_picture.h"
#include "audio/audio_loader.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/output_target.h"
#include "cli/plot_picture.h"
#include "cli/verbosity.h"
#include "diagnostics/data_directories.h"
#include "diagnostics/logging.h"
#include "diagnostics/plot_files.h"

namespace kadro::cli {

namespace {

struct PlotOptions {
    std::string file;
    std::optional<std::string> out;  // the plot-data directory, made when missing
    std::optional<std::string> svg;  // the picture
    double from = 0;                 // seconds: the stretch the picture draws
    std::optional<double> to;
};

// Keeps the samples of [from, to) seconds of a recording as it arrives in blocks.
class StretchOutline {
  public:
    StretchOutline(double from, std::optional<double> to, double rate)
        : first_(static_cast<uint64_t>(std::llround(from * rate))),
          end_(to ? static_cast<uint64_t>(std::llround(*to * rate))
                  : std::numeric_limits<uint64_t>::max()) {}

    void append(std::span<const float> block, WaveformOutline& outline) {
        const uint64_t start = position_;
        position_ += block.size();
        const uint64_t from = std::max(start, first_);
        const uint64_t to = std::min(position_, end_);
        if (from < to) {
            outline.append(block.subspan(from - start, to - from));
        }
    }
    void restart(WaveformOutline& outline) {
        position_ = 0;
        outline.reset();
    }
    uint64_t samplesSeen() const { return position_; }

  private:
    uint64_t first_;
    uint64_t end_;
    uint64_t position_ = 0;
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
    const PlotDataSummary written =
        writeRecordingPlotData(samples, std::filesystem::path(options.file).filename().string());
    const plot::WriteTally after = plot::writeTally();
    if (after.failed > before.failed || after.written == before.written) {
        printPlotFailure(directory, std::to_string(after.failed - before.failed) + " of " +
                                        std::to_string(after.failed - before.failed +
                                                       after.written - before.written) +
                                        " plot files could not be written");
        return exitFailed;
    }
    printOutput(strprintf("%s\t%.2f BPM\t%zu onsets\t%zu beats\tplot data in %s",
                          printable(options.file).c_str(), static_cast<double>(written.bpm),
                          written.onsets, written.beats, printable(directory.string()).c_str()));
    return exitOk;
}

// The picture of a recording read once: its waveform, the onset envelope with its
// threshold and the peaks on it before they are moved onto the waveform, the beats as
// `kadro beats` finds them with its default range (without their bars), and the
// real-time analysis's tempo reports.
int drawPicture(const PlotOptions& options, const RecordingSource& recording) {
    PlotPicture picture;
    const double rate = AudioLoader::targetSampleRate;
    StretchOutline stretch(options.from, options.to, rate);
    const RecordingPicture series =
        pictureOf(recording, AudioSink{.samples =
                                           [&](std::span<const float> block) {
                                               stretch.append(block, picture.waveform);
                                           },
                                       .restart = [&] { stretch.restart(picture.waveform); }});
    const double length = static_cast<double>(stretch.samplesSeen()) / rate;
    if (options.from > 0 && options.from >= length) {
        printError(options.file,
                   strprintf("--from %.3f lies past the end (%.3f s)", options.from, length));
        return exitUsage;
    }
    picture.fileName = std::filesystem::path(options.file).filename().string();
    picture.sampleRate = static_cast<float>(rate);
    picture.from = options.from;
    picture.recordingSeconds = length;
    picture.framesPerSecond = series.framesPerSecond;
    for (const OnsetPeak& peak : series.peaks) {
        picture.peaks.push_back({peak.timestamp, peak.magnitude});
    }
    picture.envelope = series.envelope;
    picture.threshold = series.threshold;
    for (std::size_t i = 0; i < series.beats.beats.size(); ++i) {
        picture.beats.push_back(series.beats.beats[i].timestamp);
        if (series.beats.bars && series.beats.bars->isDownbeat(i)) {
            picture.downbeats.push_back(i);
        }
    }
    if (series.beats.bars) {
        picture.beatsPerBar = series.beats.bars->beatsPerBar;
    }
    picture.beatBPM = series.beats.bpm;
    for (const StreamedTempoReport& report : series.tempo) {
        picture.tempo.push_back({report.time, report.bpm});
    }
    try {
        plot::writeFileAtomically(*options.svg, plotSvg(picture));
    } catch (const std::exception& e) {
        printUnwritableTarget(*options.svg, e.what());
        return exitFailed;
    }
    const float bpm = series.beats.bpm;
    const std::string tempoText =
        bpm > 0 ? strprintf("%.2f BPM", static_cast<double>(bpm)) : "no tempo";
    printOutput(strprintf("%s\t%s\t%zu onsets\t%zu beats\tpicture in %s",
                          printable(options.file).c_str(), tempoText.c_str(), picture.peaks.size(),
                          picture.beats.size(), printable(*options.svg).c_str()));
    return exitOk;
}

int runPlot(const PlotOptions& options) {
    if (options.to && *options.to <= options.from) {
        std::fprintf(stderr, "kadro: --to %.3f must lie after --from %.3f\n", *options.to,
                     options.from);
        return exitUsage;
    }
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
        if (!exportData) {
            // The picture alone reads the recording as it is decoded, never whole.
            return drawPicture(options, fileRecording(options.file));
        }
        // The plot files hold the whole recording's series, the filtered waveform too.
        const std::vector<float> samples = AudioLoader().loadAudio(options.file);
        if (const int status = exportPlotData(options, samples); status != exitOk) {
            return status;
        }
        return options.svg ? drawPicture(options, samplesRecording(samples)) : exitOk;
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
        "(as kadro stream reports them), with the bar lines where bars were found. --from and "
        "--to draw a stretch of the recording; where beats would stand closer than a few "
        "pixels only the bar lines are drawn (or every so many). With --svg the plot-data "
        "files are written only when --out is given too.");
    command->add_option("file", options->file, "Audio file")->required();
    command->add_option("--out", options->out,
                        "Plot-data directory, made when missing (default: "
                        "$KADRO_PLOT_DATA, else ./__PlotData)");
    command->add_option("--svg", options->svg, "Draw the picture into this SVG file");
    auto* from = command
                     ->add_option("--from", options->from,
                                  "Draw the picture from this many seconds in (default 0)")
                     ->check(inRange(0.0, 1e9));
    auto* to = command
                   ->add_option("--to", options->to,
                                "Draw the picture up to this many seconds in (default: the end)")
                   ->check(inRange(0.0, 1e9));
    from->needs(command->get_option("--svg"));
    to->needs(command->get_option("--svg"));
    command->callback([options] { finishCommand(runPlot(*options)); });
}

}  // namespace kadro::cli
