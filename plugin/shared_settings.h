#pragma once
// The settings that the host application writes and the plug-in reads: an INI file in
// the form QSettings::IniFormat writes, named after the application group that both
// belong to. The plug-in only reads; a key that is absent, unparsable or out of range
// reads as its default, so a fresh install behaves like the defaults.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared_settings_schema.h"

namespace kadro::plugin {

// What the plug-in reads of the store (shared_settings_schema.h gives each key's meaning,
// default and range).
struct SharedSettings {
    int64_t midiCCNumber = shared_settings_schema::midiCCNumber.fallback;
    int64_t midiCCValueOffset = shared_settings_schema::midiCCValueOffset.fallback;
    double warmUpTime = shared_settings_schema::warmUpTime.fallback;
    bool midiEnabled = shared_settings_schema::midiEnabled.fallback;

    bool operator==(const SharedSettings&) const = default;
};

// `<config dir>/<group>.ini`, where the config dir is $XDG_CONFIG_HOME when it is set
// and absolute, else $HOME/.config; absent when neither gives a directory.
std::optional<std::filesystem::path> sharedSettingsPath(std::string_view applicationGroup);

// The settings in INI text; keys outside [General] are not ours.
SharedSettings parseSharedSettings(std::string_view iniText);

inline constexpr std::size_t maximumSharedSettingsSize = shared_settings_schema::maximumFileSize;

// What one look at the file found: the settings, and a line that says why they are the
// defaults when the file is there but cannot be used.
struct SharedSettingsRead {
    SharedSettings settings;
    std::string note;  // empty when the file was read or is absent
};

// The settings in the file; the defaults when it is missing, unreadable, larger than
// maximumSharedSettingsSize or anything but a regular file (a symbolic link to one is
// followed). Never blocks on what it finds there: a FIFO or a device in the file's place
// is not opened for reading.
SharedSettingsRead readSharedSettings(const std::filesystem::path& file);

// Tells whether a file changed since it was last looked at, from what stat() says
// (existence, inode, size, modification time), so that a rewrite by rename is seen too.
class FileChangeWatch {
  public:
    explicit FileChangeWatch(std::filesystem::path file);
    // True on the first call and whenever the file differs from the previous call.
    bool changed();
    const std::filesystem::path& file() const { return file_; }

  private:
    struct Stamp {
        bool exists = false;
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t modifiedNanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp current() const;

    std::filesystem::path file_;
    std::optional<Stamp> last_;
};

}  // namespace kadro::plugin
