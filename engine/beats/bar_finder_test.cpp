// Bars from beats on generated songs: a click on every beat, a chord held through each
// bar that changes at the bar line, a bass note on the first beat. The beats per bar
// and the first bar start must come out for bars of 4 and 3, with a pickup before the
// first bar too; music with no bar pattern gets no bars.

#include "beats/bar_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "beats/beat_tracker.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

constexpr float rate = 22050.0f;

struct Song {
    std::vector<float> samples;
    std::vector<Beat> beats;
};

Song song(double bpm, int perBar, int bars, int pickup, bool harmony = true) {
    Song s{testing::barSong(bpm, perBar, bars, rate, pickup, harmony), {}};
    for (int i = 0; i < pickup + perBar * bars; ++i) {
        s.beats.push_back(Beat{.timestamp = i * 60.0 / bpm, .confidence = 1.0f, .magnitude = 1.0f});
    }
    return s;
}

TEST(BarFinder, FindsTheBeatsPerBarAndWhereBarsStart) {
    struct Case {
        std::string name;
        double bpm;
        int perBar;
        int pickup;
    };
    const Case cases[] = {
        {"four a bar", 120.0, 4, 0},
        {"four a bar after a pickup of three", 100.0, 4, 3},
        {"three a bar", 150.0, 3, 0},
        {"three a bar after a pickup of one", 90.0, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Song s = song(c.bpm, c.perBar, 12, c.pickup);
        const auto bars = BarFinder::find(s.samples, rate, s.beats);
        ASSERT_TRUE(bars.has_value());
        EXPECT_EQ(bars->beatsPerBar, c.perBar);
        EXPECT_EQ(bars->firstDownbeat, static_cast<std::size_t>(c.pickup));
        EXPECT_GE(bars->contrast, BarFinder::minimumContrast);
        EXPECT_TRUE(bars->isDownbeat(static_cast<std::size_t>(c.pickup + c.perBar)));
        EXPECT_FALSE(bars->isDownbeat(static_cast<std::size_t>(c.pickup + 1)));
    }
}

TEST(BarFinder, NoBarsWithoutEvidenceOrBeats) {
    const Song clicks = song(120.0, 4, 12, 0, false);
    EXPECT_FALSE(BarFinder::find(clicks.samples, rate, clicks.beats).has_value());

    const Song shortSong = song(120.0, 4, 2, 0);
    EXPECT_FALSE(BarFinder::find(shortSong.samples, rate, shortSong.beats).has_value());

    const Song s = song(120.0, 4, 12, 0);
    EXPECT_FALSE(BarFinder::find({}, rate, s.beats).has_value());
    EXPECT_FALSE(BarFinder::find(s.samples, 0.0f, s.beats).has_value());
    // Beats beyond the end of the audio read silence and do not break anything.
    std::vector<Beat> late = s.beats;
    for (Beat& b : late) {
        b.timestamp += 1000.0;
    }
    EXPECT_FALSE(BarFinder::find(s.samples, rate, late).has_value());
}

// The tracker on samples reports the bars of what it tracked.
TEST(BarFinder, TheTrackerReportsBarsOfTheSong) {
    const Song s = song(120.0, 4, 16, 0);
    BeatTrackerOptions options;
    options.bpm = 120.0f;
    const BeatTrack track = BeatTracker::track(
        s.samples, KadroOnsetDetector(rate, 200, 2048, 60.0f, 220.0f, 3), options);
    ASSERT_GT(track.beats.size(), 40u);
    ASSERT_TRUE(track.bars.has_value());
    EXPECT_EQ(track.bars->beatsPerBar, 4);
    // Each bar start lies at a whole bar (2 s) of the song.
    for (std::size_t i = 0; i < track.beats.size(); ++i) {
        if (track.bars->isDownbeat(i)) {
            const double bars = track.beats[i].timestamp / 2.0;
            EXPECT_NEAR(bars, std::round(bars), 0.05) << track.beats[i].timestamp;
        }
    }
}

// Fed in blocks, as a second reading of a recording, the bars are the same, and only the
// samples around the beats not yet measured are held.
TEST(BarMeter, FindsTheSameBarsWhateverTheBlocks) {
    struct Case {
        std::string name;
        Song song;
    };
    const Case cases[] = {
        {"4/4", song(120.0, 4, 8, 0)},
        {"3/4 after a pickup", song(150.0, 3, 10, 2)},
        {"no bar pattern", song(120.0, 4, 8, 0, false)},
    };
    for (const Case& c : cases) {
        const auto whole = BarFinder::find(c.song.samples, rate, c.song.beats);
        EXPECT_EQ(whole.has_value(), c.name != "no bar pattern") << c.name;
        const double beatSamples = (c.song.beats[1].timestamp - c.song.beats[0].timestamp) * rate;
        for (const std::size_t longest : {std::size_t{3000}, std::size_t{77}}) {
            SCOPED_TRACE(c.name + ", blocks up to " + std::to_string(longest));
            BarMeter meter(rate, c.song.beats);
            ASSERT_TRUE(meter.wantsSamples());
            std::size_t mostHeld = 0;
            for (const auto block : testing::randomBlocks(c.song.samples, longest)) {
                meter.append(block);
                mostHeld = std::max(mostHeld, meter.heldSamples());
            }
            const auto blocks = meter.find();
            ASSERT_EQ(blocks.has_value(), whole.has_value());
            if (whole) {
                EXPECT_EQ(blocks->beatsPerBar, whole->beatsPerBar);
                EXPECT_EQ(blocks->firstDownbeat, whole->firstDownbeat);
                EXPECT_EQ(blocks->contrast, whole->contrast);
            }
            // A beat's span, the windows reaching past it and the bass window before it.
            EXPECT_LE(static_cast<double>(mostHeld), 2.0 * beatSamples + 2048 + 221 + longest);
        }
    }
    EXPECT_FALSE(BarMeter(rate, std::vector<Beat>(11)).wantsSamples());
    EXPECT_FALSE(BarMeter(0.0f, song(120.0, 4, 8, 0).beats).wantsSamples());
}

}  // namespace
}  // namespace kadro
