#pragma once
// The whole-recording tempo estimator: an alternative to the detector's windowed
// analysis for callers that have the whole recording. One onset envelope (log-compressed
// spectral flux) is analysed twice: its autocorrelation, which peaks at the beat period
// and at its multiples (too slow), and a Fourier tempogram averaged over short windows,
// which peaks at the beat rate and at its multiples (too fast). Their product agrees on
// the beat; a log-Gaussian preference for tempos near 120 BPM settles what is left, and
// the bar's echo in the autocorrelation (two or three beats) keeps a triple metre from
// being read at two thirds or three halves of its tempo.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "detector/tempo_candidates.h"
#include "spectral/audible_rise.h"
#include "spectral/hop_framer.h"
#include "spectral/kadro_fft.h"

namespace kadro {

// How an offline estimate is made: the detector's windowed analysis with its octave
// folding, or the whole-recording estimator below.
enum class TempoMethod { windowed, tempogram };

// The names a user gives: "windowed" for the windowed analysis, "tempogram".
std::string_view rawValue(TempoMethod method);
std::optional<TempoMethod> tempoMethodFromRawValue(std::string_view name);
// Every method, in the order in which their names are listed to users.
const std::vector<TempoMethod>& allTempoMethods();

// The tunables of the estimator; the defaults are the ones measured best.
struct TempogramOptions {
    float minBPM = 40;          // slowest tempo reported
    float maxBPM = 240;         // fastest tempo reported
    float preferredBPM = 120;   // centre of the tempo preference
    float priorOctaves = 0.6f;  // its spread (standard deviation) in octaves
    float compression = 10;     // log(1 + compression * |X|) before the flux
    float windowSeconds = 8;    // Fourier tempogram window
    float windowHopSeconds = 2;
    float echoWeight = 0.5f;      // autocorrelation at a bar (2 or 3 beats, then 4 or 6)
    float fourierExponent = 1;    // weight of the tempogram in the product
    float harmonicWeight = 0.5f;  // tempogram at twice the tempo (eighth notes)
    // A slow winner whose bass (30-200 Hz onsets) repeats at half its period at least this
    // strongly (normalised autocorrelation) is read at twice the tempo: a walking bass
    // marks the beat where the accents fall on every other one, as in fast swing, jive or
    // polka. Above 1 never applies.
    float walkingBassCorrelation = 0.3f;

    bool operator==(const TempogramOptions&) const = default;
};

// One estimate: the tempo, how clearly it stands out (0 ... 1: the winner's share of
// the evidence of its best rival a third, half, two thirds ... away is 1 - that share)
// and how far the per-window tempos stray from it (BPM).
struct TempogramEstimate {
    float bpm = 0;
    float confidence = 0;
    float spread = 0;
    // The share of the 8-second windows whose strongest tempo lies within 4 % of it.
    float agreement = 0;
    // The tempos with evidence, this estimate's first (see tempoCandidates).
    std::vector<TempoCandidate> candidates;
    // How strongly the onsets repeat at the beat period: the envelope's normalised
    // autocorrelation at its peak there or at two periods, the stronger (0 ... 1).
    float periodicity = 0;
};

// The estimator's onset front end one frame at a time, for callers that get the audio in
// pieces: per frame the log-compressed magnitudes from 30 Hz to 8 kHz and the sum of
// their rises since the previous frame, and the same sum over the bass (30-200 Hz).
// Frames are frameSize() samples, hopSize() apart. next() allocates nothing.
class TempogramFlux {
  public:
    // Throws std::invalid_argument unless the rate is a positive number.
    TempogramFlux(float sampleRate, float compression);

    std::size_t frameSize() const { return chunk_; }
    std::size_t hopSize() const { return hop_; }
    // The flux of the next frame (frameSize() samples; non-finite ones count as 0); the
    // first frame after construction or reset() has nothing to rise from and gives 0.
    float next(std::span<const float> frame);
    // The bass's share of the last next(): the rises from 30 to 200 Hz (0 on a first frame).
    float bassRise() const { return bassRise_; }
    // Separate audible rises of the frames' overall level (30 Hz to 8 kHz) since
    // construction or reset() (AudibleRiseCounter).
    int64_t audibleRises() const { return levelRises_.rises(); }
    void reset();

  private:
    std::size_t chunk_;
    std::size_t hop_;
    double compression_;
    KadroFFT fft_;
    std::size_t firstBin_;
    std::size_t lastBin_;
    std::size_t lastBassBin_;
    float bassRise_ = 0.0f;
    AudibleRiseCounter levelRises_;
    std::vector<float> frame_;
    std::vector<double> previous_;
    std::vector<double> level_;
    bool first_ = true;
};

// The flux above its mean over the second around each frame (the onset envelope the
// estimator reads), at `framesPerSecond`.
std::vector<float> detrendedFlux(std::span<const float> flux, double framesPerSecond);

// The onset envelopes of one recording, frame for frame: of the whole spectrum the
// estimator weighs, and of its bass alone, which decides between a slow reading and its
// double (TempogramOptions::walkingBassCorrelation).
struct OnsetEnvelopes {
    std::vector<float> all;
    std::vector<float> bass;
    // How many separate times the overall level rose audibly (AudibleRiseCounter).
    int64_t audibleRises = 0;
};

// The onset envelopes of audio that arrives in pieces: frames of TempogramFlux's size, a
// hop apart from the first sample, as many as fit, exactly as onsetEnvelopes() frames all
// the samples at once. Keeps less than a frame's worth of samples beyond the last block
// and three values per frame, so a long recording needs little memory.
class OnsetEnvelopeBuilder {
  public:
    // Throws std::invalid_argument unless the rate is a positive number.
    OnsetEnvelopeBuilder(float sampleRate, float compression);

    void append(std::span<const float> samples);
    // Forgets everything appended.
    void reset();
    uint64_t sampleCount() const { return samples_; }
    // The envelopes of everything appended (each empty when no frame fitted).
    OnsetEnvelopes envelopes() const;

  private:
    TempogramFlux front_;
    HopFramer framer_;
    double framesPerSecond_;
    std::vector<float> flux_;
    std::vector<float> bass_;
    uint64_t samples_ = 0;
};

class TempogramEstimator {
  public:
    explicit TempogramEstimator(TempogramOptions options = {}) : options_(options) {}

    const TempogramOptions& options() const { return options_; }

    // Frames per second of the onset envelope of audio at `sampleRate`.
    static double framesPerSecond(float sampleRate);
    // The onset envelope of mono samples; empty when no frame fits or the rate is not
    // positive.
    std::vector<float> onsetEnvelope(std::span<const float> samples, float sampleRate) const;
    // Both envelopes of mono samples (each empty as onsetEnvelope's would be).
    OnsetEnvelopes onsetEnvelopes(std::span<const float> samples, float sampleRate) const;
    // The estimate from an onset envelope; nothing when the envelope is too short for
    // two periods of the slowest tempo or carries no rhythm (silence, a constant). The
    // bass envelope, when given (as long as the envelope), may double a slow winner; an
    // empty one leaves the winner as it is.
    std::optional<TempogramEstimate> estimateFromEnvelope(
        std::span<const float> envelope, double framesPerSecond,
        std::span<const float> bassEnvelope = {}) const;
    // The estimate from mono samples; nothing, besides, for a steady sound (one whose
    // level rises audibly fewer than kMinimumAudibleRises times), whose flux is only the
    // analysis window's ripple.
    std::optional<TempogramEstimate> estimate(std::span<const float> samples,
                                              float sampleRate) const;
    // The same from the envelopes of a recording (onsetEnvelopes, OnsetEnvelopeBuilder).
    std::optional<TempogramEstimate> estimate(const OnsetEnvelopes& envelopes,
                                              double framesPerSecond) const;
    // The evidence the estimate weighs for every tempo of its range (the tempo preference
    // included); nothing where estimateFromEnvelope gives nothing for lack of rhythm or
    // length.
    std::optional<TempoSalience> salience(std::span<const float> envelope, double fps) const;

  private:
    TempogramOptions options_;
};

}  // namespace kadro
