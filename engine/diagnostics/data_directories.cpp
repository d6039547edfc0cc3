#include "diagnostics/data_directories.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace kadro {

namespace {
std::mutex settingsMutex;
std::optional<std::filesystem::path> plotDataOverride;
}  // namespace

std::filesystem::path plotDataDirectory() {
    std::lock_guard lock(settingsMutex);
    if (plotDataOverride) {
        return *plotDataOverride;
    }
    if (const char* fromEnvironment = std::getenv("KADRO_PLOT_DATA");
        fromEnvironment && *fromEnvironment) {
        return fromEnvironment;
    }
    return std::filesystem::current_path() / "__PlotData";
}

void setPlotDataDirectory(const std::filesystem::path& directory) {
    std::lock_guard lock(settingsMutex);
    plotDataOverride = directory;
}

}  // namespace kadro
