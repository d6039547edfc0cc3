// The whole-recording pipelines on recordings read block by block: the onsets and beats
// (with bars and the beat level the tempo estimate chooses) of the analyses run on the
// whole recording in memory, from samples and from files, through restarts, reading a
// recording a second time only for the bars.

#include "analysis/recording_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/media/testing/audio_test_files.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

constexpr float rate = 22050.0f;

KadroOnsetDetector onsetSettings() {
    return KadroOnsetDetector(rate, 200, 2048, 60.0f, 220.0f, 3);
}

// Samples in random blocks; a first attempt of `junk` samples is void and restarted, as
// when a decoder fails partway. Counts its readings.
struct BlockRecording {
    std::vector<float> samples;
    std::size_t junk = 0;
    int readings = 0;

    void operator()(const AudioSink& sink) {
        ++readings;
        if (junk > 0) {
            sink.samples(testing::whiteNoise(junk, 0.7f, 9));
            sink.restart();
        }
        for (const auto block : testing::randomBlocks(samples, 5000, readings)) {
            sink.samples(block);
        }
    }
};

// The beats as the pipeline on whole samples gives them: at the tempo estimate's level.
BeatTrack wholeRecordingBeats(const std::vector<float>& samples, BeatTrackerOptions options) {
    if (!options.bpm) {
        TempogramOptions estimating;
        estimating.minBPM = options.minBPM;
        estimating.maxBPM = options.maxBPM;
        if (const auto estimate = TempogramEstimator(estimating).estimate(samples, rate)) {
            options.bpm = estimate->bpm;
        }
    }
    return BeatTracker::track(samples, onsetSettings(), options);
}

void expectSameBeats(const BeatTrack& got, const BeatTrack& want) {
    EXPECT_EQ(got.bpm, want.bpm);
    ASSERT_EQ(got.beats.size(), want.beats.size());
    for (std::size_t i = 0; i < got.beats.size(); ++i) {
        EXPECT_EQ(got.beats[i].timestamp, want.beats[i].timestamp) << i;
        EXPECT_EQ(got.beats[i].confidence, want.beats[i].confidence) << i;
        EXPECT_EQ(got.beats[i].magnitude, want.beats[i].magnitude) << i;
    }
    ASSERT_EQ(got.bars.has_value(), want.bars.has_value());
    if (want.bars) {
        EXPECT_EQ(got.bars->beatsPerBar, want.bars->beatsPerBar);
        EXPECT_EQ(got.bars->firstDownbeat, want.bars->firstDownbeat);
        EXPECT_EQ(got.bars->contrast, want.bars->contrast);
    }
}

void expectSameOnsets(const std::vector<OnsetPeak>& got, const std::vector<OnsetPeak>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].index, want[i].index) << i;
        EXPECT_EQ(got[i].magnitude, want[i].magnitude) << i;
        EXPECT_EQ(got[i].timestamp, want[i].timestamp) << i;
    }
}

TEST(RecordingAnalysis, BeatsWithBarsAsOfTheWholeRecording) {
    struct Case {
        std::string name;
        std::vector<float> samples;
        BeatTrackerOptions options;
        bool bars;
        int readings;  // a second one for the bars, when there are beats enough
    };
    BeatTrackerOptions pinned;
    pinned.bpm = 100.0f;
    pinned.followTempo = false;
    BeatTrackerOptions fast;
    fast.minBPM = 150.0f;
    fast.maxBPM = 300.0f;
    const auto song = testing::barSong(100, 4, 12, rate);
    const Case cases[] = {
        {"bar song", song, {}, true, 2},
        {"bar song at a pinned tempo", song, pinned, true, 2},
        {"bar song in a fast range", song, fast, true, 2},
        {"3/4 song", testing::barSong(140, 3, 12, rate, 1), {}, true, 2},
        {"five beats", testing::clickTrack(120, 2.5, rate), {}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BeatTrack whole = wholeRecordingBeats(c.samples, c.options);
        EXPECT_EQ(whole.bars.has_value(), c.bars);
        EXPECT_FALSE(whole.beats.empty());
        BlockRecording recording{.samples = c.samples, .junk = 30000};
        expectSameBeats(trackRecordingBeats(std::ref(recording), onsetSettings(), c.options),
                        whole);
        EXPECT_EQ(recording.readings, c.readings);
    }
}

TEST(RecordingAnalysis, OnsetsAsOfTheWholeRecording) {
    const auto loop = testing::drumLoop(240, 10, rate);
    const auto whole = KadroOnsetDetector(onsetSettings()).detectOnsetPeaks(loop, false);
    ASSERT_GT(whole.size(), 20u);
    BlockRecording recording{.samples = loop, .junk = 12345};
    expectSameOnsets(detectRecordingOnsets(std::ref(recording), onsetSettings()), whole);
    EXPECT_EQ(recording.readings, 1);
    expectSameOnsets(detectRecordingOnsets(samplesRecording(loop), onsetSettings()), whole);
}

// A file is decoded afresh at each reading, on a thread of its own or not: the results
// are those of its samples loaded whole.
TEST(RecordingAnalysis, FilesGiveTheResultsOfTheirSamples) {
    testing::TemporaryDirectory dir;
    const auto path = dir.path() / "song.wav";
    media::testing::writeWav(path, {testing::barSong(100, 4, 10, 44100.0f)}, 44100);
    const std::vector<float> samples = AudioLoader().loadAudio(path);
    const BeatTrack beats = wholeRecordingBeats(samples, {});
    ASSERT_TRUE(beats.bars);
    const auto onsets = KadroOnsetDetector(onsetSettings()).detectOnsetPeaks(samples, false);
    ASSERT_FALSE(onsets.empty());
    for (const std::size_t busy : {std::size_t{1}, std::numeric_limits<std::size_t>::max()}) {
        SCOPED_TRACE(busy == 1 ? "decoded ahead" : "decoded on the calling thread");
        const RecordingSource file = fileRecording(path, busy);
        expectSameBeats(trackRecordingBeats(file, onsetSettings(), {}), beats);
        expectSameOnsets(detectRecordingOnsets(file, onsetSettings()), onsets);
    }
    EXPECT_THROW(detectRecordingOnsets(fileRecording(dir.path() / "missing.wav"), onsetSettings()),
                 AudioLoaderError);
}

}  // namespace
}  // namespace kadro
