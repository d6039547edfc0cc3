/*
 * Resolves the user's documents folder and Kadro's recordings folder from environment variables,
 * with fallbacks under the home directory. Both public functions take the same path: a specific
 * variable first, HOME only when that variable gives nothing, then existingDirectory, which
 * creates the chosen folder and confirms it. Each step reports failure as an empty optional, so
 * the next fallback or the caller can react.
 */
#include "platform/user_directories.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace kadro {

namespace {

// Unset, empty and relative values all count as absent. A value such as "Documents" is therefore
// ignored instead of being resolved against the working directory.
std::optional<std::filesystem::path> environmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

// XDG_DOCUMENTS_DIR="$HOME/Documents" as the user-dirs file writes it: a quoted path,
// absolute or starting with $HOME/.
std::optional<std::filesystem::path> fromUserDirsFile(const std::filesystem::path& home) {
    const auto config = environmentPath("XDG_CONFIG_HOME").value_or(home / ".config");
    std::ifstream in(config / "user-dirs.dirs");
    const std::string key = "XDG_DOCUMENTS_DIR=";
    std::string line;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test that passes over commented-out entries.
        if (line.rfind(key, 0) != 0) {
            continue;
        }
        std::string value = line.substr(key.size());
        // The first matching line decides, even when it is malformed. The size check stops a lone
        // quote from serving as both ends and keeps size() - 2 below from wrapping.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
            return std::nullopt;
        }
        value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME/", 0) == 0) {
            // The prefix is 6 characters long, so "$HOME/Documents" becomes home / "Documents".
            return home / value.substr(6);
        }
        if (value == "$HOME") {
            return std::nullopt;  // documents "in the home folder" means none of its own
        }
        if (!value.empty() && value.front() == '/') {
            return std::filesystem::path(value);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> existingDirectory(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The creation error is not examined: this test alone decides, so a folder that already
    // existed passes and a plain file of that name does not.
    if (!std::filesystem::is_directory(folder, error)) {
        return std::nullopt;
    }
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> userDocumentsDirectory() {
    std::optional<std::filesystem::path> folder = environmentPath("XDG_DOCUMENTS_DIR");
    if (!folder) {
        const auto home = environmentPath("HOME");
        if (!home) {
            return std::nullopt;
        }
        folder = fromUserDirsFile(*home).value_or(*home / "Documents");
    }
    return existingDirectory(*folder);
}

std::optional<std::filesystem::path> kadroRecordingsDirectory() {
    std::optional<std::filesystem::path> data = environmentPath("XDG_DATA_HOME");
    if (!data) {
        const auto home = environmentPath("HOME");
        if (!home) {
            return std::nullopt;
        }
        data = *home / ".local" / "share";
    }
    return existingDirectory(*data / "kadro" / "recordings");
}

}  // namespace kadro
