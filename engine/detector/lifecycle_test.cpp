/*
 * Checks what a detector holds at each stage of its life: the defaults, what setup and the two
 * kinds of reset clear or keep, and what a configuration copy carries over. The later tests turn
 * to threads and ownership. They count stream workers and process threads to show that idle
 * detectors start none, expect asynchronous calls on a detector without a shared owner to throw,
 * and let an estimate finish after its detector is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "detector/bpm_detector.h"
#include "platform/serial_queue.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

TEST(DetectorTypes, AlgorithmTypesAndErrors) {
    struct Row {
        BPMAlgorithmType type;
        const char* raw;
        const char* annotation;
        int64_t legacy;
        int64_t plotSet;
    };
    // The legacy index follows the enum order, while the plot set repeats: compressed shares set 1
    // with multiBand.
    for (const Row& r : {Row{BPMAlgorithmType::multiBand, "multiBand", "[A]", 0, 1},
                         Row{BPMAlgorithmType::wideBand, "wideBand", "[2]", 1, 2},
                         Row{BPMAlgorithmType::bassOnly, "bassOnly", "[B]", 2, 3},
                         Row{BPMAlgorithmType::compressed, "compressed", "[C]", 3, 1}}) {
        EXPECT_EQ(rawValue(r.type), r.raw);
        EXPECT_EQ(algorithmTypeFromRawValue(r.raw), r.type);
        EXPECT_EQ(debugAnnotation(r.type), r.annotation);
        EXPECT_EQ(legacyIndex(r.type), r.legacy);
        EXPECT_EQ(plotSetNumber(r.type), r.plotSet);
    }
    // The wrong capital must not match, which pins the lookup as case-sensitive.
    EXPECT_FALSE(algorithmTypeFromRawValue("MultiBand").has_value());

    // The integer 3 prints as 3.0, which shows the fixed single decimal of the message.
    const auto tooShort = EstimationError::audioTooShort(3, 8.5);
    EXPECT_STREQ(tooShort.what(), "Audio too short: 3.0 seconds (minimum 8.5 seconds required).");
    EXPECT_EQ(tooShort.errorCase(), EstimationError::Case::audioTooShort);
    EXPECT_EQ(tooShort.duration(), 3.0);
    EXPECT_STREQ(EstimationError::insufficientSamples().what(),
                 "Insufficient audio samples for analysis.");
    EXPECT_STREQ(EstimationError::noResult().what(), "No tempo detected in audio.");
}

// The expected numbers follow from 22050 Hz, a hop of 200 and a range of 60 to 220 BPM. That is
// 110.25 frames a second, so four beats at 60 BPM last 441 frames and a third of that is 147.
TEST(DetectorLifecycle, DefaultsAndDerivedValues) {
    KadroBPMDetector d;
    EXPECT_EQ(d.magHistoryLength(), 220);
    EXPECT_NEAR(d.minMeasurePeriod(), 90.2f, 0.01f);
    EXPECT_FLOAT_EQ(d.maxMeasurePeriod(), 441.0f);
    EXPECT_NEAR(d.minBeatPeriod(), 22.55f, 0.01f);
    EXPECT_FLOAT_EQ(d.maxBeatPeriod(), 147.0f);
    EXPECT_NEAR(d.minMeasureDuration(), 0.818f, 0.001f);
    EXPECT_TRUE(d.needsFFT1());
    EXPECT_TRUE(d.needsFFT2());
    // The bass analyser is off by default and comes into use only when bassOnly joins the enabled
    // set.
    EXPECT_FALSE(d.needsFFT3());
    d.enabledAlgorithms.insert(BPMAlgorithmType::bassOnly);
    EXPECT_TRUE(d.needsFFT3());
    // Both users of the first analyser have to go before needsFFT1() turns false.
    d.enabledAlgorithms.erase(BPMAlgorithmType::multiBand);
    d.enabledAlgorithms.erase(BPMAlgorithmType::compressed);
    EXPECT_FALSE(d.needsFFT1());
    // Reading the history before setup gives null rather than an empty list.
    EXPECT_EQ(d.fluxHistory(), nullptr);
    EXPECT_EQ(d.maxClampTempo(), 250.0f);
    EXPECT_EQ(d.algorithmRegistry.size(), 4u);
}

// The analysers must survive a second setup as the same objects, while the results, queue and
// history around them are emptied.
TEST(DetectorLifecycle, SetupKeepsItsAnalysersAndClearsState) {
    KadroBPMDetector d;
    d.setupCommon();
    auto* first = d.spectralFlux1.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->numberOfBands(), 3);
    EXPECT_EQ(d.spectralFlux3->numberOfBands(), 14);
    EXPECT_EQ(first->minFrequency(), 100.0f);
    EXPECT_EQ(first->maxFrequency(), 6850.0f);

    // Leaves something behind in the analysers and the detector, so that the emptiness checked
    // below is the work of clearHistory().
    d.processChunk(std::vector<float>(2048, 0.1f), 0, 2048);
    d.lastReportedBPMs = {120};
    d.bpmGenerationCounter = 5;
    d.queuedSamples = std::vector<float>(10);
    // Changed after the analysers were made, to show that clearing does not rebuild them: the band
    // count stays 3.
    d.frequencyBands = 5;
    d.clearHistory();
    EXPECT_EQ(d.spectralFlux1.get(), first);
    EXPECT_EQ(first->numberOfBands(), 3);  // analysers keep the layout of their creation
    // The history keeps its per-band lists after a reset, so index 0 is valid; only the values are
    // gone.
    EXPECT_TRUE(first->fluxHistory()[0].empty());
    EXPECT_TRUE(d.lastReportedBPMs.empty());
    EXPECT_EQ(d.bpmGenerationCounter, 0);
    EXPECT_FALSE(d.queuedSamples.has_value());
    EXPECT_TRUE(d.fluxTimeStamps->empty());
    EXPECT_FALSE(d.peakSelections.has_value());
    // Setting the flag is not enough on its own. The next setup creates peakSelections and tells
    // the existing analysers to keep their full history.
    d.savePlotData = true;
    d.setupCommon();
    EXPECT_TRUE(d.peakSelections.has_value());
    EXPECT_TRUE(d.spectralFlux2->saveFullHistory());
}

// Sets state on both sides of the line that resetAll() draws: the status, media fields and reports
// must go, while the generation counter and the queued samples must stay. A reset that simply
// called setupCommon() would fail on the last two.
TEST(DetectorLifecycle, ResetAllIsLighterThanSetup) {
    KadroBPMDetector d;
    d.setupCommon();
    d.lastStatus = KadroBPMDetectionStatus::silence;
    d.mediaPath = "file:///a.mp3";
    d.mediaEndTime = 20;
    d.lastReportedBPMs = {120};
    d.lastReportedCorrs = {0.5f};
    d.lastReportedSDs = {1};
    d.bpmGenerationCounter = 7;
    d.queuedSamples = std::vector<float>(10);
    d.testTotal = 3;
    d.resetAll();
    EXPECT_FALSE(d.lastStatus.has_value());
    EXPECT_FALSE(d.mediaPath.has_value());
    EXPECT_EQ(d.mediaEndTime, 0.0);
    EXPECT_TRUE(d.lastReportedBPMs.empty() && d.lastReportedCorrs.empty() &&
                d.lastReportedSDs.empty());
    EXPECT_EQ(d.bpmGenerationCounter, 7);
    EXPECT_TRUE(d.queuedSamples.has_value());
    EXPECT_EQ(d.testTotal, 3);  // only a validation run resets the counters
    // The semaphore's presence alone marks a validation run; nothing here waits on it, so a count
    // of 0 does no harm.
    d.validationSemaphore = std::make_shared<std::counting_semaphore<>>(0);
    EXPECT_TRUE(d.isTesting());
    d.resetAll();
    EXPECT_EQ(d.testTotal, 0);

    KadroBPMDetector fresh;
    fresh.resetAll();  // never set up: sets itself up
    EXPECT_NE(fresh.spectralFlux1, nullptr);
}

// Mixes settings that belong to the copied configuration with some that do not, so the test fails
// both when the copy takes too little and when it takes too much.
TEST(DetectorLifecycle, CloneCopiesConfigurationOnly) {
    KadroBPMDetector source;
    source.hopSize = 256;
    source.maxTempo = 200;
    source.enabledAlgorithms = {BPMAlgorithmType::compressed};
    source.currentAudioFileName = "song.mp3";
    source.savePlotData = true;
    // The analysis interval, clamp ceiling and sparseness ratio lie outside DetectorConfiguration,
    // so the target must keep its defaults of 1.0, 250 and 0.32.
    source.analysisInterval = 0.5;
    source.setMaxClampTempo(180);
    source.sparsenessRatio = 0.9f;
    source.lastReportedBPMs = {100};
    KadroBPMDetector target;
    source.cloneConfiguration(target);
    EXPECT_EQ(target.hopSize, 256);
    EXPECT_EQ(target.maxTempo, 200.0f);
    EXPECT_EQ(target.enabledAlgorithms, source.enabledAlgorithms);
    EXPECT_EQ(target.currentAudioFileName, "song.mp3");
    EXPECT_TRUE(target.savePlotData);
    EXPECT_EQ(target.analysisInterval, 1.0);
    EXPECT_EQ(target.maxClampTempo(), 250.0f);
    EXPECT_EQ(target.sparsenessRatio, 0.32f);
    EXPECT_TRUE(target.lastReportedBPMs.empty());
    target.enablePlotDataSaving();
    EXPECT_TRUE(target.savePlotData);
}

TEST(DetectorLifecycle, CloneCopiesEverySettingOfTheConfiguration) {
    // Every copied setting away from its default: a setting the copy forgot would keep
    // its default in the target.
    const DetectorConfiguration changed{.sampleRate = 44100,
                                        .chunkSize = 4096,
                                        .hopSize = 441,
                                        .minTempo = 50,
                                        .maxTempo = 200,
                                        .rangeMultiplier = 2,
                                        .fftBandType = KadroFFTBandType::logarithmic,
                                        .maxFrequency = 5000,
                                        .frequencyBands = 4,
                                        .frequencyBands2 = 3,
                                        .frequencyBands3 = 12,
                                        .reportAllSilence = true,
                                        .fluxHistoryLength = 7.5,
                                        .correlationValueThreshold = 0.2f,
                                        .confidenceThreshold = 3,
                                        .confidenceDiffThreshold = 15,
                                        .silenceThreshold = -3,
                                        .recentBPMWindowSize = 12,
                                        .recencyWeightingPower = 1.5f,
                                        .algorithmSwitchThreshold = 0.7f,
                                        .confidenceCorrCutoff = 0.3f,
                                        .confidenceLowCorrGain = 0.5f,
                                        .confidenceHighCorrGain = 1.5f,
                                        .confidenceHarmonicLoss = 1,
                                        .confidenceHarmonicThreshold = 5,
                                        .allow2XResults = false,
                                        .allowedTempoVariance = 3,
                                        .modelSDBias = 0.25f,
                                        .savePlotData = true,
                                        .harmonicSearchTolerance = 0.1f,
                                        .harmonicBoostFactor = 0.2f,
                                        .useParabolicInterpolation = false,
                                        .longestMeasurePadding = 0.5f,
                                        .enabledAlgorithms = {BPMAlgorithmType::bassOnly},
                                        .currentAudioFileName = "clip.wav"};
    // If the changed set equalled the defaults, an untouched target would pass the final
    // comparison, so the test stops here in that case.
    ASSERT_NE(changed, DetectorConfiguration{});
    KadroBPMDetector source;
    // Writes the configuration part of the source directly, leaving the rest of the detector as
    // constructed.
    static_cast<DetectorConfiguration&>(source) = changed;
    KadroBPMDetector target;
    source.cloneConfiguration(target);
    EXPECT_EQ(static_cast<const DetectorConfiguration&>(target), changed);
}

// Threads of this process, from the kernel's own count.
int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // rfind() with position 0 tests for a prefix without searching the rest of the line. The
        // label is eight characters long, so substr(8) leaves the whitespace and the number, and
        // stoi() skips the whitespace.
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    // Reached when the file cannot be opened or has no such line, for instance on a system without
    // /proc.
    return -1;
}

// Waits (up to a deadline, never a fixed time) until `count()` reaches `expected`.
bool settlesAt(const std::function<int()>& count, int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count() != expected) {
        // The deadline is looked at only after a mismatch, so a count that is already right
        // succeeds at once and a stuck one fails after about ten seconds instead of hanging.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(DetectorLifecycle, OnlyAStreamStartsAThreadAndOnlyAnOwnedDetectorTakesAsyncWork) {
    // The stream's worker is observed where it lives, in the queue; the kernel's count
    // of threads can only say that idle detectors made none (it may lag behind a thread
    // that has just ended, never ahead of one that has started).
    const int queues = SerialQueue::liveWorkers();
    std::thread([] {}).join();  // a sanitizer starts its own helper thread with the first one
    const int before = threadCount();
    {
        // All eight detectors stay alive until the counts are read, so a thread belonging to one
        // of them would still show.
        std::vector<std::unique_ptr<KadroBPMDetector>> idle;
        for (int i = 0; i < 8; ++i) {
            idle.push_back(std::make_unique<KadroBPMDetector>());
            idle.back()->setupCommon();
        }
        EXPECT_LE(threadCount(), before) << "constructing or setting up a detector made a thread";
        EXPECT_EQ(SerialQueue::liveWorkers(), queues);
    }
    auto streaming = std::make_shared<KadroBPMDetector>();
    streaming->startStreaming();
    EXPECT_EQ(SerialQueue::liveWorkers(), queues + 1);
    // Drops the test's own reference. The check that follows polls, which leaves the worker time
    // to finish and leave the count.
    streaming.reset();
    EXPECT_TRUE(settlesAt(SerialQueue::liveWorkers, queues)) << "the stream's thread lives on";

    // A detector on the stack has no shared owner, so no weak reference to it can be handed to
    // queued work. The calls that need one throw std::logic_error instead of risking work on a
    // destroyed object.
    KadroBPMDetector unowned;
    EXPECT_THROW(unowned.processRealTimeAudio(std::vector<float>(512, 0.1f), 0), std::logic_error);
    EXPECT_THROW(unowned.startFromFile("/no/such/file.wav"), std::logic_error);
    unowned.startStreaming();  // synchronous: fine without an owner
    EXPECT_TRUE(unowned.isStreamingActive);
    // Starting worked without an owner, but stopping throws even though the stream is active.
    EXPECT_THROW(unowned.stopStreaming(), std::logic_error);
}

// Holds the estimate back until its detector has been released, so the result can only be right if
// the call took the ceiling with it. A 120 BPM click track with a ceiling of 100 is halved to 60;
// the default ceiling of 250 would leave it at 120.
TEST(DetectorLifecycle, AClampedEstimateOutlivingItsDetectorClampsWithTheCeilingOfTheCall) {
    // A single worker is essential: the gate task occupies it, so the estimate has to queue
    // behind. With two workers the estimate could start before the detector is released.
    auto pool = std::make_shared<WorkerPool>(1);
    std::promise<void> release;
    auto gate = pool->submit([opened = release.get_future()]() mutable { opened.wait(); });
    auto d = std::make_shared<KadroBPMDetector>();
    // Must be set before the estimate is requested, or the work would not wait behind the gate.
    d->workerPool = pool;
    d->setMaxClampTempo(100);
    auto estimate = d->getEstimatedBPMClamped(testing::clickTrack(120, 20, 22050));
    d.reset();  // gone before the estimate starts
    // Opens the gate, which frees the worker for the estimate. Without this line estimate.get()
    // would block for ever.
    release.set_value();
    EXPECT_NEAR(estimate.get(), 60.0f, 0.5f);
    // Collects the gate task as well, so an exception thrown inside it would surface in the test.
    gate.get();
}

}  // namespace
}  // namespace kadro
