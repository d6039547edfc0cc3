/*
 * Turns beat times into a smoothed tempo at each beat, and finds the factor of two that brings one
 * tempo to the level of another.
 */
#include "tempo_curve.h"

#include <algorithm>
#include <cmath>

namespace kadro::vamp {

std::vector<TempoPoint> tempoCurve(std::span<const double> beatTimes, double octave) {
    std::vector<TempoPoint> curve;
    if (beatTimes.size() < 2) {
        return curve;
    }
    const std::size_t intervals = beatTimes.size() - 1;
    std::vector<double> around;
    curve.reserve(intervals);
    for (std::size_t beat = 1; beat < beatTimes.size(); ++beat) {
        // Interval k runs from beat k to beat k + 1.
        const std::size_t first = beat > tempoCurveReach ? beat - tempoCurveReach : 0;
        // With 12 beats, beat 6 takes intervals 4 to 7, beat 1 takes 0 to 2 and beat 11 takes 9
        // and 10.
        const std::size_t last = std::min(beat + tempoCurveReach - 1, intervals - 1);
        around.clear();
        for (std::size_t k = first; k <= last; ++k) {
            around.push_back(beatTimes[k + 1] - beatTimes[k]);
        }
        std::sort(around.begin(), around.end());
        const std::size_t n = around.size();
        const double median =
            n % 2 == 1 ? around[n / 2] : 0.5 * (around[n / 2 - 1] + around[n / 2]);
        // Repeated beat times can make the median 0; that beat then gets no point.
        if (median > 0) {
            curve.push_back({beatTimes[beat], octave * 60.0 / median});
        }
    }
    return curve;
}

double octaveBetween(double beatBpm, double bpm) {
    // Written as negations so that NaN gives 1 too.
    if (!(beatBpm > 0) || !(bpm > 0)) {
        return 1.0;
    }
    // From 60 to 130: log2 is about 1.12, rounded to 1, so the factor is 2.
    return std::exp2(std::round(std::log2(bpm / beatBpm)));
}

}  // namespace kadro::vamp
