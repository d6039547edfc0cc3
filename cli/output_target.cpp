/*
 * Decides before any work whether a file can be written, and words the refusal.
 * outputTargetProblem looks first at what already stands at the path, then at its directory, and
 * ends with unwritableReason, which makes and removes a probe file there.
 */
#include "cli/output_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "cli/output.h"

namespace kadro::cli {

void printUnwritableTarget(const std::string& target, const std::string& problem) {
    std::fprintf(stderr, "kadro: cannot write %s: %s\n", printable(target).c_str(),
                 printable(problem).c_str());
}

std::optional<std::string> unwritableReason(const std::filesystem::path& directory) {
    std::string probe = (directory / ".kadro-write-check-XXXXXX").string();
    // mkostemp writes the name it chose over the X's in `probe`, which is the name the unlink
    // below needs.
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::error_code(errno, std::generic_category()).message();
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

std::optional<std::string> outputTargetProblem(const std::filesystem::path& target,
                                               const std::vector<std::string>& inputs) {
    struct stat existing {};
    // stat follows links, so a link to a directory counts as one. When it fails, as for a new
    // file, the directory checks alone decide.
    if (::stat(target.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            return "it is a directory";
        }
        if (!S_ISREG(existing.st_mode)) {
            return "it is not a regular file";
        }
        std::error_code error;
        for (const auto& input : inputs) {
            // The overload with an error code gives false instead of throwing when an input does
            // not exist.
            if (input != "-" && std::filesystem::equivalent(target, input, error)) {
                return "it is the audio file";
            }
        }
        // A file without any write permission is one its owner protected; a privileged
        // user is not asked to write past that.
        if ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
            ::access(target.c_str(), W_OK) != 0) {
            return "permission denied";
        }
    }
    // A bare "out.svg" has no parent path, so the current directory is tested.
    const auto directory = target.has_parent_path() ? target.parent_path() : ".";
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        return "its directory " + directory.string() + " does not exist";
    }
    return unwritableReason(directory);
}

}  // namespace kadro::cli
