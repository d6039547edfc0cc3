#pragma once
// How the commands that follow beats (beats, plot) choose the beat level: from the
// whole-recording tempo estimate in the tracker's range, which makes fewer octave and
// two-thirds errors than the tracker's own choice of period.

#include <span>

#include "beats/beat_tracker.h"

namespace kadro::cli {

// Sets `tracking.bpm` from the estimate of the samples (at the loader's rate) within
// tracking's range, unless a tempo is pinned already; a recording too short for an
// estimate leaves the choice to the tracker.
void chooseBeatLevel(std::span<const float> samples, BeatTrackerOptions& tracking);

}  // namespace kadro::cli
