// `kadro beats FILE... [--bpm X] [--min-bpm A --max-bpm B]`: every beat of whole
// recordings, from the first to the last, at the given tempo or at the one the tracker
// finds in the range.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "analysis/beat_analysis.h"
#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/inputs.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/verbosity.h"
#include "diagnostics/logging.h"

namespace kadro::cli {

namespace {

// Filled in by the command-line parser through references to these members, so the object has to
// stay in place until the command has run.
struct BeatsOptions {
    std::vector<std::string> files;
    FormatOptions format;
    bool recursive = false;
    TempoRangeOptions range;
    std::optional<float> bpm;  // the tracker's own choice when absent
    bool summary = false;      // the summary line on standard output
    unsigned jobs = 0;
};

// Holds either the beats and an empty error, or no beats and the text to report; the delivering
// side tells the two apart by `beats` alone.
struct BeatsResult {
    std::optional<BeatAnalysisResult> beats;
    std::string error;
};

// With `busyThreads` files analysed at once.
BeatsResult trackFile(const std::string& file, const TempoRange& range,
                      const std::optional<float>& bpm, std::size_t busyThreads) {
    const FileLabel label(file);
    // An exception would otherwise travel through the future to the calling thread and end the
    // whole batch; caught here, it becomes the error of this one file.
    try {
        const AudioInput input(file);
        // Both ends of the range are read unchecked, so callers must pass one with both set;
        // runBeats() gets its range by resolving the options against defaults.
        const BeatAnalysis analysis(
            {.minBPM = *range.min, .maxBPM = *range.max, .bpm = bpm, .busyThreads = busyThreads});
        auto outcome = analysis.analyseFile(input.path());
        if (!outcome) {
            return {std::nullopt, input.describe(outcome.error().description)};
        }
        return {std::move(*outcome), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

// Text and JSON are both built, and printFileSummary() is told which format is in use. 240 beats
// at 120 BPM in fours read "240 beats at 120.00 BPM, 4 beats a bar"; without beats the JSON tempo
// is null, while the count stays 0.
void printSummary(const BeatsOptions& options, const RecordWriter& writer, const std::string& file,
                  const BeatAnalysisResult& track) {
    // A recording without beats (nothing audibly starts, or no pulse) has no tempo either.
    const std::string text =
        track.beats.empty()
            ? strprintf("# %s: no beats found", printable(file).c_str())
            : strprintf("# %s: %zu beats at %.2f BPM, %s", printable(file).c_str(),
                        track.beats.size(), static_cast<double>(track.bpm),
                        track.bars ? strprintf("%d beats a bar", track.bars->beatsPerBar).c_str()
                                   : "no bars inferred");
    printFileSummary(
        options.summary, writer.format() == Format::json, text,
        nlohmann::json{{"file", printable(file)},
                       {"bpm", track.beats.empty() ? nlohmann::json(nullptr)
                                                   : nlohmann::json(jsonNumber(track.bpm))},
                       {"beats", track.beats.size()},
                       {"beatsPerBar", track.bars ? nlohmann::json(track.bars->beatsPerBar)
                                                  : nlohmann::json(nullptr)}});
}

int runBeats(const BeatsOptions& options) {
    // Taken from the analysis' own options so that the two cannot drift apart. The help text of
    // the range option quotes its numbers by hand and has to follow any change.
    const TempoRange defaults{BeatAnalysisOptions{}.minBPM, BeatAnalysisOptions{}.maxBPM};
    const ResolvedRange range = resolveTempoRange(options.range, defaults);
    // Usage errors are settled before any input is expanded or analysed, and only the first is
    // told: the range, then the format, then standard input named twice.
    std::string error = range.error.empty() ? formatOptionsError(options.format) : range.error;
    if (error.empty() && standardInputNamedTwice(options.files)) {
        error = "standard input (-) can be read only once";
    }
    if (!error.empty()) {
        printError("beats", error);
        return exitUsage;
    }
    const std::vector<NamedInput> files = expandInputs(options.files, options.recursive);
    const Format format = options.format.resolved();
    // These names are the keys of the records written below, plus "error" for files that fail; a
    // key renamed in one place has to be renamed in the other.
    RecordWriter writer(format, options.format.header,
                        {"file", "time", "confidence", "magnitude", "downbeat", "error"});
    // The same sum analyseInOrder() does for its pool, so each analysis is told the true number of
    // busy threads: 3 files with --jobs 8 give 3.
    const std::size_t atOnce = filesAtOnce(files.size(), options.jobs);
    // A file analysed alone may be decoded on a thread of its own, whose notes name it too.
    std::optional<FileLabel> decoderLabel;
    // With several files at work, a label for every thread would put one file's name on the notes
    // of another.
    if (files.size() == 1) {
        decoderLabel.emplace(files.front().name, FileLabel::Scope::everyThread);
    }
    bool anyFailed = false;
    // The first function runs on pool threads and only reads what it captures. The second runs on
    // the calling thread, one file at a time, so `anyFailed` and the writer need no lock.
    analyseInOrder<BeatsResult>(
        files.size(), options.jobs,
        [&](std::size_t i) {
            // An input that could not be expanded goes through as a ready-made failure, so its
            // error appears at its own place in the order.
            if (!files[i].error.empty()) {
                return BeatsResult{std::nullopt, files[i].error};
            }
            return trackFile(files[i].name, range.range, options.bpm, atOnce);
        },
        [&](std::size_t i, BeatsResult& result) {
            const std::string& file = files[i].name;
            if (!result.beats) {
                // Remembered for the exit status only; the files after this one are still
                // delivered.
                anyFailed = true;
                reportFileError(file, result.error, writer);
                return;
            }
            printSummary(options, writer, file, *result.beats);
            for (const BeatAnalysisResult::TrackedBeat& beat : result.beats->beats) {
                const std::optional<bool>& downbeat = beat.downbeat;
                std::string plain =
                    strprintf("%.4f\t%.3f\t%.3f", beat.time, static_cast<double>(beat.confidence),
                              static_cast<double>(beat.magnitude));
                // Tests whether bars are known, not whether the beat is a downbeat: a known "no"
                // still adds a column with 0, while an unknown one adds nothing. A first beat
                // might read 12.3457, 0.870, 1.250, 1, separated by tabs.
                if (downbeat) {
                    plain += *downbeat ? "\t1" : "\t0";
                }
                // The downbeat key is present even when unknown, as null, so records keep the same
                // set of keys throughout a run.
                writer.write(nlohmann::json{{"file", printable(file)},
                                            {"time", beat.time},
                                            {"confidence", jsonNumber(beat.confidence)},
                                            {"magnitude", jsonNumber(beat.magnitude)},
                                            {"downbeat", downbeat ? nlohmann::json(*downbeat)
                                                                  : nlohmann::json(nullptr)}},
                             plain);
            }
        });
    return anyFailed ? exitFailed : exitOk;
}

}  // namespace

void registerBeatsCommand(CLI::App& app) {
    // Shared because the parser keeps references to the members after this function returns; the
    // copy in the callback keeps them alive as long as the command itself.
    auto options = std::make_shared<BeatsOptions>();
    auto* command =
        app.add_subcommand("beats", "Beats of whole files: time, confidence, magnitude");
    command->footer(
        "Each beat: time (seconds from the start of the file), confidence (0 to 1: the onset "
        "strength at the beat against that of the file's strong beats, its 90th percentile) and "
        "magnitude (the onset "
        "strength there), then, when the bars of the file can be told (3 or 4 beats a bar, from "
        "where the harmony changes and the bass sounds), downbeat: 1 (true in JSON) on the first "
        "beat of each bar, else 0; without bars the column is left out of plain lines and empty "
        "(null) in the other formats. Before each file's beats a summary line \"# FILE: N beats at "
        "X BPM, B beats a bar\" (\"# FILE: no beats found\" for a file without any) goes to "
        "standard error, or to standard output with --summary.");
    command
        ->add_option(
            "files", options->files,
            "Audio files, directories (with -r) and .m3u playlists; - reads standard input")
        ->required();
    addFormatOptions(command, options->format);
    addRecursiveFlag(command, options->recursive);
    command->add_flag("--summary", options->summary,
                      "The summary line of each file on standard output (in JSON: an object with "
                      "file, bpm (null without beats), beats and beatsPerBar)");
    command
        ->add_option("--bpm", options->bpm,
                     "Tempo of the files, held throughout (default: estimated from the whole "
                     "recording, and followed where the music's tempo moves by up to about a "
                     "fifth)")
        ->check(inRange(1.0, 1000.0));
    addTempoRangeOptions(command, options->range,
                         "The tracker searches the tempo in it. Default: 60-200.");
    // The check refuses 0, so a value of 0 can only mean that the option was not given, which
    // filesAtOnce() reads as one per core.
    command
        ->add_option("-j,--jobs", options->jobs, "Files analysed at once (default: one per core)")
        ->check(inRange(1, 1024));
    // Runs once the command line has been parsed, when all options have their final values; the
    // status of runBeats() is handed on to finishCommand().
    command->callback([options] { finishCommand(runBeats(*options)); });
}

}  // namespace kadro::cli
