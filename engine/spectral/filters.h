#pragma once
// Biquad low- and high-pass filters and an attack/release envelope follower, as the
// waveform refinement of onsets uses them.

#include <span>
#include <vector>

namespace kadro {

std::vector<float> kadro_lowpass_filter(std::span<const float> x, float cutoffHz, float sampleRate);
// Two cascaded high-pass sections (fourth order).
std::vector<float> kadro_highpass_filter(std::span<const float> x, float cutoffHz,
                                         float sampleRate);
std::vector<float> kadro_envelope_follower(std::span<const float> x, float attackTimeMs,
                                           float releaseTimeMs, float sampleRate);

}  // namespace kadro
