#include "recording_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kadro::vamp {
namespace {

// Hands `signal` (one channel; the others carry it scaled by their number) to a buffer
// as a host does: blocks `step` apart, the last one padded with zeros.
std::vector<float> gathered(const std::vector<float>& signal, std::size_t channels,
                            std::size_t step, std::size_t block) {
    RecordingBuffer buffer;
    buffer.start(channels, step, block);
    std::vector<std::vector<float>> data(channels, std::vector<float>(block));
    std::vector<const float*> pointers(channels);
    for (std::size_t start = 0; start < signal.size(); start += step) {
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t i = 0; i < block; ++i) {
                const std::size_t at = start + i;
                data[c][i] = at < signal.size() ? signal[at] * static_cast<float>(c + 1) : 0.0f;
            }
            pointers[c] = data[c].data();
        }
        buffer.append(pointers.data());
    }
    return buffer.finished();
}

// 1, 2, 3, ...: no sample is zero, so every zero in the result is padding or a gap.
std::vector<float> ramp(std::size_t length) {
    std::vector<float> v(length);
    for (std::size_t i = 0; i < length; ++i) {
        v[i] = static_cast<float>(i + 1);
    }
    return v;
}

TEST(RecordingBuffer, GathersTheRecordingWhateverTheHostsBlocks) {
    struct Case {
        std::size_t channels, step, block, length;
    };
    const Case cases[] = {
        {1, 1024, 1024, 5000},  // whole blocks, the last padded
        {1, 1024, 1024, 4096},  // ends on a block boundary
        {1, 256, 1024, 3001},   // overlapping blocks
        {1, 1, 7, 50},          // a step of one sample
        {2, 333, 777, 4000},    // odd sizes, two channels
        {3, 512, 512, 10},      // shorter than one block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, step " << c.step << ", block "
                                        << c.block << ", " << c.length << " samples");
        const std::vector<float> signal = ramp(c.length);
        // The mean of 1x, 2x, ... (channels)x the signal.
        const float mean = static_cast<float>(c.channels + 1) / 2.0f;
        std::vector<float> expected(signal);
        for (float& v : expected) {
            v *= mean;
        }
        const std::vector<float> result = gathered(signal, c.channels, c.step, c.block);
        ASSERT_EQ(result.size(), expected.size());
        for (std::size_t i = 0; i < result.size(); ++i) {
            ASSERT_FLOAT_EQ(result[i], expected[i]) << "sample " << i;
        }
    }
}

TEST(RecordingBuffer, StepsLongerThanTheBlockLeaveSilence) {
    const std::vector<float> result = gathered(ramp(30), 1, 10, 4);
    ASSERT_EQ(result.size(), 24u);  // the last block starts at 20 and ends at 24
    for (std::size_t i = 0; i < result.size(); ++i) {
        EXPECT_EQ(result[i], i % 10 < 4 ? static_cast<float>(i + 1) : 0.0f) << "sample " << i;
    }
}

TEST(RecordingBuffer, KeepsTheRecordingsOwnSilenceBeforeTheLastBlock) {
    // Silence that ends the recording itself, a block and more before the end of the last
    // block, is the recording's.
    std::vector<float> signal = ramp(100);
    std::fill(signal.begin() + 40, signal.end(), 0.0f);
    const std::vector<float> result = gathered(signal, 1, 16, 16);
    // 7 blocks: 112 samples; only the last block's 16 may be taken for padding.
    ASSERT_EQ(result.size(), 96u);
    EXPECT_TRUE(std::equal(result.begin(), result.end(), signal.begin()));
}

TEST(RecordingBuffer, RestartForgetsTheEarlierRun) {
    RecordingBuffer buffer;
    buffer.start(1, 4, 4);
    const float first[4] = {1, 2, 3, 4};
    const float second[4] = {5, 6, 7, 8};
    const float* channel = first;
    buffer.append(&channel);
    buffer.restart();
    channel = second;
    buffer.append(&channel);
    EXPECT_EQ(buffer.finished(), (std::vector<float>{5, 6, 7, 8}));
}

}  // namespace
}  // namespace kadro::vamp
