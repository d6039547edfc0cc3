#pragma once
// Where diagnostic files go and where annotated test media live. Each is a setting
// with a default, overridden by an environment variable and by the program.

#include <filesystem>
#include <optional>

namespace kadro {

// Plot-data directory: the program's setting when made, else KADRO_PLOT_DATA when set,
// else "__PlotData" in the working directory. Exports write nothing unless the
// directory exists.
std::filesystem::path plotDataDirectory();
// Sets the program's choice; std::nullopt returns to the environment and the default.
void setPlotDataDirectory(const std::optional<std::filesystem::path>& directory);

// Test-media directory (annotated clips, "metadata.json" with beat times): the
// program's setting when made, else KADRO_TEST_MEDIA when set, else the first existing
// of "_TestMedia" in the working directory, "../shared/_TestMedia" from the working
// directory and "../shared/_TestMedia" beside the source tree this engine was built
// from. When none exists the last of these is returned, so that messages name the
// place a fresh clone looks at.
std::filesystem::path testMediaDirectory();
// Sets the program's choice; std::nullopt returns to the environment and the default.
void setTestMediaDirectory(const std::optional<std::filesystem::path>& directory);

}  // namespace kadro
