#pragma once
// KadroOnsetDetector: note onsets of a mono recording. The per-band spectral flux is
// merged into one envelope, an adaptive threshold is laid along it, local maxima above
// the threshold are picked with a minimum spacing, and each peak's time is then moved
// onto the waveform so that onset times are sample-accurate rather than hop-accurate.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spectral/audible_rise.h"

namespace kadro {

// One onset: frame index in the envelope, strength, and time in seconds from the start
// of the analysed samples.
struct OnsetPeak {
    int64_t index = 0;
    float magnitude = 0.0f;
    double timestamp = 0.0;
};

// How the flux bands are merged into one envelope.
enum class OnsetEnvelopeType { max, sum, weighted };

// Filter applied to the recording before the dense waveform search.
enum class WaveformRefinementFilter { lowpass, highpass };

// Per-band flux values, oldest first; every band holds at least as many values as band 0.
using FluxHistory = std::vector<std::vector<float>>;

// The spectral flux of a whole recording as the onset detector computes it, and how many
// separate times its overall level rose audibly (AudibleRiseCounter).
struct OnsetFlux {
    FluxHistory history;
    int64_t audibleRises = 0;
};

class KadroOnsetDetector {
  public:
    KadroOnsetDetector(float sampleRate, int64_t hopSize, int64_t chunkSize, float minTempo,
                       float maxTempo, int64_t numberOfBands);

    // The band the onset flux is measured in, whatever the tempo analysers use.
    static constexpr float fluxMinFrequency = 100.0f;
    static constexpr float fluxMaxFrequency = 6850.0f;

    float sampleRate;
    int64_t hopSize;
    int64_t chunkSize;
    float minTempo;  // stored only
    float maxTempo;  // bounds the minimum onset spacing
    int64_t numberOfBands;
    int64_t medianWindowSize = 15;
    float thresholdPercentile = 60.0f;
    float thresholdDelta = 1.5f;
    float minimumThreshold = 50.0f;
    float minimumThresholdSparse = 300.0f;
    int64_t localMaxWindowSize = 300;
    float localMaxFactor = 0.1f;
    OnsetEnvelopeType envelopeType = OnsetEnvelopeType::weighted;
    float sparsenessFluxThreshold = 30.0f;
    float sparsenessRatioThreshold = 0.68f;
    float waveformRefinementLowPassCutoff = 200.0f;
    float waveformRefinementHighPassCutoff = 260.0f;
    WaveformRefinementFilter waveformRefinementFilter = WaveformRefinementFilter::lowpass;
    int64_t waveformRefinementSearchBackward = 0;  // milliseconds before the flux peak
    int64_t waveformRefinementSearchForward = 80;  // milliseconds after it, without a tempo hint
    std::optional<float> bpmHint;
    // Leftovers of the last run, kept for the diagnostic export.
    std::optional<std::vector<float>> filteredSamples;
    std::optional<FluxHistory> lastFluxHistory;
    std::optional<std::vector<float>> lastSamples;
    // How many separate times the overall level of the last run on samples rose audibly
    // (AudibleRiseCounter); below kMinimumAudibleRises the run found no onsets.
    std::optional<int64_t> lastAudibleRises;
    std::optional<std::string> currentAudioFileName;

    // Frames in a sixteenth note at maxTempo, capped at 30 ms worth of frames.
    int64_t minInterOnsetInterval() const;

    // One value per frame of band 0; empty for an empty history or an empty band 0.
    std::vector<float> createOnsetEnvelope(
        const FluxHistory& from,
        std::optional<OnsetEnvelopeType> envelopeType = std::nullopt) const;
    // How createOnsetEnvelope merges one frame's value of band `band` (of `bands`) into
    // that frame's envelope value so far (0 before the first band).
    static float mergeBand(OnsetEnvelopeType type, float merged, float value, std::size_t band,
                           std::size_t bands) {
        switch (type) {
            case OnsetEnvelopeType::max:
                return std::max(merged, value);
            case OnsetEnvelopeType::sum:
                return merged + value;
            case OnsetEnvelopeType::weighted:
                break;
        }
        // The lowest band weighs 1, each further band 1/B less.
        const float step = -1.0f / static_cast<float>(bands);
        return merged + value * std::fma(static_cast<float>(band), step, 1.0f);
    }
    // True when at least sparsenessRatioThreshold of the frames lie below
    // sparsenessFluxThreshold (few, isolated onsets).
    bool isEnvelopeSparse(std::span<const float> envelope) const;
    // Constant minimumThresholdSparse for a sparse envelope; otherwise a centred
    // percentile window times delta, floored by minimumThreshold and by a fraction of
    // the local maximum.
    std::vector<float> calculateAdaptiveThreshold(std::span<const float> envelope,
                                                  std::optional<int64_t> windowSize = std::nullopt,
                                                  std::optional<float> delta = std::nullopt) const;
    // Strict local maxima above the threshold, accepted greedily in time order with at
    // least minInterval frames between accepted peaks. Frame times.
    std::vector<OnsetPeak> detectPeaks(std::span<const float> envelope,
                                       std::span<const float> threshold,
                                       std::optional<int64_t> minInterval = std::nullopt) const;
    // Envelope, threshold and peaks with the detector's settings; frame times, unrefined.
    std::vector<OnsetPeak> detectOnsetPeaks(const FluxHistory& from) const;
    // As detectOnsetPeaks(from:), then, when samples are given, each peak's time is
    // refined on the waveform and peaks that end up close together are merged. With
    // savePlotData and a dense envelope the filtered recording is kept in filteredSamples.
    std::vector<OnsetPeak> detectOnsetPeaksFromFullHistory(
        const FluxHistory& fluxHistory, std::optional<std::span<const float>> samples,
        bool savePlotData);
    // The flux stage of the pipeline below alone: from 100 Hz to 6850 Hz in numberOfBands
    // bands. Nothing for recordings shorter than one frame or settings the flux analyser
    // refuses. Stores nothing.
    std::optional<OnsetFlux> computeFlux(std::span<const float> samples) const;
    // The whole pipeline on mono samples at sampleRate: flux from 100 Hz to 6850 Hz in
    // numberOfBands bands, then detectOnsetPeaksFromFullHistory. Recordings shorter than
    // one frame give no peaks and leave the stored leftovers untouched; a steady sound,
    // whose level rises audibly fewer than kMinimumAudibleRises times, gives no peaks.
    std::vector<OnsetPeak> detectOnsetPeaks(std::span<const float> samples, bool savePlotData);

    // Writes the last run's flux bands, onset analysis and filtered recording into the
    // plot-data directory (diagnostics; defined with the other plot exports).
    void savePlotData();

  private:
    friend struct OnsetRefinementAccess;  // lets the tests reach the refinement steps
    friend class RecordingOnsetDetector;  // the same steps on a recording in blocks

    // Samples [first, first + values.size()) of a recording of `count` samples: the part
    // of it that a waveform search reads, found at the indexes of the whole recording.
    struct SampleRange {
        std::span<const float> values;
        int64_t first = 0;
        int64_t count = 0;

        float operator[](int64_t index) const {
            return values[static_cast<std::size_t>(index - first)];
        }
        std::span<const float> between(int64_t from, int64_t to) const {
            return values.subspan(static_cast<std::size_t>(from - first),
                                  static_cast<std::size_t>(to - from));
        }
    };
    // The samples [first, end) that a search around a flux peak at `fluxPeakTime` reads,
    // as long as the recording reaches past them (a search near its end reads less).
    struct SearchReach {
        int64_t first;
        int64_t end;
    };

    // Truncation towards zero that saturates at +-2^52 and maps NaN to 0, so that sample
    // positions computed from odd settings or times never overflow.
    static int64_t truncateSaturating(double value);

    // The time of an envelope frame, in seconds from the start of the recording.
    double frameTime(int64_t frame) const;
    // The threshold of a dense envelope at frame i: a centred percentile window (half
    // width percentileHalf) times `multiplier`, floored by minimumThreshold and by
    // localMaxFactor of the maximum over the window of half width maxHalf. `envelope`
    // holds every frame the windows reach; they end where it ends.
    float denseThresholdAt(std::span<const float> envelope, std::size_t i,
                           std::size_t percentileHalf, float multiplier, std::size_t maxHalf) const;
    // Whether a frame is a peak of the envelope above its threshold (before spacing).
    static bool isPeakCandidate(float previous, float value, float next, float threshold) {
        return value > previous && value > next && value > threshold;
    }

    // Forward search window of the dense refinement in milliseconds: a tenth of a beat
    // plus 30 ms when a tempo hint is known, waveformRefinementSearchForward otherwise.
    int64_t effectiveSearchForward() const;
    // The refinement filter over the whole recording, from its first sample.
    std::vector<float> refinementFilter(std::span<const float> samples) const;
    // First strong local maximum of |samples| in a window after the flux peak (150 ms
    // when sparse, 100 ms otherwise); the flux time when nothing qualifies. Samples that
    // are not finite count as silence.
    double findWaveformPeak(std::span<const float> samples, double fluxPeakTime,
                            bool isSparse) const;
    double findWaveformPeak(SampleRange samples, double fluxPeakTime, bool isSparse) const;
    SearchReach waveformPeakReach(double fluxPeakTime, bool isSparse) const;
    struct FilteredPeak {
        double timestamp;
        float amplitude;
    };
    // Strongest local maximum of |filtered| around the flux peak; `filtered` is the
    // refinement filter's output for the whole recording. Amplitude 0 when nothing
    // rises above the silence floor.
    FilteredPeak findWaveformPeakFiltered(std::span<const float> filtered,
                                          double fluxPeakTime) const;
    FilteredPeak findWaveformPeakFiltered(SampleRange filtered, double fluxPeakTime) const;
    SearchReach filteredPeakReach(double fluxPeakTime) const;
    // A dense peak moved to where the filtered search placed it (with its amplitude as
    // its strength), or, where the search placed nothing, to where the attacks of such a
    // peak lie on average.
    void placeDensePeak(OnsetPeak& peak, FilteredPeak found) const;
    // The refined peaks of a sparse or dense envelope with close ones merged.
    static std::vector<OnsetPeak> mergeRefinedPeaks(const std::vector<OnsetPeak>& peaks,
                                                    bool sparse);
    // One peak (the strongest, earliest on ties) per group of peaks lying less than
    // minInterval seconds after the group's first peak.
    static std::vector<OnsetPeak> deduplicatePeaks(const std::vector<OnsetPeak>& peaks,
                                                   double minInterval);
};

}  // namespace kadro
