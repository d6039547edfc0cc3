// `kadro validate`: the accuracy validation run over a built-in suite, a directory of
// tagged clips or one clip. The report goes to standard output; the engine's own
// diagnostics (the loader's trimming lines, debug lines of the analysis) go to
// standard error, so that the report can be kept or compared as it is.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/method_option.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "diagnostics/data_directories.h"
#include "diagnostics/logging.h"
#include "validation/progressive_validation.h"

namespace kadro::cli {

namespace {

struct ValidateOptions {
    std::optional<std::string> set;        // "small", "mini" or "ballroom"
    std::optional<std::string> directory;  // below the test-media directory
    std::optional<std::string> file;
    std::optional<std::string> media;  // the test-media directory
    unsigned jobs = 0;                 // estimations at once; 0: one per core
    TempoMethod method = TempoMethod::windowed;
    TempoRangeOptions rangeOptions;
    TempoRange range;  // resolved from rangeOptions
};

std::optional<ValidationSet> namedSet(const std::string& name) {
    if (name == "small") {
        return ValidationSet::smallSuiteValidationSet();
    }
    if (name == "mini") {
        return ValidationSet::miniSuiteValidationSet();
    }
    if (name == "ballroom") {
        return ValidationSet::createBallroomValidationSet();
    }
    return std::nullopt;
}

// What the report's counts are, after it: the "(passed/total)" figures count estimation
// windows, which readers take for clips.
std::string countsNote(std::size_t clips) {
    return strprintf(
        "Counts are estimation windows, not clips (%zu clip%s here): each clip is estimated on "
        "its first 9 s of audio, then 10 s, 11 s ... to its end, and each estimate is judged.",
        clips, clips == 1 ? "" : "s");
}

// Where a relative test-media directory is, for a message.
std::string whereItLooked(const std::filesystem::path& root) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(root, error);
    return printable((error ? root : absolute.lexically_normal()).string());
}

// A clip path that names an existing file from the working directory is taken as
// such; any other path is relative to the test-media directory.
std::string clipPath(const std::string& given) {
    std::error_code error;
    if (!std::filesystem::exists(given, error)) {
        return given;
    }
    const auto absolute = std::filesystem::absolute(given, error);
    return error ? given : absolute.string();
}

int runValidate(const ValidateOptions& options) {
    if (options.media) {
        setTestMediaDirectory(std::filesystem::path(*options.media));
    }
    const auto root = testMediaDirectory();
    std::error_code ignored;
    // A directory named on the command line must exist, and so must the one a set or a
    // directory of clips is read from; the default one may be missing when a clip is
    // given by its own path (an absolute one, or one that exists from here).
    const bool clipOutsideMedia =
        options.file && (std::filesystem::path(*options.file).is_absolute() ||
                         std::filesystem::exists(*options.file, ignored));
    if (!std::filesystem::is_directory(root, ignored) && (options.media || !clipOutsideMedia)) {
        std::fprintf(
            stderr, "kadro: test-media directory does not exist: %s\n",
            options.media ? printable(root.string()).c_str() : whereItLooked(root).c_str());
        return exitUsage;
    }

    if (options.directory) {
        // A directory of clips that is missing or holds no file is a mistake in the
        // command line, not a validation with no clips.
        const auto clips = root / *options.directory;
        bool anyFile = false;
        std::filesystem::directory_iterator entries(clips, ignored);
        for (; !ignored && entries != std::filesystem::directory_iterator();
             entries.increment(ignored)) {
            anyFile = anyFile || entries->is_regular_file(ignored);
        }
        if (!std::filesystem::is_directory(clips, ignored) || !anyFile) {
            std::fprintf(stderr, "kadro: no clips in %s\n", whereItLooked(clips).c_str());
            return exitUsage;
        }
    }

    std::optional<ValidationSet> set;
    std::optional<std::string> directory;
    std::optional<std::string> file;
    if (options.set) {
        set = namedSet(*options.set);
        // A set none of whose clips is here would give a report of nothing: a missing
        // data set, or the wrong --media, not a validation with no successes.
        const bool anyPresent =
            set && std::any_of(set->clips.begin(), set->clips.end(), [&](const auto& clip) {
                return std::filesystem::is_regular_file(root / clip.path, ignored);
            });
        if (!anyPresent) {
            std::fprintf(stderr, "kadro: none of the clips of the set \"%s\" is in %s\n",
                         printable(*options.set).c_str(), whereItLooked(root).c_str());
            return exitUsage;
        }
    } else if (options.file) {
        file = clipPath(*options.file);
    } else {
        directory = options.directory;
    }
    auto detector = std::make_shared<KadroBPMDetector>();
    detector->tempoMethod = options.method;
    searchTempogramIn(options.range, detector->tempogramOptions);
    std::optional<ProgressLine> progress;
    std::size_t clips = 0;
    try {
        const ValidationRunOptions run{.output =
                                           [&progress](std::string_view line) {
                                               if (progress) {
                                                   progress->clear();
                                               }
                                               printOutput(printable(line));
                                           },
                                       .concurrentEstimations = options.jobs,
                                       .tempoRange = options.range,
                                       .progress =
                                           [&](std::size_t done, std::size_t total) {
                                               if (!progress) {
                                                   clips = total;
                                                   progress.emplace(total, "clips");
                                               }
                                               progress->update(done);
                                           }};
        runProgressiveValidation(*detector, set, directory, file, run).get();
        progress.reset();
        printOutput(countsNote(clips));
        return exitOk;
    } catch (const std::exception& e) {
        printError(options.file.value_or(options.directory.value_or(options.set.value_or(""))),
                   e.what());
        return exitFailed;
    }
}

}  // namespace

void registerValidateCommand(CLI::App& app) {
    auto options = std::make_shared<ValidateOptions>();
    auto* command = app.add_subcommand(
        "validate", "Accuracy of the tempo estimate on annotated clips ([bpm=N] in their names)");
    command->footer(
        "Each clip is estimated progressively, on its first 9 s of audio, then 10 s, 11 s ... to "
        "its end, and each estimate is judged against the clip's tempo (half and double count "
        "as right). The accuracy figures and their counts (passed/total) are of these "
        "estimation windows, not of clips; a clip that cannot be read counts as one failed "
        "window. On a terminal a line tells how many clips are done.");
    auto* clips = command->add_option_group("clips", "What to validate (one of)");
    clips->add_option("--set", options->set, "A built-in set")
        ->check(CLI::IsMember({"small", "mini", "ballroom"}));
    clips->add_option("--dir", options->directory,
                      "The tagged clips of a directory below the test-media directory");
    clips->add_option("--file", options->file,
                      "One tagged clip (a file, or a path below the test-media directory)");
    clips->require_option(1);
    command->add_option(
        "--media", options->media,
        "The test-media directory (default: $KADRO_TEST_MEDIA, else ../shared/_TestMedia)");
    command->add_option("-j,--jobs", options->jobs, "Estimations at once (default: one per core)")
        ->check(inRange(1, 1024));
    addMethodOption(command, options->method);
    addTempoRangeOptions(command, options->rangeOptions,
                         "Each estimate is folded by octaves into the range before it is judged. "
                         "Default: no range.");
    // The global debug switch, also accepted here; main reads it from either place.
    command->add_flag("--debug")->description("Print every clip and chunk as well");
    command->callback([options] {
        const ResolvedRange range = resolveTempoRange(options->rangeOptions);
        if (!range.error.empty()) {
            printError("validate", range.error);
            finishCommand(exitUsage);
        }
        options->range = range.range;
        finishCommand(runValidate(*options));
    });
}

}  // namespace kadro::cli
