#pragma once
// KadroSpectralFlux: per-band onset strength of a stream of frames. For each frame:
// power spectrum -> linear bands -> log10 band power -> half-wave rectified rise
// since the previous frame, x 1000. Keeps one flux history per band.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "spectral/audible_rise.h"
#include "spectral/kadro_fft.h"

namespace kadro {

// Where the frames of a whole recording start: every hop from 0 while a frame fits,
// plus one last frame ending exactly at the recording's end when the hop grid misses
// it. Empty when no frame fits or the geometry is not positive.
std::vector<int64_t> wholeRecordingFrameStarts(int64_t sampleCount, int64_t chunkSize,
                                               int64_t hopSize);

// The power spectrum that the flux analysers take from one frame: `transform` (whose
// window is prepared) over the frame, with non-finite samples counted as silence so that
// they cannot poison the flux; `cleaned` (transform.size() values) receives the frame
// then. Allocates nothing.
std::span<const float> fluxFramePower(KadroFFT& transform, std::span<const float> frame,
                                      std::span<float> cleaned) noexcept;

class KadroSpectralFlux {
  public:
    // Throws std::invalid_argument for fewer than 1 band or a chunk size that is not a
    // power of two.
    KadroSpectralFlux(float sampleRate, int64_t chunkSize, int64_t numberOfBands,
                      float minFrequency, float maxFrequency);

    float sampleRate() const { return sampleRate_; }
    int64_t chunkSize() const { return chunkSize_; }
    int64_t numberOfBands() const { return numberOfBands_; }
    float minFrequency() const { return minFrequency_; }
    float maxFrequency() const { return maxFrequency_; }

    const std::vector<std::vector<float>>& fluxHistory() const { return fluxHistory_; }
    const std::optional<std::vector<std::vector<float>>>& fullFluxHistory() const {
        return fullFluxHistory_;
    }
    bool saveFullHistory() const { return saveFullHistory_; }
    // Switching on creates the full history when absent; switching off keeps it.
    void setSaveFullHistory(bool save);

    // Newest value of every band whose history is not empty.
    std::vector<float> lastFluxValues() const;
    // Mean of the last frame's log10 band powers.
    float averageMagnitude() const;
    // Whether the power of the last frame over all its bands together (each band's mean
    // power times its width in bins) rose audibly since the frame before
    // (AudibleRiseCounter); false before the second frame.
    bool lastFrameRoseAudibly() const { return lastFrameRose_; }
    // Separate audible rises of that power since construction or reset(): whether the
    // frames hold onsets a listener hears.
    int64_t audibleRises() const { return levelRises_.rises(); }

    // Processes one frame of exactly chunkSize() samples (std::invalid_argument
    // otherwise; non-finite samples count as silence, as in fluxFramePower); returns the
    // upper median of this frame's band flux values.
    float processChunk(std::span<const float> frame);
    // processChunk without recording: the frame is measured as the next of this
    // analyser's stream (measureSpectrum) and its band flux written to `bandFlux`
    // (numberOfBands() values), for callers that keep only what they derive from it.
    // Throws as processChunk does; allocates nothing.
    void measureChunk(std::span<const float> frame, std::span<float> bandFlux);
    // The same step for a frame that has already been transformed: `power` is the
    // frame's power spectrum from a Hamming-windowed KadroFFT of chunkSize() at
    // sampleRate() (chunkSize()/2 values). Analysers of one frame share its transform
    // this way. Allocates nothing once the histories have reached their length.
    float processSpectrum(std::span<const float> power) noexcept;
    // The two halves of processSpectrum, for frames measured by one analyser and kept by
    // another of the same geometry. measureSpectrum takes the frame as the next of this
    // analyser's stream (its flux is the rise since the frame before; the audible-rise
    // state and averageMagnitude() follow it) and writes each band's flux to `bandFlux`
    // (numberOfBands() values) without recording it. recordFlux appends one frame's band
    // flux to the histories. Neither allocates once the histories have reached their
    // length.
    void measureSpectrum(std::span<const float> power, std::span<float> bandFlux) noexcept;
    void recordFlux(std::span<const float> bandFlux) noexcept;
    void trimHistory(int64_t count);
    void reset();
    // Flux of a whole buffer on a hop grid plus a tail frame ending at the buffer's end.
    // Throws std::invalid_argument for a hop below 1.
    const std::vector<std::vector<float>>& processBuffer(std::span<const float> samples,
                                                         int64_t hopSize);

  private:
    float sampleRate_;
    int64_t chunkSize_;
    int64_t numberOfBands_;
    float minFrequency_;
    float maxFrequency_;
    KadroFFT fft_;
    std::vector<LinearBandBins> bandBins_;  // the band layout, fixed at construction
    std::vector<float> lastMagnitudes_;
    bool isFirstFrame_ = true;
    bool lastFrameRose_ = false;
    AudibleRiseCounter levelRises_;
    std::vector<std::vector<float>> fluxHistory_;
    std::optional<std::vector<std::vector<float>>> fullFluxHistory_;
    bool saveFullHistory_ = false;
    std::vector<float> frameValues_;  // this frame's flux per band (numberOfBands_), reused
    std::vector<float> cleaned_;      // a frame with its non-finite samples silenced

    // The power spectrum of a frame of chunkSize_ samples (checked).
    std::span<const float> framePower(std::span<const float> frame, const char* operation);
};

}  // namespace kadro
