/*
 * Works out the plot-data and test-media directories afresh on each call, so a changed setting,
 * environment variable or working directory counts from the next lookup. The setters store an
 * optional override under one shared mutex; the getters try it first, then the environment, then
 * the defaults. Nothing here creates a directory, and a returned path may not exist.
 */
#include "diagnostics/data_directories.h"

#include <array>
#include <cstdlib>
#include <mutex>

namespace kadro {

namespace {

// Guards both overrides; the getters return copies, so no reference to them outlives the lock.
std::mutex settingsMutex;
std::optional<std::filesystem::path> plotDataOverride;
std::optional<std::filesystem::path> testMediaOverride;

std::optional<std::filesystem::path> fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset; taken as a path it would hide the default.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

// The repository root, from this file's place in it (engine/diagnostics/).
std::filesystem::path sourceTreeRoot() {
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::filesystem::path workingDirectory() {
    std::error_code error;
    auto directory = std::filesystem::current_path(error);
    return error ? std::filesystem::path(".") : directory;
}

}  // namespace

std::filesystem::path plotDataDirectory() {
    std::lock_guard lock(settingsMutex);
    if (plotDataOverride) {
        return *plotDataOverride;
    }
    if (auto directory = fromEnvironment("KADRO_PLOT_DATA")) {
        return *directory;
    }
    return workingDirectory() / "__PlotData";
}

void setPlotDataDirectory(const std::optional<std::filesystem::path>& directory) {
    std::lock_guard lock(settingsMutex);
    plotDataOverride = directory;
}

std::filesystem::path testMediaDirectory() {
    {
        // The block releases the mutex before the directory probes below, so slow file access
        // holds up no setter.
        std::lock_guard lock(settingsMutex);
        if (testMediaOverride) {
            return *testMediaOverride;
        }
    }
    if (auto directory = fromEnvironment("KADRO_TEST_MEDIA")) {
        return *directory;
    }
    const auto here = workingDirectory();
    const std::array candidates{
        here / "_TestMedia",
        (here / ".." / "shared" / "_TestMedia").lexically_normal(),
        (sourceTreeRoot() / ".." / "shared" / "_TestMedia").lexically_normal(),
    };
    // With an error_code a candidate that can't be examined gives false instead of throwing, and
    // the search moves on.
    for (const auto& candidate : candidates) {
        std::error_code ignored;
        if (std::filesystem::is_directory(candidate, ignored)) {
            return candidate;
        }
    }
    return candidates.back();
}

void setTestMediaDirectory(const std::optional<std::filesystem::path>& directory) {
    std::lock_guard lock(settingsMutex);
    testMediaOverride = directory;
}

}  // namespace kadro
