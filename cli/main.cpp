// kadro: the tempo and beat engine on the command line.

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>

#include "cli/commands.h"
#include "diagnostics/logging.h"
#include "platform/media/media_types.h"

namespace {

std::string bundledExample() {
    const std::filesystem::path directory(KADRO_RESOURCE_DIR);
    return (directory / "example-groove [bpm=124].wav").string();
}

}  // namespace

void kadro::cli::printOutput(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void kadro::cli::printError(const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "kadro: %s: %s\n", file.c_str(), reason.c_str());
    std::fflush(stderr);
}

double kadro::cli::jsonNumber(float value) {
    return std::strtod(kadro::floatDescription(value).c_str(), nullptr);
}

int main(int argc, char** argv) {
    using namespace kadro::cli;
    CLI::App app{
        "kadro: tempo (BPM) and beats of music, offline on files and live on a stream.\n"
        "Without a command it analyses the bundled example."};
    app.set_version_flag("--version", std::string("kadro ") + KADRO_VERSION);
    bool debug = false;
    app.add_flag("--debug", debug, "Print the engine's debug diagnostics");
    app.require_subcommand(0, 1);

    BpmOptions bpm;
    auto* bpmCommand = app.add_subcommand("bpm", "Estimate the tempo of audio files");
    bpmCommand->add_option("files", bpm.files, "Audio files")->required();
    bpmCommand->add_flag("--json", bpm.json, "One JSON object per line");
    bpmCommand->add_option("-j,--jobs", bpm.jobs, "Files analysed at once (default: one per core)")
        ->check(CLI::PositiveNumber);

    StreamOptions stream;
    auto* streamCommand = app.add_subcommand("stream", "Play a file through the real-time path");
    streamCommand->add_option("file", stream.file, "Audio file")->required();
    streamCommand->add_flag("--json", stream.json, "One JSON object per line");
    streamCommand
        ->add_option("--buffer-size", stream.bufferSize, "Samples per buffer (default 512)")
        ->check(CLI::Range(1, 1 << 20));

    OnsetsOptions onsets;
    auto* onsetsCommand =
        app.add_subcommand("onsets", "Onsets of a whole file: index, time, magnitude");
    onsetsCommand->add_option("file", onsets.file, "Audio file")->required();
    onsetsCommand->add_flag("--json", onsets.json, "One JSON object per line");

    BeatsOptions beats;
    auto* beatsCommand =
        app.add_subcommand("beats", "Beats of a whole file: time, confidence, magnitude");
    beatsCommand->add_option("file", beats.file, "Audio file")->required();
    beatsCommand->add_flag("--json", beats.json, "One JSON object per line");
    beatsCommand->add_option("--bpm", beats.bpm, "Tempo of the file (default: its estimated tempo)")
        ->check(CLI::Range(1.0f, 1000.0f));

    ValidateOptions validate;
    auto* validateCommand = app.add_subcommand(
        "validate", "Accuracy of the tempo estimate on annotated clips ([bpm=N] in their names)");
    auto* clips = validateCommand->add_option_group("clips", "What to validate (one of)");
    clips->add_option("--set", validate.set, "A built-in set")
        ->check(CLI::IsMember({"small", "mini", "ballroom"}));
    clips->add_option("--dir", validate.directory,
                      "The tagged clips of a directory below the test-media directory");
    clips->add_option("--file", validate.file,
                      "One tagged clip (a file, or a path below the test-media directory)");
    clips->require_option(1);
    validateCommand->add_option(
        "--media", validate.media,
        "The test-media directory (default: $KADRO_TEST_MEDIA, else ../shared/_TestMedia)");
    validateCommand
        ->add_option("-j,--jobs", validate.jobs, "Estimations at once (default: one per core)")
        ->check(CLI::PositiveNumber);
    validateCommand->add_flag("--debug", debug, "Print every clip and chunk as well");

    PlotOptions plot;
    auto* plotCommand =
        app.add_subcommand("plot", "Write the plot data (flux, onsets, beats, waveform) of a file");
    plotCommand->add_option("file", plot.file, "Audio file")->required();
    plotCommand->add_option("--out", plot.out,
                            "Plot-data directory, made when missing (default: "
                            "$KADRO_PLOT_DATA, else ./__PlotData, which must exist)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? exitOk : exitUsage;
    }
    kadro::setDiagnosticOutput(stderr);
    kadro::DebugConfig::setEnableDebugLogging(debug);
    kadro::media::setMediaLibraryLogging(debug);

    if (bpmCommand->parsed()) {
        return runBpm(bpm);
    }
    if (streamCommand->parsed()) {
        return runStream(stream);
    }
    if (onsetsCommand->parsed()) {
        return runOnsets(onsets);
    }
    if (beatsCommand->parsed()) {
        return runBeats(beats);
    }
    if (validateCommand->parsed()) {
        return runValidate(validate);
    }
    if (plotCommand->parsed()) {
        return runPlot(plot);
    }
    return runBpm(BpmOptions{{bundledExample()}, false, 1});
}
