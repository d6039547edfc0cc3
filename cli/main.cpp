// kadro: the tempo and beat engine on the command line.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "diagnostics/logging.h"
#include "platform/media/media_types.h"

namespace {

// `--debug` before the subcommand, or after one that takes it as well.
bool debugRequested(const CLI::App& app) {
    if (app.count("--debug") > 0) {
        return true;
    }
    for (const CLI::App* command : app.get_subcommands()) {
        const CLI::Option* debug = command->get_option_no_throw("--debug");
        if (debug != nullptr && debug->count() > 0) {
            return true;
        }
    }
    return false;
}

void configureDiagnostics(bool debug) {
    kadro::setDiagnosticOutput(stderr);
    kadro::DebugConfig::setEnableDebugLogging(debug);
    kadro::media::setMediaLibraryLogging(debug);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kadro::cli;
    CLI::App app{
        "kadro: tempo (BPM) and beats of music, offline on files and live on a stream.\n"
        "Without a command it analyses the bundled example."};
    app.set_version_flag("--version", std::string("kadro ") + KADRO_VERSION);
    app.add_flag("--debug")->description("Print the engine's debug diagnostics");
    app.require_subcommand(0, 1);

    registerBpmCommand(app);
    registerStreamCommand(app);
    registerOnsetsCommand(app);
    registerBeatsCommand(app);
    registerValidateCommand(app);
    registerPlotCommand(app);
    registerSyncCommand(app);
    registerDefaultCommand(app);

    // Runs once the command line is known to be valid, before the command's callback.
    app.parse_complete_callback([&app] { configureDiagnostics(debugRequested(app)); });
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& failed) {
        return failed.get_exit_code();
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? exitOk : exitUsage;
    }
    return exitOk;
}
