// The onset envelope of a recording fed in blocks is the one the onset detector makes of
// the whole recording, bit for bit, whatever the blocks.

#include "spectral/onset_envelope_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace kadro {
namespace {

constexpr float kRate = 22050.0f;

struct Streamed {
    std::vector<float> envelope;
    int64_t audibleRises = 0;
    int64_t frames = 0;
};

// Feeds the samples in blocks and collects what the stream hands over. The counts are read after
// finish(), because that call may still add the frame ending at the last sample.
Streamed streamed(const KadroOnsetDetector& settings, const std::vector<float>& samples,
                  std::size_t longestBlock) {
    Streamed out;
    OnsetEnvelopeStream stream(settings, [&out](float v) { out.envelope.push_back(v); });
    for (const auto block : testing::randomBlocks(samples, longestBlock)) {
        stream.append(block);
    }
    stream.finish();
    out.audibleRises = stream.audibleRises();
    out.frames = stream.frameCount();
    EXPECT_EQ(stream.sampleCount(), static_cast<int64_t>(samples.size()));
    return out;
}

TEST(OnsetEnvelopeStream, EqualsTheEnvelopeOfTheWholeRecording) {
    // The defaults let a case name just its samples; the others override hop, chunk, bands and
    // type in that order.
    struct Case {
        std::string name;
        std::vector<float> samples;
        int64_t hop = 200;
        int64_t chunk = 2048;
        int64_t bands = 3;
        OnsetEnvelopeType type = OnsetEnvelopeType::weighted;
    };
    const auto loop = testing::drumLoop(120, 6, kRate);
    // With hop 512 and chunk 1024, 6 s are 132300 samples: the last grid frame starts at 256 * 512
    // = 131072 and ends at 132096, so 204 samples remain for finish() to cover. The last two cases
    // sit on either side of the 2048-sample frame length.
    const Case cases[] = {
        {"drum loop", loop},
        // 6 s is no whole number of hops past the first frame: a last frame ends there.
        {"drum loop, hop 512", loop, 512, 1024, 5},
        {"drum loop, largest band", loop, 200, 2048, 3, OnsetEnvelopeType::max},
        {"drum loop, band sum", loop, 200, 2048, 4, OnsetEnvelopeType::sum},
        {"clicks", testing::clickTrack(100, 5, kRate)},
        {"a NaN in every 1000", testing::withEvery(loop, 1000, std::nanf(""))},
        {"one frame exactly", std::vector<float>(loop.begin(), loop.begin() + 2048)},
        {"shorter than a frame", std::vector<float>(loop.begin(), loop.begin() + 2047)},
    };
    for (const Case& c : cases) {
        KadroOnsetDetector settings(kRate, c.hop, c.chunk, 60.0f, 220.0f, c.bands);
        settings.envelopeType = c.type;
        const auto flux = settings.computeFlux(c.samples);
        // When computeFlux gives nothing, an empty envelope stands in, so the stream must hand
        // over no value either.
        const std::vector<float> whole =
            flux ? settings.createOnsetEnvelope(flux->history) : std::vector<float>{};
        // Blocks of up to 5000 samples can complete several frames at once, while those of up to
        // 37 are shorter than a hop, so a frame has to be put together from many.
        for (const std::size_t longest : {std::size_t{0}, std::size_t{5000}, std::size_t{37}}) {
            SCOPED_TRACE(c.name + ", blocks up to " + std::to_string(longest));
            const Streamed s = streamed(settings, c.samples, longest);
            // NaN compares unequal to itself, so a NaN in either envelope would fail here too.
            EXPECT_EQ(s.envelope, whole);  // exact: the same arithmetic in the same order
            EXPECT_EQ(s.frames, static_cast<int64_t>(whole.size()));
            EXPECT_EQ(s.audibleRises, flux ? flux->audibleRises : 0);
        }
        // Two empty envelopes would also compare equal, so recordings of at least two chunks must
        // yield real frames. The 2048 and 2047 sample cases fall below 4096 and skip this.
        if (c.samples.size() >= 2 * static_cast<std::size_t>(c.chunk)) {
            EXPECT_GT(whole.size(), 10u) << c.name;  // a case with frames to compare
        }
    }
}

TEST(OnsetEnvelopeStream, SettingsTheFluxAnalyserRefusesGiveNoFrames) {
    struct Case {
        const char* name;
        int64_t hop;
        int64_t chunk;
        int64_t bands;
    };
    // Hop 0 is turned down by the stream's own check before an analyser is built; the other two
    // have a valid hop and are turned down by the analyser's constructor, whose message becomes
    // the refusal.
    const Case cases[] = {
        {"hop 0", 0, 2048, 3},
        {"frame not a power of two", 200, 2000, 3},
        {"no bands", 200, 2048, 0},
    };
    const auto loop = testing::drumLoop(120, 2, kRate);
    for (const Case& c : cases) {
        const KadroOnsetDetector settings(kRate, c.hop, c.chunk, 60.0f, 220.0f, c.bands);
        EXPECT_FALSE(settings.computeFlux(loop)) << c.name;
        int64_t frames = 0;
        OnsetEnvelopeStream stream(settings, [&frames](float) { ++frames; });
        EXPECT_FALSE(stream.analysable()) << c.name;
        EXPECT_FALSE(stream.refusal().empty()) << c.name;
        stream.append(loop);
        stream.finish();
        EXPECT_EQ(frames, 0) << c.name;
    }
}

TEST(OnsetEnvelopeStream, ResetStartsTheRecordingAgain) {
    const KadroOnsetDetector settings(kRate, 200, 2048, 60.0f, 220.0f, 3);
    const auto loop = testing::drumLoop(120, 3, kRate);
    std::vector<float> envelope;
    OnsetEnvelopeStream stream(settings, [&envelope](float v) { envelope.push_back(v); });
    // 30000 samples at hop 200 do not end on a frame boundary, so reset() has both finished frames
    // and leftover samples to forget.
    stream.append(testing::whiteNoise(30000, 0.5f, 3));
    stream.reset();
    // The handler has already stored the noise values here, and reset() does not reach into the
    // caller's vector.
    envelope.clear();
    stream.append(loop);
    stream.finish();
    EXPECT_EQ(stream.sampleCount(), static_cast<int64_t>(loop.size()));
    // Equality with a fresh whole-recording run shows that neither the analyser's state nor the
    // leftover noise leaks into the second recording.
    EXPECT_EQ(envelope, settings.createOnsetEnvelope(settings.computeFlux(loop)->history));
}

}  // namespace
}  // namespace kadro
