#pragma once
// The user's folders as the desktop defines them.

#include <filesystem>
#include <optional>

namespace kadro {

// The documents folder: XDG_DOCUMENTS_DIR from the environment, else from the user's
// "user-dirs.dirs" (in XDG_CONFIG_HOME, or ~/.config), else ~/Documents. It is created
// when missing. Absent when no such folder can be named or made (no home directory).
std::optional<std::filesystem::path> userDocumentsDirectory();

}  // namespace kadro
