#include "detector/live_tempogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "detector/bpm_detector.h"
#include "testing/allocation_counting/counting_allocator.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

constexpr float rate = 22050.0f;
constexpr double changeAt = 20.0;     // seconds of the first tempo
constexpr double followWithin = 4.0;  // seconds after a change by which reports must follow

enum class Loop { drums, bars };

// A loop at `from` BPM that moves to `to` BPM after `changeAt` seconds: the drum loop
// (kick, snare, off-beat hi-hats), or bars of four (a click on every beat, a chord per
// bar, a bass note on its first beat).
std::vector<float> changingLoop(Loop loop, double from, double to, double secondsAfter = 16.0) {
    auto make = [&](double bpm, double seconds, unsigned seed) {
        if (loop == Loop::drums) {
            return testing::drumLoop(bpm, seconds, rate, seed);
        }
        const int bars = static_cast<int>(std::ceil(seconds * bpm / 240.0));
        std::vector<float> song = testing::barSong(bpm, 4, bars, rate);
        song.resize(static_cast<std::size_t>(seconds * rate), 0.0f);
        return song;
    };
    std::vector<float> samples = make(from, changeAt, 1);
    const std::vector<float> after = make(to, secondsAfter, 2);
    samples.insert(samples.end(), after.begin(), after.end());
    return samples;
}

bool near(double bpm, double expected, double tolerance = 0.02) {
    return std::fabs(bpm - expected) <= tolerance * expected;
}

struct Change {
    std::string name;
    Loop loop;
    double from;
    double to;
};

class LiveTempogramChange : public ::testing::TestWithParam<Change> {};

// Estimates every half second of audio in 512-sample buffers: before the change each one
// reads the first tempo; from four seconds after it, every one reads the second.
TEST_P(LiveTempogramChange, FollowsTheChangeWithinFourSeconds) {
    const Change& c = GetParam();
    const std::vector<float> samples = changingLoop(c.loop, c.from, c.to);
    LiveTempogram live(rate);
    std::optional<double> firstEstimateAt;
    std::size_t checked = 0;
    double nextEstimate = 0.5;
    for (std::size_t at = 0; at < samples.size(); at += 512) {
        live.append(
            std::span(samples).subspan(at, std::min<std::size_t>(512, samples.size() - at)));
        const double now = static_cast<double>(at + 512) / rate;
        if (now < nextEstimate) {
            continue;
        }
        nextEstimate += 0.5;
        const auto estimate = live.estimate();
        if (!estimate) {
            EXPECT_FALSE(firstEstimateAt) << "estimates stopped at " << now << " s";
            continue;
        }
        firstEstimateAt = firstEstimateAt.value_or(now);
        const double bpm = estimate->bpm;
        if (now <= changeAt) {
            EXPECT_TRUE(near(bpm, c.from)) << bpm << " BPM at " << now << " s";
            ++checked;
        } else if (now >= changeAt + followWithin) {
            EXPECT_TRUE(near(bpm, c.to)) << bpm << " BPM at " << now << " s";
            ++checked;
        }
    }
    ASSERT_TRUE(firstEstimateAt);
    // The detector's first report comes 8.5 s into the stream; the live window is ready
    // well before.
    EXPECT_LE(*firstEstimateAt, 8.5);
    EXPECT_GT(checked, 40u);
}

INSTANTIATE_TEST_SUITE_P(Loops, LiveTempogramChange,
                         ::testing::Values(Change{"DrumsUp120To126", Loop::drums, 120.0, 126.0},
                                           Change{"BarsUp120To126", Loop::bars, 120.0, 126.0},
                                           Change{"BarsDown120To90", Loop::bars, 120.0, 90.0}),
                         [](const auto& info) { return info.param.name; });

TEST(LiveTempogram, PiecesOfAnySizeGiveTheWholeRecordingsEstimate) {
    // Within its window the live estimate is the estimator's on the same audio, however
    // the audio was cut: the front end runs the same frames.
    const std::vector<float> samples = testing::drumLoop(132.0, 5.5, rate);
    const auto whole = TempogramEstimator().estimate(samples, rate);
    ASSERT_TRUE(whole);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{333}, std::size_t{4096}, samples.size()}) {
        LiveTempogram live(rate);
        for (std::size_t at = 0; at < samples.size(); at += piece) {
            live.append(std::span(samples).subspan(at, std::min(piece, samples.size() - at)));
        }
        const auto estimate = live.estimate();
        ASSERT_TRUE(estimate) << piece;
        EXPECT_EQ(estimate->bpm, whole->bpm) << piece;
        EXPECT_EQ(estimate->confidence, whole->confidence) << piece;
    }
}

TEST(LiveTempogram, NothingToEstimateInSilenceTooLittleAudioOrAfterReset) {
    LiveTempogram live(rate);
    EXPECT_FALSE(live.estimate());
    live.append(std::vector<float>(static_cast<std::size_t>(8 * rate), 0.0f));
    EXPECT_FALSE(live.estimate());  // silence
    EXPECT_NEAR(live.secondsHeard(), 8.0, 0.05);

    live.reset();
    EXPECT_EQ(live.secondsHeard(), 0.0);
    live.append(testing::drumLoop(120.0, 1.0, rate));  // not two periods of 40 BPM
    EXPECT_FALSE(live.estimate());
}

TEST(LiveTempogram, NonFiniteSamplesCountAsSilenceAndTheBeatCarriesOn) {
    std::vector<float> samples = testing::drumLoop(120.0, 8.0, rate);
    for (std::size_t i = 40000; i < 42000; ++i) {
        samples[i] = i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                : std::numeric_limits<float>::infinity();
    }
    LiveTempogram live(rate);
    live.append(samples);
    const auto estimate = live.estimate();
    ASSERT_TRUE(estimate);
    EXPECT_TRUE(near(estimate->bpm, 120.0)) << estimate->bpm;
    EXPECT_TRUE(std::isfinite(estimate->periodicity));
}

TEST(LiveTempogram, AppendingBuffersAllocatesNothing) {
    const std::vector<float> samples = testing::drumLoop(120.0, 10.0, rate);
    LiveTempogram live(rate);
    const std::size_t before = testing::allocationsOnThisThread();
    for (std::size_t at = 0; at + 512 <= samples.size(); at += 512) {
        live.append(std::span(samples).subspan(at, 512));
    }
    EXPECT_EQ(testing::allocationsOnThisThread(), before);
}

TEST(LiveTempogram, RefusesAWindowOrRateThatIsNotAPositiveNumber) {
    for (const double window : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(LiveTempogram(rate, {.windowSeconds = window}), std::invalid_argument)
            << window;
    }
    EXPECT_THROW(LiveTempogram(0.0f), std::invalid_argument);
    EXPECT_THROW(LiveTempogram(std::numeric_limits<float>::quiet_NaN()), std::invalid_argument);
}

// The detector's stream with the tempogram method: the first report at the end of the
// warm-up, each report the live estimate as it is.
TEST(LiveTempogramStream, TheDetectorReportsTheLiveTempoAndFollowsAChange) {
    const std::vector<float> samples = changingLoop(Loop::bars, 120.0, 90.0);
    auto detector = std::make_shared<KadroBPMDetector>();
    detector->tempoMethod = TempoMethod::tempogram;
    detector->startStreaming();
    std::optional<double> firstReportAt;
    std::size_t followed = 0;
    for (std::size_t at = 0; at + 512 <= samples.size(); at += 512) {
        const double time = static_cast<double>(at) / rate;
        const auto result =
            detector
                ->processRealTimeAudio(
                    std::vector<float>(samples.begin() + at, samples.begin() + at + 512), time)
                .get();
        if (result.status != KadroBPMDetectionStatus::normal) {
            continue;
        }
        firstReportAt = firstReportAt.value_or(time);
        ASSERT_TRUE(result.bpm);
        if (time <= changeAt) {
            EXPECT_TRUE(near(*result.bpm, 120.0)) << *result.bpm << " BPM at " << time << " s";
        } else if (time >= changeAt + followWithin) {
            EXPECT_TRUE(near(*result.bpm, 90.0)) << *result.bpm << " BPM at " << time << " s";
            ++followed;
        }
        ASSERT_TRUE(result.corr);
        EXPECT_GE(*result.corr, 0.0f);
        EXPECT_LE(*result.corr, 1.0f);
    }
    ASSERT_TRUE(firstReportAt);
    EXPECT_LE(*firstReportAt, KadroBPMDetector::minAnalysisTime.load() + 0.1);
    EXPECT_GE(followed, 10u);

    // A new stream starts from nothing: warming up again, no report of the old one.
    detector->startStreaming();
    EXPECT_EQ(
        detector
            ->processRealTimeAudio(std::vector<float>(samples.begin(), samples.begin() + 512), 0.0)
            .get()
            .status,
        KadroBPMDetectionStatus::warmingUp);
}

}  // namespace
}  // namespace kadro

namespace kadro {
namespace {

// The reports do not depend on the detector's lists of recent reports: with a list
// length of 0 (a client's setting) the stream still reports, with no spread.
TEST(LiveTempogramStream, ReportsWithoutAListOfRecentReports) {
    const std::vector<float> samples = testing::drumLoop(120.0, 12.0, rate);
    auto detector = std::make_shared<KadroBPMDetector>();
    detector->tempoMethod = TempoMethod::tempogram;
    detector->recentBPMWindowSize = 0;
    detector->startStreaming();
    int reports = 0;
    for (std::size_t at = 0; at + 512 <= samples.size(); at += 512) {
        const auto result =
            detector
                ->processRealTimeAudio(
                    std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                       samples.begin() + static_cast<std::ptrdiff_t>(at + 512)),
                    static_cast<double>(at) / rate)
                .get();
        if (result.status == KadroBPMDetectionStatus::normal) {
            ++reports;
            EXPECT_TRUE(near(*result.bpm, 120.0)) << *result.bpm;
            EXPECT_EQ(result.sd, 0.0f);
        }
    }
    EXPECT_GE(reports, 3);
}

}  // namespace
}  // namespace kadro
