// The real-time path: stream API, frame grid, analysis schedule, silence, bad input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "detector/bpm_detector.h"
#include "testing/allocation_counting/counting_allocator.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

// Checks the streaming side of KadroBPMDetector at 22050 Hz, from single samples up to reported
// tempos. Some tests send buffers through processRealTimeAudio, where work runs on the streaming
// queue and comes back as futures; others call the detector's steps directly on the test's thread
// and read its histories between calls. Samples are cut into frames of 2048 that advance by 200,
// and most expected numbers follow from that grid, the 9 s flux history and the first analysis at
// 8.5 s. The last tests hold the queue's answers against the direct step and count memory
// allocations.
constexpr float kRate = 22050.0f;

// Pairs an answer with the time of the first sample of the buffer that asked for it, which is not
// the time of the frame that was analysed.
struct StreamResult {
    double time;
    KadroBPMDetector::AnalysisResult result;
};

// Feeds audio through processRealTimeAudio in buffers and collects every result.
std::vector<StreamResult> stream(KadroBPMDetector& d, const std::vector<float>& audio,
                                 std::size_t buffer = 512, double start = 0.0) {
    // All buffers are submitted before the first answer is awaited, so the queue can fall behind
    // the caller as it may in real use. Futures are kept in submission order, and index i
    // therefore matches times[i].
    std::vector<std::future<KadroBPMDetector::AnalysisResult>> pending;
    std::vector<double> times;
    for (std::size_t i = 0; i < audio.size(); i += buffer) {
        // The last buffer holds whatever is left. With 1200 samples and a buffer of 512 the
        // lengths are 512, 512 and 176.
        const std::size_t n = std::min(buffer, audio.size() - i);
        const double t = start + static_cast<double>(i) / kRate;
        pending.push_back(d.processRealTimeAudio(
            std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(i),
                               audio.begin() + static_cast<std::ptrdiff_t>(i + n)),
            t));
        times.push_back(t);
    }
    std::vector<StreamResult> results;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        results.push_back({times[i], pending[i].get()});
    }
    return results;
}

// The state is read through what remains in the sample queue: 1000 samples at the end means that
// neither the buffer sent before startStreaming nor the 4096 sent after stopStreaming was taken
// in.
TEST(Streaming, FirstBufferWarmsUpAndStoppedStreamsAnswerNoBeat) {
    auto d = std::make_shared<KadroBPMDetector>();
    EXPECT_EQ(d->processRealTimeAudio(std::vector<float>(1000, 0.1f), 0).get().status,
              KadroBPMDetectionStatus::noBeatDetected);  // not streaming yet
    d->startStreaming();
    // 1000 samples are fewer than one frame of 2048, so nothing can be measured yet: the answer
    // carries no values and startTime stays empty.
    auto first = d->processRealTimeAudio(std::vector<float>(1000, 0.1f), 0).get();
    EXPECT_EQ(first.status, KadroBPMDetectionStatus::warmingUp);
    EXPECT_FALSE(first.bpm || first.sd || first.corr);
    EXPECT_FALSE(d->startTime.has_value());
    d->stopStreaming();
    const auto stopped = d->processRealTimeAudio(std::vector<float>(4096, 0.1f), 1).get();
    EXPECT_EQ(stopped.status, KadroBPMDetectionStatus::noBeatDetected);
    // The queue is inspected from inside sync, so that the read takes its turn with the queue's
    // own work instead of racing it.
    d->streamingQueue().sync([&] { EXPECT_EQ(d->queuedSamples->size(), 1000u); });
}

// Three detectors cover three ways of feeding samples, and each has its own rule for the clock:
// processStreamingSamples carries its own on, handleMicAudio restarts from the caller's time after
// completing frames, and processChunk derives the time from the offset unless one is passed.
TEST(Streaming, QueueAndClockRules) {
    KadroBPMDetector d;
    d.setupCommon();
    d.processStreamingSamples(std::vector<float>(2048, 0.1f), 5.0);
    // One frame fits into 2048 samples and only one hop is dropped afterwards. The 1848 samples
    // left are the overlap with the next frame, which now starts 200 samples after 5.0.
    EXPECT_EQ(d.queuedSamples->size(), 2048u - 200u);
    EXPECT_DOUBLE_EQ(*d.savedTimeStamp, 5.0 + 200.0 / 22050.0);
    EXPECT_EQ(d.queuedSamplesPtr, 200);
    EXPECT_EQ(d.fluxTimeStamps->size(), 1u);
    // 1848 + 200 samples make exactly one more frame. It begins at the saved clock, so the passed
    // 99.0 must not show up in the time stamps.
    d.processStreamingSamples(std::vector<float>(200, 0.1f), 99.0);  // base ignored: own clock
    EXPECT_DOUBLE_EQ(d.fluxTimeStamps->back(), 5.0 + 200.0 / 22050.0);

    KadroBPMDetector mic;
    std::vector<double> heard;
    mic.audioInputHandler = [&](double t, std::span<const float> s) {
        heard.push_back(t);
        EXPECT_EQ(s.size(), 1500u);
    };
    // 1500 samples complete no frame, so the time 1.0 is kept for the frame that will start with
    // them.
    mic.handleMicAudio(1.0, 1500, std::vector<float>(1500, 0.1f));
    EXPECT_DOUBLE_EQ(*mic.savedTimeStamp, 1.0);
    // 3000 samples are now queued and five frames fit, starting at 0, 200, 400, 600 and 800. The
    // first began with the earlier buffer and so carries 1.0, not 7.0; 2000 samples remain.
    mic.handleMicAudio(7.0, 1500, std::vector<float>(1500, 0.1f));  // completes frames from 1.0
    EXPECT_DOUBLE_EQ(mic.fluxTimeStamps->front(), 1.0);
    EXPECT_FALSE(mic.savedTimeStamp.has_value());
    mic.handleMicAudio(9.0, 1500, std::vector<float>(1500, 0.1f));  // restarts at its own time
    // 2000 + 1500 samples hold eight frames, the last starting at 1400 because 1400 + 2048 = 3448
    // still fits into 3500. Counted from 9.0 that is seven hops.
    EXPECT_DOUBLE_EQ(mic.fluxTimeStamps->back(), 9.0 + 200.0 / 22050.0 * 7);
    EXPECT_EQ(heard, (std::vector<double>{1.0, 7.0, 9.0}));

    KadroBPMDetector chunks;
    const std::vector<float> samples(4096, 0.1f);
    // The second argument is the offset and the third the length. The range ends exactly at sample
    // 4096, which is still allowed, and the time stamp is the offset divided by the rate.
    chunks.processChunk(samples, 2048, 2048);
    ASSERT_EQ(chunks.fluxTimeStamps->size(), 1u);
    EXPECT_DOUBLE_EQ(chunks.fluxTimeStamps->back(), 2048.0 / 22050.0);
    // Ranges that end one sample past the data (2049 + 2048 = 4097), start before it or have no
    // length are ignored and leave no time stamp behind.
    chunks.processChunk(samples, 2049, 2048);
    chunks.processChunk(samples, -1, 2048);
    chunks.processChunk(samples, 0, 0);
    EXPECT_EQ(chunks.fluxTimeStamps->size(), 1u);
    chunks.processChunk(samples, 0, 2048, 3.5);
    EXPECT_DOUBLE_EQ(chunks.fluxTimeStamps->back(), 3.5);
}

TEST(Streaming, AnalysisScheduleAndHistoryLength) {
    KadroBPMDetector d;
    d.setupCommon();
    std::vector<double> analysisTimes;
    std::vector<std::size_t> seriesLengths;
    const auto audio = testing::drumLoop(120, 13, kRate);
    const double hop = 200.0 / 22050.0;
    // Frames are cut by hand here, bypassing the sample queue, so that each time stamp is an exact
    // multiple of the hop and an analysis time can be turned back into a frame number.
    for (std::size_t s = 0, frame = 0; s + 2048 <= audio.size(); s += 200, ++frame) {
        const auto before = d.lastAnalyzeTime;
        d.analyzeAudioChunk(static_cast<double>(frame) * hop,
                            std::span<const float>(audio).subspan(s, 2048));
        // A change of lastAnalyzeTime is the sign that this frame ran an analysis. It is empty
        // before the first one, and going from empty to a value counts as a change too.
        if (d.lastAnalyzeTime != before) {
            analysisTimes.push_back(*d.lastAnalyzeTime);
        }
    }
    ASSERT_GE(analysisTimes.size(), 3u);
    const int64_t firstFrame = std::llround(analysisTimes[0] / hop);
    // 8.5 s are 937.125 hops, so frame 937 is still too early and 938 is the first that qualifies.
    EXPECT_EQ(firstFrame, 938);  // first frame at or after 8.5 s
    // Analyses fall on whole frames: 111 hops last 1.0068 s, while 110 would last 0.9977 s and
    // stay just under a second.
    EXPECT_EQ(std::llround((analysisTimes[1] - analysisTimes[0]) / hop), 111);
    EXPECT_EQ(std::llround((analysisTimes[2] - analysisTimes[1]) / hop), 111);
    // The history covers 9 s: 993 frames after this frame's time stamp is added.
    EXPECT_EQ(d.fluxTimeStamps->size(), 993u);
    EXPECT_EQ(d.fluxHistory()->at(0).size(), 993u);
}

TEST(Streaming, SeriesLengthSeenByTheAnalyses) {
    // The analysis runs after this frame's flux and before its time stamp is added and
    // the history trimmed: 939 values at the first analysis, 994 later.
    struct Recorder : BPMAnalysisAlgorithm {
        // Points at a vector owned by the test, which is declared before the detector and so
        // outlives it and the registry entry that holds the recorder.
        mutable std::vector<std::size_t>* lengths;
        BPMAlgorithmType type() const override { return BPMAlgorithmType::multiBand; }
        std::optional<KadroBPMDetectorAnalysisResult> analyze(KadroBPMDetector& d,
                                                              double) const override {
            lengths->push_back(d.fluxHistory()->at(0).size());
            // No result is needed, since the test looks only at the lengths the analysis was
            // shown.
            return std::nullopt;
        }
        int64_t getPlotSetNumber() const override { return 1; }
        std::vector<std::vector<float>> getFluxHistoryForPlot(
            const KadroBPMDetector&) const override {
            return {};
        }
    };
    // The same lengths when expired frames are dropped only just before each analysis.
    for (const bool atAnalyses : {false, true}) {
        std::vector<std::size_t> lengths;
        auto recorder = std::make_shared<Recorder>();
        recorder->lengths = &lengths;
        KadroBPMDetector d;
        d.trimHistoriesAtAnalyses = atAnalyses;
        // The recorder takes the place of the registered multiBand algorithm, and enabling that
        // type alone makes each recorded length stand for one analysis.
        d.algorithmRegistry[BPMAlgorithmType::multiBand] = recorder;
        d.enabledAlgorithms = {BPMAlgorithmType::multiBand};
        const auto audio = testing::drumLoop(120, 12, kRate);
        d.processStreamingSamples(audio, 0.0);
        ASSERT_GE(lengths.size(), 3u) << atAnalyses;
        // The first analysis falls on frame 938 counted from zero, so 939 flux values exist. Later
        // ones see the 993 values of a trimmed history plus the current frame's.
        EXPECT_EQ(lengths[0], 939u) << atAnalyses;
        EXPECT_EQ(lengths[1], 994u) << atAnalyses;
        EXPECT_EQ(lengths[2], 994u) << atAnalyses;
    }
}

// Dropping expired frames only at analyses (as offline runs do) changes no report, and
// once the rest is dropped, no history.
TEST(Streaming, TrimmingAtAnalysesMatchesTrimmingEveryFrame) {
    KadroBPMDetector everyFrame;
    KadroBPMDetector atAnalyses;
    atAnalyses.trimHistoriesAtAnalyses = true;
    const auto audio = testing::drumLoop(128, 20, kRate);
    everyFrame.processStreamingSamples(audio, 0.0);
    atAnalyses.processStreamingSamples(audio, 0.0);
    ASSERT_GE(everyFrame.lastReportedBPMs.size(), 5u);
    EXPECT_EQ(atAnalyses.lastReportedBPMs, everyFrame.lastReportedBPMs);
    EXPECT_EQ(atAnalyses.lastReportedCorrs, everyFrame.lastReportedCorrs);
    EXPECT_EQ(atAnalyses.lastReportedSDs, everyFrame.lastReportedSDs);
    // Frames since the last analysis are still there ...
    EXPECT_GT(atAnalyses.fluxTimeStamps->size(), everyFrame.fluxTimeStamps->size());
    // ... until they are dropped.
    atAnalyses.trimDeferredHistory();
    EXPECT_EQ(*atAnalyses.fluxTimeStamps, *everyFrame.fluxTimeStamps);
    EXPECT_EQ(*atAnalyses.fluxHistory(), *everyFrame.fluxHistory());
    EXPECT_EQ(*atAnalyses.fluxHistory2(), *everyFrame.fluxHistory2());
    EXPECT_EQ(*atAnalyses.fluxHistory3(), *everyFrame.fluxHistory3());
}

TEST(Streaming, DrumLoopAt120ReportsItsTempo) {
    auto d = std::make_shared<KadroBPMDetector>();
    // The handler may run on another thread than the test, so both sides take the lock before
    // touching the list.
    std::mutex handlerMutex;
    std::vector<float> handled;
    d->beatDetectionHandler = [&](double, KadroBPMDetectionStatus status, float bpm) {
        std::lock_guard lock(handlerMutex);
        if (status == KadroBPMDetectionStatus::normal)
            handled.push_back(bpm);
    };
    d->startStreaming();
    const auto results = stream(*d, testing::drumLoop(120, 20, kRate));
    std::size_t normal = 0;
    for (const auto& r : results) {
        // The time is that of the buffer's first sample. A frame that starts at 8.5 s also needs
        // 2048 samples after it, so buffers that begin earlier than 8.5 s have to answer
        // warmingUp.
        if (r.time < 8.5) {
            EXPECT_EQ(r.result.status, KadroBPMDetectionStatus::warmingUp) << r.time;
            continue;
        }
        if (r.result.status == KadroBPMDetectionStatus::normal) {
            ++normal;
            ASSERT_TRUE(r.result.bpm && r.result.sd && r.result.corr);
            EXPECT_NEAR(*r.result.bpm, 120.0f, 1.0f) << r.time;
        } else {
            // After the warm-up a buffer without a tempo may only say noBeatDetected; falling back
            // to warmingUp would be an error.
            EXPECT_EQ(r.result.status, KadroBPMDetectionStatus::noBeatDetected);
        }
    }
    EXPECT_GE(normal, 10u);
    std::lock_guard lock(handlerMutex);
    // The handler and the futures are two outlets for the same reports, so their counts of normal
    // results must match: no report is lost and none is delivered twice.
    EXPECT_EQ(handled.size(), normal);
    for (float bpm : handled)
        EXPECT_NEAR(bpm, 120.0f, 1.0f);
}

TEST(Streaming, SilenceAfterSoundIsNoticedOnce) {
    auto d = std::make_shared<KadroBPMDetector>();
    std::mutex m;
    int silenceNotices = 0;
    d->beatDetectionHandler = [&](double, KadroBPMDetectionStatus status, float) {
        std::lock_guard lock(m);
        if (status == KadroBPMDetectionStatus::silence)
            ++silenceNotices;
    };
    d->startStreaming();
    auto audio = testing::drumLoop(120, 12, kRate);
    // Eight seconds of zeros follow twelve of sound, long enough for the stream to end in the
    // silent state.
    audio.resize(audio.size() + static_cast<std::size_t>(8 * kRate), 0.0f);
    const auto results = stream(*d, audio);
    // The last buffer's own answer still says silence, whereas the handler is told once for the
    // whole silent stretch, not once per buffer.
    EXPECT_EQ(results.back().result.status, KadroBPMDetectionStatus::silence);
    std::lock_guard lock(m);
    EXPECT_EQ(silenceNotices, 1);
}

TEST(Streaming, RecoversFromNonFiniteSamplesAndOddBuffers) {
    auto d = std::make_shared<KadroBPMDetector>();
    d->startStreaming();
    auto audio = testing::drumLoop(120, 30, kRate);
    // One full second, from 10 s to 11 s, is replaced by a repeating pattern of NaN and both
    // infinities.
    for (std::size_t i = static_cast<std::size_t>(10 * kRate);
         i < static_cast<std::size_t>(11 * kRate); ++i) {
        audio[i] = (i % 3 == 0) ? NAN : ((i % 3 == 1) ? INFINITY : -INFINITY);
    }
    // Odd buffer sizes, including empty ones.
    std::vector<std::future<KadroBPMDetector::AnalysisResult>> pending;
    std::vector<double> times;
    std::size_t i = 0;
    for (std::size_t k = 0; i < audio.size(); ++k) {
        // Lengths run from 0 to 899 in a scattered order. The first buffer is empty, and so is
        // number 900; k still advances when i does not, so empty buffers cannot stall the loop.
        const std::size_t n = std::min<std::size_t>((k * 37) % 900, audio.size() - i);
        pending.push_back(d->processRealTimeAudio(
            std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(i),
                               audio.begin() + static_cast<std::ptrdiff_t>(i + n)),
            static_cast<double>(i) / kRate));
        times.push_back(static_cast<double>(i) / kRate);
        i += n;
    }
    int lateReports = 0;
    for (std::size_t k = 0; k < pending.size(); ++k) {
        const auto r = pending[k].get();
        if (r.bpm) {
            EXPECT_TRUE(std::isfinite(*r.bpm));
            // The damaged second ends at 11 s and the history spans 9 s, so by 21 s it has left
            // the analysed series and the tempo has to be right again. Earlier reports need only
            // be finite.
            if (times[k] > 21.0) {
                EXPECT_NEAR(*r.bpm, 120.0f, 1.0f);
                ++lateReports;
            }
        }
    }
    EXPECT_GE(lateReports, 5);
}

TEST(Streaming, ReleasedDetectorAnswersPendingCallsWithNoBeat) {
    auto d = std::make_shared<KadroBPMDetector>();
    d->startStreaming();
    const auto audio = testing::drumLoop(120, 2, kRate);
    std::vector<std::future<KadroBPMDetector::AnalysisResult>> pending;
    // Hold the queue so the calls stay pending while the detector goes away.
    std::promise<void> release;
    // A shared future can be copied into the queued lambda and waited on there, while the promise
    // stays with the test to open the gate.
    auto gate = release.get_future().share();
    d->streamingQueue().async([gate] { gate.wait(); });
    for (int k = 0; k < 5; ++k)
        pending.push_back(d->processRealTimeAudio(audio, k));
    std::weak_ptr<KadroBPMDetector> watch = d;
    std::thread dropper([&d] { d.reset(); });  // blocks in the destructor until the queue drains
    // The loop ends when the last owner is gone. Should the queued calls keep the detector alive
    // themselves, it would spin forever, because the gate opens only afterwards.
    while (!watch.expired()) {
        std::this_thread::yield();
    }
    // The gate has to open before the join: the dropping thread waits for the queue, and the queue
    // waits for this promise.
    release.set_value();
    dropper.join();
    for (auto& p : pending)
        EXPECT_EQ(p.get().status, KadroBPMDetectionStatus::noBeatDetected);
}

// A caller that stops the stream and lets go of the detector at once: the queue may
// still hold the detector for the call that just answered. Under AddressSanitizer a
// write to the freed detector shows here.
TEST(Streaming, DetectorReleasedRightAfterStopStreaming) {
    const std::vector<float> buffer(4096, 0.1f);
    // Whether the queue still holds the detector at the release depends on timing, so the sequence
    // is repeated to give the narrow overlap a chance to occur.
    for (int i = 0; i < 50; ++i) {
        auto d = std::make_shared<KadroBPMDetector>();
        d->startStreaming();
        EXPECT_EQ(d->processRealTimeAudio(buffer, 0).get().status,
                  KadroBPMDetectionStatus::warmingUp);
        d->stopStreaming();
        d.reset();
    }
}

}  // namespace
}  // namespace kadro

namespace kadro {
namespace {

// The first report is folded into 70 ... 140 BPM and later reports follow its octave.
TEST(Streaming, OctaveOfLaterReportsFollowsTheFirst) {
    struct Case {
        double bpm;
        float expected;  // the tempo in the octave of the first report
    };
    // 95 already lies in the first report's range and stays. 174 lies above it and is halved to
    // 87, and all later reports must remain near 87 rather than jump back up.
    for (const Case& c : {Case{95, 95.0f}, Case{174, 87.0f}}) {
        auto d = std::make_shared<KadroBPMDetector>();
        std::vector<float> reports;
        d->beatDetectionHandler = [&](double, KadroBPMDetectionStatus s, float bpm) {
            if (s == KadroBPMDetectionStatus::normal)
                reports.push_back(bpm);
        };
        d->startStreaming();
        const auto results = stream(*d, testing::drumLoop(c.bpm, 25, kRate));
        // Waits for the work already on the queue, so that the handler is done with the list
        // before it is read here without a lock.
        d->streamingQueue().sync([] {});
        ASSERT_FALSE(reports.empty()) << c.bpm;
        EXPECT_GE(reports.front(), 70.0f);
        EXPECT_LT(reports.front(), 140.0f);
        for (float r : reports)
            EXPECT_NEAR(r, c.expected, 1.0f) << c.bpm;
        // Searched from the end, because the final buffers may fall between two analyses and carry
        // no tempo.
        const auto last = std::find_if(results.rbegin(), results.rend(), [](const StreamResult& r) {
            return r.result.bpm.has_value();
        });
        ASSERT_NE(last, results.rend());
        EXPECT_NEAR(*last->result.bpm, c.expected, 1.0f);
    }
}

TEST(Streaming, AnalysersShareOneTransformWithTheResultsOfTheirOwn) {
    // Each analyser on its own transforms the frame itself; inside the detector the
    // three share one transform. The histories must agree to the bit.
    KadroBPMDetector d;
    d.enabledAlgorithms = {BPMAlgorithmType::multiBand, BPMAlgorithmType::wideBand,
                           BPMAlgorithmType::bassOnly};
    d.setupCommon();
    KadroSpectralFlux own1(kRate, 2048, 3, 100, 6850);
    KadroSpectralFlux own2(kRate, 2048, 2, 100, 6850);
    KadroSpectralFlux own3(kRate, 2048, 14, 100, 6850);
    auto audio = testing::drumLoop(128, 3, kRate);
    // The frames overlap, so this one sample lies in eleven of them, those starting at 3000 up to
    // 5000.
    audio[5000] = NAN;  // non-finite samples count as silence in both
    for (std::size_t s = 0; s + 2048 <= audio.size(); s += 200) {
        const auto frame = std::span<const float>(audio).subspan(s, 2048);
        std::vector<float> clean(frame.begin(), frame.end());
        for (float& v : clean) {
            v = std::isfinite(v) ? v : 0.0f;
        }
        // The detector gets the raw frame and the separate analysers a cleaned copy. The
        // detector's return value is the flux of its first analyser, which is why only own1 is
        // compared here; the other two are compared through their histories.
        EXPECT_EQ(d.calculateFlux(frame), own1.processChunk(clean));
        own2.processChunk(clean);
        own3.processChunk(clean);
    }
    EXPECT_EQ(*d.fluxHistory(), own1.fluxHistory());
    EXPECT_EQ(*d.fluxHistory2(), own2.fluxHistory());
    EXPECT_EQ(*d.fluxHistory3(), own3.fluxHistory());
}

TEST(Streaming, FramesTheAnalysersWereNotMadeForAreSkipped) {
    KadroBPMDetector fresh;
    EXPECT_EQ(fresh.calculateFlux(std::vector<float>(2048, 0.5f)), 0.0f);  // not set up
    EXPECT_EQ(fresh.spectralFlux1, nullptr);

    KadroBPMDetector d;
    d.setupCommon();
    d.chunkSize = 1024;  // the analysers keep the frame size of their creation
    EXPECT_EQ(d.calculateFlux(std::vector<float>(1024, 0.5f)), 0.0f);
    // The samples are now cut into frames of 1024, which the analysers cannot take. A skipped
    // frame must leave no flux, no magnitude and no time stamp, or the parallel histories would
    // drift apart in length.
    d.processStreamingSamples(std::vector<float>(4096, 0.5f), 0.0);
    EXPECT_TRUE(d.fluxHistory()->at(0).empty());
    EXPECT_TRUE(d.avgMagnitudeHistory->empty());
    EXPECT_TRUE(d.fluxTimeStamps->empty());
    d.chunkSize = 2048;
    // With the old frame size back, measuring resumes without another setup.
    d.processStreamingSamples(std::vector<float>(2048, 0.5f), 0.0);
    EXPECT_FALSE(d.fluxHistory()->at(0).empty());
}

// Every hop of the real-time path measures one frame through the detector's transform
// and its analysers' bands and flux: after a warm-up in which the histories reach their
// trimmed span, a frame allocates nothing, whatever the frame holds (noise, silence,
// samples that are not finite).
TEST(RealTimeFrames, AFluxFrameAllocatesNothingAfterWarmUp) {
    KadroBPMDetector detector;
    detector.setupCommon();
    const std::vector<float> noise = testing::whiteNoise(2048, 0.5f, 3);
    const std::vector<float> silence(2048, 0.0f);
    std::vector<float> glitch = testing::whiteNoise(2048, 0.5f, 4);
    glitch[100] = std::nanf("");
    glitch[900] = std::numeric_limits<float>::infinity();
    const std::vector<const std::vector<float>*> frames{&noise, &silence, &glitch};
    // The pointers are taken after setupCommon, since the analysers do not exist before it.
    const auto analysers = {detector.spectralFlux1.get(), detector.spectralFlux2.get(),
                            detector.spectralFlux3.get()};
    std::size_t next = 0;
    auto frame = [&] {
        (void)detector.calculateFlux(*frames[next++ % frames.size()]);
        // The detector keeps its histories to a span by trimming them from the front.
        if (detector.spectralFlux1->fluxHistory()[0].size() > 4096) {
            for (auto* flux : analysers) {
                flux->trimHistory(2048);
            }
        }
    };
    // The warm-up is long enough to pass the limit of 4096 and trim, so the storage has grown to
    // its working size before counting starts.
    for (int i = 0; i < 8192; ++i) {
        frame();
    }
    const std::size_t before = testing::allocationsOnThisThread();
    for (int i = 0; i < 6000; ++i) {
        frame();
    }
    EXPECT_EQ(testing::allocationsOnThisThread(), before);
}

// Consecutive pieces of `length` samples, the last one shorter.
std::vector<std::span<const float>> evenBlocks(std::span<const float> samples, std::size_t length) {
    std::vector<std::span<const float>> blocks;
    for (std::size_t at = 0; at < samples.size(); at += length) {
        blocks.push_back(samples.subspan(at, std::min(length, samples.size() - at)));
    }
    return blocks;
}

// The step on the caller's thread is the step the queue runs: the same answers, block for
// block, whatever the method, the block lengths and whether the detector was set up.
TEST(Streaming, TheStepOnTheCallersThreadAnswersAsTheQueueDoes) {
    auto audio = testing::drumLoop(120, 16, kRate);
    // The added zeros bring the comparison through the change to silence as well as through normal
    // reports.
    audio.resize(audio.size() + static_cast<std::size_t>(6 * kRate), 0.0f);  // then silence
    struct Case {
        const char* name;
        TempoMethod method;
        std::vector<std::span<const float>> blocks;
        bool setUp;
    };
    const Case cases[] = {
        {"windowed, 512", TempoMethod::windowed, evenBlocks(audio, 512), true},
        {"windowed, random blocks, never set up", TempoMethod::windowed,
         testing::randomBlocks(audio, 3000), false},
        {"tempogram, 512", TempoMethod::tempogram, evenBlocks(audio, 512), true},
    };
    for (const Case& c : cases) {
        auto queued = std::make_shared<KadroBPMDetector>();
        KadroBPMDetector direct;
        queued->tempoMethod = c.method;
        direct.tempoMethod = c.method;
        queued->startStreaming();
        // The case that skips this leaves all preparation to streamStep, which must still give the
        // answers of a detector that was started properly.
        if (c.setUp) {
            direct.setupCommon();
        }
        double time = 0.0;
        std::size_t normal = 0;
        std::size_t silence = 0;
        for (const auto block : c.blocks) {
            const auto expected =
                queued->processRealTimeAudio(std::vector<float>(block.begin(), block.end()), time)
                    .get();
            const auto answered = direct.streamStep(block, time);
            // Values are compared exactly, without tolerance, since both detectors run the same
            // steps on the same samples. Asserting on each block stops at the first difference and
            // names its time.
            ASSERT_EQ(answered.status, expected.status) << c.name << " at " << time;
            ASSERT_EQ(answered.bpm, expected.bpm) << c.name << " at " << time;
            ASSERT_EQ(answered.sd, expected.sd) << c.name << " at " << time;
            ASSERT_EQ(answered.corr, expected.corr) << c.name << " at " << time;
            normal += expected.status == KadroBPMDetectionStatus::normal ? 1 : 0;
            silence += expected.status == KadroBPMDetectionStatus::silence ? 1 : 0;
            time += static_cast<double>(block.size()) / kRate;
        }
        // Makes sure the comparison was not empty: the run must have contained both tempo reports
        // and silence.
        EXPECT_GE(normal, 5u) << c.name;
        EXPECT_GT(silence, 0u) << c.name;
    }
}

TEST(Streaming, TheStepAllocatesNothingBetweenAnalysesOnceTheHistoriesAreFull) {
    const auto audio = testing::drumLoop(120, 24, kRate);
    for (const TempoMethod method : {TempoMethod::windowed, TempoMethod::tempogram}) {
        KadroBPMDetector d;
        d.tempoMethod = method;
        d.setupCommon();
        // Past the warm-up and a full flux history, so that every history has its length.
        const auto warm = static_cast<std::size_t>(
            (d.fluxHistoryLength + KadroBPMDetector::minAnalysisTime.load() + 1.0) * kRate);
        std::size_t quiet = 0;
        std::size_t analyses = 0;
        for (std::size_t at = 0; at + 512 <= audio.size(); at += 512) {
            const double time = static_cast<double>(at) / kRate;
            // Taken before the step so that a block with an analysis can be told from one without.
            // A block of 512 samples adds two or three frames, and only blocks without an analysis
            // must be free of allocations.
            const std::optional<double> analysedBefore = d.lastAnalyzeTime;
            const std::size_t before = testing::allocationsOnThisThread();
            d.streamStep(std::span<const float>(audio).subspan(at, 512), time);
            const std::size_t allocations = testing::allocationsOnThisThread() - before;
            if (at < warm) {
                continue;
            }
            if (d.lastAnalyzeTime != analysedBefore) {
                ++analyses;
                continue;
            }
            ++quiet;
            EXPECT_EQ(allocations, 0u) << rawValue(method) << " at " << time;
        }
        // Both kinds of block must have occurred after the warm-up, otherwise the check on
        // allocations would prove little.
        EXPECT_GE(analyses, 3u) << rawValue(method);
        EXPECT_GT(quiet, 100u) << rawValue(method);
    }
}

}  // namespace
}  // namespace kadro
