/*
 * Checks HopFramer against a plain reference that cuts the whole stream in one pass. Each case
 * sends the same stream through both routes, with the framer fed blocks of repeating sizes, and
 * compares the frames by start and content. The framer is then reset and run again, so state left
 * from the first run would show.
 */
#include "spectral/hop_framer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kadro {
namespace {

struct Frame {
    int64_t start;
    std::vector<float> samples;
    // Exact float comparison suits here, because the framer only copies samples and never computes
    // with them.
    bool operator==(const Frame&) const = default;
};

// Every frame of the whole stream cut at once.
std::vector<Frame> cutAtOnce(const std::vector<float>& stream, std::size_t size, std::size_t hop) {
    std::vector<Frame> frames;
    for (std::size_t start = 0; size > 0 && hop > 0 && start + size <= stream.size();
         start += hop) {
        frames.push_back(
            {static_cast<int64_t>(start),
             std::vector<float>(stream.begin() + static_cast<std::ptrdiff_t>(start),
                                stream.begin() + static_cast<std::ptrdiff_t>(start + size))});
    }
    return frames;
}

// The stream appended in blocks whose sizes repeat `pattern`.
std::vector<Frame> cutInBlocks(HopFramer& framer, const std::vector<float>& stream,
                               const std::vector<std::size_t>& pattern) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        // The last block is cut to what is left of the stream. A pattern may hold 0, which appends
        // an empty block, but it needs one size above 0 or the loop would not end.
        const std::size_t n = std::min(pattern[i % pattern.size()], stream.size() - at);
        framer.append(std::span<const float>(stream).subspan(at, n),
                      [&](int64_t start, std::span<const float> frame) {
                          // The samples are copied because the span may point into a buffer that
                          // the next straddling frame overwrites.
                          frames.push_back({start, std::vector<float>(frame.begin(), frame.end())});
                      });
        at += n;
    }
    return frames;
}

TEST(HopFramer, GivesTheFramesOfTheWholeStreamForAnyBlocks) {
    struct Case {
        const char* name;
        std::size_t size, hop;
        std::vector<std::size_t> blocks;
    };
    const Case cases[] = {
        {"overlapping frames, blocks of one sample", 64, 16, {1}},
        {"overlapping frames, blocks shorter than a frame", 64, 16, {7, 0, 13}},
        {"overlapping frames, blocks of a frame", 64, 16, {64}},
        {"overlapping frames, blocks of many frames", 64, 16, {1000, 3}},
        {"frames end to end", 50, 50, {33, 70}},
        {"hop longer than a frame, gaps straddle blocks", 20, 45, {11, 30, 2}},
        {"one-sample frames", 1, 1, {5}},
        {"no frame length", 0, 16, {100}},
        {"no hop", 64, 0, {100}},
    };
    // Each sample equals its own index, so a shifted frame cannot compare equal. With size 64 and
    // hop 16 the last frame starts at 2928 and ends at 2992, leaving 9 samples that must yield no
    // frame.
    std::vector<float> stream(3001);
    std::iota(stream.begin(), stream.end(), 0.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HopFramer framer(c.size, c.hop);
        EXPECT_EQ(cutInBlocks(framer, stream, c.blocks), cutAtOnce(stream, c.size, c.hop));
        EXPECT_EQ(framer.sampleCount(), static_cast<int64_t>(stream.size()));
        // After a reset the stream starts again at sample 0.
        framer.reset();
        EXPECT_EQ(cutInBlocks(framer, stream, c.blocks), cutAtOnce(stream, c.size, c.hop));
    }
}

}  // namespace
}  // namespace kadro
