// The outline of a recording: exact sample by sample while it is short, then stretches
// twice as long whenever there would be too many, so that it never holds more than
// maxStretches of them, whatever the length and however the recording arrives.

#include "diagnostics/waveform_outline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "testing/test_support.h"

namespace kadro {
namespace {

TEST(WaveformOutline, EachSampleItsOwnStretchWhileShort) {
    const std::vector<float> samples{0.5f, -0.25f, NAN, 1.0f, INFINITY};
    WaveformOutline outline;
    outline.append(samples);
    ASSERT_EQ(outline.stretches().size(), samples.size());
    EXPECT_EQ(outline.stretchLength(), 1u);
    EXPECT_EQ(outline.sampleCount(), samples.size());
    for (const std::size_t i : {0u, 1u, 3u}) {
        EXPECT_EQ(outline.stretches()[i].low, samples[i]);
        EXPECT_EQ(outline.stretches()[i].high, samples[i]);
    }
    // Values that are not finite leave a stretch without a range.
    EXPECT_TRUE(outline.stretches()[2].empty());
    EXPECT_TRUE(outline.stretches()[4].empty());
}

TEST(WaveformOutline, LongRecordingsMergeNeighbouringStretches) {
    const std::size_t most = WaveformOutline::maxStretches;
    // A slow ramp with a spike every 1000 samples, a little over four times too long.
    std::vector<float> samples(4 * most + 12345);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            i % 1000 == 7 ? 2.0f : static_cast<float>(i) / static_cast<float>(samples.size());
    }
    WaveformOutline whole;
    whole.append(samples);
    WaveformOutline blocks;
    for (const auto block : testing::randomBlocks(samples, 70000)) {
        blocks.append(block);
    }
    for (const WaveformOutline* outline : {&whole, &blocks}) {
        EXPECT_EQ(outline->sampleCount(), samples.size());
        EXPECT_EQ(outline->stretchLength(), 8u);
        ASSERT_LE(outline->stretches().size(), most);
        ASSERT_EQ(outline->stretches().size(), (samples.size() + 7) / 8);
        for (std::size_t k = 0; k < outline->stretches().size(); ++k) {
            const auto first = samples.begin() + static_cast<std::ptrdiff_t>(8 * k);
            const auto last = std::min(first + 8, samples.end());
            const auto [low, high] = std::minmax_element(first, last);
            ASSERT_EQ(outline->stretches()[k].low, *low) << k;
            ASSERT_EQ(outline->stretches()[k].high, *high) << k;
        }
    }
    whole.reset();
    EXPECT_EQ(whole.sampleCount(), 0u);
    EXPECT_EQ(whole.stretchLength(), 1u);
    EXPECT_TRUE(whole.stretches().empty());
}

}  // namespace
}  // namespace kadro
