/*
 * Turns the INI text into a SharedSettings in stages: the file is read whole into memory under a
 * size limit, cut into lines, and the key lines of [General] go to apply, which offers each to one
 * setting after another. Parsing starts from the defaults and puts a default back where a value is
 * unusable, so it has no failure to report; trouble with the file itself comes back as a note.
 * FileChangeWatch stands apart from the reading: it compares stat() results between calls and
 * never opens the file.
 */
#include "shared_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

namespace kadro::plugin {

namespace {

// The carriage return counts as blank, so CRLF files parse too: splitting at '\n' leaves "true\r".
// The result is a view into the caller's text and must not outlive it.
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
    // The size test keeps a lone quote, which is both front and back, from making size() - 2 wrap
    // around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// from_chars skips no blanks and reports overflow as an error; the end test then refuses
// leftovers, as in "12abc" or "7.5".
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
    // Negated comparisons, because from_chars accepts "nan" and every ordered comparison with NaN
    // is false: value < low would let it through.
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

// A bad value writes the fallback instead of leaving the field alone, so the last line of a
// repeated key decides: midiCCNumber=7 followed by midiCCNumber=200 gives 102, not 7.
template <typename T, typename Parse>
void readInto(T& value, const shared_settings_schema::Setting<T>& setting, std::string_view key,
              std::string_view text, Parse parse) {
    if (key == setting.key) {
        value = parse(text, setting.lowest, setting.highest).value_or(setting.fallback);
    }
}

void apply(SharedSettings& settings, std::string_view key, std::string_view value) {
    namespace schema = shared_settings_schema;
    // Gives boolean the three-argument shape that readInto calls; a bool has no range to check.
    const auto flag = [](std::string_view text, bool, bool) { return boolean(text); };
    readInto(settings.midiCCNumber, schema::midiCCNumber, key, value, integerIn);
    readInto(settings.midiCCValueOffset, schema::midiCCValueOffset, key, value, integerIn);
    readInto(settings.warmUpTime, schema::warmUpTime, key, value, numberIn);
    readInto(settings.midiEnabled, schema::midiEnabled, key, value, flag);
}

// Sole owner of a descriptor, closing it on every return path of the reader. A copy would close
// the same number twice, by then perhaps another file's.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The text of a file, or why there is none; neither means there is no file.
struct FileText {
    std::optional<std::string> text;
    // Worded to follow the file's path in a sentence, as readSharedSettings joins them.
    std::string problem;
};

std::string unreadable(int error) {
    return "could not be read (" + std::error_code(error, std::generic_category()).message() + ")";
}

// ENOTDIR means that a parent in the path is not a folder, so no file can be there either.
bool absent(int error) {
    return error == ENOENT || error == ENOTDIR;
}

FileText readSmallRegularFile(const std::filesystem::path& file, std::size_t limit) {
    const std::string notRegular = "is not a regular file";
    const std::string tooLarge = "is larger than " + std::to_string(limit / 1024) + " KiB";
    // Looked at before it is opened, so that a FIFO (whose opening waits for a writer) or
    // a device is never opened at all ...
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        // Saved at once, since building the strings may change errno.
        const int error = errno;
        return {std::nullopt, absent(error) ? std::string() : unreadable(error)};
    }
    if (!S_ISREG(info.st_mode)) {
        return {std::nullopt, notRegular};
    }
    if (static_cast<std::size_t>(info.st_size) > limit) {
        return {std::nullopt, tooLarge};
    }
    // O_NONBLOCK keeps the open from waiting if a FIFO was swapped in after the stat; O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        return {std::nullopt, absent(error) ? std::string() : unreadable(error)};
    }
    // ... and what was opened is looked at again, since the file may have been replaced
    // in between.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {std::nullopt, notRegular};
    }
    // One byte more than allowed tells a full file from an oversized one: with a limit of 65536, a
    // length of 65537 proves there was too much.
    std::string text(limit + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + length, text.size() - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return {std::nullopt, unreadable(errno)};
        }
        if (got == 0) {
            break;
        }
        // read may deliver less than was asked for, so the loop goes on until end of file or a
        // full buffer.
        length += static_cast<std::size_t>(got);
    }
    if (length > limit) {
        return {std::nullopt, tooLarge};  // it grew since it was looked at
    }
    text.resize(length);
    return {std::move(text), {}};
}

}  // namespace

std::optional<std::filesystem::path> sharedSettingsPath(std::string_view applicationGroup) {
    return shared_settings_schema::filePath(applicationGroup);
}

SharedSettings parseSharedSettings(std::string_view iniText) {
    SharedSettings settings;
    bool inGeneral = false;
    while (!iniText.empty()) {
        // A last line without a newline gives npos: substr then takes all the rest, and iniText
        // must be emptied explicitly, as npos + 1 wraps to 0 and the loop would never end.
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
        // Blanks go before quotes, so those inside the quotes survive.
        apply(settings, trimmed(line.substr(0, equals)),
              unquoted(trimmed(line.substr(equals + 1))));
    }
    return settings;
}

SharedSettingsRead readSharedSettings(const std::filesystem::path& file) {
    const FileText read = readSmallRegularFile(file, maximumSharedSettingsSize);
    if (read.text) {
        return {parseSharedSettings(*read.text), {}};
    }
    if (read.problem.empty()) {
        return {};
    }
    return {{}, file.string() + " " + read.problem + "; the default settings apply"};
}

FileChangeWatch::FileChangeWatch(std::filesystem::path file) : file_(std::move(file)) {}

// A failed stat gives the all-default stamp, so a file that stays missing counts as unchanged.
FileChangeWatch::Stamp FileChangeWatch::current() const {
    struct stat info {};
    if (::stat(file_.c_str(), &info) != 0) {
        return {};
    }
    return {true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
            static_cast<int64_t>(info.st_size),
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// The stamp is stored before the caller reads the file, so a later write that alters the stamp
// makes the next call return true. last_ is unguarded: calls must not overlap.
bool FileChangeWatch::changed() {
    const Stamp now = current();
    const bool differs = !last_ || *last_ != now;
    last_ = now;
    return differs;
}

}  // namespace kadro::plugin
