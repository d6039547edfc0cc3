#pragma once
// KadroBeatDetector: beats from onset peaks and a known tempo. Among all onsets it picks
// the chain that best balances strong onsets against spacing close to the beat period
// (dynamic programming over the onsets), and rates each chosen beat by its relative
// strength and the regularity of its neighbouring intervals.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spectral/onset_detector.h"

namespace kadro {

struct Beat {
    double timestamp = 0.0;   // seconds, on the time axis of the onsets it came from
    float confidence = 0.0f;  // 0 ... 1
    float magnitude = 0.0f;   // the onset's magnitude, unnormalised
};

// The beat with the highest confidence, the earliest in the list among equals; absent
// for an empty list.
std::optional<Beat> best(std::span<const Beat> beats);

// Spread of a beat list's intervals.
struct BeatValidation {
    double avgInterval = 0.0;       // seconds
    double stdDev = 0.0;            // seconds, population form
    float consistencyScore = 0.0f;  // 1 for perfectly even beats, towards 0 as they scatter
};

class KadroBeatDetector {
  public:
    explicit KadroBeatDetector(float sampleRate = 22050.0f, int64_t hopSize = 200);

    float sampleRate;                // carried for diagnostics; the beat search does not use it
    int64_t hopSize;                 // carried for diagnostics; the beat search does not use it
    float tightness = 100.0f;        // weight of the spacing penalty
    float minSearchFactor = 0.5f;    // shortest spacing to a predecessor, in beat periods
    float maxSearchFactor = 2.0f;    // longest spacing to a predecessor, in beat periods
    float minimumConfidence = 0.0f;  // beats below this confidence are dropped
    // Names the analysed file in the plot export's metadata; the beat search does not use it.
    std::optional<std::string> currentAudioFileName;

    // Onsets must be in ascending time. An empty list, a tempo that is not positive, or
    // onsets without any positive strength give no beats. Result in ascending time.
    std::vector<Beat> detectBeats(std::span<const OnsetPeak> from, float bpm) const;
    // Mean and spread of the intervals; zeros for fewer than two beats. The tempo does
    // not enter the result.
    BeatValidation validateBeats(std::span<const Beat> beats, float bpm) const;
    // Writes the beats with this detector's parameters into the plot-data directory
    // (diagnostics; defined with the other plot exports).
    void savePlotData(std::span<const Beat> beats, float bpm) const;
};

}  // namespace kadro
