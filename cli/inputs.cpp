/*
 * Flattens command-line arguments into one ordered list of files to analyse and of errors.
 * expandInputs hands each argument to a single Expansion, whose add sorts it into directory,
 * playlist or plain name. Playlist entries go back into add one level deeper, so a playlist may
 * name directories and further playlists. Problems become entries of the same list, placed where
 * the files would have been, so one bad argument does not stop the rest.
 */
#include "cli/inputs.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

namespace kadro::cli {

namespace {

// Playlists that list playlists are read this deep, which also ends one that lists itself.
constexpr int deepestPlaylist = 8;

// Only the last extension counts, so "Song.live.FLAC" gives ".flac". The lambda takes an unsigned
// char because std::tolower is undefined for negative values, which bytes above 127 can be as
// plain char.
std::string lowerCaseExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Also strips the "\r" that Windows line ends leave after getline: "  a b.mp3\r" has its first
// kept character at 2 and its last at 8, so 8 - 2 + 1 = 7 characters remain.
std::string trimmed(const std::string& line) {
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
}

class Expansion {
  public:
    explicit Expansion(bool recursive) : recursive_(recursive) {}

    // The directory test comes first, so a folder called "set.m3u" is treated as a folder. The
    // error_code overloads return false when a path cannot be examined, and such a name then falls
    // through to the last branch unchanged.
    void add(const std::string& name, int depth) {
        std::error_code error;
        if (name != "-" && std::filesystem::is_directory(name, error)) {
            addDirectory(name);
        } else if (name != "-" && isPlaylist(name) &&
                   std::filesystem::is_regular_file(name, error)) {
            addPlaylist(name, depth);
        } else {
            inputs_.push_back({name, {}});
        }
    }

    // Moves the list out, so it is called once, after the last add.
    std::vector<NamedInput> take() { return std::move(inputs_); }

  private:
    void addDirectory(const std::string& name) {
        if (!recursive_) {
            inputs_.push_back({name, "Is a directory (-r reads the audio files in it)"});
            return;
        }
        std::vector<std::string> files;
        std::error_code error;
        std::filesystem::recursive_directory_iterator entries(
            name, std::filesystem::directory_options::skip_permission_denied, error);
        for (; !error && entries != std::filesystem::recursive_directory_iterator();
             entries.increment(error)) {
            const std::filesystem::path& path = entries->path();
            // Hidden entries (".git", "._song.mp3" beside a copied "song.mp3") hold no music.
            if (path.filename().string().starts_with(".")) {
                if (entries->is_directory(error)) {
                    // Must be set before the next increment, or the iterator would descend into
                    // the hidden directory.
                    entries.disable_recursion_pending();
                }
                continue;
            }
            // An entry whose type cannot be read is passed over; that outcome stays out of
            // `error`, which stands for the walk itself.
            std::error_code notAFile;
            if (hasAudioFileExtension(path) && entries->is_regular_file(notAFile)) {
                files.push_back(path.string());
            }
        }
        // A walk that breaks off yields one error for the whole directory, and the files found so
        // far are dropped rather than passed off as complete.
        if (error) {
            inputs_.push_back({name, error.message()});
            return;
        }
        if (files.empty()) {
            inputs_.push_back({name, "No audio files in this directory"});
            return;
        }
        // The iterator's order is unspecified. Strings compare byte by byte, so "10.wav" sorts
        // before "2.wav".
        std::sort(files.begin(), files.end());
        for (std::string& file : files) {
            inputs_.push_back({std::move(file), {}});
        }
    }

    void addPlaylist(const std::string& name, int depth) {
        // Arguments start at depth 0, so levels 0 to 7 are read. A playlist holding "a.mp3" and
        // then itself gives "a.mp3" eight times, then this error.
        if (depth >= deepestPlaylist) {
            inputs_.push_back({name, "Playlists nested too deeply (does one list itself?)"});
            return;
        }
        std::ifstream in(name);
        if (!in) {
            inputs_.push_back({name, "Cannot read the playlist"});
            return;
        }
        // For "sets/live.m3u" the entry "one.mp3" becomes "sets/one.mp3". A playlist given without
        // a folder has an empty parent, and its entries stay as written.
        const std::filesystem::path folder = std::filesystem::path(name).parent_path();
        std::string line;
        bool first = true;
        bool any = false;
        while (std::getline(in, line)) {
            // A UTF-8 byte order mark would otherwise become part of the first file name, or hide
            // the "#" of a first comment line.
            if (first && line.starts_with("\xEF\xBB\xBF")) {
                line.erase(0, 3);
            }
            first = false;
            const std::string entry = trimmed(line);
            if (entry.empty() || entry.starts_with("#")) {
                continue;
            }
            // Set before the address check, so a playlist of nothing but addresses reports each of
            // them and not also that it names no files.
            any = true;
            if (entry.find("://") != std::string::npos) {
                inputs_.push_back({entry, "Not a file name (only files are read)"});
                continue;
            }
            const std::filesystem::path path(entry);
            add(path.is_absolute() ? entry : (folder / path).string(), depth + 1);
        }
        if (!any) {
            inputs_.push_back({name, "The playlist names no files"});
        }
    }

    bool recursive_;
    std::vector<NamedInput> inputs_;
};

}  // namespace

const std::vector<std::string>& audioFileExtensions() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::vector<std::string> extensions{
        ".aac",  ".ac3", ".aif", ".aifc", ".aiff", ".ape", ".caf", ".flac",
        ".m4a",  ".m4b", ".mka", ".mp2",  ".mp3",  ".mp4", ".oga", ".ogg",
        ".opus", ".w64", ".wav", ".wave", ".webm", ".wma", ".wv"};
    return extensions;
}

bool hasAudioFileExtension(const std::filesystem::path& path) {
    const auto& extensions = audioFileExtensions();
    return std::find(extensions.begin(), extensions.end(), lowerCaseExtension(path)) !=
           extensions.end();
}

bool isPlaylist(const std::filesystem::path& path) {
    const std::string extension = lowerCaseExtension(path);
    return extension == ".m3u" || extension == ".m3u8";
}

std::vector<NamedInput> expandInputs(const std::vector<std::string>& arguments, bool recursive) {
    Expansion expansion(recursive);
    for (const std::string& argument : arguments) {
        expansion.add(argument, 0);
    }
    return expansion.take();
}

// CLI11 writes to `recursive` when it parses, so the variable must outlive this call.
void addRecursiveFlag(CLI::App* command, bool& recursive) {
    std::string extensions;
    for (const std::string& extension : audioFileExtensions()) {
        extensions += (extensions.empty() ? "" : " ") + extension.substr(1);
    }
    command->add_flag("-r,--recursive", recursive,
                      "A directory given reads the audio files below it, sorted by path (" +
                          extensions + "); a .m3u or .m3u8 playlist is always read");
}

}  // namespace kadro::cli
