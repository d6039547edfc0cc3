// `kadro validate`: the accuracy validation run over a built-in suite, a directory of
// tagged clips or one clip. The report goes to standard output; the engine's own
// diagnostics (the loader's trimming lines, debug lines of the analysis) go to
// standard error, so that the report can be kept or compared as it is.

#include <cstdio>
#include <filesystem>

#include "cli/commands.h"
#include "diagnostics/data_directories.h"
#include "validation/progressive_validation.h"

namespace kadro::cli {

namespace {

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

}  // namespace

int runValidate(const ValidateOptions& options) {
    if (options.media) {
        setTestMediaDirectory(std::filesystem::path(*options.media));
    }
    const auto root = testMediaDirectory();
    std::error_code ignored;
    if (!std::filesystem::is_directory(root, ignored)) {
        std::fprintf(stderr, "kadro: test-media directory does not exist: %s\n",
                     root.string().c_str());
    }

    std::optional<ValidationSet> set;
    std::optional<std::string> directory;
    std::optional<std::string> file;
    if (options.set) {
        set = namedSet(*options.set);
    } else if (options.file) {
        file = clipPath(*options.file);
    } else {
        directory = options.directory;
    }
    auto detector = std::make_shared<KadroBPMDetector>();
    try {
        const ValidationRunOptions run{
            .output = [](std::string_view line) { printOutput(std::string(line)); },
            .concurrentEstimations = options.jobs};
        runProgressiveValidation(*detector, set, directory, file, run).get();
        return exitOk;
    } catch (const std::exception& e) {
        printError(options.file.value_or(options.directory.value_or(options.set.value_or(""))),
                   e.what());
        return exitFailed;
    }
}

}  // namespace kadro::cli
