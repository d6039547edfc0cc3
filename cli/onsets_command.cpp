// `kadro onsets FILE...`: the onsets of whole recordings.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "analysis/onset_analysis.h"
#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/inputs.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/verbosity.h"
#include "diagnostics/logging.h"

namespace kadro::cli {

namespace {

// Filled by the parser through references into its fields, then read by runOnsets() when the
// command's callback runs.
struct OnsetsOptions {
    std::vector<std::string> files;
    FormatOptions format;
    bool recursive = false;
    bool summary = false;  // the summary line on standard output
    // 0 means the option was not given, as the option itself accepts 1 to 1024.
    unsigned jobs = 0;
};

// Absent peaks mean failure, with the reason in `error`. A present but empty list is a success: a
// file without onsets.
struct OnsetsResult {
    std::optional<std::vector<OnsetPeak>> peaks;
    std::string error;
};

// With `busyThreads` files analysed at once.
OnsetsResult detectFile(const std::string& file, std::size_t busyThreads) {
    const FileLabel label(file);
    try {
        // Must outlive the analysis, because its destructor removes the temporary copy of standard
        // input. Its constructor throws when that copy fails; the catch below turns this into a
        // result, so that one bad input does not end the run.
        const AudioInput input(file);
        auto outcome = OnsetAnalysis({.busyThreads = busyThreads}).analyseFile(input.path());
        if (!outcome) {
            // For standard input the message may name the temporary file; describe() puts "-" in
            // its place.
            return {std::nullopt, input.describe(outcome.error().description)};
        }
        return {std::move(outcome->onsets), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

// Checks the options, expands the inputs and then hands two functions to analyseInOrder(): the
// first makes the result of file i, the second prints it. A usage error returns before any file is
// opened.
int runOnsets(const OnsetsOptions& options) {
    std::string error = formatOptionsError(options.format);
    // The first read would use up standard input and leave nothing for the second.
    if (error.empty() && standardInputNamedTwice(options.files)) {
        error = "standard input (-) can be read only once";
    }
    if (!error.empty()) {
        printError("onsets", error);
        return exitUsage;
    }
    const std::vector<NamedInput> files = expandInputs(options.files, options.recursive);
    const Format format = options.format.resolved();
    RecordWriter writer(format, options.format.header,
                        {"file", "index", "time", "magnitude", "error"});
    // Given to each analysis so that it knows how many others run beside it.
    const std::size_t atOnce = filesAtOnce(files.size(), options.jobs);
    // A file analysed alone may be decoded on a thread of its own, whose notes name it too.
    std::optional<FileLabel> decoderLabel;
    // A label for every thread fits just when there is a single file; with more, each detectFile()
    // call sets its own.
    if (files.size() == 1) {
        decoderLabel.emplace(files.front().name, FileLabel::Scope::everyThread);
    }
    bool anyFailed = false;
    analyseInOrder<OnsetsResult>(
        files.size(), options.jobs,
        [&](std::size_t i) {
            // An input that could not be expanded keeps its place in the list and is reported like
            // a file that failed to analyse.
            if (!files[i].error.empty()) {
                return OnsetsResult{std::nullopt, files[i].error};
            }
            return detectFile(files[i].name, atOnce);
        },
        [&](std::size_t i, OnsetsResult& result) {
            const std::string& file = files[i].name;
            if (!result.peaks) {
                // Remembered for the exit code; the remaining files are still handled.
                anyFailed = true;
                reportFileError(file, result.error, writer);
                return;
            }
            const std::size_t count = result.peaks->size();
            // Printed ahead of the file's onsets. A count of 0 reads "no onsets found", 1 gives "1
            // onset" and 2 gives "2 onsets"; the JSON object holds the bare number, also when it
            // is 0.
            printFileSummary(options.summary, format == Format::json,
                             count == 0
                                 ? strprintf("# %s: no onsets found", printable(file).c_str())
                                 : strprintf("# %s: %zu onset%s", printable(file).c_str(), count,
                                             count == 1 ? "" : "s"),
                             nlohmann::json{{"file", printable(file)}, {"onsets", count}});
            for (const OnsetPeak& peak : *result.peaks) {
                // The record has no "error" field, so that column stays empty in tsv and csv. The
                // plain line rounds: index 12, time 0.5 and magnitude 3.25 print as 12, 0.5000 and
                // 3.250 with tabs between.
                writer.write(nlohmann::json{{"file", printable(file)},
                                            {"index", peak.index},
                                            {"time", peak.timestamp},
                                            {"magnitude", jsonNumber(peak.magnitude)}},
                             strprintf("%lld\t%.4f\t%.3f", static_cast<long long>(peak.index),
                                       peak.timestamp, static_cast<double>(peak.magnitude)));
            }
        });
    return anyFailed ? exitFailed : exitOk;
}

}  // namespace

void registerOnsetsCommand(CLI::App& app) {
    // The parser keeps references to these fields and runs after this function has returned. The
    // callback's copy of the shared pointer keeps them alive as long as the command exists.
    auto options = std::make_shared<OnsetsOptions>();
    auto* command = app.add_subcommand("onsets", "Onsets of whole files: index, time, magnitude");
    command->footer(
        "Each onset: index (the analysis frame, 200 samples at 22050 Hz each), time (seconds "
        "from the start of the file) and magnitude (the strength of the spectral flux peak). "
        "Before each file's onsets a summary line \"# FILE: N onsets\" (\"# FILE: no onsets "
        "found\" for a file without any) goes to standard error, or to standard output with "
        "--summary.");
    command
        ->add_option(
            "files", options->files,
            "Audio files, directories (with -r) and .m3u playlists; - reads standard input")
        ->required();
    addFormatOptions(command, options->format);
    addRecursiveFlag(command, options->recursive);
    command->add_flag("--summary", options->summary,
                      "The summary line of each file on standard output (in JSON: an object with "
                      "file and onsets, their number)");
    command
        ->add_option("-j,--jobs", options->jobs, "Files analysed at once (default: one per core)")
        ->check(inRange(1, 1024));
    command->callback([options] { finishCommand(runOnsets(*options)); });
}

}  // namespace kadro::cli
