/*
 * Runs the tempogram estimator on the samples within the tracker's BPM limits and stores its
 * answer as the tracker's tempo; without an answer, the options stay unchanged.
 */
#include "cli/beat_level.h"

#include "audio/audio_loader.h"
#include "detector/tempogram_estimator.h"

namespace kadro::cli {

void chooseBeatLevel(std::span<const float> samples, BeatTrackerOptions& tracking) {
    if (tracking.bpm) {
        return;
    }
    TempogramOptions estimating;
    estimating.minBPM = tracking.minBPM;
    estimating.maxBPM = tracking.maxBPM;
    if (const auto estimate =
            TempogramEstimator(estimating)
                .estimate(samples, static_cast<float>(AudioLoader::targetSampleRate))) {
        tracking.bpm = estimate->bpm;
    }
}

}  // namespace kadro::cli
