#pragma once
// What more than one subcommand uses: result lines on standard output, error lines on
// standard error, JSON numbers, and the onset detector set up like the tempo analysis.

#include <string>

namespace kadro {
class KadroBPMDetector;
class KadroOnsetDetector;
}  // namespace kadro

namespace kadro::cli {

// Writes one line of the command's results to standard output. The engine's own
// diagnostic lines go to standard error, so standard output holds results only.
void printOutput(const std::string& line);
// One line on standard error naming the file and what went wrong.
void printError(const std::string& file, const std::string& reason);
// The error line on standard error and, in JSON mode, {"error","file"} on standard output.
void reportFileError(const std::string& file, const std::string& error, bool json);
// A float as a JSON number with its shortest exact digits (120.5, not 120.50000762939453).
double jsonNumber(float value);

// An onset detector with the sample rate, hop, chunk, tempo range and bands of `settings`.
KadroOnsetDetector onsetDetectorFor(const KadroBPMDetector& settings);

}  // namespace kadro::cli
