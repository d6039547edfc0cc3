// `kadro` without a subcommand: the tempo of the bundled example, as `kadro bpm` gives it.

#include <filesystem>
#include <string>
#include <system_error>

#include "cli/bpm_command.h"
#include "cli/commands.h"

namespace kadro::cli {

namespace {

// Installed, the example is in the data folder beside the program's own; run from the
// build tree, the program takes it from the sources it was built from.
std::string bundledExample() {
    const std::filesystem::path name("example-groove [bpm=124].wav");
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path installed =
            (program.parent_path() / KADRO_INSTALLED_RESOURCE_DIR / name).lexically_normal();
        if (std::filesystem::is_regular_file(installed, error)) {
            return installed.string();
        }
    }
    return (std::filesystem::path(KADRO_RESOURCE_DIR) / name).string();
}

}  // namespace

void registerDefaultCommand(CLI::App& app) {
    // The app's own callback runs after any subcommand's, so it acts only without one.
    app.callback([&app] {
        if (app.get_subcommands().empty()) {
            finishCommand(reportTempos({{bundledExample(), {}}}, {.jobs = 1}));
        }
    });
}

}  // namespace kadro::cli
