// Offline estimation of buffers and files, and file playback through the detector.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "audio/audio_loader.h"
#include "audio/decode_ahead.h"
#include "detector/bpm_detector.h"
#include "platform/media/testing/audio_test_files.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

constexpr float kRate = 22050.0f;

// Restores the shared minimum analysis time after a test lowers it.
struct MinAnalysisTime {
    explicit MinAnalysisTime(double seconds) : saved(KadroBPMDetector::minAnalysisTime.load()) {
        KadroBPMDetector::minAnalysisTime = seconds;
    }
    ~MinAnalysisTime() { KadroBPMDetector::minAnalysisTime = saved; }
    double saved;
};

EstimationError::Case errorOf(std::future<KadroBPMDetector::Metrics> f) {
    try {
        f.get();
    } catch (const EstimationError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "no EstimationError";
    return EstimationError::Case::noResult;
}

TEST(OfflineEstimation, InputErrors) {
    KadroBPMDetector d;
    EXPECT_EQ(errorOf(d.getEstimatedBPM(std::vector<float>{})),
              EstimationError::Case::insufficientSamples);
    try {
        d.getEstimatedBPM(std::vector<float>(static_cast<std::size_t>(8 * kRate), 0.1f)).get();
        FAIL();
    } catch (const EstimationError& e) {
        EXPECT_EQ(e.errorCase(), EstimationError::Case::audioTooShort);
        EXPECT_EQ(e.duration(), 8.0);
        EXPECT_EQ(e.requiredDuration(), 8.5);
        EXPECT_STREQ(e.what(), "Audio too short: 8.0 seconds (minimum 8.5 seconds required).");
    }
    // Long enough to pass the length check, too short for a frame at or after 8.5 s.
    const auto justOver = testing::drumLoop(120, 189472.0 / kRate, kRate);
    EXPECT_EQ(errorOf(d.getEstimatedBPM(justOver)), EstimationError::Case::noResult);
    EXPECT_EQ(
        errorOf(d.getEstimatedBPM(std::vector<float>(static_cast<std::size_t>(20 * kRate), 0.0f))),
        EstimationError::Case::noResult);
    {
        MinAnalysisTime lowered(0.01);
        EXPECT_EQ(errorOf(d.getEstimatedBPM(std::vector<float>(1000, 0.1f))),
                  EstimationError::Case::insufficientSamples);
    }
}

// A steady sound has no beat: its band powers ripple as the window meets its phase at
// each hop, regularly enough that the analyses read tempos such as 120 BPM at corr 0.94
// from a 440 Hz tone, but its overall level never rises audibly. A tone under a drum
// loop does not hide the loop's beat.
TEST(OfflineEstimation, SteadySoundsHaveNoTempo) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::optional<float> bpm;  // absent: no tempo
    };
    const std::size_t length = static_cast<std::size_t>(20 * kRate);
    std::vector<float> toneOverLoop = testing::drumLoop(120, 20, kRate);
    const auto tone = testing::sine(440, 20, kRate, 0.3f);
    for (std::size_t i = 0; i < toneOverLoop.size() && i < tone.size(); ++i) {
        toneOverLoop[i] += tone[i];
    }
    const Case cases[] = {
        {"tone 100 Hz", testing::sine(100, 20, kRate), std::nullopt},
        {"tone 440 Hz", testing::sine(440, 20, kRate), std::nullopt},
        {"tone 1 kHz", testing::sine(1000, 20, kRate), std::nullopt},
        {"tone 3 kHz", testing::sine(3000, 20, kRate), std::nullopt},
        {"white noise", testing::whiteNoise(length, 0.5f, 7), std::nullopt},
        {"tone over a drum loop", toneOverLoop, 120.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KadroBPMDetector d;
        if (c.bpm) {
            EXPECT_NEAR(d.getEstimatedBPM(c.samples).get().bpm, *c.bpm, 1.0f);
        } else {
            EXPECT_EQ(errorOf(d.getEstimatedBPM(c.samples)), EstimationError::Case::noResult);
        }
    }
}

TEST(OfflineEstimation, ClickTrackAndClampedVariants) {
    auto d = std::make_shared<KadroBPMDetector>();
    const auto clicks = testing::clickTrack(120, 20, kRate);
    const auto metrics = d->getEstimatedBPM(clicks).get();
    EXPECT_NEAR(metrics.bpm, 120.0f, 1.0f);
    EXPECT_GT(metrics.corr, 0.17f);
    EXPECT_GE(metrics.sd, 0.0f);

    d->setMaxClampTempo(100);
    EXPECT_NEAR(d->getEstimatedBPMClamped(clicks).get(), 60.0f, 0.5f);
    EXPECT_NEAR(d->getEstimatedBPMWithMetricsClamped(clicks).get().bpm, 60.0f, 0.5f);
    EXPECT_TRUE(d->lastReportedBPMs.empty());  // the receiver's state is untouched
}

TEST(OfflineEstimation, SeveralEstimationsAtOnceOnOneDetector) {
    auto d = std::make_shared<KadroBPMDetector>();
    std::vector<std::future<KadroBPMDetector::Metrics>> running;
    for (double bpm : {100.0, 120.0, 140.0})
        running.push_back(d->getEstimatedBPM(testing::drumLoop(bpm, 14, kRate)));
    EXPECT_NEAR(running[0].get().bpm, 100.0f, 1.0f);
    EXPECT_NEAR(running[1].get().bpm, 120.0f, 1.0f);
    EXPECT_NEAR(running[2].get().bpm, 70.0f, 1.0f);  // first reports fold into 70 ... 140
}

TEST(OfflineEstimation, FilesThroughTheLoader) {
    testing::TemporaryDirectory dir;
    const auto path = dir.path() / "groove.wav";
    media::testing::writeWav(path, {testing::drumLoop(120, 15, 44100.0f)}, 44100);
    auto d = std::make_shared<KadroBPMDetector>();
    const auto withMetrics = d->getEstimatedBPMWithMetrics(path.string()).get();
    EXPECT_NEAR(withMetrics.bpm, 120.0f, 1.0f);
    EXPECT_EQ(d->currentAudioFileName, "groove.wav");
    EXPECT_NEAR(d->getEstimatedBPM(path.string()).get(), 120.0f, 1.0f);
    EXPECT_THROW(d->getEstimatedBPM((dir.path() / "missing.wav").string()).get(), AudioLoaderError);
}

// The estimate of a file (made while it is decoded) or its error, as text.
std::string outcomeOf(std::future<KadroBPMDetector::Metrics> estimate) {
    try {
        const auto m = estimate.get();
        std::ostringstream text;
        text << std::hexfloat << m.bpm << " " << m.corr << " " << m.sd;
        return text.str();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A file is analysed block by block as it is decoded, on the worker's thread or (with a
// core to spare) on a thread of its own ahead of the analysis, its frames measured in
// stretches on the spare cores; either way the estimate must be the one of its samples
// loaded whole, to the last bit, and so must the errors.
TEST(OfflineEstimation, FilesAnalysedWhileDecodedGiveTheEstimateOfTheirSamples) {
    testing::TemporaryDirectory dir;
    const auto groove = testing::drumLoop(128, 16, 44100.0f);
    media::testing::writeEncoded(dir.path() / "padded.mp3",
                                 {media::testing::withSilence(groove, 30000, 50000)}, 44100,
                                 "libmp3lame");
    media::testing::writeWav(dir.path() / "groove.wav", {groove}, 44100);
    media::testing::writeWav(dir.path() / "short.wav", {testing::drumLoop(128, 5, 44100.0f)},
                             44100);
    std::vector<std::filesystem::path> files = {
        dir.path() / "padded.mp3", dir.path() / "groove.wav", dir.path() / "short.wav"};
    if (const auto clip = testing::sharedTestClip("Electronic")) {
        files.push_back(*clip);
    } else {
        std::printf("no real clip beside the source tree; generated files only\n");
    }
    auto d = std::make_shared<KadroBPMDetector>();
    // One worker leaves the other cores free, so the file is decoded ahead where there
    // are several.
    d->workerPool = std::make_shared<WorkerPool>(1);
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        testing::CapturedStdout quiet;
        const std::string streamed = outcomeOf(d->getEstimatedBPMWithMetrics(file.string()));
        // Without decoding ahead, the frames are measured one after the other too.
        DecodeAhead::setEnabled(false);
        const std::string decodedInline = outcomeOf(d->getEstimatedBPMWithMetrics(file.string()));
        DecodeAhead::setEnabled(true);
        EXPECT_EQ(streamed, decodedInline);
        std::string whole;
        try {
            whole = outcomeOf(d->getEstimatedBPMWithMetricsClamped(AudioLoader().loadAudio(file)));
        } catch (const std::exception& e) {
            whole = e.what();
        }
        EXPECT_EQ(streamed, whole);
    }
}

TEST(FilePlayback, ReportsWithinTheSpanAndCompletesOnce) {
    testing::TemporaryDirectory dir;
    const auto path = dir.path() / "long.wav";
    media::testing::writeWav(path, {testing::drumLoop(120, 30, kRate)}, 22050);
    auto d = std::make_shared<KadroBPMDetector>();
    int completions = 0;
    std::optional<std::vector<KadroBPMDetector::MediaBPM>> collected;
    std::optional<float> mean, median, mode;
    d->fileAnalysisCompletionHandler = [&](auto list, auto a, auto b, auto c) {
        ++completions;
        collected = list;
        mean = a;
        median = b;
        mode = c;
    };
    d->startFromFile(path).get();
    ASSERT_EQ(completions, 1);
    ASSERT_TRUE(collected.has_value());
    EXPECT_GE(collected->size(), 15u);
    EXPECT_NEAR(*median, 120.0f, 1.0f);
    EXPECT_NEAR(*mean, 120.0f, 1.0f);
    EXPECT_NEAR(*mode, 120.0f, 1.0f);
    EXPECT_EQ(d->mediaPath->rfind("file://", 0), 0u);

    d->mediaStartTime = 10;
    d->mediaEndTime = 20;
    d->startFromFile(path).get();
    ASSERT_TRUE(collected.has_value());
    for (const auto& report : *collected) {
        EXPECT_GE(report.timeStamp, 10.0);
        EXPECT_LE(report.timeStamp, 20.0);
    }

    // Silence: one completion with four absent values.
    const auto quiet = dir.path() / "quiet.wav";
    media::testing::writeWav(
        quiet, {std::vector<float>(static_cast<std::size_t>(12 * kRate), 0.0f)}, 22050);
    d->mediaEndTime = 0;
    d->startFromFile(quiet).get();
    EXPECT_EQ(completions, 3);
    EXPECT_FALSE(collected.has_value());
    EXPECT_FALSE(mean.has_value());

    // Not a media file: no completion call.
    const auto text = dir.path() / "notes.mp3";
    std::ofstream(text) << "not audio";
    d->startFromFile(text).get();
    EXPECT_EQ(completions, 3);
}

}  // namespace
}  // namespace kadro
