#pragma once
// KadroBPMDetector: the tempo estimator. Mono float audio becomes per-band spectral
// flux (three analysers), the recent flux history is autocorrelated by up to four
// analysis algorithms, and the chosen estimate is stabilised against octave errors
// and outliers before it is reported with a correlation, a spread and a status.
//
// Entry points: the real-time stream (startStreaming, processRealTimeAudio,
// stopStreaming), file playback (startFromFile) and one-shot offline estimation
// (getEstimatedBPM and its variants). Hold a detector in a std::shared_ptr when using
// the stream API, so that pending work items can hold it weakly.
//
// The chunk-level entry points (processStreamingSamples, handleMicAudio, processChunk,
// analyzeAudioChunk, calculateFlux) set a detector that was never set up up on first
// use, so they are safe on a freshly constructed detector.

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "detector/analysis_algorithm.h"
#include "detector/detector_types.h"
#include "platform/serial_queue.h"
#include "spectral/kadro_fft.h"
#include "spectral/kadro_spectral_flux.h"
#include "spectral/signal_utils.h"

namespace kadro {

class KadroBPMDetector : public std::enable_shared_from_this<KadroBPMDetector> {
  public:
    // What one real-time call returns.
    struct AnalysisResult {
        std::optional<float> bpm;
        std::optional<float> sd;
        std::optional<float> corr;
        KadroBPMDetectionStatus status = KadroBPMDetectionStatus::noBeatDetected;
    };
    // One algorithm's candidate: octave-normalised result and its spread against the
    // recent reports.
    struct AlgorithmSelectionResultType {
        BPMAlgorithmType algorithmType;
        KadroBPMDetectorAnalysisResult result;
        float sd = 0;
    };
    using EstimationError = kadro::EstimationError;
    struct MediaBPM {
        double timeStamp;
        float bpm;
    };
    struct PeakSelection {
        double timeSeconds;
        int64_t period;
        int64_t setNumber;
        std::vector<int64_t> bandIndices;
        std::string annotation;
    };
    struct Metrics {
        float bpm;
        float corr;
        float sd;
    };
    // Result of the single-series correlation analysis: all present, only the
    // correlation (peak too weak), or nothing.
    struct CorrelationResult {
        std::optional<float> correlationValue;
        std::optional<float> bpm;
        std::optional<float> timeSignatureFactor;
        std::optional<int64_t> period;
    };

    using BeatDetectionHandler = std::function<void(double, KadroBPMDetectionStatus, float)>;
    using BeatTimingHandler = std::function<void(double, float)>;
    using FileAnalysisCompletionHandler =
        std::function<void(std::optional<std::vector<MediaBPM>>, std::optional<float>,
                           std::optional<float>, std::optional<float>)>;
    using AudioInputHandler = std::function<void(double, std::span<const float>)>;

    KadroBPMDetector();
    virtual ~KadroBPMDetector();
    KadroBPMDetector(const KadroBPMDetector&) = delete;
    KadroBPMDetector& operator=(const KadroBPMDetector&) = delete;

    // Seconds of audio that must be seen before any analysis, and the minimum length
    // of offline input; shared by all detectors.
    static inline std::atomic<double> minAnalysisTime{8.5};

    // Configuration.
    float sampleRate = 22050;
    int64_t chunkSize = 2048;
    int64_t hopSize = 200;
    float minTempo = 60;
    float maxTempo = 220;
    float rangeMultiplier = 1;
    KadroFFTBandType fftBandType = KadroFFTBandType::linear;
    float maxFrequency = 6850;
    int64_t frequencyBands = 3;
    int64_t frequencyBands2 = 2;
    int64_t frequencyBands3 = 14;
    std::unique_ptr<KadroSpectralFlux> spectralFlux1;
    std::unique_ptr<KadroSpectralFlux> spectralFlux2;
    std::unique_ptr<KadroSpectralFlux> spectralFlux3;
    BeatDetectionHandler beatDetectionHandler;
    BeatTimingHandler beatTimingHandler;
    FileAnalysisCompletionHandler fileAnalysisCompletionHandler;
    AudioInputHandler audioInputHandler;
    std::optional<KadroBPMDetectionStatus> lastStatus;
    bool reportAllSilence = false;
    double fluxHistoryLength = 9.0;
    std::optional<std::vector<double>> fluxTimeStamps;
    bool savePlotData = false;
    std::optional<std::vector<float>> fullSamples;
    std::optional<std::vector<float>> filteredSamples;
    std::optional<std::string> currentAudioFileName;
    std::optional<std::vector<PeakSelection>> peakSelections;
    float correlationValueThreshold = 0.17f;
    std::optional<std::vector<float>> queuedSamples;
    int64_t queuedSamplesPtr = 0;
    std::optional<double> savedTimeStamp;
    float internalConfidence = 0;
    float confidenceThreshold = 2.0f;
    float confidenceDiffThreshold = 20.0f;
    std::optional<float> lastMeasuredTempo;
    float silenceThreshold = -2.5f;
    std::optional<std::vector<float>> avgMagnitudeHistory;
    double analysisInterval = 1.0;
    std::optional<double> lastAnalyzeTime;
    std::optional<double> startTime;
    int64_t recentBPMWindowSize = 18;
    float recencyWeightingPower = 2.0f;
    float algorithmSwitchThreshold = 0.8f;
    std::set<BPMAlgorithmType> enabledAlgorithms{
        BPMAlgorithmType::multiBand, BPMAlgorithmType::wideBand, BPMAlgorithmType::compressed};
    std::map<BPMAlgorithmType, std::shared_ptr<const BPMAnalysisAlgorithm>> algorithmRegistry;
    std::optional<double> lastBeatTimestamp;
    std::optional<double> nextExpectedBeatTimestamp;
    bool isBeatTrackingActive = false;
    std::atomic<bool> isStreamingActive{false};
    std::vector<float> lastReportedBPMs;
    std::vector<float> lastReportedCorrs;
    std::vector<float> lastReportedSDs;
    int64_t bpmGenerationCounter = 0;
    std::optional<float> currentTimeSignatureFactor;
    std::optional<std::string> mediaPath;
    double mediaStartTime = 0;
    double mediaEndTime = 0;
    std::optional<std::vector<MediaBPM>> mediaBPMs;
    // Set by a validating client; its presence marks a validation run.
    std::shared_ptr<std::counting_semaphore<>> validationSemaphore;
    std::optional<std::vector<std::function<void()>>> tests;
    std::optional<std::vector<std::function<void()>>> testSets;
    int64_t testTotal = 0;
    int64_t testCorrect = 0;
    std::optional<std::vector<float>> testSetResults;
    float testActualTempo = 0;
    std::optional<std::string> currentTestName;
    std::optional<std::string> currentTestSetName;
    bool allow2XResults = true;
    float allowedTempoVariance = 2.0f;
    std::optional<std::vector<std::pair<std::string, float>>> finalReportSetResults;
    std::optional<std::map<std::string, std::vector<std::pair<std::string, float>>>>
        finalReportTestResults;
    float finalOverallAccuracy = 0;
    float modelSDBias = 0;
    float sparsenessThreshold = 25;
    float sparsenessRatio = 0.32f;
    float harmonicSearchTolerance = 0.05f;
    float harmonicBoostFactor = 0.09f;
    bool useParabolicInterpolation = true;
    float confidenceCorrCutoff = 0;
    float confidenceLowCorrGain = 1.0f;
    float confidenceHighCorrGain = 1.0f;
    float confidenceHarmonicLoss = 0;
    float confidenceHarmonicThreshold = 999;
    float longestMeasurePadding = 0;

    // Ceiling for returned tempos.
    virtual float maxClampTempo() const { return maxClampTempo_; }
    virtual void setMaxClampTempo(float value) { maxClampTempo_ = value; }

    SerialQueue& streamingQueue() const { return *streamingQueue_; }

    // Derived values (single precision).
    const std::vector<std::vector<float>>* fluxHistory() const;
    const std::vector<std::vector<float>>* fluxHistory2() const;
    const std::vector<std::vector<float>>* fluxHistory3() const;
    const std::vector<std::vector<float>>* fullFluxHistory() const;
    const std::vector<std::vector<float>>* fullFluxHistory2() const;
    const std::vector<std::vector<float>>* fullFluxHistory3() const;
    int64_t magHistoryLength() const;
    bool needsFFT1() const;
    bool needsFFT2() const;
    bool needsFFT3() const;
    float minMeasureDuration() const;
    float minMeasurePeriod() const;
    float maxMeasureDuration() const;
    float maxMeasurePeriod() const;
    float maxBeatPeriod() const;
    float minBeatPeriod() const;

    // Lifecycle.
    virtual void setupCommon();
    virtual void clearHistory();
    void resetAll();
    virtual void cloneConfiguration(KadroBPMDetector& into) const;
    virtual void enablePlotDataSaving();
    bool isTesting() const { return validationSemaphore != nullptr; }

    // Real-time stream.
    void startStreaming();
    void stopStreaming();
    std::future<AnalysisResult> processRealTimeAudio(std::vector<float> newSamples,
                                                     double timestamp);
    void processStreamingSamples(std::span<const float> newSamples, double baseTimeStamp);
    void handleMicAudio(double timeStamp, int64_t numberOfFrames, std::span<const float> samples);
    void processChunk(std::span<const float> samples, int64_t start, int64_t length,
                      std::optional<double> explicitTimeStamp = std::nullopt);
    virtual void analyzeAudioChunk(double timeStamp, std::span<const float> samples);
    virtual float calculateFlux(std::span<const float> samples);
    std::pair<bool, float> isSilence() const;

    // Autocorrelation analysis.
    CorrelationResult performSingleCorrelationAnalysis(std::span<const float> fluxValues);
    float refinePeak(std::span<const float> autocorr, int64_t peakIndex) const;
    float scoreHarmonicSupport(int64_t period, std::span<const IndexValue> peaks) const;
    std::optional<float> estimatedTimeSigFactor(std::span<const IndexValue> corrTuples) const;
    double mapInterval(double interval) const;
    std::optional<KadroBPMDetectorAnalysisResult> performMultiBandCorrelationAnalysis(
        double timeStamp, const std::vector<std::vector<float>>& fluxHistory, int64_t bandCnt);
    std::optional<KadroBPMDetectorAnalysisResult> performCompressedCorrelationAnalysis(
        double timeStamp);
    std::vector<double> findBeatLocations(int64_t period,
                                          const std::vector<std::vector<float>>& fluxHistory,
                                          std::span<const int64_t> bandIndices,
                                          double currentTime) const;

    // Algorithm selection.
    void doAnalysis(double timeStamp);
    std::optional<AlgorithmSelectionResultType> selectBestAlgorithm(double timeStamp);
    std::optional<AlgorithmSelectionResultType> performAlgorithm(BPMAlgorithmType type,
                                                                 double timeStamp,
                                                                 std::optional<float> previousBPM);
    float normalizeToCanonicalOctave(float bpm, std::optional<float> previousBPM) const;

    // Reporting.
    void handleEstimatedBPM(double timeStamp, float bpm, float corr, float sd,
                            const std::string& debugAnnotation = "");
    // The recency-weighted tempo of the reports with the correlation and spread of the
    // report nearest to it. Throws std::logic_error before the first report.
    virtual Metrics selectBestBPM() const;
    virtual float clampedBPM(float bpm) const;

    // Offline estimation; errors (EstimationError, AudioLoaderError) surface from get().
    virtual std::future<Metrics> getEstimatedBPM(std::vector<float> samples);
    virtual std::future<float> getEstimatedBPM(const std::string& audioPath);
    virtual std::future<Metrics> getEstimatedBPMWithMetrics(const std::string& audioPath);
    virtual std::future<float> getEstimatedBPMClamped(std::vector<float> audioBuffer);
    virtual std::future<Metrics> getEstimatedBPMWithMetricsClamped(std::vector<float> audioBuffer);
    // Plays a file through this detector in the background; results reach
    // fileAnalysisCompletionHandler. The returned future completes when the run ends.
    std::shared_future<void> startFromFile(const std::filesystem::path& url);
    void reallyStartFromFile(const std::filesystem::path& url);

    // Writes the diagnostic plot files of the last analysis (flux bands and annotations).
    virtual void savePlotDataToFiles();

  private:
    void setUpIfNeeded();
    void runFrames(double& t, double hopSeconds);
    void compactQueue();
    AnalysisResult streamStep(std::span<const float> samples, double timestamp);
    // Runs the work on the streaming queue with the detector, or with null when the
    // detector has gone (or is going) in the meantime.
    void enqueueWhileAlive(std::function<void(KadroBPMDetector*)> work);
    // One offline estimate of the loaded samples on a private worker, clamped by this
    // detector when asked.
    std::future<Metrics> startEstimation(std::function<std::vector<float>()> load, bool clamp);
    bool silenceCheck(double timeStamp);
    void report(double timeStamp, float value, float candidate, float corr, float sd,
                const std::string& debugAnnotation);

    float maxClampTempo_ = 250;
    std::size_t queueHead_ = 0;      // samples of queuedSamples already consumed in this call
    std::vector<float> cleanFrame_;  // frame with non-finite samples replaced by 0
    std::atomic<bool> destroying_{false};
    std::unique_ptr<SerialQueue> streamingQueue_;
};

}  // namespace kadro
