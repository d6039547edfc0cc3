// Frames measured in stretches on several threads leave a detector exactly as the same
// frames analysed one after the other.

#include "detector/stretch_framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

#include "audio/audio_loader.h"
#include "detector/bpm_detector.h"
#include "spectral/whole_recording_framer.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

// Everything an offline run leaves in a detector that the estimate is made from.
struct RunState {
    std::vector<std::vector<float>> flux1, flux2, flux3;  // every frame, every band
    std::vector<double> stamps;
    std::vector<float> levels;
    std::vector<float> bpms, corrs, sds, algorithmTempos;
};

// Copies everything, since the detector is gone by the time two runs are compared. A missing
// history becomes an empty one, so two runs that recorded nothing compare equal; the tests
// therefore check separately that longer clips produced reports.
RunState stateOf(const KadroBPMDetector& d) {
    const auto full = [](const auto* history) {
        return history ? *history : std::vector<std::vector<float>>{};
    };
    return RunState{.flux1 = full(d.fullFluxHistory()),
                    .flux2 = full(d.fullFluxHistory2()),
                    .flux3 = full(d.fullFluxHistory3()),
                    .stamps = d.fluxTimeStamps.value_or(std::vector<double>{}),
                    .levels = d.avgMagnitudeHistory.value_or(std::vector<float>{}),
                    .bpms = d.lastReportedBPMs,
                    .corrs = d.lastReportedCorrs,
                    .sds = d.lastReportedSDs,
                    .algorithmTempos = d.algorithmTempos};
}

// Both ways of running build their detector here, so a difference in the results can come only
// from how the frames were framed and measured.
std::shared_ptr<KadroBPMDetector> offlineWorker(bool allAnalysers) {
    auto d = std::make_shared<KadroBPMDetector>();
    d->assessEstimates = true;  // keeps every algorithm's tempo
    if (allAnalysers) {
        d->enabledAlgorithms.insert(allBPMAlgorithmTypes, std::end(allBPMAlgorithmTypes));
    }
    d->enablePlotDataSaving();  // keeps the flux of every frame
    d->setupCommon();
    d->trimHistoriesAtAnalyses = true;
    return d;
}

template <typename Framer>
void feed(Framer& framer, std::span<const float> samples, std::size_t block) {
    for (std::size_t at = 0; at < samples.size(); at += block) {
        // The last block is cut to what remains, so a block size beyond the recording's length
        // gives a single append.
        framer.append(samples.subspan(at, std::min(block, samples.size() - at)));
    }
    framer.finish();
}

// The reference run: each frame goes straight into the detector, with no stretches or threads. Its
// time stamp is the start index divided by the sample rate, computed exactly as in inStretches so
// that the stamps can be compared without a tolerance.
RunState oneAfterTheOther(std::span<const float> samples, bool allAnalysers, std::size_t block) {
    auto d = offlineWorker(allAnalysers);
    const double rate = d->sampleRate;
    WholeRecordingFramer framer(d->chunkSize, d->hopSize, [&](int64_t start, auto frame) {
        d->analyzeAudioChunk(static_cast<double>(start) / rate, frame);
    });
    feed(framer, samples, block);
    d->trimDeferredHistory();
    return stateOf(*d);
}

RunState inStretches(std::span<const float> samples, bool allAnalysers, std::size_t block,
                     StretchFramer::Options options) {
    auto d = offlineWorker(allAnalysers);
    const double rate = d->sampleRate;
    // Declared after the detector it reads, so it is destroyed first, and its helpers are joined
    // while the detector still exists.
    StretchFramer framer(*d, d->hopSize, options, [&](int64_t start, const MeasuredFrame& frame) {
        d->analyzeMeasuredFrame(static_cast<double>(start) / rate, frame);
    });
    feed(framer, samples, block);
    EXPECT_EQ(framer.sampleCount(), static_cast<int64_t>(samples.size()));
    d->trimDeferredHistory();
    return stateOf(*d);
}

// Compares floats exactly, because the stretches promise bit-for-bit equality. A NaN differs even
// from itself, so one that leaked from the faulty samples into any of these values would fail the
// test too.
void expectSame(const RunState& expected, const RunState& actual) {
    EXPECT_EQ(actual.flux1, expected.flux1);
    EXPECT_EQ(actual.flux2, expected.flux2);
    EXPECT_EQ(actual.flux3, expected.flux3);
    EXPECT_EQ(actual.stamps, expected.stamps);
    EXPECT_EQ(actual.levels, expected.levels);
    EXPECT_EQ(actual.bpms, expected.bpms);
    EXPECT_EQ(actual.corrs, expected.corrs);
    EXPECT_EQ(actual.sds, expected.sds);
    EXPECT_EQ(actual.algorithmTempos, expected.algorithmTempos);
}

// A drum loop with a stretch of non-finite samples, which count as silence.
std::vector<float> loopWithFaults(double seconds, float rate) {
    auto samples = testing::drumLoop(118, seconds, rate, 7);
    // At 22050 samples per second the faults start near sample 68355 and last 700 samples,
    // alternating NaN and infinity. A clip that ends before 3.1 s gets none, because the loop's
    // bound is then below its start.
    const auto from = static_cast<std::size_t>(3.1 * rate);
    for (std::size_t i = from; i < std::min(samples.size(), from + 700); ++i) {
        samples[i] = i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                : std::numeric_limits<float>::infinity();
    }
    return samples;
}

TEST(StretchFramer, FramesLeaveTheDetectorAsFramesOneAfterTheOther) {
    const float rate = KadroBPMDetector().sampleRate;
    struct Case {
        const char* name;
        double seconds;
        bool allAnalysers;
        std::size_t block;
        StretchFramer::Options options;
    };
    // The cases vary stretch length, helper count and block size independently of the expected
    // result. One frame per stretch makes every frame after the first depend on priming, and the
    // two shortest clips never fill a stretch of 5, so finish alone handles them.
    const Case cases[] = {
        // 20 s end 16 samples past the hop grid: the last frame ends at the last sample.
        {"short stretches on two helpers, small blocks",
         20.0 + 16 / 22050.0,
         false,
         1000,
         {.framesPerStretch = 7, .helpers = 2}},
        {"a frame per stretch, no helper, one block",
         12.0,
         true,
         1u << 30,
         {.framesPerStretch = 1, .helpers = 0}},
        {"long stretches on one helper, decoder-sized blocks",
         25.3,
         true,
         16384,
         {.framesPerStretch = 256, .helpers = 1}},
        {"shorter than a frame", 1500 / 22050.0, false, 700, {.framesPerStretch = 5}},
        {"exactly one frame", 2048 / 22050.0, true, 100, {.framesPerStretch = 5}},
    };
    for (const Case& c : cases) {
        // Names the case in the message of any failure below.
        SCOPED_TRACE(c.name);
        testing::CapturedStdout quiet;
        const auto samples = loopWithFaults(c.seconds, rate);
        const RunState expected = oneAfterTheOther(samples, c.allAnalysers, c.block);
        expectSame(expected, inStretches(samples, c.allAnalysers, c.block, c.options));
        // The two clips under a tenth of a second are exempt, as they may end before any tempo is
        // reported.
        if (c.seconds > 10) {
            EXPECT_FALSE(expected.bpms.empty());  // the analyses ran on what they compare
        }
    }
}

TEST(StretchFramer, ARealClipLeavesTheDetectorAsFramesOneAfterTheOther) {
    const auto clip = testing::sharedTestClip("Acoustic");
    if (!clip) {
        GTEST_SKIP() << "no shared test clips beside the source tree";
    }
    const std::vector<float> samples = AudioLoader().loadAudio(*clip);
    testing::CapturedStdout quiet;
    const RunState expected = oneAfterTheOther(samples, true, 16384);
    // Stops here if nothing was reported, since comparing empty lists would prove little.
    ASSERT_FALSE(expected.bpms.empty());
    expectSame(expected,
               inStretches(samples, true, 16384, {.framesPerStretch = 256, .helpers = 1}));
    // A second division of the same clip against the same reference: 31 frames do not divide 256,
    // so the stretch borders fall elsewhere, and three helpers allow 8 stretches in flight instead
    // of 4.
    expectSame(expected, inStretches(samples, true, 4096, {.framesPerStretch = 31, .helpers = 3}));
}

TEST(StretchFramer, AHandlerErrorStopsTheRunAndItsHelpers) {
    auto d = offlineWorker(false);
    const auto samples = testing::drumLoop(120, 10, d->sampleRate);
    int64_t handed = 0;
    {
        StretchFramer framer(*d, d->hopSize, {.framesPerStretch = 16, .helpers = 2},
                             [&](int64_t, const MeasuredFrame&) {
                                 // With 16 frames per stretch, the 100th frame is the fourth of
                                 // the seventh stretch, so the error strikes in the middle of a
                                 // delivery.
                                 if (++handed == 100) {
                                     throw std::runtime_error("handler failed");
                                 }
                             });
        EXPECT_THROW(feed(framer, samples, 5000), std::runtime_error);
    }  // the helpers are joined here, with stretches still in flight
    // Checked after the framer is destroyed: neither the unwinding nor the destructor may hand
    // over another frame.
    EXPECT_EQ(handed, 100);
}

TEST(StretchFramer, RefusesWhatItCannotFrame) {
    KadroBPMDetector notSetUp;
    const auto ignore = [](int64_t, const MeasuredFrame&) {};
    // The hop and options are valid here, so the detector is the only thing to refuse. This
    // matters because std::invalid_argument derives from std::logic_error, and a bad hop would
    // satisfy the check as well.
    EXPECT_THROW(StretchFramer(notSetUp, 200, {}, ignore), std::logic_error);
    auto d = offlineWorker(false);
    EXPECT_THROW(StretchFramer(*d, 0, {}, ignore), std::invalid_argument);
    EXPECT_THROW(StretchFramer(*d, 200, {.framesPerStretch = 0}, ignore), std::invalid_argument);
    // Measured with other analysers than the detector's.
    float bands[3] = {1, 2, 3};
    EXPECT_THROW(d->analyzeMeasuredFrame(0.0, MeasuredFrame{.flux1 = bands}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace kadro
