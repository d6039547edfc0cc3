#pragma once
// BarFinder: where the bars start in a list of tracked beats, when the music says so.
// Bars are heard mostly through two things that happen on their first beat: the harmony
// changes (chords change on the bar far more often than inside it) and the bass or kick
// sounds. Each beat gets a score from both, measured on the audio between it and the
// next beat; the beats per bar (3 or 4) and the phase are the pattern under which the
// first beats of bars stand out most from the rest. Music whose beats show no such
// pattern (a steady click, a drone, too few beats) gets no bars rather than a guess.

#include <cstddef>
#include <optional>
#include <span>

#include "beats/beat_detector.h"

namespace kadro {

struct BarGrid {
    int beatsPerBar = 4;
    std::size_t firstDownbeat = 0;  // index into the beats of the first bar start
    // How far the bar starts stand out from the other beats, in standard deviations of
    // the beats' scores (0 ... about 2); bars are reported from minimumContrast up.
    float contrast = 0.0f;

    bool isDownbeat(std::size_t beat) const {
        return beat >= firstDownbeat &&
               (beat - firstDownbeat) % static_cast<std::size_t>(beatsPerBar) == 0;
    }
};

class BarFinder {
  public:
    // Below this the pattern is no clearer than in beats of random music.
    static constexpr float minimumContrast = 0.35f;
    // A metre needs this many whole bars of beats to be inferred at all.
    static constexpr std::size_t minimumBars = 4;
    // Three beats a bar must beat four by this much: four is far more common, and
    // patterns of three also show, weaker, in music in four.
    static constexpr float tripleMargin = 0.1f;

    // The bars of `beats` (ascending times in seconds on the time axis of `samples`,
    // mono at `sampleRate`); absent when no metre can be inferred.
    static std::optional<BarGrid> find(std::span<const float> samples, float sampleRate,
                                       std::span<const Beat> beats);
};

}  // namespace kadro
