#pragma once
// How much the command says on standard error besides its errors. The engine prints its
// own progress notes (a file trimmed, a plot file saved) and, under the debug switch,
// its debug lines; the command takes them all through one sink, shows them only when
// asked, and puts in front of each the file it concerns.

#include <string>

namespace kadro::cli {

enum class Verbosity {
    quiet,    // errors only
    normal,   // errors and the command's own notes (summaries, progress)
    verbose,  // and the engine's notes
    debug,    // and the engine's debug lines
};

// Takes the engine's lines through the sink, shown as `level` allows.
void setVerbosity(Verbosity level);
Verbosity verbosity();

// A note of the command's own on standard error ("kadro: FILE: text", or "kadro: text"
// for an empty file name); nothing under --quiet.
void printNote(const std::string& file, const std::string& text);

// While one lives, the engine lines printed on its thread name this file. A command on
// one file whose analysis also runs on the engine's own threads labels every thread
// (each line printed on a thread that has no label of its own).
class FileLabel {
  public:
    enum class Scope { thisThread, everyThread };
    explicit FileLabel(const std::string& file, Scope scope = Scope::thisThread);
    ~FileLabel();
    FileLabel(const FileLabel&) = delete;
    FileLabel& operator=(const FileLabel&) = delete;

  private:
    Scope scope_;
    const std::string* previous_;
};

}  // namespace kadro::cli
