#pragma once
// The onset analysis file of the plot-data export ("onset_detection.json"), written by
// the onset detector's own export and by the BPM detector's, which runs an onset
// analysis over its first analyser's flux history.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "spectral/onset_detector.h"

namespace kadro::plot {

// What goes into "onset_detection.json".
struct OnsetDetectionData {
    float sampleRate;
    int64_t hopSize;
    int64_t chunkSize;
    const KadroOnsetDetector& analyser;  // envelope type, window, delta, spacing
    std::vector<float> envelope;
    std::vector<float> threshold;
    std::vector<OnsetPeak> fluxPeaks;
    std::vector<OnsetPeak> peaks;
    std::optional<std::string> audioFileName;  // looked up in the ground-truth file
};
void writeOnsetDetectionFile(const std::filesystem::path& directory,
                             const OnsetDetectionData& data);

// The name of an envelope type as written in plot files.
std::string envelopeTypeName(OnsetEnvelopeType type);

}  // namespace kadro::plot
