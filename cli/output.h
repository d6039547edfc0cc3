#pragma once
// What more than one subcommand uses: result lines on standard output, error lines on
// standard error, file names and other outside text made printable, JSON lines and
// numbers.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kadro::cli {

// Writes one line of the command's results to standard output. The engine's own
// diagnostic lines go to standard error, so standard output holds results only.
void printOutput(const std::string& line);
// One line on standard error naming the file and what went wrong; both are printed
// through printable().
void printError(const std::string& file, const std::string& reason);
// The error line on standard error and, in JSON mode, {"error","file"} on standard output.
void reportFileError(const std::string& file, const std::string& error, bool json);

// A file's summary line ("# FILE: ...", `text`) before its records: on standard error
// unless the output is quiet, or with `toOutput` on standard output, where JSON output
// gets `json` instead of the text.
void printFileSummary(bool toOutput, bool jsonOutput, const std::string& text,
                      const nlohmann::json& json);

// File names are bytes, and texts that quote them (error messages) may be any bytes as
// well. This gives valid UTF-8 that keeps every byte: each byte that is not part of a
// valid UTF-8 sequence becomes the four characters \xHH (upper-case hex digits), and a
// backslash followed by "x" becomes \x5C, so that replacing every \xHH from left to
// right by the byte HH gives the original back. Valid UTF-8 without "\x" is unchanged.
std::string printable(std::string_view bytes);

// A value as one line of compact JSON. Never throws: text that is not valid UTF-8 (which
// printable() keeps out) would be replaced rather than end the program.
std::string jsonLine(const nlohmann::json& value);
// A float as a JSON number with its shortest exact digits (120.5, not 120.50000762939453).
double jsonNumber(float value);

}  // namespace kadro::cli
