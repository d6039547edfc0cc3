#pragma once
// The local tempo of a recording over time, read from its tracked beats: at each beat,
// 60 over the median of the beat intervals around it, so that one misplaced beat does not
// show as a jump of the tempo.

#include <span>
#include <vector>

namespace kadro::vamp {

struct TempoPoint {
    double time = 0;  // seconds: the beat's
    double bpm = 0;
};

// The intervals taken on either side of a beat.
inline constexpr int tempoCurveReach = 2;

// One point per beat from the second on (the first has no interval before it), each the
// median of the intervals that end at most tempoCurveReach beats before it and begin at
// most tempoCurveReach beats after it; `beatTimes` ascending, seconds. The tempo is
// scaled by `octave` (a power of two), so that the curve lies at the level of a tempo
// reported beside it.
std::vector<TempoPoint> tempoCurve(std::span<const double> beatTimes, double octave = 1.0);

// The power of two that brings `beatBpm` nearest to `bpm` (1 when either is not positive).
double octaveBetween(double beatBpm, double bpm);

}  // namespace kadro::vamp
