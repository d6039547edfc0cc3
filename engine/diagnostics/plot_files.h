#pragma once
// The plain file writers of the plot-data exports: JSON files, per-band flux files and
// float WAVE files. They know nothing of the analysers; each analyser's export (beside
// that analyser) decides what goes in. Every writer of a whole file reports its outcome
// in one printed line and never throws.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kadro::plot {

// The plot-data directory when it exists; otherwise prints "Plot data directory does
// not exist: " with its path and returns nothing.
std::optional<std::filesystem::path> existingDirectory();

// A float as a JSON number with its shortest exact digits (0.1, not 0.100000001).
nlohmann::json number(float value);
nlohmann::json numbers(std::span<const float> values);

// Pretty-printed JSON written to a temporary file beside the target and moved into
// place. Throws std::runtime_error or std::filesystem::filesystem_error.
void writeJson(const std::filesystem::path& target, const nlohmann::json& content);

// Settings of the analysis that produced a flux history.
struct FluxGeometry {
    float sampleRate;
    int64_t hopSize;
    int64_t chunkSize;
    float minFreq;
    float maxFreq;
    int64_t bandCount;
};

// One file per band of the history that holds flux values; selectedPeaks(b) gives the
// band's annotations. The metadata names the analysed file when `audioFileName` is given.
void writeFluxBandFiles(const std::filesystem::path& directory, int64_t setNumber,
                        const std::vector<std::vector<float>>& history,
                        const FluxGeometry& geometry,
                        const std::function<nlohmann::json(int64_t band)>& selectedPeaks,
                        const std::optional<std::string>& audioFileName = std::nullopt);

// Adds "audioFileName" to a file's metadata when the analysed file is known.
void nameSourceFile(nlohmann::json& metadata, const std::optional<std::string>& audioFileName);

// "filtered_waveform.wav": mono 32-bit float samples. With the unfiltered samples it
// first prints both counts and durations, and then `durationNote` when given.
void writeWaveformFile(const std::filesystem::path& directory, std::span<const float> filtered,
                       std::optional<std::span<const float>> original, float sampleRate,
                       const std::optional<std::string>& durationNote = std::nullopt);

// Writes the bytes as the file in one step, as the writers above do: the file appears
// complete or not at all, also when the process is interrupted or killed meanwhile.
// Throws std::runtime_error or std::filesystem::filesystem_error naming the cause.
void writeFileAtomically(const std::filesystem::path& target, const std::string& bytes);

// Writes mono 32-bit float samples as a WAVE file in one step (a temporary file moved
// into place), for programs that export audio. Throws std::runtime_error naming the
// cause when the file cannot be written or the samples do not fit a WAVE file.
void writeFloatWaveFile(const std::filesystem::path& file, std::span<const float> samples,
                        uint32_t sampleRate);

// Files the writers of this process have written, and files they failed to write. The
// writers report a failure in a printed line and go on; a program that must tell its
// user whether an export wrote everything compares the tally before and after it.
struct WriteTally {
    uint64_t written = 0;
    uint64_t failed = 0;
};
WriteTally writeTally();

// The annotated beat times of a clip from "metadata.json" in the test-media directory:
// the first entry whose key ends with the file name. Absent on any failure.
std::optional<std::vector<double>> groundTruthBeatTimes(const std::string& audioFileName);

}  // namespace kadro::plot
