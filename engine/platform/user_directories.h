#pragma once
// The user's folders as the desktop defines them.

#include <filesystem>
#include <optional>

namespace kadro {

// The documents folder: XDG_DOCUMENTS_DIR from the environment, else from the user's
// "user-dirs.dirs" (in XDG_CONFIG_HOME, or ~/.config), else ~/Documents. It is created
// when missing. Absent when no such folder can be named or made (no home directory).
std::optional<std::filesystem::path> userDocumentsDirectory();

// Kadro's own folder for working recordings: "kadro/recordings" in XDG_DATA_HOME, else
// in ~/.local/share. It is created when missing. Nothing but Kadro's recording file puts
// files there, so its clean-up may remove what it finds (the documents folder belongs to
// the user and is never cleaned). Absent when it cannot be named or made.
std::optional<std::filesystem::path> kadroRecordingsDirectory();

}  // namespace kadro
