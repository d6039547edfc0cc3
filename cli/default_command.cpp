// `kadro` without a subcommand: the tempo of the bundled example, as `kadro bpm` gives it.

#include <filesystem>
#include <string>

#include "cli/bpm_command.h"
#include "cli/commands.h"

namespace kadro::cli {

namespace {

std::string bundledExample() {
    const std::filesystem::path directory(KADRO_RESOURCE_DIR);
    return (directory / "example-groove [bpm=124].wav").string();
}

}  // namespace

void registerDefaultCommand(CLI::App& app) {
    // The app's own callback runs after any subcommand's, so it acts only without one.
    app.callback([&app] {
        if (app.get_subcommands().empty()) {
            finishCommand(reportTempos({bundledExample()}, {.jobs = 1}));
        }
    });
}

}  // namespace kadro::cli
