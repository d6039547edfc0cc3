// The BPM detector's plot-data export (every flux set with its annotations, the onset
// analysis and the waveform), and the missing-directory rule shared by every export.

#include <gtest/gtest.h>

#include "audio/audio_loader.h"
#include "beats/beat_detector.h"
#include "detector/bpm_detector.h"
#include "spectral/onset_detector.h"
#include "testing/plot_export_fixture.h"

namespace kadro {
namespace {

using namespace testing::plots;

// Points the exports at a path that was never created and runs the onset, beat and BPM detectors'
// exports against it in turn. The message must be the whole output of each, and the directory must
// still be absent afterwards: an export reports the problem and does not create the folder itself.
TEST_F(PlotExport, MissingDirectoryIsReportedOncePerExportAndNothingIsWritten) {
    const auto missing = plots_.path() / "absent";
    setPlotDataDirectory(missing);
    KadroOnsetDetector onsets(kRate, 200, 2048, 60, 220, 3);
    onsets.detectOnsetPeaks(denseAudio(3.0), true);
    KadroBPMDetector detector;
    // With saving off this export prints nothing, as the next test shows, so the expected message
    // would not appear for this detector.
    detector.enablePlotDataSaving();
    const std::string line = "Plot data directory does not exist: " + missing.string();

    const std::function<void()> exports[] = {
        [&] { onsets.savePlotData(); },
        [&] {
            KadroBeatDetector().savePlotData(std::vector<Beat>{{1.0, 0.5f, 2.0f}}, 120.0f);
        },
        [&] { detector.savePlotDataToFiles(); },
    };
    for (const auto& run : exports) {
        // A new capture per export keeps the outputs apart: a repeated message would give two
        // lines and fail against the one expected.
        CapturedStdout output;
        run();
        EXPECT_EQ(splitLines(output.text()), std::vector<std::string>{line});
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(writtenFiles().empty());
}

TEST_F(PlotExport, DetectorExportIsSilentWhilePlotSavingIsOff) {
    KadroBPMDetector detector;
    CapturedStdout output;
    detector.savePlotDataToFiles();
    EXPECT_EQ(output.text(), "");
    EXPECT_TRUE(writtenFiles().empty());
}

TEST_F(PlotExport, OfflineEstimateWritesEverySetWithAnnotations) {
    // The key carries a folder while currentAudioFileName below is the bare file name; the beat
    // times still have to turn up in the onset file, so the lookup must match the two.
    writeGroundTruth(R"({"Drums/groove [bpm=120].wav": {"beatTime": [0.0, 0.5]}})");
    auto detector = std::make_shared<KadroBPMDetector>();
    detector->enablePlotDataSaving();
    detector->currentAudioFileName = "groove [bpm=120].wav";
    auto samples = testing::drumLoop(120.0, 12.0, kRate);
    const auto noise = denseAudio(12.0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] += 0.3f * noise[i];  // keeps the onset envelope dense
    }
    CapturedStdout output;
    // Waiting on the future first means that the captured lines and the files read below come from
    // a finished estimate.
    detector->getEstimatedBPM(samples).get();
    const auto lines = splitLines(output.text());

    const auto files = writtenFiles();
    // Set 3 belongs to the bass-only analysis, which is off by default: its bands hold
    // no values and get no files.
    EXPECT_EQ(files.size(), 3u + 2u + 2u);
    // The names give each band's index and edges. Set 1 splits 100 to 6850 Hz into three bands of
    // 2250 Hz, so band 0 ends at 2350 and band 2 starts at 4600; set 2 splits it into two of 3375
    // Hz, which meet at 3475.
    for (const char* name :
         {"flux_set1_band00_100-2350Hz.json", "flux_set1_band02_4600-6850Hz.json",
          "flux_set2_band00_100-3475Hz.json", "flux_set2_band01_3475-6850Hz.json",
          "onset_detection.json", "filtered_waveform.wav"}) {
        EXPECT_TRUE(files.contains(name)) << name;
    }
    std::size_t annotations = 0;
    for (const auto& name : files) {
        if (!name.starts_with("flux_")) {
            continue;
        }
        const json file = readJson(plotFile(name));
        // Extends a copy, because the audio file name is expected here only as this test has set
        // one.
        auto named = kFluxMetadata;
        named["audioFileName"] = Kind::text;
        expectMembers(file["metadata"], named, name);
        EXPECT_EQ(file["metadata"]["audioFileName"], "groove [bpm=120].wav");
        for (const auto& peak : file["selectedPeaks"]) {
            expectMembers(peak,
                          {{"timeSeconds", Kind::floatNumber},
                           {"period", Kind::integer},
                           {"annotation", Kind::text}},
                          name);
            ++annotations;
        }
    }
    // An empty selectedPeaks array would pass the loop above without checking anything, so at
    // least one annotated peak is required over all flux files together.
    EXPECT_GT(annotations, 0u);

    const json onsets = readJson(plotFile("onset_detection.json"));
    expectMembers(onsets, kOnsetFile, "onset_detection.json");
    auto withGroundTruth = kOnsetMetadata;
    withGroundTruth["groundTruthPeaks"] = Kind::array;
    withGroundTruth["audioFileName"] = Kind::text;
    expectMembers(onsets["metadata"], withGroundTruth, "onset_detection.json metadata");
    EXPECT_EQ(onsets["metadata"]["groundTruthPeaks"].get<std::vector<double>>(),
              (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(readWave(plotFile("filtered_waveform.wav")).samples.size(), samples.size());

    const std::string n = std::to_string(samples.size());
    // Stops the test on a wrong count, since the checks below index up to lines[6].
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "Flux set 3: 14 of 14 bands hold no values; no files for them");
    EXPECT_TRUE(lines[1].starts_with("Saved onset detection data: ")) << lines[1];
    EXPECT_EQ(lines[2], "Waveform sample counts - Original: " + n + ", Filtered: " + n);
    EXPECT_EQ(lines[3], "Waveform durations - Original: 12.000s, Filtered: 12.000s");
    EXPECT_EQ(lines[4],
              "Note: MP3 files may have zero-padding at the end to match container duration");
    EXPECT_EQ(lines[5], "Saved filtered_waveform.wav: " + n + " samples at 22050.0 Hz");
    EXPECT_EQ(lines[6], "Saved flux plot data to " + plots_.path().string());
}

}  // namespace
}  // namespace kadro
