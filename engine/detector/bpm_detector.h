#pragma once
// KadroBPMDetector: the tempo estimator. Mono float audio becomes per-band spectral
// flux (three analysers sharing one transform per frame), the recent flux history is
// autocorrelated by up to four analysis algorithms, and the chosen estimate is
// stabilised against octave errors and outliers before it is reported with a
// correlation, a spread and a status.
//
// Entry points: the real-time stream (startStreaming, processRealTimeAudio,
// stopStreaming; or streamStep on a thread of the caller's), file playback
// (startFromFile) and one-shot offline estimation (getEstimatedBPM and its variants).
//
// Ownership: the entry points that go on working after they return (processRealTimeAudio,
// stopStreaming, startFromFile) need the detector held by a std::shared_ptr and throw
// std::logic_error otherwise. Stream work items hold it weakly and answer without
// touching it once it has gone; a file run holds it until the run ends. The offline
// estimates copy the configuration at the call and run on a worker detector of their
// own; the clamped ones ask this detector's clampedBPM when it is still held at the
// end, and otherwise clamp with the ceiling it had at the call.
//
// Threads: the streaming queue is made by startStreaming, not with the object. Offline
// estimates and file runs go to `workerPool`, or to the process-wide pool when it is
// empty. Where the pool leaves cores spare, an offline estimate also decodes its file
// ahead and measures its frames on threads of its own (StretchFramer::helpersBeside),
// joined before its result is ready; the result is the same either way.
//
// The chunk-level entry points (processStreamingSamples, handleMicAudio, processChunk,
// analyzeAudioChunk) set up a detector that was never set up, on first use, so they
// are safe on a freshly constructed detector. Per frame, calculateFlux and the analysers
// neither allocate (once the histories are full) nor throw.

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "detector/analysis_algorithm.h"
#include "detector/detector_configuration.h"
#include "detector/detector_types.h"
#include "detector/live_tempogram.h"
#include "detector/tempo_candidates.h"
#include "platform/serial_queue.h"
#include "platform/worker_pool.h"
#include "spectral/kadro_fft.h"
#include "spectral/kadro_spectral_flux.h"
#include "spectral/statistics.h"

namespace kadro {

struct AudioSink;

class KadroBPMDetector : public std::enable_shared_from_this<KadroBPMDetector>,
                         public DetectorConfiguration {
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
        // With assessEstimates: the candidates (this answer first) and the confidence.
        std::optional<TempoAssessment> assessment{};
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

    // Configuration. What an offline worker copies is inherited from
    // DetectorConfiguration; these settings are not copied:
    double analysisInterval = 1.0;  // least stream time (s) between two analyses
    // Whether the frames that leave the flux histories are dropped only just before each
    // analysis and by trimDeferredHistory(), instead of at every frame. The histories
    // are then the same wherever those read them, without being moved down a place at
    // every frame; for runs that read them nowhere else (the offline estimate).
    bool trimHistoriesAtAnalyses = false;
    float sparsenessThreshold = 25;  // kept for clients; no effect on the detector
    float sparsenessRatio = 0.32f;   // kept for clients; no effect on the detector
    // Where offline estimates and file runs go; the process-wide pool when empty.
    std::shared_ptr<WorkerPool> workerPool;

    // Analysers (made by setupCommon; they keep the geometry of their creation).
    std::unique_ptr<KadroSpectralFlux> spectralFlux1;  // frequencyBands bands
    std::unique_ptr<KadroSpectralFlux> spectralFlux2;  // frequencyBands2 bands
    std::unique_ptr<KadroSpectralFlux> spectralFlux3;  // frequencyBands3 bands
    // The analysis algorithm of each type; clients may register their own.
    std::map<BPMAlgorithmType, std::shared_ptr<const BPMAnalysisAlgorithm>> algorithmRegistry;

    // Callbacks (on the thread that runs the analysis).
    BeatDetectionHandler beatDetectionHandler;  // every silence notice and reported tempo
    BeatTimingHandler beatTimingHandler;        // kept for clients; never called
    FileAnalysisCompletionHandler fileAnalysisCompletionHandler;  // once per file run
    AudioInputHandler audioInputHandler;  // every buffer given to handleMicAudio

    // Stream state.
    std::atomic<bool> isStreamingActive{false};       // a real-time stream is running
    std::optional<std::vector<float>> queuedSamples;  // input not yet cut into frames
    int64_t queuedSamplesPtr = 0;          // samples consumed since setup (informational)
    std::optional<double> savedTimeStamp;  // time of the first queued sample
    std::optional<std::vector<double>> fluxTimeStamps;      // time of every frame in the history
    std::optional<std::vector<float>> avgMagnitudeHistory;  // recent levels, for silence
    std::optional<double> startTime;                        // time of the first frame since setup
    std::optional<double> lastAnalyzeTime;                  // time of the latest analysis
    std::optional<KadroBPMDetectionStatus> lastStatus;      // silence or normal, latest analysis
    std::optional<float> currentTimeSignatureFactor;        // beats per measure in use, 3 or 4

    // Report history.
    std::vector<float> lastReportedBPMs;     // latest reported tempos, oldest first
    std::vector<float> lastReportedCorrs;    // the correlation of each of those reports
    std::vector<float> lastReportedSDs;      // the spread of each of those reports
    int64_t bpmGenerationCounter = 0;        // reports since setup
    std::optional<float> lastMeasuredTempo;  // the latest reported tempo
    float internalConfidence = 0;            // confidence score, 0 ... 10
    // With assessEstimates: every algorithm's tempo at every analysis since setup.
    std::vector<float> algorithmTempos;

    // File playback (startFromFile).
    std::optional<std::string> mediaPath;  // URL text of the file; reports are collected while set
    double mediaStartTime = 0;             // start (s) of the analysed span
    double mediaEndTime = 0;               // end (s) of the span; 0.01 or less: the whole file
    std::optional<std::vector<MediaBPM>> mediaBPMs;  // reports of the file run with their times

    // Validation by a client (nothing in the engine sets these).
    // Its presence marks a validation run.
    std::shared_ptr<std::counting_semaphore<>> validationSemaphore;
    std::optional<std::vector<std::function<void()>>> tests;     // kept for the client
    std::optional<std::vector<std::function<void()>>> testSets;  // kept for the client
    int64_t testTotal = 0;                                       // reports during validation
    int64_t testCorrect = 0;  // of those, within allowedTempoVariance of testActualTempo
    std::optional<std::vector<float>> testSetResults;  // kept for the client
    float testActualTempo = 0;                         // expected tempo of the clip
    std::optional<std::string> currentTestName;        // kept for the client
    std::optional<std::string> currentTestSetName;     // kept for the client
    std::optional<std::vector<std::pair<std::string, float>>> finalReportSetResults;  // client's
    std::optional<std::map<std::string, std::vector<std::pair<std::string, float>>>>
        finalReportTestResults;      // kept for the client
    float finalOverallAccuracy = 0;  // kept for the client

    // Plot buffers (diagnostic mode).
    std::optional<std::vector<float>> fullSamples;             // the whole offline input
    std::optional<std::vector<float>> filteredSamples;         // written by the plot export
    std::optional<std::vector<PeakSelection>> peakSelections;  // beat annotations per analysis

    // Reserved: cleared by setup, not otherwise used.
    std::optional<double> lastBeatTimestamp;
    std::optional<double> nextExpectedBeatTimestamp;
    bool isBeatTrackingActive = false;

    // Ceiling for returned tempos.
    virtual float maxClampTempo() const { return maxClampTempo_; }
    virtual void setMaxClampTempo(float value) { maxClampTempo_ = value; }

    // The serial queue of the real-time stream; made on first use.
    SerialQueue& streamingQueue();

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
    // Queues one step of the stream (streamStep) on the streaming queue and returns its
    // answer; before the first startStreaming, or once the stream has stopped, the answer
    // is noBeatDetected and nothing runs.
    std::future<AnalysisResult> processRealTimeAudio(std::vector<float> newSamples,
                                                     double timestamp);
    // The step processRealTimeAudio queues, run at once on the calling thread: the
    // samples join the stream (`timestamp`: seconds of the first of them) and the answer
    // is the one the future would give. For a caller that owns the stream's thread (the
    // live follower, a plug-in's worker), which then waits for no queue and allocates
    // nothing for a hand-over. Any one thread may call it, one call at a time, and never
    // while processRealTimeAudio's steps may run on the streaming queue (they would share
    // the stream's state). It needs neither startStreaming nor a std::shared_ptr: a
    // detector never set up sets itself up, and setupCommon starts the stream over.
    // Between analyses, once the flux histories are full, it allocates nothing.
    AnalysisResult streamStep(std::span<const float> samples, double timestamp);
    void processStreamingSamples(std::span<const float> newSamples, double baseTimeStamp);
    void handleMicAudio(double timeStamp, int64_t numberOfFrames, std::span<const float> samples);
    void processChunk(std::span<const float> samples, int64_t start, int64_t length,
                      std::optional<double> explicitTimeStamp = std::nullopt);
    virtual void analyzeAudioChunk(double timeStamp, std::span<const float> samples);
    // The same step for a frame whose flux was measured elsewhere (a FrameMeter made from
    // this detector's analysers, fed the frames of the stream in order): the histories,
    // levels and analyses come out as if analyzeAudioChunk had taken the frame. Throws
    // std::invalid_argument when the frame holds another number of bands than a running
    // analyser.
    void analyzeMeasuredFrame(double timeStamp, const MeasuredFrame& frame);
    // Drops the frames that have left the flux histories by the latest frame, when
    // trimHistoriesAtAnalyses left them there.
    void trimDeferredHistory();
    // Flux of one frame through the shared transform; on a detector that is not set up,
    // or for a frame of another length than the analysers', 0 and nothing recorded.
    virtual float calculateFlux(std::span<const float> samples) noexcept;
    std::pair<bool, float> isSilence() const;
    // Whether the flux history holds an onset a listener would hear: a frame whose overall
    // level (all bands' power) rose by at least kAudibleLevelRiseDB since the frame
    // before. A steady tone or steady noise has none, although its band powers ripple
    // regularly enough to read as a tempo. True before the first frame.
    bool hasAudibleOnset() const;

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
    // The same estimate, clamped, of a recording at sampleRate that `recording` delivers
    // block by block, once, on the worker (so that it is never held whole).
    std::future<Metrics> getEstimatedBPMWithMetrics(
        std::function<void(const AudioSink&)> recording);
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
    // Runs the work on the streaming queue with the detector, or with null when the
    // detector has gone in the meantime. Throws std::logic_error when the detector is
    // not held by a std::shared_ptr.
    void enqueueWhileAlive(std::function<void(KadroBPMDetector*)> work, const char* operation);
    // One offline estimate on a private worker of the samples that `source` delivers,
    // clamped by this detector when asked.
    std::future<Metrics> startEstimation(std::function<void(const AudioSink&)> source, bool clamp);
    WorkerPool& pool() const;
    bool silenceCheck(double timeStamp);
    void report(double timeStamp, float value, float candidate, float corr, float sd,
                const std::string& debugAnnotation);

    // The stream's tempo estimator when tempoMethod is tempogram: fed every sample of
    // the stream and asked at each analysis time instead of the windowed analysis. Made
    // on the stream's first samples, dropped whenever the stream starts anew.
    void feedLiveTempogram(std::span<const float> samples);
    void doLiveTempogramAnalysis(double timeStamp);
    std::unique_ptr<LiveTempogram> liveTempogram_;
    std::optional<AnalysisResult> liveReport_;  // the newest live estimate, as reported

    float maxClampTempo_ = 250;
    std::size_t queueHead_ = 0;  // samples of queuedSamples already consumed in this call
    // The transform of the current frame, shared by the analysers (made with them).
    std::unique_ptr<KadroFFT> frameTransform_;
    std::vector<float> cleanFrame_;  // frame with non-finite samples replaced by 0
    // Frames since the overall level last rose audibly (the maximum when it never did);
    // unset before the first frame.
    std::optional<int64_t> framesSinceAudibleRise_;
    // The per-frame bookkeeping after the analysers have taken a frame: the level history
    // and the frames since the last audible rise.
    void recordFrameLevels(bool roseAudibly, float averageMagnitude) noexcept;
    // The frame's time stamp and the analysis when one is due.
    void scheduleAfterFrame(double timeStamp);
    // Drops the frames that are more than fluxHistoryLength older than `timeStamp`.
    void expireHistory(double timeStamp);
    // With trimHistoriesAtAnalyses: the time of the latest frame, whose expired frames
    // have not been dropped yet.
    std::optional<double> pendingTrimTime_;
    // The analyser whose band power is the frame's overall level: the first that runs (all
    // three span the same frequencies); none when none runs.
    const KadroSpectralFlux* levelAnalyser() const;
    std::once_flag queueOnce_;
    std::unique_ptr<SerialQueue> streamingQueue_;
    std::atomic<SerialQueue*> queue_{nullptr};  // streamingQueue_, once made
};

}  // namespace kadro
