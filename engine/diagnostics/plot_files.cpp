/*
 * Turns analysis results into JSON and WAVE files whose names appear only once their contents are
 * complete. The public writers build the whole file as a string in memory and pass it to
 * writeAtomically, which checks what is already at the target, tries an unnamed file first and
 * falls back to a named temporary. Two process-wide counters record the outcomes, and writeTally
 * reads them. writeJson, writeFileAtomically and writeFloatWaveFile let exceptions reach the
 * caller, while writeFluxBandFiles and writeWaveformFile turn write errors into printed lines.
 * groundTruthBeatTimes goes the other way and reads annotations from a JSON file.
 */
#include "diagnostics/plot_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "diagnostics/data_directories.h"
#include "diagnostics/logging.h"
#include "platform/index_math.h"

namespace kadro::plot {

namespace {

constexpr const char* kWaveformFileName = "filtered_waveform.wav";

// A name for the temporary file that no other writer (thread or process) uses.
std::filesystem::path temporaryBeside(const std::filesystem::path& target) {
    // The process id separates processes and the atomic counter separates threads. The suffix goes
    // after the full target path, so the temporary shares the target's directory and a rename
    // never crosses file systems.
    static std::atomic<unsigned> counter{0};
    return target.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Reads errno for the message, so call it directly after the failed system call, before anything
// else can change errno.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

void writeAll(int fd, const std::string& bytes, const std::filesystem::path& shownAs) {
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop resumes at the first unwritten one.
    // Empty input makes no call at all.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, because the loop would otherwise repeat without advancing.
        if (n <= 0) {
            fail("cannot write", shownAs);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Closes the descriptor on every path out.
struct Descriptor {
    // Owned by this object; a negative value means the open failed and there is nothing to close.
    // Do not copy a Descriptor, since both copies would close the same number.
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Writes the bytes into a file without a name in the target's directory and names it
// only when complete: a run that is interrupted or killed meanwhile leaves nothing
// behind. False when the file system cannot make such files.
bool writeUnnamedThenLink(const std::filesystem::path& target, const std::string& bytes) {
    // A bare file name has an empty parent path, which open would reject, so the current directory
    // stands in for it.
    const auto directory = target.has_parent_path() ? target.parent_path() : ".";
    Descriptor file{::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)};
    if (file.fd < 0) {
        // Only these codes lead to the named fallback. Others, such as a missing directory or
        // denied access, would stop the fallback as well, so they are thrown here with their
        // cause.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            return false;
        }
        fail("cannot open a file for writing in", directory);
    }
    writeAll(file.fd, bytes, target);
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    // AT_SYMLINK_FOLLOW makes linkat go through the /proc entry to the open file; without it the
    // call would try to link the /proc symlink itself. linkat never overwrites, so an existing
    // target shows up as EEXIST.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;  // a new file: named in one step
    }
    if (errno != EEXIST) {
        fail("cannot create", target);
    }
    // Replacing a file: a name for the instant between the link and the rename.
    const auto temporary = temporaryBeside(target);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        fail("cannot create", temporary);
    }
    // rename swaps the target in one step, so readers see either the old file or the new one.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        // unlink may change errno, so the rename's error is put back for fail to report.
        errno = error;
        fail("cannot replace", target);
    }
    return true;
}

// For file systems without unnamed files: a named temporary, made exclusively and never
// through a link, moved into place when complete.
void writeNamedThenRename(const std::filesystem::path& target, const std::string& bytes) {
    const auto temporary = temporaryBeside(target);
    try {
        {
            // The inner scope closes the file before the rename, and also before the cleanup below
            // when writing throws.
            Descriptor file{::open(temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
            if (file.fd < 0) {
                fail("cannot open", temporary);
            }
            writeAll(file.fd, bytes, temporary);
        }
        std::filesystem::rename(temporary, target);
    } catch (...) {
        // The error_code overload keeps a failed cleanup from throwing and hiding the original
        // exception.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

// Counted once per writeAtomically call, plus the rejections writeWaveformFile makes before it
// gets that far. Atomic because writers may run on several threads.
std::atomic<uint64_t> filesWritten{0};
std::atomic<uint64_t> filesFailed{0};

// Only a regular file that its user may write is ever replaced: a rename over a device
// node, a FIFO or a protected file would destroy what is there, whoever runs this.
void checkReplaceable(const std::filesystem::path& target) {
    struct stat existing {};
    // Usually this means there is no such file yet. Any other stat error is left for the write
    // itself to run into.
    if (::stat(target.c_str(), &existing) != 0) {
        return;
    }
    if (!S_ISREG(existing.st_mode)) {
        throw std::runtime_error("cannot replace " + target.string() + ": not a regular file");
    }
    // access alone would let root replace a file with mode 0444, so the mode bits are tested as
    // well: a file with no write bit set is refused for everyone.
    if ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        ::access(target.c_str(), W_OK) != 0) {
        throw std::runtime_error("cannot replace " + target.string() + ": Permission denied");
    }
}

void writeAtomically(const std::filesystem::path& target, const std::string& bytes) {
    // The check comes first so that a refused target costs no writing. The exception is counted
    // and passed on, leaving the caller to print it or let it through.
    try {
        checkReplaceable(target);
        if (!writeUnnamedThenLink(target, bytes)) {
            writeNamedThenRename(target, bytes);
        }
    } catch (...) {
        ++filesFailed;
        throw;
    }
    ++filesWritten;
}

// Truncation towards zero that saturates instead of overflowing; NaN gives 0.
int truncatedFrequency(float value) {
    // INT_MAX itself has no float form and would round up to 2^31, which does not fit an int.
    // Floats just below 2^31 are 128 apart, hence 2147483520.
    constexpr int highest = 2147483520;  // the largest float below 2^31
    return static_cast<int>(clampedIndex(value, std::numeric_limits<int>::min(), highest));
}

// Callers name T explicitly because it fixes the field width: a plain literal 3 would deduce int
// and append four bytes where the format wants two. As uint32_t, 18 becomes the bytes 18, 0, 0, 0.
template <typename T>
void putLittleEndian(std::string& out, T value) {
    if constexpr (std::endian::native == std::endian::big) {
        auto bytes = std::bit_cast<std::array<char, sizeof(T)>>(value);
        std::reverse(bytes.begin(), bytes.end());
        out.append(bytes.data(), bytes.size());
    } else {
        out.append(reinterpret_cast<const char*>(&value), sizeof(T));
    }
}

// A RIFF/WAVE file of 32-bit IEEE float mono samples in the extended form (format
// chunk with its size field, "fact" chunk) that readers of float WAVE files expect.
std::string floatWave(std::span<const float> samples, uint32_t rate) {
    // The cast is exact only because both callers first check the sample count against the 32-bit
    // limit.
    const auto dataBytes = static_cast<uint32_t>(samples.size() * sizeof(float));
    std::string out;
    out.reserve(58 + dataBytes);
    out += "RIFF";
    // The RIFF size leaves out its own 8 leading bytes. Two samples give 8 data bytes, a size
    // field of 58 and a file of 66 bytes.
    putLittleEndian<uint32_t>(out, 4 + (8 + 18) + (8 + 4) + (8 + dataBytes));
    out += "WAVE";
    out += "fmt ";
    putLittleEndian<uint32_t>(out, 18);
    putLittleEndian<uint16_t>(out, 3);  // IEEE float
    putLittleEndian<uint16_t>(out, 1);  // mono
    putLittleEndian<uint32_t>(out, rate);
    putLittleEndian<uint32_t>(out, rate * 4);  // bytes per second
    putLittleEndian<uint16_t>(out, 4);         // bytes per frame
    putLittleEndian<uint16_t>(out, 32);        // bits per sample
    putLittleEndian<uint16_t>(out, 0);         // no extension
    out += "fact";
    putLittleEndian<uint32_t>(out, 4);
    putLittleEndian<uint32_t>(out, static_cast<uint32_t>(samples.size()));
    out += "data";
    putLittleEndian<uint32_t>(out, dataBytes);
    for (const float sample : samples) {
        putLittleEndian<float>(out, sample);
    }
    return out;
}

}  // namespace

void writeFloatWaveFile(const std::filesystem::path& file, std::span<const float> samples,
                        uint32_t sampleRate) {
    constexpr std::size_t headerBytes = 58;
    // Allows at most 1073741809 samples: their 4294967236 bytes plus the header still fit in 32
    // bits, so no size field can wrap.
    if (samples.size() > (std::numeric_limits<uint32_t>::max() - headerBytes) / sizeof(float)) {
        throw std::runtime_error("too many samples for a WAVE file");
    }
    writeAtomically(file, floatWave(samples, sampleRate));
}

void writeFileAtomically(const std::filesystem::path& target, const std::string& bytes) {
    writeAtomically(target, bytes);
}

WriteTally writeTally() {
    // The two loads are separate, so a write finishing between them may show in one count only.
    // Compare tallies when no writer is running.
    return {filesWritten.load(), filesFailed.load()};
}

std::optional<std::filesystem::path> existingDirectory() {
    const auto directory = plotDataDirectory();
    std::error_code ignored;
    // With the error_code overload, a path that cannot be examined counts as missing instead of
    // throwing.
    if (!std::filesystem::is_directory(directory, ignored)) {
        writeLine("Plot data directory does not exist: " + directory.string());
        return std::nullopt;
    }
    return directory;
}

nlohmann::json number(float value) {
    if (!std::isfinite(value)) {
        return nullptr;  // JSON has no such numbers
    }
    char buffer[32];
    // to_chars gives the fewest digits that identify the float, and reading them back as a double
    // makes the JSON text equally short. Widening 0.1f directly would print 0.10000000149011612.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    double shortest = 0.0;
    std::from_chars(buffer, result.ptr, shortest);
    return shortest;
}

nlohmann::json numbers(std::span<const float> values) {
    // Starting from array() makes empty input come out as [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const float value : values) {
        list.push_back(number(value));
    }
    return list;
}

void writeJson(const std::filesystem::path& target, const nlohmann::json& content) {
    // Invalid UTF-8, possible in a file name, is replaced in the output; the default handler would
    // throw.
    writeAtomically(target, content.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void writeFluxBandFiles(const std::filesystem::path& directory, int64_t setNumber,
                        const std::vector<std::vector<float>>& history,
                        const FluxGeometry& geometry,
                        const std::function<nlohmann::json(int64_t band)>& selectedPeaks,
                        const std::optional<std::string>& audioFileName) {
    const float span = geometry.maxFreq - geometry.minFreq;
    const auto bands = static_cast<float>(geometry.bandCount);
    std::size_t emptyBands = 0;
    for (std::size_t index = 0; index < history.size(); ++index) {
        const auto b = static_cast<int64_t>(index);
        // Bands split the range evenly: 100 to 6850 Hz in 3 bands gives edges 100, 2350, 4600 and
        // 6850. The upper edge uses the same formula with b + 1, so neighbours agree. The history
        // should hold bandCount entries, or the edges will not match the range.
        const int low = truncatedFrequency(geometry.minFreq + static_cast<float>(b) * span / bands);
        const int high =
            truncatedFrequency(geometry.minFreq + static_cast<float>(b + 1) * span / bands);
        const std::string name =
            strprintf("flux_set%d_band%02d_%d-%dHz.json", static_cast<int>(setNumber),
                      static_cast<int>(b), low, high);
        if (history[index].empty()) {
            // A band without values (its analyser never ran) plots nothing; an empty
            // file would only hide that.
            ++emptyBands;
            continue;
        }
        // The try sits inside the loop so that one band's failure, including an exception from
        // selectedPeaks, does not stop the remaining bands.
        try {
            // The float settings pass through number, so a sample rate of 0 makes timePerSample
            // null instead of breaking the JSON. At 22050 Hz a hop of 256 gives about 0.0116 s.
            nlohmann::json metadata{{"sampleRate", number(geometry.sampleRate)},
                                    {"hopSize", geometry.hopSize},
                                    {"chunkSize", geometry.chunkSize},
                                    {"minFreq", number(geometry.minFreq)},
                                    {"maxFreq", number(geometry.maxFreq)},
                                    {"frequencyBands", geometry.bandCount},
                                    {"bandIndex", b},
                                    {"bandLowFreq", low},
                                    {"bandHighFreq", high},
                                    {"timePerSample", number(static_cast<float>(geometry.hopSize) /
                                                             geometry.sampleRate)}};
            nameSourceFile(metadata, audioFileName);
            // metadata is moved from here, so additions to it must come earlier. An empty
            // selectedPeaks function would throw if called, so it yields an empty list instead.
            const nlohmann::json file{
                {"metadata", std::move(metadata)},
                {"fluxValues", numbers(history[index])},
                {"selectedPeaks", selectedPeaks ? selectedPeaks(b) : nlohmann::json::array()}};
            writeJson(directory / name, file);
        } catch (const std::exception& error) {
            writeLine("Failed to write " + name + ": " + error.what());
        }
    }
    if (emptyBands > 0) {
        writeLine(strprintf("Flux set %d: %zu of %zu bands hold no values; no files for them",
                            static_cast<int>(setNumber), emptyBands, history.size()));
    }
}

void nameSourceFile(nlohmann::json& metadata, const std::optional<std::string>& audioFileName) {
    // When the name is unknown the key is left out, not set to null.
    if (audioFileName) {
        metadata["audioFileName"] = *audioFileName;
    }
}

void writeWaveformFile(const std::filesystem::path& directory, std::span<const float> filtered,
                       std::optional<std::span<const float>> original, float sampleRate,
                       const std::optional<std::string>& durationNote) {
    const std::string name = kWaveformFileName;
    // The original samples serve only for these printed lines; just the filtered ones reach the
    // file.
    if (original) {
        writeLine("Waveform sample counts - Original: " + std::to_string(original->size()) +
                  ", Filtered: " + std::to_string(filtered.size()));
        const auto rate = static_cast<double>(sampleRate);
        writeLine(strprintf("Waveform durations - Original: %.3fs, Filtered: %.3fs",
                            static_cast<double>(original->size()) / rate,
                            static_cast<double>(filtered.size()) / rate));
        if (durationNote) {
            writeLine(*durationNote);
        }
    }
    const float roundedRate = std::round(sampleRate);
    // Written as a negated range so that NaN is rejected too. The upper bound keeps rate * 4, the
    // header's bytes per second, within 32 bits; a rate such as 0.4 rounds to 0 and is refused.
    if (!(roundedRate >= 1.0f && roundedRate <= 4294967040.0f / 4.0f)) {
        // Counted by hand because writeAtomically is not reached. The catch below must not count,
        // since writeAtomically has already done so.
        ++filesFailed;
        writeLine("Failed to create audio format for " + name);
        return;
    }
    constexpr std::size_t headerBytes = 58;
    if (filtered.size() > (std::numeric_limits<uint32_t>::max() - headerBytes) / sizeof(float)) {
        ++filesFailed;
        writeLine("Failed to create audio buffer for " + name);
        return;
    }
    try {
        writeAtomically(directory / name, floatWave(filtered, static_cast<uint32_t>(roundedRate)));
        writeLine("Saved " + name + ": " + std::to_string(filtered.size()) + " samples at " +
                  floatDescription(sampleRate) + " Hz");
    } catch (const std::exception& error) {
        writeLine("Failed to write " + name + ": " + error.what());
    }
}

std::optional<std::vector<double>> groundTruthBeatTimes(const std::string& audioFileName) {
    // Every key ends with the empty string, so without this test the first entry would match.
    if (audioFileName.empty()) {
        return std::nullopt;
    }
    std::ifstream in(testMediaDirectory() / "metadata.json", std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The file's own member order decides which of several matching entries wins.
    const auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    // Parsing runs with exceptions off: malformed or empty text gives a discarded value, which is
    // not an object and ends here.
    if (!parsed.is_object()) {
        return std::nullopt;
    }
    // The whole file is checked before the search, so one entry that is not an object voids the
    // lookup even if a match comes before it.
    for (const auto& [key, value] : parsed.items()) {
        if (!value.is_object()) {
            return std::nullopt;
        }
    }
    for (const auto& [key, value] : parsed.items()) {
        // Keys may carry a leading path: "clips/song.mp3" matches "song.mp3".
        if (!key.ends_with(audioFileName)) {
            continue;
        }
        const auto beats = value.find("beatTime");
        // The first match decides: if it has no beat list, later matches are not tried.
        if (beats == value.end() || !beats->is_array()) {
            return std::nullopt;
        }
        std::vector<double> times;
        for (const auto& time : *beats) {
            // One entry that is not a number voids the list, so callers never get a partial one.
            // An empty array still returns an empty vector, distinct from nullopt.
            if (!time.is_number()) {
                return std::nullopt;
            }
            times.push_back(time.get<double>());
        }
        return times;
    }
    return std::nullopt;
}

}  // namespace kadro::plot
