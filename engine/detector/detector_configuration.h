#pragma once
// The settings of a BPM detector that an offline worker copies from the detector it
// works for (cloneConfiguration). Every field added here is copied with the rest, so a
// new setting cannot be left out of the copy. Settings that are not copied
// (analysisInterval, the sparseness tunables, maxClampTempo) live in the detector.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "detector/detector_types.h"
#include "detector/tempogram_estimator.h"
#include "spectral/kadro_fft.h"

namespace kadro {

struct DetectorConfiguration {
    float sampleRate = 22050;   // Hz of all audio given to the detector
    int64_t chunkSize = 2048;   // frame length in samples; the analysers' transform size
    int64_t hopSize = 200;      // frame advance in samples; one flux value per band per hop
    float minTempo = 60;        // lowest tempo (BPM) of the folding range
    float maxTempo = 220;       // highest tempo (BPM) of the folding range
    float rangeMultiplier = 1;  // scales a reported tempo in its debug line and validation check
    KadroFFTBandType fftBandType = KadroFFTBandType::linear;  // stored and copied only
    float maxFrequency = 6850;       // upper band edge (Hz) of the analysers; the lower is 100 Hz
    int64_t frequencyBands = 3;      // bands of analyser 1 (multiBand, compressed)
    int64_t frequencyBands2 = 2;     // bands of analyser 2 (wideBand)
    int64_t frequencyBands3 = 14;    // bands of analyser 3 (bassOnly)
    bool reportAllSilence = false;   // report silence at every analysis, not only when it begins
    double fluxHistoryLength = 9.0;  // seconds of flux history that are analysed
    float correlationValueThreshold = 0.17f;  // least normalised autocorrelation of an estimate
    float confidenceThreshold = 2.0f;         // confidence above which far tempo jumps are resisted
    float confidenceDiffThreshold = 20.0f;    // BPM distance accepted even at high confidence
    float silenceThreshold = -2.5f;           // silence level on the average log10 band power
    int64_t recentBPMWindowSize = 18;         // length of the report lists and of the spread window
    float recencyWeightingPower = 2.0f;       // recency weighting of the final tempo
    float algorithmSwitchThreshold = 0.8f;    // spread margin to prefer another algorithm
    float confidenceCorrCutoff = 0;       // correlation from which the high confidence gain applies
    float confidenceLowCorrGain = 1.0f;   // confidence gain below the cutoff
    float confidenceHighCorrGain = 1.0f;  // confidence gain at or above the cutoff
    float confidenceHarmonicLoss = 0;     // confidence lost on a harmonic correction
    float confidenceHarmonicThreshold = 999;  // harmonic corrections happen only below this
    bool allow2XResults = true;               // copied for clients; the analysis ignores it
    float allowedTempoVariance = 2.0f;        // BPM tolerance of a correct report in validation
    float modelSDBias = 0;                    // copied for clients; no effect on the analysis
    bool savePlotData = false;  // diagnostic mode: full histories, annotations, plot export
    float harmonicSearchTolerance = 0.05f;  // relative tolerance of the harmonic support search
    float harmonicBoostFactor = 0.09f;      // weight of harmonic support in peak ranking
    bool useParabolicInterpolation = true;  // refine autocorrelation peaks below one frame
    float longestMeasurePadding = 0;        // copied for clients; no effect on the analysis
    // The algorithms that run at each analysis; bassOnly is off by default.
    std::set<BPMAlgorithmType> enabledAlgorithms{
        BPMAlgorithmType::multiBand, BPMAlgorithmType::wideBand, BPMAlgorithmType::compressed};
    // How tempos are estimated: the windowed analysis by default; with tempogram, the
    // offline estimates (getEstimatedBPM and its variants) use the whole-recording
    // tempogram estimator, and the real-time stream (processRealTimeAudio, the microphone
    // path) reports at each analysis time the tempogram of its newest seconds
    // (LiveTempogram) instead of the windowed analysis' average. Set it before the stream
    // starts.
    TempoMethod tempoMethod = TempoMethod::windowed;
    // The tempogram estimator's settings when it is chosen: a client that knows the
    // tempo range of its music narrows minBPM ... maxBPM, and the estimate is searched
    // there rather than folded into it afterwards.
    TempogramOptions tempogramOptions;
    // Offline estimates also assess their answer (Metrics::assessment): the other tempos
    // with evidence and a confidence. It costs a whole-recording analysis more and keeps
    // the samples of the input until the estimate is done.
    bool assessEstimates = false;
    // Last path component of the file given to the path-based offline API; names plot files.
    std::optional<std::string> currentAudioFileName;

    bool operator==(const DetectorConfiguration&) const = default;
};

}  // namespace kadro
