// Plot-data export of the BPM detector: the full flux history of each analyser, one
// JSON file per band with the beat annotations of that band, the onset analysis of the
// first analyser's history and the filtered recording.

#include <algorithm>

#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "diagnostics/plot_files.h"
#include "spectral/onset_plot_export.h"

namespace kadro {

namespace {

// Writes the detector's collected histories to plot files, provided that plotting is on and the
// plot directory exists. The flux bands of the three analysers come first, each with the peak
// selections that match its set number and band. The onset analysis of the first history follows,
// and its filtered samples are stored in the detector for the waveform file, so these two steps
// must keep their order. Sections without data are skipped.
constexpr float kFluxMinFrequency = 100.0f;
// Fixed settings of the temporary onset detector, independent of the BPM detector's own chunk size
// and band count.
constexpr int64_t kOnsetChunkSize = 2048;
constexpr int64_t kOnsetBands = 3;

// Keeps the selections made for this analyser that include this band. One selection can name
// several bands and then appears in the file of each. Without recorded selections the result is an
// empty array, not null.
nlohmann::json selectedPeaks(const KadroBPMDetector& detector, int64_t setNumber, int64_t band) {
    nlohmann::json peaks = nlohmann::json::array();
    if (!detector.peakSelections) {
        return peaks;
    }
    for (const auto& selection : *detector.peakSelections) {
        const auto& bands = selection.bandIndices;
        if (selection.setNumber == setNumber &&
            std::find(bands.begin(), bands.end(), band) != bands.end()) {
            peaks.push_back({{"timeSeconds", selection.timeSeconds},
                             {"period", selection.period},
                             {"annotation", selection.annotation}});
        }
    }
    return peaks;
}

// The onset analysis of the first analyser's history, by a temporary onset detector
// set up like the BPM detector. Returns the samples that detector filtered, if any.
std::optional<std::vector<float>> writeOnsetAnalysis(const std::filesystem::path& directory,
                                                     const KadroBPMDetector& detector,
                                                     const FluxHistory& history) {
    KadroOnsetDetector analyser(detector.sampleRate, detector.hopSize, kOnsetChunkSize,
                                detector.minTempo, detector.maxTempo, kOnsetBands);
    auto envelope = analyser.createOnsetEnvelope(history, OnsetEnvelopeType::weighted);
    auto threshold = analyser.calculateAdaptiveThreshold(envelope);
    // The flux peaks get their own envelope, built without naming a type, and a threshold derived
    // from that same envelope rather than from the weighted one above.
    const auto freshEnvelope = analyser.createOnsetEnvelope(history);
    const auto fluxPeaks =
        analyser.detectPeaks(freshEnvelope, analyser.calculateAdaptiveThreshold(freshEnvelope));
    std::optional<std::span<const float>> samples;
    if (detector.fullSamples) {
        // This is a view, not a copy, so the detector's samples must stay unchanged while the
        // analysis runs.
        samples = std::span<const float>(*detector.fullSamples);
    }
    auto peaks = analyser.detectOnsetPeaksFromFullHistory(history, samples, detector.savePlotData);
    plot::writeOnsetDetectionFile(directory, {.sampleRate = detector.sampleRate,
                                              .hopSize = detector.hopSize,
                                              .chunkSize = detector.chunkSize,
                                              .analyser = analyser,
                                              .envelope = std::move(envelope),
                                              .threshold = std::move(threshold),
                                              .fluxPeaks = fluxPeaks,
                                              .peaks = std::move(peaks),
                                              .audioFileName = detector.currentAudioFileName});
    // The explicit move matters: returning a member of a local object would otherwise copy the
    // whole recording.
    return std::move(analyser.filteredSamples);
}

}  // namespace

void KadroBPMDetector::savePlotDataToFiles() {
    if (!savePlotData) {
        return;
    }
    const auto directory = plot::existingDirectory();
    if (!directory) {
        return;
    }
    // Position decides the set number: entry 0 is set 1. Peak selections are matched by the same
    // number, so reordering the entries would attach annotations to the wrong analyser.
    const std::pair<const std::vector<std::vector<float>>*, int64_t> sets[] = {
        {fullFluxHistory(), frequencyBands},
        {fullFluxHistory2(), frequencyBands2},
        {fullFluxHistory3(), frequencyBands3}};
    for (int64_t s = 1; s <= 3; ++s) {
        const auto& [history, bandCount] = sets[s - 1];
        // An analyser that has gathered no history gets no files, and the others are still
        // written.
        if (history == nullptr || history->empty()) {
            continue;
        }
        plot::writeFluxBandFiles(
            *directory, s, *history,
            {sampleRate, hopSize, chunkSize, kFluxMinFrequency, maxFrequency, bandCount},
            [this, s](int64_t band) { return selectedPeaks(*this, s, band); },
            currentAudioFileName);
    }
    if (const auto* history = fullFluxHistory(); history != nullptr && !history->empty()) {
        // This replaces earlier filtered samples, even with nothing if the onset detector produced
        // none, in which case no waveform file is written.
        filteredSamples = writeOnsetAnalysis(*directory, *this, *history);
    }
    if (filteredSamples) {
        std::optional<std::span<const float>> original;
        // The unfiltered recording is optional; without it the waveform file is written from the
        // filtered samples alone.
        if (fullSamples) {
            original = std::span<const float>(*fullSamples);
        }
        plot::writeWaveformFile(
            *directory, *filteredSamples, original, sampleRate,
            "Note: MP3 files may have zero-padding at the end to match container duration");
    }
    writeLine("Saved flux plot data to " + directory->string());
}

}  // namespace kadro
