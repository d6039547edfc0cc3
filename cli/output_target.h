#pragma once
// Checks of a file a command is asked to write (a picture, a click track, a recording),
// made before any work, so that a long analysis or a whole take is not spent on a
// target that cannot take it, and a slip of the keyboard never replaces an input or
// anything that is not a plain file of the user's.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kadro::cli {

// Why `target` cannot be written: it is a directory or another kind of file than a
// regular one (a device, a FIFO, a socket), one of `inputs` (the same file, under any
// name), a file the user may not write, or its directory is missing or refuses new
// files. Absent when it can be written.
std::optional<std::string> outputTargetProblem(const std::filesystem::path& target,
                                               const std::vector<std::string>& inputs = {});

// "kadro: cannot write TARGET: PROBLEM" on standard error.
void printUnwritableTarget(const std::string& target, const std::string& problem);

// Why no file can be made in `directory`, found by making and removing one: permission
// bits cannot tell, as a privileged user writes past them and a read-only mount
// refuses everyone.
std::optional<std::string> unwritableReason(const std::filesystem::path& directory);

}  // namespace kadro::cli
