#pragma once
// Where diagnostic files go and where annotated test media live. Each is a setting
// with a default, overridden by an environment variable and by the program.

#include <filesystem>

namespace kadro {

// Plot-data directory: KADRO_PLOT_DATA when set, else "__PlotData" in the working
// directory. Exports write nothing unless the directory exists.
std::filesystem::path plotDataDirectory();
void setPlotDataDirectory(const std::filesystem::path& directory);

}  // namespace kadro
