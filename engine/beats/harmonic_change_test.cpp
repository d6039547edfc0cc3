// The harmonic change of a recording fed in blocks is that of the whole recording, bit
// for bit, whatever the blocks.

#include "beats/harmonic_change.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace kadro {
namespace {

constexpr float rate = 22050.0f;

TEST(HarmonicChange, TheSameWhateverTheBlocks) {
    struct Case {
        std::string name;
        std::vector<float> samples;
    };
    const auto song = testing::barSong(100, 4, 4, rate);
    // The NaN case also shows that NaN does not reach the results: it equals nothing, itself
    // included, so the exact comparisons below would fail.
    const Case cases[] = {
        {"bar song", song},
        {"drum loop", testing::drumLoop(120, 8, rate)},
        {"bar song, a NaN in every 1000", testing::withEvery(song, 1000, std::nanf(""))},
    };
    for (const Case& c : cases) {
        const HarmonicChange whole = harmonicChange(c.samples, rate);
        // Must be an ASSERT: the next line dereferences max_element, which an empty novelty would
        // not allow.
        ASSERT_GT(whole.novelty.size(), 100u) << c.name;
        EXPECT_GT(*std::max_element(whole.novelty.begin(), whole.novelty.end()), 0.0) << c.name;
        EXPECT_DOUBLE_EQ(whole.framesPerSecond, rate / 512.0);
        // Blocks of up to 3000 samples can complete several frames in one append(); those of up to
        // 100 are shorter than a hop, so many complete none.
        for (const std::size_t longest : {std::size_t{3000}, std::size_t{100}}) {
            SCOPED_TRACE(c.name + ", blocks up to " + std::to_string(longest));
            HarmonicChangeMeter meter(rate);
            for (const auto block : testing::randomBlocks(c.samples, longest)) {
                meter.append(block);
            }
            const HarmonicChange blocks = meter.finish();
            // Exact equality, not a tolerance: both ways must do the same arithmetic in the same
            // order.
            EXPECT_EQ(blocks.novelty, whole.novelty);
            EXPECT_EQ(blocks.heldShare, whole.heldShare);
            EXPECT_EQ(blocks.framesPerSecond, whole.framesPerSecond);
            EXPECT_EQ(blocks.firstFrameTime, whole.firstFrameTime);
        }
    }
    // Held chords hold most of the song's power; the drums hold next to none.
    EXPECT_GT(harmonicChange(song, rate).heldShare, 0.5);
    EXPECT_LT(harmonicChange(testing::drumLoop(120, 8, rate), rate).heldShare, 0.1);
}

TEST(HarmonicChange, NothingWithoutAWholeFrameOrARate) {
    const auto song = testing::barSong(100, 4, 2, rate);
    // One sample short of the 2048 that the first frame needs.
    const std::vector<float> short_(song.begin(), song.begin() + 2047);
    for (const auto& [samples, sampleRate] :
         {std::pair{short_, rate}, std::pair{song, 0.0f}, std::pair{song, std::nanf("")}}) {
        const HarmonicChange change = harmonicChange(samples, sampleRate);
        EXPECT_TRUE(change.novelty.empty());
        EXPECT_EQ(change.framesPerSecond, 0.0);
        // With no frames, at() has no value for any time, rather than a change of 0.
        EXPECT_FALSE(change.at(1.0));
    }
}

// The 40000 noise samples complete 75 frames, enough to fill both rings, and leave 1600 samples
// towards the next frame. Either remnant would alter the song's novelty if reset() let it through.
TEST(HarmonicChange, ResetForgetsWhatCameBefore) {
    const auto song = testing::barSong(100, 4, 3, rate);
    HarmonicChangeMeter meter(rate);
    meter.append(testing::whiteNoise(40000, 0.5f, 2));
    meter.reset();
    meter.append(song);
    EXPECT_EQ(meter.finish().novelty, harmonicChange(song, rate).novelty);
}

}  // namespace
}  // namespace kadro
