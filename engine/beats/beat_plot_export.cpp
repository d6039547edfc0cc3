// Plot-data export of the beat detector: a beat list with the detector's parameters.

#include "beats/beat_detector.h"
#include "diagnostics/logging.h"
#include "diagnostics/plot_files.h"

namespace kadro {

// Does nothing without a plot directory. Inside the try block a standard exception ends as an
// error line, so a failed write does not reach the caller.
void KadroBeatDetector::savePlotData(std::span<const Beat> beats, float bpm) const {
    const auto directory = plot::existingDirectory();
    if (!directory) {
        return;
    }
    const std::string name = "beat_detection.json";
    try {
        // Created as an array explicitly, because a default json value is null and an empty beat
        // list would then not be written as [].
        nlohmann::json list = nlohmann::json::array();
        for (const auto& beat : beats) {
            list.push_back({{"timestamp", beat.timestamp},
                            {"confidence", plot::number(beat.confidence)},
                            {"magnitude", plot::number(beat.magnitude)}});
        }
        // timePerSample holds the seconds per hop: 200 / 22050 is about 0.00907.
        nlohmann::json metadata{
            {"sampleRate", plot::number(sampleRate)},
            {"hopSize", hopSize},
            {"bpm", plot::number(bpm)},
            {"tightness", plot::number(tightness)},
            {"minSearchFactor", plot::number(minSearchFactor)},
            {"maxSearchFactor", plot::number(maxSearchFactor)},
            {"minimumConfidence", plot::number(minimumConfidence)},
            {"timePerSample", plot::number(static_cast<float>(hopSize) / sampleRate)}};
        // Must come before the metadata is moved into the file object below.
        plot::nameSourceFile(metadata, currentAudioFileName);
        const nlohmann::json file{{"metadata", std::move(metadata)}, {"beats", list}};
        plot::writeJson(*directory / name, file);
        // Reached only when writeJson has not thrown, so this line reports a finished write.
        writeLine("Saved beat detection data: " + std::to_string(beats.size()) + " beats at " +
                  floatDescription(bpm) + " BPM");
    } catch (const std::exception& error) {
        writeLine(DiagnosticLevel::error, "Failed to write " + name + ": " + error.what());
    }
}

}  // namespace kadro
