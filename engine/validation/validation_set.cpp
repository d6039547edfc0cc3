/*
 * Turns tempo annotations into clips that an estimate can be judged against, and collects the
 * clips into sets. A tagged file name passes through parseBPMFromFilename to become ranges, and
 * ValidationClip::fromTempoRanges makes a clip of them; the Ballroom set takes its tempo from an
 * annotation file instead. A directory that cannot be listed or an annotation that cannot be read
 * means fewer clips, not an error for the caller. Sets built from directories end with a sort by
 * path, because directory iteration has no specified order.
 */
#include "validation/validation_set.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "diagnostics/data_directories.h"
#include "spectral/tempo_arithmetic.h"

namespace kadro {

namespace {

// The whole text as a float, C-locale style: no blanks before, nothing after.
std::optional<float> parseFloat(std::string_view text) {
    float value = 0.0f;
    const auto* end = text.data() + text.size();
    // A value beyond float is an error here and gives nullopt. The texts "inf" and "nan" do parse,
    // so a caller whose input may hold letters must check for finiteness.
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Splits at every separator, keeping empty pieces ("120-" gives "120" and "").
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        // Without a further separator npos takes the rest, so even empty text gives one piece. The
        // pieces are views and last only as long as the text behind them.
        pieces.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) {
            return pieces;
        }
        start = at + 1;
    }
}

void sortByPath(std::vector<ValidationClip>& clips) {
    std::stable_sort(clips.begin(), clips.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
}

std::string trimmed(const std::string& text) {
    constexpr const char* blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    // For " 100\r\n" first is 1 and the last non-blank is at 3, so 3 - 1 + 1 = 3 characters,
    // "100", remain.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<std::string> readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit of text, not the bad bit of in, so it comes back as empty
    // text, which parseFloat then refuses.
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

bool isTagCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '|';
}

// The text of the first "[bpm=…]" whose text is one or more digits, "-" and "|": what
// the pattern \[bpm=([0-9\-|]+)\] finds, found in one pass. (std::regex matches such a
// run with one nested call per character, and overflowed the stack on long names.)
std::optional<std::string_view> findTempoTag(std::string_view name) {
    constexpr std::string_view opening = "[bpm=";
    // A failed opening does not end the search: "[bpm=x] [bpm=90]" gives "90". No tag character is
    // "[", so the runs after different openings cannot overlap and the scan stays linear.
    for (auto at = name.find(opening); at != std::string_view::npos;
         at = name.find(opening, at + 1)) {
        const std::size_t first = at + opening.size();
        std::size_t end = first;
        while (end < name.size() && isTagCharacter(name[end])) {
            ++end;
        }
        if (end > first && end < name.size() && name[end] == ']') {
            return name.substr(first, end - first);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<BPMRange>> parseBPMFromFilename(const std::string& fileName) {
    const auto tag = findTempoTag(fileName);
    if (!tag) {
        return std::nullopt;
    }
    std::vector<BPMRange> ranges;
    for (const auto alternative : split(*tag, '|')) {
        const auto parts = split(alternative, '-');
        // For "120|1-2-3" the first alternative has one part and gives {120, 120}; the second has
        // three and is dropped without spoiling the first.
        if (parts.size() == 2) {
            const auto low = parseFloat(parts[0]);
            const auto high = parseFloat(parts[1]);
            if (low && high) {
                ranges.push_back({*low, *high});
            }
        } else if (parts.size() == 1) {
            if (const auto value = parseFloat(parts[0])) {
                ranges.push_back({*value, *value});
            }
        }
    }
    // A returned vector holds at least one range, which fromTempoRanges needs for its call of
    // front().
    if (ranges.empty()) {
        return std::nullopt;
    }
    return ranges;
}

std::filesystem::path testMediaURL() {
    return testMediaDirectory();
}

ValidationClip ValidationClip::fromTempoRanges(std::string path,
                                               const std::vector<BPMRange>& ranges) {
    const BPMRange& first = ranges.front();
    // For {120, 130} the tempo is 125 and the variance (131 - 119) / 2 = 6.
    ValidationClip clip{.path = std::move(path),
                        .actualTempo = (first.min + first.max) / 2.0f,
                        .variance = ((first.max + 1.0f) - (first.min - 1.0f)) / 2.0f};
    if (ranges.size() >= 2) {
        clip.alternateBPMRanges.emplace(ranges.begin() + 1, ranges.end());
    }
    return clip;
}

std::string ValidationClip::displayName() const {
    if (label) {
        return *label;
    }
    return std::filesystem::path(path).stem().string();
}

bool ValidationClip::isAcceptableBPM(float bpm, float tolerance) const {
    // The tolerance plays no part here, as variance already holds the margin: with tempo 125 and
    // variance 6, 131.5 is refused even at a tolerance of 10.
    if (std::abs(bpm - actualTempo) <= variance) {
        return true;
    }
    if (!alternateBPMRanges) {
        return false;
    }
    return std::any_of(
        alternateBPMRanges->begin(), alternateBPMRanges->end(), [&](const BPMRange& range) {
            const float middle = (range.min + range.max) / 2.0f;
            // For {60, 65} and a tolerance of 1 the middle is 62.5 and the half width 3.5, so 59
            // to 66 is accepted.
            const float halfWidth = ((range.max + tolerance) - (range.min - tolerance)) / 2.0f;
            return std::abs(bpm - middle) <= halfWidth;
        });
}

ValidationSet ValidationSet::createValidationSetFromDirectory(
    const std::string& directoryName, const std::optional<std::string>& setName) {
    ValidationSet set{.name = setName.value_or(directoryName), .clips = {}};
    std::error_code error;
    std::filesystem::directory_iterator entries(testMediaURL() / directoryName, error);
    if (error) {
        return set;
    }
    // A failed increment sets error and ends the loop, which keeps the clips found so far.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (name.starts_with(".")) {
            continue;
        }
        if (const auto ranges = parseBPMFromFilename(name)) {
            set.clips.push_back(
                ValidationClip::fromTempoRanges(directoryName + "/" + name, *ranges));
        }
    }
    sortByPath(set.clips);
    return set;
}

ValidationSet ValidationSet::createValidationSetFromFiles(
    const std::string& name, const std::vector<std::string>& filePaths) {
    ValidationSet set{.name = name, .clips = {}};
    for (const auto& path : filePaths) {
        // Only the last path component is searched, so a tag in a folder name does not count. The
        // disk is not touched.
        if (const auto ranges =
                parseBPMFromFilename(std::filesystem::path(path).filename().string())) {
            set.clips.push_back(ValidationClip::fromTempoRanges(path, *ranges));
        }
    }
    return set;
}

ValidationSet ValidationSet::createValidationSetFromDirectories(
    const std::string& name, const std::vector<std::string>& directories) {
    ValidationSet set{.name = name, .clips = {}};
    for (const auto& directory : directories) {
        auto part = createValidationSetFromDirectory(directory);
        set.clips.insert(set.clips.end(), std::make_move_iterator(part.clips.begin()),
                         std::make_move_iterator(part.clips.end()));
    }
    // Each part is sorted only within its own directory, so the joined list needs a sort of its
    // own.
    sortByPath(set.clips);
    return set;
}

ValidationSet ValidationSet::createBallroomValidationSet() {
    static constexpr const char* genres[] = {
        "ChaChaCha",  "Jive",  "Quickstep", "Rumba-American", "Rumba-International",
        "Rumba-Misc", "Samba", "Tango",     "VienneseWaltz",  "Waltz"};
    const std::string base = "ballroom/B_1.0/";
    const auto audio = testMediaURL() / (base + "audio");
    const auto annotations = testMediaURL() / (base + "annotations/tempo");
    ValidationSet set{.name = "Ballroom", .clips = {}};
    std::error_code error;
    if (!std::filesystem::is_directory(audio, error)) {
        return set;
    }
    for (const char* genre : genres) {
        // A successful construction clears error, so a missing genre folder does not affect the
        // next one.
        std::filesystem::directory_iterator entries(audio / genre, error);
        if (error) {
            continue;
        }
        for (; !error && entries != std::filesystem::directory_iterator();
             entries.increment(error)) {
            const std::string file = entries->path().filename().string();
            if (!file.ends_with(".wav")) {
                continue;
            }
            // Annotations lie in one folder for all genres: audio/Jive/Media-1.wav is paired with
            // annotations/tempo/Media-1.bpm.
            const auto text = readText(annotations / (file.substr(0, file.size() - 4) + ".bpm"));
            const auto tempo = text ? parseFloat(trimmed(*text)) : std::nullopt;
            // A tempo that is not a positive finite number cannot be judged against.
            if (!tempo || !std::isfinite(*tempo) || *tempo <= 0.0f) {
                continue;
            }
            // These clips carry no alternates, so the tolerance given to isAcceptableBPM has no
            // effect on them.
            set.clips.push_back({.path = base + "audio/" + genre + "/" + file,
                                 .actualTempo = *tempo,
                                 .variance = *tempo * static_cast<float>(tempoTolerance)});
        }
    }
    sortByPath(set.clips);
    return set;
}

}  // namespace kadro
