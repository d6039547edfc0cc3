// The whole-recording beat tracker on generated drum loops: every beat from the first to
// the last, through breaks and after leading silence, at the tempo the evidence or the
// caller decides.

#include "beats/beat_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace kadro {
namespace {

constexpr float rate = 22050.0f;

KadroOnsetDetector onsetSettings() {
    return KadroOnsetDetector(rate, 200, 2048, 60.0f, 220.0f, 3);
}

// Share of the expected beats that have a tracked beat within 70 ms, and of tracked beats
// that have an expected one.
struct Match {
    double recall;
    double precision;
};

Match match(const std::vector<Beat>& beats, const std::vector<double>& expected) {
    auto near = [](double t, const std::vector<double>& times) {
        for (const double u : times) {
            if (std::fabs(t - u) <= 0.07) {
                return true;
            }
        }
        return false;
    };
    std::vector<double> tracked;
    for (const Beat& b : beats) {
        tracked.push_back(b.timestamp);
    }
    double found = 0.0;
    for (const double t : expected) {
        found += near(t, tracked) ? 1.0 : 0.0;
    }
    double right = 0.0;
    for (const double t : tracked) {
        right += near(t, expected) ? 1.0 : 0.0;
    }
    return {found / static_cast<double>(expected.size()),
            tracked.empty() ? 0.0 : right / static_cast<double>(tracked.size())};
}

std::vector<double> grid(double bpm, double from, double to) {
    std::vector<double> out;
    for (double t = from; t < to - 1e-9; t += 60.0 / bpm) {
        out.push_back(t);
    }
    return out;
}

TEST(BeatTracker, TracksEveryBeatOfGeneratedLoops) {
    struct Row {
        const char* name;
        std::vector<float> samples;
        BeatTrackerOptions options;
        double expectedBPM;
        std::vector<double> expected;   // beat times
        bool everyExpectedBeat = true;  // else the beats need only lie on expected times
    };
    std::vector<float> lead(static_cast<std::size_t>(0.5 * rate), 0.0f);
    const auto loop120 = testing::drumLoop(120.0, 20.0, rate);
    std::vector<float> leading = lead;
    leading.insert(leading.end(), loop120.begin(), loop120.end());
    // Eight seconds of music, four of silence, eight of music, on one grid.
    auto withBreak = testing::drumLoop(120.0, 20.0, rate);
    std::fill(withBreak.begin() + static_cast<std::ptrdiff_t>(8 * rate),
              withBreak.begin() + static_cast<std::ptrdiff_t>(12 * rate), 0.0f);
    BeatTrackerOptions slowRange;
    slowRange.minBPM = 40.0f;
    slowRange.maxBPM = 90.0f;
    BeatTrackerOptions pinned;
    pinned.bpm = 240.0f;
    const Row rows[] = {
        {"steady at 120", loop120, {}, 120.0, grid(120.0, 0.0, 20.0)},
        {"steady at 97", testing::drumLoop(97.0, 20.0, rate), {}, 97.0, grid(97.0, 0.0, 20.0)},
        {"half a second of leading silence", leading, {}, 120.0, grid(120.0, 0.5, 20.5)},
        // The spacing alone carries the grid through the silence.
        {"through a break", withBreak, {}, 120.0, grid(120.0, 0.0, 20.0)},
        // Either beat of each pair is a beat of the half tempo.
        {"a range below the tempo takes the half tempo", loop120, slowRange, 60.0,
         grid(120.0, 0.0, 20.0), false},
        {"a pinned tempo", loop120, pinned, 240.0, grid(240.0, 0.0, 20.0)},
    };
    for (const auto& row : rows) {
        const BeatTrack track = BeatTracker::track(row.samples, onsetSettings(), row.options);
        EXPECT_NEAR(track.bpm, row.expectedBPM, row.expectedBPM * 0.02) << row.name;
        const Match m = match(track.beats, row.expected);
        EXPECT_GE(m.recall, row.everyExpectedBeat ? 0.9 : 0.45) << row.name;
        EXPECT_GE(m.precision, 0.9) << row.name;
        for (const Beat& beat : track.beats) {
            EXPECT_GE(beat.confidence, 0.0f) << row.name;
            EXPECT_LE(beat.confidence, 1.0f) << row.name;
        }
    }
}

// The first frame already holds the attacks of the recording's first 93 ms, so it sees no
// rise there, and the last frame ends before the recording does: the grid is carried on
// to the edges where the music plays, and not into silence.
TEST(BeatTracker, ReachesTheEdgesOfTheRecording) {
    struct Row {
        const char* name;
        std::vector<float> samples;
        double firstBeat;
        double lastBeat;
    };
    // A beat 50 ms after the start, inside the first frame, and one 2 ms before the end,
    // after the last frame.
    std::vector<float> edges(static_cast<std::size_t>(0.05 * rate), 0.0f);
    const auto loop = testing::drumLoop(120.0, 10.002, rate);
    edges.insert(edges.end(), loop.begin(), loop.end());
    auto silentEnd = edges;
    std::fill(silentEnd.begin() + static_cast<std::ptrdiff_t>(8.3 * rate), silentEnd.end(), 0.0f);
    const Row rows[] = {
        {"beats at both edges", edges, 0.05, 10.05},
        {"music that stops before the end", silentEnd, 0.05, 8.05},
    };
    for (const auto& row : rows) {
        const BeatTrack track = BeatTracker::track(row.samples, onsetSettings());
        ASSERT_FALSE(track.beats.empty()) << row.name;
        EXPECT_NEAR(track.beats.front().timestamp, row.firstBeat, 0.07) << row.name;
        EXPECT_NEAR(track.beats.back().timestamp, row.lastBeat, 0.07) << row.name;
    }
}

// Chords that change on every beat (I, IV, V, vi of C major in turn, held for the beat with
// 10 ms fades), quiet beside `bursts` of noise half a beat later, which the onsets favour.
std::vector<float> chordsOnBeats(double bpm, double seconds, bool chords, bool bursts) {
    const double chordTones[4][3] = {{261.63, 329.63, 392.00},
                                     {349.23, 440.00, 523.25},
                                     {392.00, 493.88, 587.33},
                                     {440.00, 523.25, 659.26}};
    const double beat = 60.0 / bpm;
    std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0f);
    const auto noise = testing::whiteNoise(static_cast<std::size_t>(0.05 * rate), 0.8f, 7);
    for (int b = 0; b * beat < seconds; ++b) {
        const auto start = static_cast<std::size_t>(std::lround(b * beat * rate));
        const auto length = static_cast<std::size_t>(beat * rate);
        for (std::size_t i = 0; chords && i < length && start + i < out.size(); ++i) {
            const double t = static_cast<double>(start + i) / rate;
            const double fade = std::min({1.0, static_cast<double>(i) / (0.01 * rate),
                                          static_cast<double>(length - i) / (0.01 * rate)});
            double v = 0.0;
            for (const double hz : chordTones[b % 4]) {
                v += 0.08 * std::sin(2.0 * std::numbers::pi * hz * t);
            }
            out[start + i] += static_cast<float>(fade * v);
        }
        const auto burst = start + length / 2;
        for (std::size_t i = 0; bursts && i < noise.size() && burst + i < out.size(); ++i) {
            out[burst + i] += noise[i] * std::exp(-static_cast<float>(i) / (0.01f * rate));
        }
    }
    return out;
}

// Where noise on the off-beats outweighs chords that change on the beats, the harmonies
// put the grid on the beats; without them, or where the onsets already sit on the
// harmonies' beats, the grid stays where the onsets are.
TEST(BeatTracker, HarmoniesMoveAGridOffTheOffBeats) {
    auto drumsAndChords = testing::drumLoop(120.0, 20.0, rate);
    const auto chords = chordsOnBeats(120.0, 20.0, true, false);
    for (std::size_t i = 0; i < drumsAndChords.size(); ++i) {
        drumsAndChords[i] += chords[i];
    }
    const struct {
        const char* name;
        std::vector<float> samples;
        std::vector<double> expected;
    } rows[] = {
        {"chords on the beats, noise between", chordsOnBeats(120.0, 20.0, true, true),
         grid(120.0, 0.0, 20.0)},
        {"the noise alone", chordsOnBeats(120.0, 20.0, false, true), grid(120.0, 0.25, 20.0)},
        {"drums with chords on their beats", drumsAndChords, grid(120.0, 0.0, 20.0)},
    };
    for (const auto& row : rows) {
        const BeatTrack track = BeatTracker::track(row.samples, onsetSettings());
        const Match m = match(track.beats, row.expected);
        EXPECT_GE(m.recall, 0.9) << row.name;
        EXPECT_GE(m.precision, 0.9) << row.name;
    }
}

// A loop that steps from 100 to 120 BPM: the spacing follows the new tempo, and holds the
// chosen one when told to.
TEST(BeatTracker, FollowsAChangeOfTempo) {
    auto samples = testing::drumLoop(100.0, 12.0, rate);
    const auto faster = testing::drumLoop(120.0, 12.0, rate);
    samples.insert(samples.end(), faster.begin(), faster.end());
    std::vector<double> expected = grid(100.0, 0.0, 12.0);
    for (const double t : grid(120.0, 12.0, 24.0)) {
        expected.push_back(t);
    }
    BeatTrackerOptions steady;
    steady.followTempo = false;
    const struct {
        const char* name;
        BeatTrackerOptions options;
        double least;  // of recall and precision
        double most;
    } rows[] = {{"following", {}, 0.9, 1.0}, {"steady", steady, 0.0, 0.8}};
    for (const auto& row : rows) {
        const BeatTrack track = BeatTracker::track(samples, onsetSettings(), row.options);
        const Match m = match(track.beats, expected);
        EXPECT_GE(std::min(m.recall, m.precision), row.least) << row.name;
        EXPECT_LE(std::min(m.recall, m.precision), row.most) << row.name;
    }
}

TEST(BeatTracker, NothingToTrackGivesNoBeats) {
    struct Row {
        const char* name;
        std::vector<float> samples;
        BeatTrackerOptions options;
    };
    BeatTrackerOptions emptyRange;
    emptyRange.minBPM = 150.0f;
    emptyRange.maxBPM = 100.0f;
    BeatTrackerOptions badPin;
    badPin.bpm = std::nanf("");
    const auto loop = testing::drumLoop(120.0, 10.0, rate);
    const Row rows[] = {
        {"silence", std::vector<float>(static_cast<std::size_t>(10 * rate), 0.0f), {}},
        {"shorter than a frame", std::vector<float>(1000, 0.5f), {}},
        {"a range that holds no tempo", loop, emptyRange},
        {"a pinned tempo that is not a number", loop, badPin},
        // Its band powers ripple regularly, but nothing audibly starts.
        {"a steady tone", testing::sine(440, 10.0, rate, 0.5f), {}},
    };
    for (const auto& row : rows) {
        const BeatTrack track = BeatTracker::track(row.samples, onsetSettings(), row.options);
        EXPECT_TRUE(track.beats.empty()) << row.name;
    }
}

// A recording fed in blocks gives the beats of the whole recording at once, bit for bit,
// whatever the blocks; it keeps the onset envelope, not the samples.
TEST(RecordingBeatTracker, TracksTheSameBeatsWhateverTheBlocks) {
    struct Case {
        std::string name;
        std::vector<float> samples;
        BeatTrackerOptions options;
    };
    const auto loop = testing::drumLoop(124, 20, rate);
    BeatTrackerOptions pinned;
    pinned.bpm = 124.0f;
    pinned.followTempo = false;
    const Case cases[] = {
        {"drum loop", loop, {}},
        {"drum loop at a pinned tempo", loop, pinned},
        {"bar song", testing::barSong(96, 4, 8, rate), {}},
        {"drum loop, a NaN in every 1000", testing::withEvery(loop, 1000, std::nanf("")), {}},
    };
    const KadroOnsetDetector settings = onsetSettings();
    for (const Case& c : cases) {
        const BeatTrack whole = BeatTracker::track(c.samples, settings, c.options);
        ASSERT_GT(whole.beats.size(), 20u) << c.name;
        for (const std::size_t longest : {std::size_t{0}, std::size_t{4096}, std::size_t{333}}) {
            SCOPED_TRACE(c.name + ", blocks up to " + std::to_string(longest));
            RecordingBeatTracker tracker(settings);
            for (const auto block : testing::randomBlocks(c.samples, longest)) {
                tracker.append(block);
            }
            tracker.finish();
            EXPECT_EQ(tracker.envelope(),
                      settings.createOnsetEnvelope(settings.computeFlux(c.samples)->history));
            const BeatTrack blocks = tracker.track(c.options);
            EXPECT_EQ(blocks.bpm, whole.bpm);
            EXPECT_FALSE(blocks.bars);  // those need a second reading
            ASSERT_EQ(blocks.beats.size(), whole.beats.size());
            for (std::size_t i = 0; i < whole.beats.size(); ++i) {
                EXPECT_EQ(blocks.beats[i].timestamp, whole.beats[i].timestamp) << i;
                EXPECT_EQ(blocks.beats[i].confidence, whole.beats[i].confidence) << i;
                EXPECT_EQ(blocks.beats[i].magnitude, whole.beats[i].magnitude) << i;
            }
        }
    }
}

TEST(RecordingBeatTracker, ResetForgetsWhatCameBefore) {
    const KadroOnsetDetector settings = onsetSettings();
    const auto loop = testing::drumLoop(110, 12, rate);
    RecordingBeatTracker tracker(settings);
    tracker.append(testing::clickTrack(80, 6, rate));
    tracker.reset();
    tracker.append(loop);
    tracker.finish();
    EXPECT_EQ(tracker.sampleCount(), static_cast<int64_t>(loop.size()));
    EXPECT_EQ(tracker.track().beats.size(), BeatTracker::track(loop, settings).beats.size());
}

}  // namespace
}  // namespace kadro
