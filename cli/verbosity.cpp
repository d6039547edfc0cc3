/*
 * Filters and labels what reaches standard error. Engine lines arrive through the sink that
 * setVerbosity installs, pass a level check, get a prefix that can name a file, and go out in one
 * write. The command's own notes take a separate path through printNote. FileLabel objects set the
 * name in the engine prefix, either for their own thread or as the fallback for threads without
 * one.
 */
#include "cli/verbosity.h"

#include <atomic>
#include <cstdio>
#include <string_view>

#include "cli/output.h"
#include "diagnostics/logging.h"

namespace kadro::cli {

namespace {

std::atomic<Verbosity> currentVerbosity{Verbosity::normal};
// Points at the caller's string, not a copy, so that string must outlive the FileLabel that set
// it.
thread_local const std::string* currentFile = nullptr;
std::atomic<const std::string*> everyThreadFile{nullptr};
// A line whose terminator had no line feed leaves the next text on the same line, so
// that text gets no label of its own.
thread_local bool midLine = false;

bool shown(DiagnosticLevel level) {
    switch (level) {
        case DiagnosticLevel::error:
            return true;
        case DiagnosticLevel::note:
            return currentVerbosity.load() >= Verbosity::verbose;
        case DiagnosticLevel::debug:
            return currentVerbosity.load() >= Verbosity::debug;
    }
    return false;
}

void engineLine(DiagnosticLevel level, std::string_view text, std::string_view terminator) {
    if (!shown(level)) {
        return;
    }
    // Assembled whole and written in a single call, so that lines from several threads do not mix
    // their pieces.
    std::string line;
    if (!midLine) {
        line = "kadro: ";
        const std::string* file = currentFile != nullptr ? currentFile : everyThreadFile.load();
        if (file != nullptr) {
            line += printable(*file) + ": ";
        }
        // The engine indents some notes under a heading this view does not show.
        const auto start = text.find_first_not_of(' ');
        text.remove_prefix(start == std::string_view::npos ? text.size() : start);
    }
    line += printable(text);
    line += terminator;
    midLine = !terminator.ends_with('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void setVerbosity(Verbosity level) {
    currentVerbosity = level;
    setDiagnosticSink(engineLine);
}

Verbosity verbosity() {
    return currentVerbosity.load();
}

void printNote(const std::string& file, const std::string& text) {
    if (currentVerbosity.load() == Verbosity::quiet) {
        return;
    }
    if (file.empty()) {
        std::fprintf(stderr, "kadro: %s\n", printable(text).c_str());
    } else {
        std::fprintf(stderr, "kadro: %s: %s\n", printable(file).c_str(), printable(text).c_str());
    }
    std::fflush(stderr);
}

// The label being replaced is kept for the destructor to put back, so nested labels of one scope
// must end in reverse order, and a thisThread label must end on the thread that made it.
FileLabel::FileLabel(const std::string& file, Scope scope)
    : scope_(scope), previous_(scope == Scope::thisThread ? currentFile : everyThreadFile.load()) {
    if (scope_ == Scope::thisThread) {
        currentFile = &file;
    } else {
        everyThreadFile = &file;
    }
}

FileLabel::~FileLabel() {
    if (scope_ == Scope::thisThread) {
        currentFile = previous_;
    } else {
        everyThreadFile = previous_;
    }
}

}  // namespace kadro::cli
