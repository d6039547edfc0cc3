#pragma once
// BarFinder: where the bars start in a list of tracked beats, when the music says so.
// Bars are heard mostly through two things that happen on their first beat: the harmony
// changes (chords change on the bar far more often than inside it) and the bass or kick
// sounds. Each beat gets a score from both, measured on the audio between it and the
// next beat; the beats per bar (3 or 4) and the phase are the pattern under which the
// first beats of bars stand out most from the rest. Music whose beats show no such
// pattern (a steady click, a drone, too few beats) gets no bars rather than a guess.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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
    // Whether beats this many can show a metre at all: with fewer, find() gives nothing
    // whatever the samples.
    static bool enoughBeats(std::size_t count) { return count >= 3 * minimumBars; }
};

// BarFinder::find for a recording that arrives in blocks, once its beats are known (a
// second reading of it): each beat is measured as soon as the samples from just before it
// to the end of its span are in, so only those are held. find() gives bit for bit what
// BarFinder::find gives for the whole recording.
class BarMeter {
  public:
    BarMeter(float sampleRate, std::vector<Beat> beats);
    ~BarMeter();
    BarMeter(const BarMeter&) = delete;
    BarMeter& operator=(const BarMeter&) = delete;

    // Whether find() reads the samples at all (a rate and beats that can show bars).
    bool wantsSamples() const;
    void append(std::span<const float> samples);
    // Forgets everything appended: the recording starts again.
    void reset();
    // After the last append: the bars of the beats. Call once.
    std::optional<BarGrid> find();

    std::size_t heldSamples() const { return held_.size(); }

  private:
    struct Spectra;
    // The samples one beat's measure reads: [first, end) of the recording.
    struct BeatReach {
        int64_t first;
        int64_t end;
    };
    BeatReach reachOf(std::size_t beat) const;
    void measureReady(bool ended);

    float sampleRate_;
    std::vector<Beat> beats_;
    std::vector<double> intervals_;
    double typicalInterval_ = 0.0;
    std::vector<int64_t> earliestReadFrom_;  // the first sample beat i or a later one reads
    std::unique_ptr<Spectra> spectra_;
    std::vector<float> held_;  // samples from heldFrom_ up to total_
    int64_t heldFrom_ = 0;
    int64_t total_ = 0;
    std::size_t measured_ = 0;  // beats measured so far
    std::vector<double> harmonicChange_;
    std::vector<double> bass_;
    std::array<double, 12> previousChroma_{};
};

}  // namespace kadro
