// kadro: the tempo and beat engine on the command line.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/inputs.h"
#include "cli/output.h"
#include "cli/verbosity.h"
#include "diagnostics/logging.h"
#include "kadro/version.h"
#include "platform/media/media_types.h"

namespace {

constexpr const char* licenceText =
    "License GPL-3.0-or-later: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.";

// A flag before the subcommand, or after it (the subcommand passes the app's options
// through, and `validate` has a `--debug` of its own as well).
bool flagGiven(const CLI::App& app, const std::string& name) {
    // The name must be an option of the app itself, because count() throws for one it does not
    // know. The subcommand is asked without throwing, since few of them need to have a flag of
    // that name.
    if (app.count(name) > 0) {
        return true;
    }
    // Without a filter, get_subcommands() gives the subcommands found on the command line, not all
    // registered ones.
    for (const CLI::App* command : app.get_subcommands()) {
        const CLI::Option* flag = command->get_option_no_throw(name);
        if (flag != nullptr && flag->count() > 0) {
            return true;
        }
    }
    return false;
}

// Works out one level from the flags, the most talkative winning: debug, then verbose, then quiet.
// The order matters because the exclusions set in main() bind the app's own flags, not a flag that
// belongs to a subcommand: with `-q validate --debug` both are given and the result is debug.
void configureDiagnostics(const CLI::App& app) {
    using kadro::cli::Verbosity;
    const bool debug = flagGiven(app, "--debug");
    Verbosity level = Verbosity::normal;
    if (debug) {
        level = Verbosity::debug;
    } else if (flagGiven(app, "--verbose")) {
        level = Verbosity::verbose;
    } else if (flagGiven(app, "--quiet")) {
        level = Verbosity::quiet;
    }
    kadro::cli::setVerbosity(level);
    kadro::DebugConfig::setEnableDebugLogging(debug);
    kadro::media::setMediaLibraryLogging(debug);
}

}  // namespace

namespace kadro::cli {

// Quotes a word so that a suggested command line can be pasted into a POSIX shell. Words of plain
// characters stay as they are; an empty word becomes '' so that it still counts as an argument. A
// single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
// opens them again: it's becomes 'it'\''s'.
std::string shellWord(const std::string& word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        // isalnum() is undefined for negative values, which a char of a UTF-8 name can have; hence
        // the cast.
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::strchr("+,-./:=@_", c) != nullptr;
    });
    if (plain) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Finds the registered command with the smallest edit distance (insertions, deletions,
// substitutions) to the typed word. Swapped letters cost two edits, so "bmp" is at distance 2 from
// "bpm" and is still accepted.
std::optional<std::string> closestCommand(const CLI::App& app, const std::string& typed) {
    auto distance = [](const std::string& a, const std::string& b) {
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) {
            row[j] = j;
        }
        // One row of the table is enough: before round i, row[j] is the distance from the first i
        // - 1 characters of a to the first j of b. Each cell is overwritten in place, so its old
        // value is kept as the diagonal of the next cell.
        for (std::size_t i = 1; i <= a.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t above = row[j];
                row[j] = std::min(
                    {row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
                diagonal = above;
            }
        }
        return row[b.size()];
    };
    std::optional<std::string> best;
    // Starting at 3 with a strict comparison accepts distances up to 2, and on a tie keeps the
    // command registered first.
    std::size_t bestDistance = 3;
    // The empty filter selects all registered subcommands, which is needed here because nothing
    // has been parsed yet.
    for (const CLI::App* command : app.get_subcommands({})) {
        const std::size_t d = distance(typed, command->get_name());
        if (d < bestDistance) {
            bestDistance = d;
            best = command->get_name();
        }
    }
    return best;
}

// Guesses what was meant by a first word that is no command. An existing path is taken as input at
// once; otherwise a similar command name is tried before the look of a file name. Absent when
// neither fits, and then main() lets the parser report the word.
std::optional<std::string> commandSuggestion(const CLI::App& app,
                                             const std::vector<std::string>& arguments,
                                             std::size_t word) {
    const std::string& first = arguments.at(word);
    std::error_code ignored;
    const bool exists = std::filesystem::exists(first, ignored);
    if (!exists) {
        if (const auto command = closestCommand(app, first)) {
            return "unknown command '" + printable(first) + "'. Did you mean '" + *command + "'?";
        }
    }
    const bool directory = exists && std::filesystem::is_directory(first, ignored);
    if (!exists && !hasAudioFileExtension(first) && !isPlaylist(first)) {
        return std::nullopt;
    }
    // Repeats all arguments, including flags before the word: `kadro -v song.wav` suggests `kadro
    // bpm -v song.wav`, which works because options of the app are accepted after the subcommand.
    std::string command = directory ? "kadro bpm -r" : "kadro bpm";
    for (const std::string& argument : arguments) {
        command += ' ' + shellWord(argument);
    }
    return "did you mean \"" + printable(command) + "\"?";
}

}  // namespace kadro::cli

int main(int argc, char** argv) {
    using namespace kadro::cli;
    CLI::App app{
        "kadro: tempo (BPM) and beats of music, offline on files and live on a stream.\n"
        "Without a command it analyses the bundled example."};
    app.set_version_flag("--version", std::string("kadro ") + KADRO_VERSION + "\n" + licenceText);
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        return "kadro: " + CLI::FailureMessage::simple(failed, e);
    });
    auto* debug = app.add_flag("--debug")->description(
        "Print the engine's notes and debug diagnostics (and write its sample dump)");
    auto* verbose = app.add_flag("-v,--verbose")
                        ->description("Print the engine's notes (trimmed silence, files written)");
    auto* quiet = app.add_flag("-q,--quiet")
                      ->description("Print nothing but results and errors")
                      ->excludes(debug)
                      ->excludes(verbose);
    const std::array<const CLI::Option*, 3> printing{debug, verbose, quiet};
    app.require_subcommand(0, 1);
    // --debug, --verbose and --quiet are accepted after the subcommand as well.
    app.fallthrough();

    // Subcommands inherit the fallthrough setting when they are created, so they are registered
    // after it is set. They must also exist before the check of the first word below, which reads
    // the app's list of them.
    registerBpmCommand(app);
    registerStreamCommand(app);
    registerOnsetsCommand(app);
    registerBeatsCommand(app);
    registerValidateCommand(app);
    registerPlotCommand(app);
    registerSyncCommand(app);
    registerListenCommand(app);
    registerRecordCommand(app);
    registerPlayCommand(app);
    registerDefaultCommand(app);

    // A first word that is no option nor command is a mistyped command, or the file to
    // analyse of someone who left out the command; the options that set what is printed
    // may come before it.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Index of the first word that is not one of the three printing flags; for `-v song.wav` it is
    // 1. It equals the number of arguments when there is nothing else.
    std::size_t word = 0;
    while (word < arguments.size() &&
           std::any_of(printing.begin(), printing.end(),
                       [&](const CLI::Option* o) { return o->check_name(arguments[word]); })) {
        ++word;
    }
    // Anything else that starts with a dash is left to the parser, as is a word for which there is
    // no suggestion.
    if (word < arguments.size() && !arguments[word].starts_with('-')) {
        const auto commands = app.get_subcommands({});
        const bool known = std::any_of(commands.begin(), commands.end(), [&](const CLI::App* c) {
            return c->check_name(arguments[word]);
        });
        if (!known) {
            if (const auto suggestion = commandSuggestion(app, arguments, word)) {
                std::fprintf(stderr, "kadro: %s\n", suggestion->c_str());
                return exitUsage;
            }
        }
    }

    // Runs once the command line is known to be valid, before the command's callback.
    app.parse_complete_callback([&app] { configureDiagnostics(app); });
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& failed) {
        // RuntimeError derives from ParseError, so it has to be caught first; its exit code is
        // passed on unchanged instead of being turned into a usage error.
        return failed.get_exit_code();
    } catch (const CLI::ParseError& e) {
        // --help and --version also arrive here as exceptions, with code 0; exit() prints their
        // text or the error message. The library's various nonzero codes all become exitUsage.
        const int code = app.exit(e);
        return code == 0 ? exitOk : exitUsage;
    }
    return exitOk;
}
