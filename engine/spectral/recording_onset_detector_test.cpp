// Onsets of recordings fed in blocks: the same, bit for bit, as the whole-recording
// detector's for dense and sparse material and for every waveform search, whatever the
// blocks; and what the detector holds does not grow with the recording.

#include "spectral/recording_onset_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace kadro {
namespace {

constexpr float kRate = 22050.0f;

// Frames are 200 samples apart and 2048 long. The bounds in
// HoldsWhatItsWindowsReachWhateverTheLength are worked out from these two numbers, so a change
// here must be carried there.
KadroOnsetDetector defaultSettings() {
    return KadroOnsetDetector(kRate, 200, 2048, 60.0f, 220.0f, 3);
}

// Builds a new detector for each call, because finish() ends a recording and may be called once.
// With the same samples and settings, calls differ only in where the blocks are cut.
std::vector<OnsetPeak> inBlocks(const KadroOnsetDetector& settings,
                                const std::vector<float>& samples, std::size_t longestBlock) {
    RecordingOnsetDetector detector(settings);
    for (const auto block : testing::randomBlocks(samples, longestBlock)) {
        detector.append(block);
    }
    return detector.finish();
}

// Compares floats exactly, since the promise is the same bits and not merely close values. The
// size must be asserted first: the loop runs to got.size() and would read past the end of a
// shorter `want`.
void expectSamePeaks(const std::vector<OnsetPeak>& got, const std::vector<OnsetPeak>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].index, want[i].index) << "peak " << i;
        EXPECT_EQ(got[i].magnitude, want[i].magnitude) << "peak " << i;
        EXPECT_EQ(got[i].timestamp, want[i].timestamp) << "peak " << i;
    }
}

// Rebuilds the envelope from the whole recording to learn which reading applies to it. The flux
// result is dereferenced directly, so this is only for samples the flux can analyse.
bool sparseEnvelope(const KadroOnsetDetector& settings, const std::vector<float>& samples) {
    return settings.isEnvelopeSparse(
        settings.createOnsetEnvelope(settings.computeFlux(samples)->history));
}

TEST(RecordingOnsetDetector, FindsWhatTheWholeRecordingDetectorFinds) {
    struct Case {
        std::string name;
        std::vector<float> samples;
        std::function<void(KadroOnsetDetector&)> configure;
        bool sparse;  // which reading of the envelope the case exercises
    };
    // At 240 BPM the loop's flux rarely rests: a dense envelope. At 120 it is sparse.
    const auto loop = testing::drumLoop(240, 12, kRate);
    const auto clicks = testing::clickTrack(100, 12, kRate, 0.3);
    const auto none = [](KadroOnsetDetector&) {};
    const Case cases[] = {
        {"drum loop", loop, none, false},
        {"slow drum loop", testing::drumLoop(120, 12, kRate), none, true},
        {"drum loop, high-pass search", loop,
         [](KadroOnsetDetector& d) {
             // The refinement filter feeds the search of dense peaks alone (sparse ones are placed
             // on the raw samples), so this case needs a loop with a dense envelope.
             d.waveformRefinementFilter = WaveformRefinementFilter::highpass;
         },
         false},
        {"drum loop, tempo hint", loop, [](KadroOnsetDetector& d) { d.bpmHint = 60.0f; }, false},
        {"drum loop, search from 40 ms before", loop,
         [](KadroOnsetDetector& d) { d.waveformRefinementSearchBackward = 40; }, false},
        {"drum loop, narrow threshold windows", loop,
         [](KadroOnsetDetector& d) {
             // Halved, these give 1 and 0, so a dense threshold reaches one frame either side: no
             // further than the neighbour a peak waits for anyway.
             d.medianWindowSize = 3;
             d.localMaxWindowSize = 1;
         },
         false},
        {"bar song", testing::barSong(96, 4, 6, kRate), none, false},
        {"clicks", clicks, none, true},
        {"clicks on noise",
         [&] {
             // Works on a copy, because the plain clicks are used again by the infinity case
             // below.
             auto out = clicks;
             const auto noise = testing::whiteNoise(out.size(), 0.002f, 5);
             std::transform(out.begin(), out.end(), noise.begin(), out.begin(), std::plus<>());
             return out;
         }(),
         none, true},
        {"drum loop, a NaN in every 1000", testing::withEvery(loop, 1000, std::nanf("")), none,
         false},
        {"clicks, an infinity in every 1000", testing::withEvery(clicks, 1000, INFINITY), none,
         true},
    };
    for (const Case& c : cases) {
        KadroOnsetDetector settings = defaultSettings();
        c.configure(settings);
        const std::vector<OnsetPeak> whole =
            KadroOnsetDetector(settings).detectOnsetPeaks(c.samples, false);
        // Guards what the case is for: if the material drifted to the other reading, the
        // comparison could still pass while leaving this one untested.
        EXPECT_EQ(sparseEnvelope(settings, c.samples), c.sparse) << c.name;
        // Two empty lists would compare equal, so the whole-recording run has to find a fair
        // number of peaks first.
        EXPECT_GT(whole.size(), 10u) << c.name;
        for (const std::size_t longest :
             {std::size_t{0}, std::size_t{100000}, std::size_t{4096}, std::size_t{333}}) {
            SCOPED_TRACE(c.name + ", blocks up to " + std::to_string(longest));
            expectSamePeaks(inBlocks(settings, c.samples, longest), whole);
        }
    }
}

TEST(RecordingOnsetDetector, NothingWhereTheWholeRecordingDetectorFindsNothing) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        int64_t chunk;
    };
    // The first case lasts 0.09 s, about 1984 samples at 22050 Hz, which is just short of one
    // 2048-sample frame.
    const Case cases[] = {
        {"shorter than a frame", testing::clickTrack(120, 0.09, kRate), 2048},
        {"a steady tone", testing::sine(440, 5, kRate, 0.5f), 2048},
        {"silence", std::vector<float>(50000, 0.0f), 2048},
        {"a frame size the flux refuses", testing::drumLoop(120, 4, kRate), 2000},
        {"no samples", {}, 2048},
    };
    for (const Case& c : cases) {
        const KadroOnsetDetector settings(kRate, 200, c.chunk, 60.0f, 220.0f, 3);
        EXPECT_TRUE(KadroOnsetDetector(settings).detectOnsetPeaks(c.samples, false).empty())
            << c.name;
        EXPECT_TRUE(inBlocks(settings, c.samples, 1000).empty()) << c.name;
    }
}

TEST(RecordingOnsetDetector, ResetForgetsWhatCameBefore) {
    const KadroOnsetDetector settings = defaultSettings();
    const auto loop = testing::drumLoop(120, 8, kRate);
    RecordingOnsetDetector detector(settings);
    // Leaves filter state and counts behind, so that anything reset() missed could shift or add
    // onsets in the loop that follows.
    detector.append(testing::clickTrack(90, 5, kRate));
    detector.reset();
    for (const auto block : testing::randomBlocks(loop, 2000)) {
        detector.append(block);
    }
    EXPECT_EQ(detector.sampleCount(), static_cast<int64_t>(loop.size()));
    expectSamePeaks(detector.finish(), KadroOnsetDetector(settings).detectOnsetPeaks(loop, false));
}

// What the detector holds at most while a recording of `seconds` is fed in blocks.
struct Held {
    std::size_t samples = 0;
    std::size_t frames = 0;
    std::size_t peaks = 0;
};

Held mostHeld(double seconds) {
    const auto loop = testing::drumLoop(128, seconds, kRate);
    RecordingOnsetDetector detector(defaultSettings());
    // Each maximum is kept on its own, so the three may come from different moments. They are read
    // between appends, after append() has done its dropping.
    Held most;
    for (const auto block : testing::randomBlocks(loop, 16384)) {
        detector.append(block);
        most.samples = std::max(most.samples, detector.heldSamples());
        most.frames = std::max(most.frames, detector.heldFrames());
        most.peaks = std::max(most.peaks, detector.waitingPeaks());
    }
    EXPECT_GT(detector.finish().size(), static_cast<std::size_t>(seconds));  // onsets found
    return most;
}

TEST(RecordingOnsetDetector, HoldsWhatItsWindowsReachWhateverTheLength) {
    const Held minute = mostHeld(60);
    const Held tenMinutes = mostHeld(600);
    // The dense threshold reads 150 frames either side (30000 samples); a block is at most
    // 16384 samples, and what is no longer needed is dropped once it is half of what is held.
    const std::size_t bound = 2 * (16384 + 151 * 200 + 2048);
    // The bound is 2 * (16384 + 30200 + 2048) = 97264 samples, against the 1323000 of a minute at
    // 22050 Hz.
    EXPECT_LE(minute.samples, bound);
    EXPECT_LE(tenMinutes.samples, bound);
    // 16384 / 200 is 81 whole frames, so the limit is 2 * (81 + 302) = 766 frames.
    EXPECT_LE(tenMinutes.frames, 2 * (16384 / 200 + 2 * 151));
    EXPECT_LE(tenMinutes.peaks, 20u);  // those of the search windows not yet complete
    // Ten times the recording, no more held.
    EXPECT_LE(tenMinutes.samples, minute.samples + 16384);
    EXPECT_LE(tenMinutes.frames, minute.frames + 16384 / 200);
    EXPECT_LE(tenMinutes.peaks, minute.peaks + 2);
}

}  // namespace
}  // namespace kadro
