/*
 * Feeds KadroSpectralFlux noise, silence and broken samples and checks the flux it reports and
 * stores. Expected values come from a separate KadroFFT, from a second analyser fed frame by
 * frame, or from frame counts worked out by hand. Because flux depends on the previous frame, the
 * order of the processing calls inside a test is part of what it checks. Several tests compare
 * floats exactly, which works where both sides perform the same arithmetic on the same samples.
 */
#include "spectral/kadro_spectral_flux.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/test_support.h"

namespace kadro {
namespace {

// Half of this is 11025 Hz, the upper band limit used throughout, so the bands reach up to
// Nyquist.
constexpr float kRate = 22050.0f;

TEST(KadroSpectralFlux, FirstFramePrimesAndLaterFramesCountOnlyRises) {
    KadroSpectralFlux flux(kRate, 1024, 3, 30.0f, 11025.0f);
    const auto loud = testing::whiteNoise(1024, 0.5f, 1);
    const std::vector<float> silent(1024, 0.0f);

    EXPECT_EQ(flux.processChunk(loud), 0.0f);
    for (const auto& band : flux.fluxHistory()) {
        ASSERT_EQ(band.size(), 1u);
        EXPECT_EQ(band[0], 0.0f);
    }
    EXPECT_EQ(flux.processChunk(loud), 0.0f);    // identical frame: no rise
    EXPECT_EQ(flux.processChunk(silent), 0.0f);  // falls do not count
    // Silence has zero power, which is floored at 1e-8 before the logarithm, so each of the three
    // levels is -8 and so is their mean.
    EXPECT_FLOAT_EQ(flux.averageMagnitude(), -8.0f);

    // Loud after silence: every band rises from the floor of -8.
    KadroFFT reference(1024, kRate);
    // The reference keeps its default Hamming window, which the analyser's own transform also
    // uses, and takes the same band limits.
    reference.fftForward(loud);
    reference.calculateLinearBands(30.0f, 11025.0f, 3);
    std::vector<float> expected;
    for (int64_t b = 0; b < 3; ++b) {
        // The rise from the floor is log10(p) - (-8), times 1000. A band power of 1 would give
        // 8000.
        expected.push_back((std::log10(reference.magnitudeAtBand(b)) + 8.0f) * 1000.0f);
    }
    const float median = flux.processChunk(loud);
    ASSERT_EQ(flux.lastFluxValues().size(), 3u);
    for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_NEAR(flux.lastFluxValues()[b], expected[b], 1e-2f);
    }
    // Sorted only after the per-band comparison above, which needs band order. Index 1 of three
    // values is the median.
    std::sort(expected.begin(), expected.end());
    EXPECT_NEAR(median, expected[1], 1e-2f);
}

TEST(KadroSpectralFlux, UpperMedianOfAnEvenBandCount) {
    KadroSpectralFlux flux(kRate, 512, 4, 0.0f, 11025.0f);
    // A silent first frame puts the bands on the floor, so the noise that follows makes them rise.
    flux.processChunk(std::vector<float>(512, 0.0f));
    const float median = flux.processChunk(testing::whiteNoise(512, 0.5f, 2));
    auto values = flux.lastFluxValues();
    std::sort(values.begin(), values.end());
    EXPECT_EQ(median, values[2]);
    // Confirms that the two middle values differ; otherwise the lower median would pass the check
    // above as well.
    EXPECT_LT(values[1], values[2]);
}

TEST(KadroSpectralFlux, TrimAndReset) {
    KadroSpectralFlux flux(kRate, 256, 2, 0.0f, 11025.0f);
    flux.setSaveFullHistory(true);
    for (int i = 0; i < 5; ++i) {
        flux.processChunk(
            testing::whiteNoise(256, 0.1f * static_cast<float>(i + 1), static_cast<unsigned>(i)));
    }
    // A copy, since fluxHistory() returns a reference that the trims below would change.
    const auto before = flux.fluxHistory();
    flux.trimHistory(0);
    flux.trimHistory(-3);
    EXPECT_EQ(flux.fluxHistory(), before);
    flux.trimHistory(2);
    // Trimming removes from the front, so the three newest of five frames remain.
    EXPECT_EQ(flux.fluxHistory()[0], std::vector<float>(before[0].begin() + 2, before[0].end()));
    EXPECT_EQ(flux.fullFluxHistory()->at(0).size(), 5u);  // never trimmed
    // More than is left: the count is limited to the history's length, and lastFluxValues then has
    // no newest value to return.
    flux.trimHistory(100);
    EXPECT_TRUE(flux.fluxHistory()[1].empty());
    EXPECT_TRUE(flux.lastFluxValues().empty());

    flux.setSaveFullHistory(false);
    flux.reset();
    EXPECT_EQ(flux.fullFluxHistory()->at(0).size(), 5u);  // kept while saving is off
    flux.setSaveFullHistory(true);
    EXPECT_EQ(flux.fullFluxHistory()->at(0).size(), 5u);  // switching on keeps contents
    flux.reset();
    EXPECT_TRUE(flux.fullFluxHistory()->at(0).empty());
    // After a reset the stored levels are 0, not the silence floor of -8, because no frame has
    // been measured yet.
    EXPECT_EQ(flux.averageMagnitude(), 0.0f);
    EXPECT_EQ(flux.processChunk(testing::whiteNoise(256, 1.0f, 9)), 0.0f);  // first frame again
}

TEST(KadroSpectralFlux, ProcessBufferFrameGrid) {
    struct Case {
        std::size_t samples;
        std::size_t expectedFrames;
    };
    constexpr int64_t chunk = 512;
    constexpr int64_t hop = 100;
    // With chunk 512 and hop 100, 612 samples fit starts 0 and 100 exactly, while 613 add a tail
    // at 101. 1012 samples give starts 0 to 500, six frames, and one more sample adds a seventh at
    // 501.
    for (const Case& c :
         {Case{511, 0}, Case{512, 1}, Case{612, 2}, Case{613, 3}, Case{1012, 6}, Case{1013, 7}}) {
        KadroSpectralFlux flux(kRate, chunk, 2, 0.0f, 11025.0f);
        const auto samples = testing::whiteNoise(c.samples, 0.5f, 4);
        const auto& full = flux.processBuffer(samples, hop);
        ASSERT_EQ(full.size(), 2u);
        EXPECT_EQ(full[0].size(), c.expectedFrames) << c.samples << " samples";
        EXPECT_TRUE(flux.saveFullHistory());
        // Nothing is trimmed during processBuffer, so the ordinary and the full history hold the
        // same frames.
        EXPECT_EQ(flux.fluxHistory(), full);
    }
}

TEST(KadroSpectralFlux, WholeRecordingFrameGrid) {
    struct Case {
        int64_t samples, chunk, hop;
        std::vector<int64_t> starts;
    };
    // The tail start is the sample count minus the chunk: 2249 - 2048 = 201. A zero hop or chunk
    // gives an empty list here, whereas processBuffer throws for a zero hop.
    for (const Case& c : std::vector<Case>{
             {2048 + 200 + 1, 2048, 200, {0, 200, 201}},  // hop grid plus a tail frame
             {2048 + 400, 2048, 200, {0, 200, 400}},      // the grid ends on the last sample
             {2048, 2048, 200, {0}},
             {2047, 2048, 200, {}},
             {5000, 2048, 0, {}},
             {5000, 0, 200, {}},
         }) {
        EXPECT_EQ(wholeRecordingFrameStarts(c.samples, c.chunk, c.hop), c.starts) << c.samples;
    }
}

TEST(KadroSpectralFlux, ProcessBufferTailFrameEndsAtTheBuffersEnd) {
    // 512 + 100 + 1 samples: frames at 0 and 100, then a tail frame at 101.
    const auto samples = testing::whiteNoise(613, 0.5f, 5);
    KadroSpectralFlux flux(kRate, 512, 1, 0.0f, 11025.0f);
    const auto full = flux.processBuffer(samples, 100);
    KadroSpectralFlux manual(kRate, 512, 1, 0.0f, 11025.0f);
    const std::span<const float> all(samples);
    // The overlap between the last two frames is 511 samples, yet the tail is still measured as an
    // ordinary next frame, its flux being the rise since the frame at 100.
    manual.processChunk(all.subspan(0, 512));
    manual.processChunk(all.subspan(100, 512));
    manual.processChunk(all.subspan(101, 512));
    EXPECT_EQ(full[0], manual.fluxHistory()[0]);
}

TEST(KadroSpectralFlux, BrokenPreconditionsAreRejected) {
    EXPECT_THROW(KadroSpectralFlux(kRate, 512, 0, 0.0f, 11025.0f), std::invalid_argument);
    // 500 is not a power of two, so the exception comes from the chunk size; the band count of 1
    // is valid.
    EXPECT_THROW(KadroSpectralFlux(kRate, 500, 1, 0.0f, 11025.0f), std::invalid_argument);
    KadroSpectralFlux flux(kRate, 512, 1, 0.0f, 11025.0f);
    EXPECT_THROW(flux.processChunk(std::vector<float>(511)), std::invalid_argument);
    EXPECT_THROW(flux.processBuffer(std::vector<float>(2000), 0), std::invalid_argument);
}

TEST(KadroSpectralFlux, NonFiniteSamplesDoNotPoisonLaterFrames) {
    KadroSpectralFlux flux(kRate, 256, 2, 0.0f, 11025.0f);
    flux.processChunk(testing::whiteNoise(256, 0.5f, 1));
    // With all samples replaced by zeros, these two frames count as silence. The levels they leave
    // behind are finite, so the noise after them is compared with the floor rather than with NaN
    // or infinity.
    flux.processChunk(std::vector<float>(256, NAN));
    flux.processChunk(std::vector<float>(256, INFINITY));
    flux.processChunk(testing::whiteNoise(256, 0.5f, 2));
    const float last = flux.processChunk(testing::whiteNoise(256, 0.9f, 3));
    EXPECT_TRUE(std::isfinite(last));
    for (const auto& band : flux.fluxHistory()) {
        for (float v : band) {
            // Checks the whole history and not just the last frame, so a NaN stored in passing
            // would be noticed too.
            EXPECT_FALSE(std::isnan(v));
        }
    }
}

// A frame's non-finite samples count as silence, as in the tempo analysers' frames: one
// glitch in a frame leaves the rest of its spectrum as it is. measureChunk measures the
// same without recording.
TEST(KadroSpectralFlux, NonFiniteSamplesCountAsSilence) {
    const auto first = testing::whiteNoise(256, 0.5f, 1);
    auto second = testing::whiteNoise(256, 0.8f, 2);
    for (const float bad : {NAN, INFINITY, -INFINITY}) {
        auto glitched = second;
        glitched[100] = bad;
        // The clean analyser gets a true zero where the glitched copy holds the bad value. Later
        // rounds start from this zeroed frame, which changes nothing because index 100 is
        // overwritten in both.
        second[100] = 0.0f;
        KadroSpectralFlux clean(kRate, 256, 2, 0.0f, 11025.0f);
        KadroSpectralFlux dirty(kRate, 256, 2, 0.0f, 11025.0f);
        KadroSpectralFlux measuring(kRate, 256, 2, 0.0f, 11025.0f);
        clean.processChunk(first);
        dirty.processChunk(first);
        std::vector<float> bands(2);
        measuring.measureChunk(first, bands);
        // Exact equality holds because replacing the bad sample yields the very frame that the
        // clean analyser receives.
        EXPECT_EQ(dirty.processChunk(glitched), clean.processChunk(second));
        EXPECT_EQ(dirty.fluxHistory(), clean.fluxHistory());
        // The first measureChunk call primed this analyser, so the second one measures a real rise
        // although neither frame was recorded.
        measuring.measureChunk(glitched, bands);
        EXPECT_EQ(bands, clean.lastFluxValues());
        EXPECT_TRUE(measuring.fluxHistory()[0].empty());
        EXPECT_GT(bands[0] + bands[1], 0.0f);  // the louder noise rose
    }
    KadroSpectralFlux flux(kRate, 256, 2, 0.0f, 11025.0f);
    std::vector<float> bands(2);
    // measureChunk checks the frame length just as processChunk does: 255 samples against a chunk
    // of 256.
    EXPECT_THROW(flux.measureChunk(std::vector<float>(255), bands), std::invalid_argument);
}

}  // namespace
}  // namespace kadro
