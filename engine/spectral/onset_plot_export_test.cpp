// The onset detector's plot-data export and the writers under it: file names, JSON
// members and their types, the WAVE file, the ground-truth lookup, write failures and
// the printed lines.

#include <gtest/gtest.h>

#include "audio/audio_loader.h"
#include "spectral/onset_detector.h"
#include "testing/plot_export_fixture.h"

namespace kadro {
namespace {

using namespace testing::plots;

// Runs a detection, exports it and compares the files with the detector's own state and with fresh
// calls of its analysis methods.
TEST_F(PlotExport, OnsetDetectorWritesBandsOnsetsAndWaveform) {
    KadroOnsetDetector detector(kRate, 200, 2048, 60, 220, 3);
    const auto samples = denseAudio(6.0);
    detector.detectOnsetPeaks(samples, true);
    // An assertion rather than an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(detector.filteredSamples) << "the test audio should give a dense envelope";
    // Copied before the export, so that the WAVE file is compared with what the detection run left
    // behind.
    const auto filtered = *detector.filteredSamples;
    const auto& history = *detector.lastFluxHistory;

    // Capture starts after the detection, so the lines compared at the end are those of the export
    // alone.
    CapturedStdout output;
    detector.savePlotData();
    const auto lines = splitLines(output.text());

    EXPECT_EQ(
        writtenFiles(),
        (std::set<std::string>{
            "flux_set1_band00_100-2350Hz.json", "flux_set1_band01_2350-4600Hz.json",
            "flux_set1_band02_4600-6850Hz.json", "onset_detection.json", "filtered_waveform.wav"}));
    // The edges follow from dividing 100 to 6850 Hz by three, 2250 Hz per band, and appear both in
    // the file name and in the metadata. The 60 and 220 given to the constructor play no part in
    // them.
    const struct {
        const char* name;
        int low, high;
    } bands[] = {{"flux_set1_band00_100-2350Hz.json", 100, 2350},
                 {"flux_set1_band01_2350-4600Hz.json", 2350, 4600},
                 {"flux_set1_band02_4600-6850Hz.json", 4600, 6850}};
    for (int b = 0; b < 3; ++b) {
        const json file = readJson(plotFile(bands[b].name));
        expectMembers(file,
                      {{"metadata", Kind::object},
                       {"fluxValues", Kind::array},
                       {"selectedPeaks", Kind::array}},
                      bands[b].name);
        expectMembers(file["metadata"], kFluxMetadata, bands[b].name);
        const json& m = file["metadata"];
        EXPECT_EQ(m["sampleRate"], 22050.0);
        EXPECT_EQ(m["hopSize"], 200);
        EXPECT_EQ(m["chunkSize"], 2048);
        EXPECT_EQ(m["minFreq"], 100.0);
        EXPECT_EQ(m["maxFreq"], 6850.0);
        EXPECT_EQ(m["frequencyBands"], 3);
        EXPECT_EQ(m["bandIndex"], b);
        EXPECT_EQ(m["bandLowFreq"], bands[b].low);
        EXPECT_EQ(m["bandHighFreq"], bands[b].high);
        EXPECT_FLOAT_EQ(m["timePerSample"].get<float>(), 200.0f / kRate);
        // Read back as float and compared exactly: a float survives the way through JSON's double
        // unchanged.
        EXPECT_EQ(file["fluxValues"].get<std::vector<float>>(),
                  history[static_cast<std::size_t>(b)]);
        // The onset export passes no selected peaks to the band writer, yet the member must be
        // present as an empty array.
        EXPECT_TRUE(file["selectedPeaks"].empty());
    }

    const json onsets = readJson(plotFile("onset_detection.json"));
    expectMembers(onsets, kOnsetFile, "onset_detection.json");
    expectMembers(onsets["metadata"], kOnsetMetadata, "onset_detection.json metadata");
    EXPECT_EQ(onsets["metadata"]["envelopeType"], "weighted");
    EXPECT_EQ(onsets["metadata"]["note"],
              "fluxPeaks = flux envelope peaks, refinedPeaks = waveform amplitude peaks (flux + "
              "refinement)");
    EXPECT_EQ(onsets["metadata"]["minInterOnsetInterval"], detector.minInterOnsetInterval());
    EXPECT_EQ(onsets["envelope"].get<std::vector<float>>(), detector.createOnsetEnvelope(history));
    // One threshold value per frame, the length of any single band's history.
    EXPECT_EQ(onsets["threshold"].size(), history[0].size());
    // Repeats the call the export makes for its flux peaks, with no samples and no refinement.
    const auto fluxPeaks = detector.detectOnsetPeaksFromFullHistory(history, std::nullopt, false);
    ASSERT_EQ(onsets["fluxPeaks"].size(), fluxPeaks.size());
    // Guards the access to the first peak below, and keeps two empty lists from passing as a
    // match.
    ASSERT_FALSE(fluxPeaks.empty());
    EXPECT_EQ(onsets["fluxPeaks"][0]["index"], fluxPeaks[0].index);
    expectPeakObjects(onsets["fluxPeaks"], "fluxPeaks");
    expectPeakObjects(onsets["peaks"], "peaks");

    const WaveHeader wave = readWave(plotFile("filtered_waveform.wav"));
    EXPECT_EQ(wave.riff, "RIFF");
    EXPECT_EQ(wave.wave, "WAVE");
    EXPECT_EQ(wave.format, 3);  // IEEE float
    EXPECT_EQ(wave.channels, 1);
    EXPECT_EQ(wave.rate, 22050u);
    // One channel of 4-byte floats: 22050 * 4 = 88200 bytes per second, 4 bytes per block and 32
    // bits per sample.
    EXPECT_EQ(wave.byteRate, 22050u * 4);
    EXPECT_EQ(wave.blockAlign, 4);
    EXPECT_EQ(wave.bits, 32);
    EXPECT_EQ(wave.samples, filtered);
    // The media layer reads it back as it was written.
    EXPECT_EQ(AudioLoader().loadAudio(plotFile("filtered_waveform.wav")).size(), filtered.size());

    // One count serves both sides, since the filtered recording must be as long as the original.
    const std::string n = std::to_string(samples.size());
    // The order is that of the export: the onset file's line, three from the waveform writer, then
    // the closing line. Band files that are written successfully print nothing, so a line added
    // there would break this comparison.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Saved onset detection data: " + std::to_string(fluxPeaks.size()) +
                      " flux peaks, " + std::to_string(onsets["peaks"].size()) + " refined peaks",
                  "Waveform sample counts - Original: " + n + ", Filtered: " + n,
                  "Waveform durations - Original: 6.000s, Filtered: 6.000s",
                  "Saved filtered_waveform.wav: " + n + " samples at 22050.0 Hz",
                  "Saved onset plot data to " + plots_.path().string()}));
}

// With no detection run there is no flux history, so the export stops at its first check, before
// it asks for a directory.
TEST_F(PlotExport, OnsetDetectorWithoutARunWritesNothing) {
    KadroOnsetDetector detector(kRate, 200, 2048, 60, 220, 3);
    CapturedStdout output;
    detector.savePlotData();
    EXPECT_EQ(output.text(), "No flux history available. Call detectOnsetPeaks(samples:) first.\n");
    EXPECT_TRUE(writtenFiles().empty());
}

// Each case sets up a ground-truth text and a file name, exports, and looks at whether
// groundTruthPeaks appears in the onset metadata.
TEST_F(PlotExport, GroundTruthComesFromTheFirstMatchingEntry) {
    const std::string name = "clip [bpm=120].wav";
    // In the first case Z stands before A in the text, so a lookup that walked the keys in sorted
    // order would return 9 instead of 0.5 and 1.0. The case with "x": 1 expects nothing although a
    // later key matches: one entry of the wrong shape spoils the whole file. A single text among
    // the beat times likewise rejects the list.
    const struct {
        const char* what;
        std::optional<std::string> metadata;  // absent: no file
        std::optional<std::string> fileName;
        std::optional<std::vector<double>> expected;
    } cases[] = {
        {"first match in file order",
         R"({"Z/clip [bpm=120].wav": {"beatTime": [0.5, 1.0]},
             "A/clip [bpm=120].wav": {"beatTime": [9]}})",
         name, std::vector<double>{0.5, 1.0}},
        {"key equal to the name", R"({"clip [bpm=120].wav": {"beatTime": [1, 2.5]}})", name,
         std::vector<double>{1.0, 2.5}},
        {"no matching key", R"({"Other/x.wav": {"beatTime": [1]}})", name, std::nullopt},
        {"not JSON", "{ beatTime", name, std::nullopt},
        {"not an object of objects", R"({"x": 1, "clip [bpm=120].wav": {"beatTime": [1]}})", name,
         std::nullopt},
        {"beatTime not an array", R"({"clip [bpm=120].wav": {"beatTime": 1}})", name, std::nullopt},
        {"beatTime with a text", R"({"clip [bpm=120].wav": {"beatTime": [1, "2"]}})", name,
         std::nullopt},
        {"no ground-truth file", std::nullopt, name, std::nullopt},
        {"no file name", R"({"clip [bpm=120].wav": {"beatTime": [1]}})", std::nullopt,
         std::nullopt},
    };
    const auto samples = denseAudio(2.0);
    for (const auto& c : cases) {
        // Clears the text left by the case before, so that the case without a ground-truth file
        // really has none. Removing a file that does not exist is no error.
        std::filesystem::remove(media_.path() / "metadata.json");
        if (c.metadata) {
            writeGroundTruth(*c.metadata);
        }
        KadroOnsetDetector detector(kRate, 200, 2048, 60, 220, 3);
        // Set before the export, which takes the name from this member; when it is empty the
        // lookup is not made at all.
        detector.currentAudioFileName = c.fileName;
        detector.detectOnsetPeaks(samples, false);
        {
            CapturedStdout quiet;
            detector.savePlotData();
        }
        const json metadata = readJson(plotFile("onset_detection.json"))["metadata"];
        if (c.expected) {
            // Asserted first because the next line reads the member, and operator[] on a const
            // json object requires the key to exist.
            ASSERT_TRUE(metadata.contains("groundTruthPeaks")) << c.what;
            EXPECT_EQ(metadata["groundTruthPeaks"].get<std::vector<double>>(), *c.expected)
                << c.what;
        } else {
            // A failed lookup must leave the member out; an empty array or a null would fail here.
            EXPECT_FALSE(metadata.contains("groundTruthPeaks")) << c.what;
        }
    }
}

TEST_F(PlotExport, AFileThatCannotBeWrittenIsReportedAndTheRestIsWritten) {
    // A directory already sitting at the target path cannot be opened as a file, which makes these
    // two writes fail without touching permissions. The middle band is chosen, so a band file is
    // due both before and after the failure.
    std::filesystem::create_directory(plotFile("flux_set1_band01_2350-4600Hz.json"));
    std::filesystem::create_directory(plotFile("onset_detection.json"));
    KadroOnsetDetector detector(kRate, 200, 2048, 60, 220, 3);
    detector.detectOnsetPeaks(denseAudio(3.0), true);
    CapturedStdout output;
    detector.savePlotData();
    const auto lines = splitLines(output.text());

    // Two failures, three waveform lines and the closing line make six; the two band files that
    // succeed add none. Asserted because the lines are indexed below.
    ASSERT_EQ(lines.size(), 6u);
    // Band files are written before the onset file, so their failure is reported first. Just the
    // start of the line is compared, as the rest is the error's own text.
    EXPECT_TRUE(lines[0].starts_with("Failed to write flux_set1_band01_2350-4600Hz.json: "))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Failed to write onset_detection.json: ")) << lines[1];
    EXPECT_TRUE(lines[4].starts_with("Saved filtered_waveform.wav: ")) << lines[4];
    EXPECT_EQ(lines[5], "Saved onset plot data to " + plots_.path().string());
    // The two blocked names are still listed because their directories exist; what this shows is
    // that the other bands and the waveform were written.
    EXPECT_EQ(
        writtenFiles(),
        (std::set<std::string>{
            "flux_set1_band00_100-2350Hz.json", "flux_set1_band01_2350-4600Hz.json",
            "flux_set1_band02_4600-6850Hz.json", "onset_detection.json", "filtered_waveform.wav"}));
    // The failed write must leave the directory in place and not replace it with a file.
    EXPECT_TRUE(std::filesystem::is_directory(plotFile("onset_detection.json")));
}

}  // namespace
}  // namespace kadro
