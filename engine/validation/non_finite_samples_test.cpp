// A glitching input (one sample in a thousand that is not a number, or infinite) cannot
// silence an analysis: every analysis counts such samples as silence, so the onsets, the
// beats and the live sync path find on a 120 BPM track what they find without them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "analysis/recording_analysis.h"
#include "testing/test_support.h"
#include "validation/live_sync.h"

namespace kadro {
namespace {

constexpr float rate = 22050.0f;
constexpr double beat = 0.5;  // 120 BPM
constexpr double seconds = 24.0;

KadroOnsetDetector onsetSettings() {
    return KadroOnsetDetector(rate, 200, 2048, 60.0f, 220.0f, 3);
}

// Share of `wanted` with one of `times` within `tolerance`.
double shareFound(const std::vector<double>& wanted, const std::vector<double>& times,
                  double tolerance) {
    int found = 0;
    for (const double t : wanted) {
        for (const double u : times) {
            if (std::fabs(u - t) <= tolerance) {
                ++found;
                break;
            }
        }
    }
    return wanted.empty() ? 0.0 : static_cast<double>(found) / static_cast<double>(wanted.size());
}

// The beats of the track, from the first second to the last but one.
std::vector<double> trackBeats() {
    std::vector<double> out;
    for (double t = 1.0; t < seconds - 1.0; t += beat) {
        out.push_back(t);
    }
    return out;
}

std::vector<double> onsetTimes(const std::vector<OnsetPeak>& onsets) {
    std::vector<double> out;
    for (const OnsetPeak& onset : onsets) {
        out.push_back(onset.timestamp);
    }
    return out;
}

std::vector<double> beatTimes(const BeatTrack& track) {
    std::vector<double> out;
    for (const Beat& b : track.beats) {
        out.push_back(b.timestamp);
    }
    return out;
}

// A kick (a falling, decaying sine) on every beat of 120 BPM.
std::vector<float> kickTrack() {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0f);
    for (double at = 0.0; at < seconds; at += beat) {
        const auto start = static_cast<std::size_t>(std::llround(at * rate));
        for (std::size_t i = 0; i < 5000 && start + i < out.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            const double f = 50.0 + 90.0 * std::exp(-t * 30.0);
            out[start + i] += static_cast<float>(0.9 * std::exp(-t * 12.0) *
                                                 std::sin(2.0 * std::numbers::pi * f * t));
        }
    }
    return out;
}

LiveSyncSummary playLive(const std::vector<float>& samples) {
    std::size_t at = 0;
    auto source = [&]() -> std::optional<std::span<const float>> {
        if (at >= samples.size()) {
            return std::nullopt;
        }
        const std::size_t n = std::min<std::size_t>(2048, samples.size() - at);
        std::span<const float> block(samples.data() + at, n);
        at += n;
        return block;
    };
    MainQueue queue;
    return LiveSyncRun({}, queue).run(source, [](const LiveSyncEvent&) {});
}

TEST(NonFiniteSamples, CountAsSilenceInEveryAnalysis) {
    struct Track {
        std::string name;
        std::vector<float> samples;
    };
    // Kicks and a drum loop with kicks on the beats give dense envelopes (their onsets
    // are placed on the filtered waveform), bare clicks a sparse one (the raw waveform).
    const Track tracks[] = {
        {"kicks", kickTrack()},
        {"drum loop", testing::drumLoop(240, seconds, rate)},
        {"clicks", testing::clickTrack(120, seconds, rate)},
    };
    struct Glitch {
        std::string name;
        float value;
    };
    const Glitch glitches[] = {
        {"NaN", std::numeric_limits<float>::quiet_NaN()},
        {"+Inf", std::numeric_limits<float>::infinity()},
        {"-Inf", -std::numeric_limits<float>::infinity()},
    };
    for (const Track& track : tracks) {
        const auto clean =
            onsetTimes(detectRecordingOnsets(samplesRecording(track.samples), onsetSettings()));
        const auto cleanBeats =
            beatTimes(trackRecordingBeats(samplesRecording(track.samples), onsetSettings(), {}));
        ASSERT_GT(clean.size(), seconds / beat - 2) << track.name;
        ASSERT_GT(cleanBeats.size(), seconds / beat - 4) << track.name;
        for (const Glitch& glitch : glitches) {
            SCOPED_TRACE(track.name + ", a " + glitch.name + " in every 1000 samples");
            const auto samples = testing::withEvery(track.samples, 1000, glitch.value);

            const auto onsets = detectRecordingOnsets(samplesRecording(samples), onsetSettings());
            for (const OnsetPeak& onset : onsets) {
                EXPECT_TRUE(std::isfinite(onset.magnitude));
            }
            // An onset at every beat, within the dense placement's own reach of the attack
            // (it leads the kicks by up to 36 ms, glitches or not), and those of the track
            // without glitches but a few spurious ones.
            EXPECT_GE(shareFound(trackBeats(), onsetTimes(onsets), 0.04), 0.95);
            EXPECT_GE(shareFound(clean, onsetTimes(onsets), 0.01), 0.75);
            EXPECT_NEAR(static_cast<double>(onsets.size()), static_cast<double>(clean.size()),
                        0.25 * static_cast<double>(clean.size()));
            // The whole-recording detector on the samples in memory agrees.
            EXPECT_EQ(KadroOnsetDetector(onsetSettings()).detectOnsetPeaks(samples, false).size(),
                      onsets.size());

            const BeatTrack beats =
                trackRecordingBeats(samplesRecording(samples), onsetSettings(), {});
            EXPECT_NEAR(beats.bpm, 120.0f, 1.0f);
            EXPECT_GE(shareFound(cleanBeats, beatTimes(beats), 0.03), 0.95);
            EXPECT_NEAR(static_cast<double>(beats.beats.size()),
                        static_cast<double>(cleanBeats.size()), 2.0);

            const LiveSyncSummary live = playLive(samples);
            ASSERT_TRUE(live.lockTime);
            EXPECT_LE(*live.lockTime, 12.0);
            ASSERT_TRUE(live.tempo);
            EXPECT_NEAR(*live.tempo, 120.0f, 2.0f);
            EXPECT_GE(live.triggers, 20);
        }
    }
}

}  // namespace
}  // namespace kadro
