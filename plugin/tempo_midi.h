#pragma once
// The tempo as a MIDI control change, and the note that marks a beat.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kadro::plugin {

// The multiplier buttons: the reported tempo is sent scaled by ½, 1 or 2.
enum class TempoMultiplier { half = 0, single = 1, twice = 2 };

inline double multiplierFactor(TempoMultiplier multiplier) {
    switch (multiplier) {
        case TempoMultiplier::half:
            return 0.5;
        case TempoMultiplier::twice:
            return 2.0;
        case TempoMultiplier::single:
            break;
    }
    return 1.0;
}

// The multiplier port's value; anything that is not one of the three choices counts as
// the nearest of them (NaN as 1x).
inline TempoMultiplier multiplierFromPort(float value) {
    if (!(value > 0.5f)) {
        return value < 0.5f ? TempoMultiplier::half : TempoMultiplier::single;
    }
    return value < 1.5f ? TempoMultiplier::single : TempoMultiplier::twice;
}

// (BPM x multiplier) - offset, rounded, clamped to the 7 bits of a controller value.
inline uint8_t tempoControllerValue(double bpm, TempoMultiplier multiplier, int64_t offset) {
    const double value =
        std::round(bpm * multiplierFactor(multiplier)) - static_cast<double>(offset);
    if (!(value > 0.0)) {
        return 0;
    }
    return static_cast<uint8_t>(std::min(value, 127.0));
}

// A three-byte MIDI message placed at a frame of the audio stream (counted from
// activation at the host's rate).
struct MidiEvent {
    int64_t frame = 0;
    uint8_t bytes[3] = {0, 0, 0};
};

inline MidiEvent controlChange(int64_t frame, uint8_t controller, uint8_t value) {
    return {frame,
            {0xB0, static_cast<uint8_t>(controller & 0x7F), static_cast<uint8_t>(value & 0x7F)}};
}

// Beats are a short wood-block hit on the General MIDI percussion channel (10), so that
// a drum synth on the beat output plays a metronome.
inline constexpr uint8_t beatNoteChannel = 9;
inline constexpr uint8_t beatNoteNumber = 76;
inline constexpr uint8_t beatNoteVelocity = 100;
inline constexpr double beatNoteSeconds = 0.05;

}  // namespace kadro::plugin
