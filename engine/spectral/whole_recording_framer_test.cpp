/*
 * Checks that cutting a recording block by block gives the same frames as cutting it whole. One
 * helper copies the frames from the complete signal at the starts wholeRecordingFrameStarts lists;
 * the other feeds the framer blocks and collects what its handler receives. The test compares the
 * two lists for several geometries and block sizes.
 */
#include "spectral/whole_recording_framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "spectral/kadro_spectral_flux.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

// The defaulted comparison covers the start and every sample, so a frame with the right content at
// the wrong place fails.
struct Frame {
    int64_t start;
    std::vector<float> samples;
    bool operator==(const Frame&) const = default;
};

// The frames of the whole recording at once, as the offline analysis used to cut them.
std::vector<Frame> wholeFrames(const std::vector<float>& recording, int64_t chunk, int64_t hop) {
    std::vector<Frame> frames;
    for (int64_t start :
         wholeRecordingFrameStarts(static_cast<int64_t>(recording.size()), chunk, hop)) {
        const auto first = recording.begin() + static_cast<std::ptrdiff_t>(start);
        frames.push_back({start, std::vector<float>(first, first + chunk)});
    }
    return frames;
}

std::vector<Frame> framesInBlocks(const std::vector<float>& recording, int64_t chunk, int64_t hop,
                                  std::size_t block, int64_t& counted) {
    std::vector<Frame> frames;
    // The samples are copied because the span is valid only during the call.
    WholeRecordingFramer framer(chunk, hop, [&](int64_t start, std::span<const float> frame) {
        frames.push_back({start, std::vector<float>(frame.begin(), frame.end())});
    });
    for (std::size_t i = 0; i < recording.size(); i += block) {
        const std::size_t n = std::min(block, recording.size() - i);
        framer.append(std::span<const float>(recording).subspan(i, n));
    }
    framer.finish();
    counted = framer.sampleCount();
    return frames;
}

// Whatever the blocks the decoder delivers, the frames are those of the whole recording.
TEST(WholeRecordingFramer, GivesTheWholeRecordingsFramesForAnyBlockSize) {
    struct Case {
        const char* name;
        std::size_t samples;
        int64_t chunk, hop;
    };
    // The first row leaves 77 samples beyond the grid and needs the extra frame from finish; the
    // second ends on the grid and must not get its last frame twice.
    const Case cases[] = {
        {"grid plus a final frame", 2048 + 200 * 20 + 77, 2048, 200},
        {"grid ends on the last sample", 2048 + 200 * 20, 2048, 200},
        {"exactly one frame", 2048, 2048, 200},
        {"shorter than a frame", 2047, 2048, 200},
        {"hop longer than a frame", 512 * 9 + 5, 512, 700},
        {"no hop", 5000, 2048, 0},
        {"no frame length", 5000, 0, 200},
        {"empty", 0, 2048, 200},
    };
    for (const Case& c : cases) {
        const auto recording = testing::whiteNoise(c.samples, 0.5f, 9);
        const auto expected = wholeFrames(recording, c.chunk, c.hop);
        // The last size takes the recording in one block. Adding 1 keeps it above zero for the
        // empty recording.
        for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{200},
                                  std::size_t{1152}, std::size_t{4096}, c.samples + 1}) {
            SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block));
            int64_t counted = -1;
            EXPECT_EQ(framesInBlocks(recording, c.chunk, c.hop, block, counted), expected);
            EXPECT_EQ(counted, static_cast<int64_t>(c.samples));
        }
    }
}

}  // namespace
}  // namespace kadro
