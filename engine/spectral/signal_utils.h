#pragma once
// Shared signal and statistics functions of the tempo and beat analysis: normalised
// autocorrelation, strongest-lag lists, median, modes, percentile, spread, a
// recency-weighted mean, tempo comparisons, biquad filters and small helpers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/monitor.h"

namespace kadro {

using IndexValue = std::pair<int64_t, float>;

// One-sided linear autocorrelation R[k] = sum_p x[p+k] x[p]; with normalize, divided by
// sum x^2 (R[0] = 1). Computed in double precision and rounded once per value.
std::vector<float> kadro_autocorr(std::span<const float> x, bool normalize);
// The n largest values with their indexes, largest first; equal values keep index order.
std::vector<IndexValue> kadro_max_n(std::span<const float> x, int64_t n);
// a[i] /= sum b[j]^2.
void kadro_normalize(std::vector<float>& a, std::span<const float> b);
// Forward-looking moving average with a window that shrinks at the end.
std::vector<float> kadro_smooth(std::span<const float> x, int64_t w);
std::vector<float> kadro_lowpass_filter(std::span<const float> x, float cutoffHz, float sampleRate);
// Two cascaded high-pass sections (fourth order).
std::vector<float> kadro_highpass_filter(std::span<const float> x, float cutoffHz,
                                         float sampleRate);
std::vector<float> kadro_envelope_follower(std::span<const float> x, float attackTimeMs,
                                           float releaseTimeMs, float sampleRate);
// Upper median (element count/2 of the sorted copy). Throws std::invalid_argument when empty.
float kadro_median(std::span<const float> x);
// Most frequent nearest-integer bucket's first value; 0 when empty. Equal counts: the
// bucket created first wins.
float kadro_mode(std::span<const float> x);
// Mean of the largest cluster of values within 1.5 of its running mean, when it holds
// at least minFrequency values.
std::optional<float> kadro_custom_mode(std::span<const float> x, int64_t minFrequency);
float kadro_percentile(std::span<const float> x, float percentile);
bool kadro_is_conservative_harmonic_jump(float bpm, float lastMeasuredTempo, float tolerance);
bool kadro_is_power_of_2(int64_t n);
// Runs the closure once on the main queue after the delay (truncated to nanoseconds).
void kadro_dispatch_delay(double delay, std::function<void()> closure);
// Runs the closure inside the recursive monitor of the lock object.
template <typename F>
void kadro_synchronized(const void* lock, F&& closure) {
    MonitorGuard guard(lock);
    std::forward<F>(closure)();
}
// Prints each value as "%.03f" while debug logging is on.
void kadro_dump_array(std::span<const float> x);

// Array extensions.
inline float median(std::span<const float> x) {
    return kadro_median(x);
}
inline float standardMode(std::span<const float> x) {
    return kadro_mode(x);
}
inline std::optional<float> customMode(std::span<const float> x, int64_t minFrequency) {
    return kadro_custom_mode(x, minFrequency);
}
// Population standard deviation; equal values give exactly 0.
float standardDeviation(std::span<const float> x);
std::optional<float> recencyWeightedAverage(std::span<const float> x, float outlierSigmas,
                                            float power);

// Appends, then drops one element from the front when longer than maximumLength.
template <typename T>
void fixedLengthAppend(std::vector<T>& array, T element, std::size_t maximumLength) {
    array.push_back(std::move(element));
    if (array.size() > maximumLength) {
        array.erase(array.begin());
    }
}

// Float extensions.
bool isNearTempo(float self, float other, float epsilon);
bool isHarmonicWith(float self, float other, float epsilon, float& multiplier);

}  // namespace kadro
