#pragma once
// The schema of the settings store that the host application writes and the plug-in
// reads: its keys, the default and the range of each, where the file lives and how large
// it may be. Both sides take every one of these from here, so that they cannot drift
// apart. Header only and free of any library: the host uses no engine code.
//
// The store is an INI file in the form QSettings::IniFormat writes, with every key in
// [General]. A key that is absent, unparsable or outside its range reads as its default.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kadro::shared_settings_schema {

template <typename T>
struct Setting {
    const char* key;
    T fallback;  // what an absent or unusable value reads as
    T lowest;
    T highest;
};

// The user has accepted the terms shown on the host's first start.
inline constexpr Setting<bool> hasAcceptedTerms{"hasAcceptedTerms", false, false, true};
// Controller number of the tempo control change.
inline constexpr Setting<int64_t> midiCCNumber{"midiCCNumber", 102, 0, 127};
// Subtracted from BPM x multiplier before the value is sent.
inline constexpr Setting<int64_t> midiCCValueOffset{"midiCCValueOffset", 50, 0, 127};
// Seconds of analysed audio before the first report.
inline constexpr Setting<double> warmUpTime{"warmUpTime", 2.5, 0.5, 10.0};
// Send the tempo as a control change.
inline constexpr Setting<bool> midiEnabled{"midiEnabled", false, false, true};

// The host keeps the file far below this; anything larger is not a settings file.
inline constexpr std::size_t maximumFileSize = 64 * 1024;

// `<config dir>/<group>.ini`, where the config dir is $XDG_CONFIG_HOME when it is set
// and absolute, else $HOME/.config; absent when neither gives a folder.
inline std::optional<std::filesystem::path> filePath(std::string_view applicationGroup) {
    std::filesystem::path configDir;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
        configDir = xdg;
    } else if (home != nullptr && *home != '\0') {
        configDir = std::filesystem::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    return configDir / (std::string(applicationGroup) + ".ini");
}

}  // namespace kadro::shared_settings_schema
