// Plot-data export of the BPM detector: the full flux history of each analyser, one
// JSON file per band, with the beat annotations of that band.

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "detector/bpm_detector.h"
#include "diagnostics/data_directories.h"
#include "diagnostics/logging.h"

namespace kadro {

namespace {

// Writes text to a temporary file beside the target, then moves it into place.
void writeAtomically(const std::filesystem::path& target, const std::string& text) {
    // The temporary lies in the target's own directory, so the rename needs no move between file
    // systems; a leftover of the same name is truncated.
    const auto temporary = target.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot open " + temporary + " for writing");
        }
        out << text;
        // Flushing here brings out write errors, such as a full disk, while they can still be
        // thrown; the destructor would swallow them. The end of the block closes the stream before
        // the rename.
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    std::filesystem::rename(temporary, target);
}

// Writes one file per entry of history, the entry's index being its band. The range from minFreq
// to maxFreq is divided evenly by bandCount: for 100 to 1000 Hz in 4 bands the width is 225, so
// band 1 of set 1 spans 325 to 550 Hz and goes to flux_set1_band01_325-550Hz.json. Fractions of a
// hertz are cut off in the name and in the metadata's band edges.
void writeFluxBandFiles(const std::filesystem::path& directory, int64_t setNumber,
                        const std::vector<std::vector<float>>& history, float minFreq,
                        float maxFreq, int64_t bandCount, const KadroBPMDetector& detector) {
    for (std::size_t b = 0; b < history.size(); ++b) {
        const float width = (maxFreq - minFreq) / static_cast<float>(bandCount);
        const auto low = static_cast<int>(minFreq + static_cast<float>(b) * width);
        const auto high = static_cast<int>(minFreq + static_cast<float>(b + 1) * width);
        const std::string name =
            strprintf("flux_set%d_band%02d_%d-%dHz.json", static_cast<int>(setNumber),
                      static_cast<int>(b), low, high);
        // Caught per band, so that one failed file is logged and the remaining bands are still
        // tried.
        try {
            // Stays an empty array when no selection matches, so the selectedPeaks key is there
            // regardless.
            nlohmann::json peaks = nlohmann::json::array();
            if (detector.peakSelections) {
                for (const auto& selection : *detector.peakSelections) {
                    const auto& bands = selection.bandIndices;
                    // A selection that names several bands is repeated in the file of each.
                    if (selection.setNumber == setNumber &&
                        std::find(bands.begin(), bands.end(), static_cast<int64_t>(b)) !=
                            bands.end()) {
                        peaks.push_back({{"timeSeconds", selection.timeSeconds},
                                         {"period", selection.period},
                                         {"annotation", selection.annotation}});
                    }
                }
            }
            const nlohmann::json file{
                {"metadata",
                 {{"sampleRate", detector.sampleRate},
                  {"hopSize", detector.hopSize},
                  {"chunkSize", detector.chunkSize},
                  {"minFreq", minFreq},
                  {"maxFreq", maxFreq},
                  {"frequencyBands", bandCount},
                  {"bandIndex", static_cast<int64_t>(b)},
                  {"bandLowFreq", low},
                  {"bandHighFreq", high},
                  {"timePerSample", static_cast<float>(detector.hopSize) / detector.sampleRate}}},
                {"fluxValues", history[b]},
                {"selectedPeaks", peaks}};
            writeAtomically(directory / name, file.dump(2));
        } catch (const std::exception& error) {
            writeLine("Failed to write " + name + ": " + error.what());
        }
    }
}

}  // namespace

// Does nothing unless savePlotData is set. The directory is not created: a missing one is logged
// and ends the export.
void KadroBPMDetector::savePlotDataToFiles() {
    if (!savePlotData) {
        return;
    }
    const std::filesystem::path directory = plotDataDirectory();
    std::error_code ignored;
    if (!std::filesystem::is_directory(directory, ignored)) {
        writeLine("Plot data directory does not exist: " + directory.string());
        return;
    }
    const std::pair<const std::vector<std::vector<float>>*, int64_t> sets[] = {
        {fullFluxHistory(), frequencyBands},
        {fullFluxHistory2(), frequencyBands2},
        {fullFluxHistory3(), frequencyBands3}};
    for (std::size_t s = 0; s < 3; ++s) {
        const auto* history = sets[s].first;
        // A null or empty history yields no files for its set. Set numbers start at 1, so index 0
        // is passed on as set 1 and compared as such with each selection's setNumber.
        if (history != nullptr && !history->empty()) {
            writeFluxBandFiles(directory, static_cast<int64_t>(s + 1), *history, 100.0f,
                               maxFrequency, sets[s].second, *this);
        }
    }
    writeLine("Saved flux plot data to " + directory.string());
}

}  // namespace kadro
