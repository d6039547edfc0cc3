#pragma once
// The subcommands of the `kadro` command line. Each one adds itself to the app: its
// name, help, options and the callback that runs it. A new subcommand is one new file
// and one register call in main.

#include <CLI/CLI.hpp>

namespace kadro::cli {

// Exit statuses.
inline constexpr int exitOk = 0;
inline constexpr int exitFailed = 1;
inline constexpr int exitUsage = 2;

// Ends a command's callback with its exit status. A failure leaves app.parse() as a
// CLI::RuntimeError that carries the status (CLI11 prints nothing for it); main returns it.
inline void finishCommand(int status) {
    if (status != exitOk) {
        throw CLI::RuntimeError(status);
    }
}

void registerBpmCommand(CLI::App& app);
void registerStreamCommand(CLI::App& app);
void registerOnsetsCommand(CLI::App& app);
void registerBeatsCommand(CLI::App& app);
void registerValidateCommand(CLI::App& app);
void registerPlotCommand(CLI::App& app);
// What `kadro` does without a subcommand.
void registerDefaultCommand(CLI::App& app);

}  // namespace kadro::cli
