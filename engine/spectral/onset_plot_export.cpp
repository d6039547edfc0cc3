// Plot-data export of the onset detector: its last run's flux bands, the onset
// analysis of that history and the filtered recording.

#include "spectral/onset_plot_export.h"

#include "diagnostics/logging.h"
#include "diagnostics/plot_files.h"

namespace kadro {

namespace {
// The range passed on to the band files. Split into three bands it gives (6850 - 100) / 3 = 2250
// Hz each, so the edges are 100, 2350, 4600 and 6850.
constexpr float kFluxMinFrequency = 100.0f;
constexpr float kFluxMaxFrequency = 6850.0f;
constexpr const char* kOnsetFileName = "onset_detection.json";
constexpr const char* kOnsetNote =
    "fluxPeaks = flux envelope peaks, refinedPeaks = waveform amplitude peaks (flux + "
    "refinement)";

nlohmann::json peakObjects(const std::vector<OnsetPeak>& peaks) {
    // Starting from an explicit array makes an empty peak list come out as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& peak : peaks) {
        list.push_back({{"index", peak.index},
                        {"magnitude", plot::number(peak.magnitude)},
                        {"timestamp", peak.timestamp}});
    }
    return list;
}
}  // namespace

namespace plot {

// Exceptions derived from std::exception end here as a printed error line, so a caller can go on
// to write its other files. The success line follows writeJson and is skipped when that throws.
void writeOnsetDetectionFile(const std::filesystem::path& directory,
                             const OnsetDetectionData& data) {
    try {
        // timePerSample is the time between neighbouring envelope values, not between audio
        // samples: hop 200 at 22050 Hz gives about 0.00907 s. The hop is cast to float first so
        // that the division is not done on a truncated value.
        nlohmann::json metadata{
            {"sampleRate", number(data.sampleRate)},
            {"hopSize", data.hopSize},
            {"chunkSize", data.chunkSize},
            {"timePerSample", number(static_cast<float>(data.hopSize) / data.sampleRate)},
            {"envelopeType", envelopeTypeName(data.analyser.envelopeType)},
            {"medianWindowSize", data.analyser.medianWindowSize},
            {"thresholdDelta", number(data.analyser.thresholdDelta)},
            {"minInterOnsetInterval", data.analyser.minInterOnsetInterval()},
            {"note", kOnsetNote}};
        nameSourceFile(metadata, data.audioFileName);
        // The member groundTruthPeaks is left out altogether, not written as null or empty, when
        // there is no file name or the lookup finds no beats.
        if (data.audioFileName) {
            if (auto beats = groundTruthBeatTimes(*data.audioFileName)) {
                metadata["groundTruthPeaks"] = *beats;
            }
        }
        const nlohmann::json file{{"metadata", metadata},
                                  {"envelope", numbers(data.envelope)},
                                  {"threshold", numbers(data.threshold)},
                                  {"fluxPeaks", peakObjects(data.fluxPeaks)},
                                  {"peaks", peakObjects(data.peaks)}};
        writeJson(directory / kOnsetFileName, file);
        writeLine("Saved onset detection data: " + std::to_string(data.fluxPeaks.size()) +
                  " flux peaks, " + std::to_string(data.peaks.size()) + " refined peaks");
    } catch (const std::exception& error) {
        writeLine(DiagnosticLevel::error,
                  std::string("Failed to write ") + kOnsetFileName + ": " + error.what());
    }
}

std::string envelopeTypeName(OnsetEnvelopeType type) {
    switch (type) {
        case OnsetEnvelopeType::max:
            return "max";
        case OnsetEnvelopeType::sum:
            return "sum";
        case OnsetEnvelopeType::weighted:
            return "weighted";
    }
    // Reached just for a value outside the three enumerators, which is then written as "weighted".
    return "weighted";
}

}  // namespace plot

// Exports the last detection run, so detectOnsetPeaks must have left a flux history. Envelope,
// threshold and peaks are computed again from that history with the detector's present settings;
// changing a setting between the run and the export changes the file.
void KadroOnsetDetector::savePlotData() {
    if (!lastFluxHistory || lastFluxHistory->empty()) {
        writeLine("No flux history available. Call detectOnsetPeaks(samples:) first.");
        return;
    }
    const auto directory = plot::existingDirectory();
    // Without a directory to write to, the export ends without printing a line of its own.
    if (!directory) {
        return;
    }
    const FluxHistory& history = *lastFluxHistory;
    // The outer vector of the history holds one entry per band, so its size is the band count, not
    // the frame count.
    const auto bandCount = static_cast<int64_t>(history.size());
    plot::writeFluxBandFiles(
        *directory, 1, history,
        {sampleRate, hopSize, chunkSize, kFluxMinFrequency, kFluxMaxFrequency, bandCount}, nullptr,
        currentAudioFileName);

    // A view of lastSamples, not a copy, so that member must stay unchanged until the waveform has
    // been written. If no samples were kept, the optional stays empty and is passed on that way.
    std::optional<std::span<const float>> samples;
    if (lastSamples) {
        samples = std::span<const float>(*lastSamples);
    }
    auto envelope = createOnsetEnvelope(history, envelopeType);
    auto threshold = calculateAdaptiveThreshold(envelope);
    // The same history is analysed twice: without samples and refinement for the flux envelope
    // peaks, then with the samples for the peaks refined on the waveform.
    auto fluxPeaks = detectOnsetPeaksFromFullHistory(history, std::nullopt, false);
    auto peaks = detectOnsetPeaksFromFullHistory(history, samples, true);
    // The analyser member is a reference to this detector, which is fine for a temporary that
    // lives until the call returns. The designated initialisers have to keep the order in which
    // the struct declares its members.
    plot::writeOnsetDetectionFile(*directory, {.sampleRate = sampleRate,
                                               .hopSize = hopSize,
                                               .chunkSize = chunkSize,
                                               .analyser = *this,
                                               .envelope = std::move(envelope),
                                               .threshold = std::move(threshold),
                                               .fluxPeaks = std::move(fluxPeaks),
                                               .peaks = std::move(peaks),
                                               .audioFileName = currentAudioFileName});
    if (filteredSamples) {
        plot::writeWaveformFile(*directory, *filteredSamples, samples, sampleRate);
    }
    // Printed once the writers have returned, even if one of them reported a file it could not
    // write.
    writeLine("Saved onset plot data to " + directory->string());
}

}  // namespace kadro
