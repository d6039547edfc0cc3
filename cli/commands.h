#pragma once
// The subcommands of the `kadro` command line. Each one adds itself to the app: its
// name, help, options and the callback that runs it. A new subcommand is one new file
// and one register call in main.

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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

// A number from lo to hi, said in a few words when it is not: "abc is not a number",
// "Value nan is not a finite number", "0 is below the least value, 1". The range shows
// in the help text.
inline CLI::Validator inRange(double lo, double hi) {
    // Whole numbers in full (1048576, not 1.04858e+06).
    auto shortForm = [](double value) {
        char text[32];
        const bool whole = value == std::floor(value) && std::abs(value) < 1e15;
        std::snprintf(text, sizeof text, whole ? "%.0f" : "%g", value);
        return std::string(text);
    };
    return CLI::Validator(
        [=](std::string& input) -> std::string {
            double value = 0.0;
            if (!CLI::detail::lexical_cast(input, value)) {
                return input + " is not a number";
            }
            if (!std::isfinite(value)) {
                return "Value " + input + " is not a finite number";
            }
            if (value < lo) {
                return input + " is below the least value, " + shortForm(lo);
            }
            if (value > hi) {
                return input + " is above the greatest value, " + shortForm(hi);
            }
            return {};
        },
        "NUMBER in " + shortForm(lo) + " .. " + shortForm(hi));
}

// The subcommand whose name is closest to a mistyped one (at most two edits away).
std::optional<std::string> closestCommand(const CLI::App& app, const std::string& typed);
// What to say when `arguments[word]`, the first word after the options that come before
// any command (-q, -v, --debug), is no command: the command meant when it is close to
// one, else, when it is (or looks like) audio, a directory or a playlist, the `kadro bpm`
// command line that analyses it, those options included. Absent when neither fits.
std::optional<std::string> commandSuggestion(const CLI::App& app,
                                             const std::vector<std::string>& arguments,
                                             std::size_t word = 0);
// `word` as a POSIX shell reads it back: as it is when it is safe, else in single quotes.
std::string shellWord(const std::string& word);

void registerBpmCommand(CLI::App& app);
void registerStreamCommand(CLI::App& app);
void registerOnsetsCommand(CLI::App& app);
void registerBeatsCommand(CLI::App& app);
void registerValidateCommand(CLI::App& app);
void registerPlotCommand(CLI::App& app);
void registerSyncCommand(CLI::App& app);
void registerListenCommand(CLI::App& app);
void registerRecordCommand(CLI::App& app);
void registerPlayCommand(CLI::App& app);
// What `kadro` does without a subcommand.
void registerDefaultCommand(CLI::App& app);

}  // namespace kadro::cli
