#include "shared_settings.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kadro::plugin {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// QSettings quotes a value that would otherwise lose leading or trailing blanks.
std::string_view unquoted(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::optional<int64_t> integerIn(std::string_view text, int64_t low, int64_t high) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> numberIn(std::string_view text, double low, double high) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !(value >= low) ||
        !(value <= high)) {
        return std::nullopt;
    }
    return value;
}

std::optional<bool> boolean(std::string_view text) {
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    return std::nullopt;
}

void apply(SharedSettings& settings, std::string_view key, std::string_view value) {
    if (key == "midiCCNumber") {
        settings.midiCCNumber = integerIn(value, 0, 127).value_or(SharedSettings{}.midiCCNumber);
    } else if (key == "midiCCValueOffset") {
        settings.midiCCValueOffset =
            integerIn(value, 0, 127).value_or(SharedSettings{}.midiCCValueOffset);
    } else if (key == "warmUpTime") {
        settings.warmUpTime = numberIn(value, 0.5, 10.0).value_or(SharedSettings{}.warmUpTime);
    } else if (key == "midiEnabled") {
        settings.midiEnabled = boolean(value).value_or(SharedSettings{}.midiEnabled);
    }
}

}  // namespace

std::optional<std::filesystem::path> sharedSettingsPath(std::string_view applicationGroup) {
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

SharedSettings parseSharedSettings(std::string_view iniText) {
    SharedSettings settings;
    bool inGeneral = false;
    while (!iniText.empty()) {
        const auto newline = iniText.find('\n');
        const std::string_view line = trimmed(iniText.substr(0, newline));
        iniText =
            newline == std::string_view::npos ? std::string_view{} : iniText.substr(newline + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            inGeneral = line == "[General]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inGeneral || equals == std::string_view::npos) {
            continue;
        }
        apply(settings, trimmed(line.substr(0, equals)),
              unquoted(trimmed(line.substr(equals + 1))));
    }
    return settings;
}

SharedSettings readSharedSettings(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseSharedSettings(text.str());
}

FileChangeWatch::FileChangeWatch(std::filesystem::path file) : file_(std::move(file)) {}

FileChangeWatch::Stamp FileChangeWatch::current() const {
    struct stat info {};
    if (::stat(file_.c_str(), &info) != 0) {
        return {};
    }
    return {true, static_cast<uint64_t>(info.st_ino), static_cast<int64_t>(info.st_size),
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

bool FileChangeWatch::changed() {
    const Stamp now = current();
    const bool differs = !last_ || *last_ != now;
    last_ = now;
    return differs;
}

}  // namespace kadro::plugin
