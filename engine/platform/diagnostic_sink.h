#pragma once
// Where the engine's lines go. A library prints nothing of its own accord: every line
// the engine writes (its errors, progress notes and debug lines, and the decoding
// library's complaints while debug logging is on) is handed to one process-wide sink
// that the program installs. Without a sink the lines are discarded; the command line
// installs one that shows them as its verbosity allows.

#include <cstdio>
#include <functional>
#include <string_view>

namespace kadro {

// How much a diagnostic line matters: errors are what went wrong; progress notes (a file
// trimmed, a plot file saved) are for a reader who asked for them; debug lines come only
// while the debug switch is on.
enum class DiagnosticLevel { error, note, debug };

// Receives each line with its terminator ("\n", or "" for a line continued by the next
// call). It is called on whichever thread writes the line, possibly on several at once,
// and must not write engine lines itself.
using DiagnosticSink =
    std::function<void(DiagnosticLevel level, std::string_view text, std::string_view terminator)>;

// Installs the sink (an empty one discards every line) and returns the one it replaces.
// Safe from any thread at any time: a line being delivered finishes with the sink it
// started with, which stays alive until then.
DiagnosticSink setDiagnosticSink(DiagnosticSink sink);

// True while a sink is installed, so that a line nobody receives is never built.
bool diagnosticSinkInstalled();

// Hands the line to the installed sink, or drops it.
void emitDiagnostic(DiagnosticLevel level, std::string_view text, std::string_view terminator);

// A sink that writes each line and its terminator to the stream in one call and flushes,
// so that lines from different threads do not tear: streamSink(stderr) for a program
// that wants the engine's lines as they come.
DiagnosticSink streamSink(std::FILE* stream);

}  // namespace kadro
