// Plot-data export of the onset detector: its last run's flux bands, the onset
// analysis of that history and the filtered recording.

#include "diagnostics/logging.h"
#include "diagnostics/plot_files.h"
#include "spectral/onset_detector.h"

namespace kadro {

namespace {
// These limits go to the band files along with the band count: three bands are (6850 - 100) / 3 =
// 2250 Hz wide each.
constexpr float kFluxMinFrequency = 100.0f;
constexpr float kFluxMaxFrequency = 6850.0f;
}  // namespace

// Recomputes the onset analysis from the stored flux history, so it needs a finished run and
// describes the latest one.
void KadroOnsetDetector::savePlotData() {
    if (!lastFluxHistory || lastFluxHistory->empty()) {
        writeLine("No flux history available. Call detectOnsetPeaks(samples:) first.");
        return;
    }
    const auto directory = plot::existingDirectory();
    // Prints nothing of its own, as the lookup has already reported the missing directory.
    if (!directory) {
        return;
    }
    const FluxHistory& history = *lastFluxHistory;
    const auto bandCount = static_cast<int64_t>(history.size());
    plot::writeFluxBandFiles(
        *directory, 1, history,
        {sampleRate, hopSize, chunkSize, kFluxMinFrequency, kFluxMaxFrequency, bandCount}, nullptr);

    std::optional<std::span<const float>> samples;
    // The span views lastSamples without copying, so that buffer must stay unchanged until the
    // last writer returns.
    if (lastSamples) {
        samples = std::span<const float>(*lastSamples);
    }
    auto envelope = createOnsetEnvelope(history, envelopeType);
    auto threshold = calculateAdaptiveThreshold(envelope);
    // Picks peaks from the same history twice: here from the flux alone, then with the recording
    // for the refined ones.
    auto fluxPeaks = detectOnsetPeaksFromFullHistory(history, std::nullopt, false);
    auto peaks = detectOnsetPeaksFromFullHistory(history, samples, true);
    // The moves come last because the threshold is computed from the envelope.
    plot::writeOnsetDetectionFile(*directory, {.sampleRate = sampleRate,
                                               .hopSize = hopSize,
                                               .chunkSize = chunkSize,
                                               .analyser = *this,
                                               .envelope = std::move(envelope),
                                               .threshold = std::move(threshold),
                                               .fluxPeaks = std::move(fluxPeaks),
                                               .peaks = std::move(peaks),
                                               .audioFileName = currentAudioFileName});
    // Without filtered samples the waveform file is left out, and the closing line still appears.
    if (filteredSamples) {
        plot::writeWaveformFile(*directory, *filteredSamples, samples, sampleRate);
    }
    writeLine("Saved onset plot data to " + directory->string());
}

}  // namespace kadro
