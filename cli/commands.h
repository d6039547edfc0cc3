#pragma once
// The subcommands of the `kadro` command line. Each one adds itself to the app: its
// name, help, options and the callback that runs it. A new subcommand is one new file
// and one register call in main.

#include <CLI/CLI.hpp>
#include <cmath>
#include <string>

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

// Rejects a number that is not finite ("nan", "inf", "1e999"): a range check lets NaN
// through, since it compares false with everything. Text that is no number at all is
// left to the option's own conversion. Numeric options check this first; it adds
// nothing to the help text.
inline CLI::Validator finiteNumber() {
    return CLI::Validator(
        [](std::string& input) -> std::string {
            double value = 0.0;
            if (CLI::detail::lexical_cast(input, value) && !std::isfinite(value)) {
                return "Value " + input + " is not a finite number";
            }
            return {};
        },
        "");
}

void registerBpmCommand(CLI::App& app);
void registerStreamCommand(CLI::App& app);
void registerOnsetsCommand(CLI::App& app);
void registerBeatsCommand(CLI::App& app);
void registerValidateCommand(CLI::App& app);
void registerPlotCommand(CLI::App& app);
void registerSyncCommand(CLI::App& app);
// What `kadro` does without a subcommand.
void registerDefaultCommand(CLI::App& app);

}  // namespace kadro::cli
