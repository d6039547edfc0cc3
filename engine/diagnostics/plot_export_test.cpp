// The plot-data exports of the BPM detector, the onset detector and the beat detector:
// file names, JSON members and their types, the WAVE file, the ground-truth lookup and
// the printed lines.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "audio/audio_loader.h"
#include "beats/beat_detector.h"
#include "detector/bpm_detector.h"
#include "diagnostics/data_directories.h"
#include "spectral/onset_detector.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

using nlohmann::json;
using testing::CapturedStdout;
using testing::splitLines;
using testing::TemporaryDirectory;

// The offline test builds its detector without naming a rate and expects 22050.0 Hz in the printed
// line, so this value cannot be changed alone.
constexpr float kRate = 22050.0f;

// Noise whose loudness jumps every 50 ms: onsets everywhere, a dense envelope.
std::vector<float> denseAudio(double seconds) {
    // The fixed seed gives the same samples on each call, so a test can count on what the detector
    // finds in them.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::uniform_real_distribution<float> level(0.02f, 1.0f);
    std::vector<float> samples(static_cast<std::size_t>(seconds * kRate));
    // 0.05 * 22050 = 1102.5 is cut to 1102 samples for each loudness step.
    const auto segment = static_cast<std::size_t>(0.05 * kRate);
    float gain = 0.0f;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Holds at index 0 as well, so a level is drawn before the first sample and the initial
        // gain of 0 is never used.
        if (i % segment == 0) {
            gain = level(random);
        }
        samples[i] = gain * noise(random);
    }
    return samples;
}

// For a missing or malformed file parse throws, which fails the test at this point instead of at a
// later member check.
json readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

// The JSON library parses 200 as an integer and 200.0 as a floating-point number, so keeping the
// two kinds apart checks how a value was written, not just its size.
enum class Kind { floatNumber, integer, text, array, object };

bool isKind(const json& value, Kind kind) {
    switch (kind) {
        case Kind::floatNumber:
            return value.is_number_float();
        case Kind::integer:
            // Also true for the unsigned type in which the parser stores numbers without a minus
            // sign.
            return value.is_number_integer();
        case Kind::text:
            return value.is_string();
        case Kind::array:
            return value.is_array();
        case Kind::object:
            return value.is_object();
    }
    return false;
}

// The object has exactly these members, each of its kind.
void expectMembers(const json& object, const std::map<std::string, Kind>& members,
                   const std::string& where) {
    std::set<std::string> expected;
    for (const auto& [name, kind] : members) {
        expected.insert(name);
        // A failure leaves this helper, not the calling test. It has to stop before the next line,
        // because operator[] on a const json object must not be used with an absent key.
        ASSERT_TRUE(object.contains(name)) << where << " lacks " << name;
        EXPECT_TRUE(isKind(object[name], kind)) << where << "." << name << " = " << object[name];
    }
    // The loop finds members that are missing; comparing the key sets also finds ones nobody
    // expected.
    EXPECT_EQ(keysOf(object), expected) << where;
}

// Band edges are whole numbers even where the division leaves a fraction: with 14 bands the first
// one ends at 582.14 Hz and is labelled 582.
const std::map<std::string, Kind> kFluxMetadata{
    {"sampleRate", Kind::floatNumber}, {"hopSize", Kind::integer},
    {"chunkSize", Kind::integer},      {"minFreq", Kind::floatNumber},
    {"maxFreq", Kind::floatNumber},    {"frequencyBands", Kind::integer},
    {"bandIndex", Kind::integer},      {"bandLowFreq", Kind::integer},
    {"bandHighFreq", Kind::integer},   {"timePerSample", Kind::floatNumber}};
const std::map<std::string, Kind> kOnsetFile{{"metadata", Kind::object},
                                             {"envelope", Kind::array},
                                             {"threshold", Kind::array},
                                             {"fluxPeaks", Kind::array},
                                             {"peaks", Kind::array}};
// Leaves out groundTruthPeaks, which is present just when the lookup succeeds; the offline test
// adds it to a copy of this map.
const std::map<std::string, Kind> kOnsetMetadata{{"sampleRate", Kind::floatNumber},
                                                 {"hopSize", Kind::integer},
                                                 {"chunkSize", Kind::integer},
                                                 {"timePerSample", Kind::floatNumber},
                                                 {"envelopeType", Kind::text},
                                                 {"medianWindowSize", Kind::integer},
                                                 {"thresholdDelta", Kind::floatNumber},
                                                 {"minInterOnsetInterval", Kind::integer},
                                                 {"note", Kind::text}};
const std::map<std::string, Kind> kPeak{
    {"index", Kind::integer}, {"magnitude", Kind::floatNumber}, {"timestamp", Kind::floatNumber}};

// Passes for an empty array too, so a test that needs peaks has to check for them itself.
void expectPeakObjects(const json& peaks, const std::string& where) {
    for (const auto& peak : peaks) {
        expectMembers(peak, kPeak, where);
    }
}

// The numbers start at 0 and the texts empty, so a chunk that the reader does not meet shows up as
// a mismatch in the caller's comparisons.
struct WaveHeader {
    std::string riff, wave, fmt, data;
    uint32_t riffSize = 0, fmtSize = 0, rate = 0, byteRate = 0, dataSize = 0;
    uint16_t format = 0, channels = 0, blockAlign = 0, bits = 0;
    std::vector<float> samples;
};

// Reads a RIFF/WAVE file chunk by chunk.
WaveHeader readWave(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Copies the bytes because a field may lie at an offset unsuitable for a direct uint32_t read.
    // The value comes out in the host's byte order, which has to be little-endian as in RIFF.
    auto u32 = [&](std::size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    WaveHeader h;
    h.riff = bytes.substr(0, 4);
    h.riffSize = u32(4);
    h.wave = bytes.substr(8, 4);
    // The chunks follow the 12 bytes of "RIFF", size and "WAVE". The condition makes sure that the
    // 8 bytes of a chunk's id and size are there before they are read.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const uint32_t size = u32(at + 4);
        if (id == "fmt ") {
            h.fmt = id;
            h.fmtSize = size;
            // The fields start 8 bytes into the chunk, after its id and size.
            h.format = u16(at + 8);
            h.channels = u16(at + 10);
            h.rate = u32(at + 12);
            h.byteRate = u32(at + 16);
            h.blockAlign = u16(at + 20);
            h.bits = u16(at + 22);
        } else if (id == "data") {
            h.data = id;
            h.dataSize = size;
            // Takes the data as 32-bit floats, 4 bytes each; the format and bits checks in the
            // export test confirm that this reading is right.
            h.samples.resize(size / 4);
            std::memcpy(h.samples.data(), bytes.data() + at + 8, h.samples.size() * 4);
        }
        // RIFF pads a chunk of odd size with one byte that its size leaves out: a size of 5 moves
        // on by 8 + 5 + 1 = 14.
        at += 8 + size + (size % 2);
    }
    // The RIFF size does not count its own 4 bytes or the 4 of the id before it, so a file of 1000
    // bytes stores 992.
    EXPECT_EQ(h.riffSize, bytes.size() - 8) << path;
    return h;
}

// Points the plot and media directory settings at directories owned by the fixture, so each test
// sees just the files it caused and the ground truth it wrote.
class PlotExport : public ::testing::Test {
  protected:
    void SetUp() override {
        setPlotDataDirectory(plots_.path());
        setTestMediaDirectory(media_.path());
    }
    // Clears both settings while the directories still exist as members, so that no later test is
    // pointed at them.
    void TearDown() override {
        setPlotDataDirectory(std::nullopt);
        setTestMediaDirectory(std::nullopt);
    }

    // Lists subdirectories as well as files, which the test with unwritable files depends on. The
    // set makes the order of the listing irrelevant.
    std::set<std::string> writtenFiles() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(plots_.path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    void writeGroundTruth(const std::string& text) const {
        // The temporary stream closes at the end of the statement, so the text is complete on disk
        // before a detector looks for it.
        std::ofstream(media_.path() / "metadata.json") << text;
    }
    std::filesystem::path plotFile(const std::string& name) const { return plots_.path() / name; }

    TemporaryDirectory plots_;
    TemporaryDirectory media_;
};

TEST_F(PlotExport, OnsetDetectorWritesBandsOnsetsAndWaveform) {
    KadroOnsetDetector detector(kRate, 200, 2048, 60, 220, 3);
    const auto samples = denseAudio(6.0);
    detector.detectOnsetPeaks(samples, true);
    // Has to stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(detector.filteredSamples) << "the test audio should give a dense envelope";
    // A copy taken before the export, so the wave file is compared with what the detector held
    // beforehand.
    const auto filtered = *detector.filteredSamples;
    const auto& history = *detector.lastFluxHistory;

    // Starts after the detection, so the captured lines come from the export alone.
    CapturedStdout output;
    detector.savePlotData();
    const auto lines = splitLines(output.text());

    EXPECT_EQ(
        writtenFiles(),
        (std::set<std::string>{
            "flux_set1_band00_100-2350Hz.json", "flux_set1_band01_2350-4600Hz.json",
            "flux_set1_band02_4600-6850Hz.json", "onset_detection.json", "filtered_waveform.wav"}));
    // The edges follow from 6750 / 3 = 2250 Hz per band: 100, 2350, 4600 and 6850.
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
        // One hop in seconds, 200 / 22050 or about 0.00907. It has no exact binary form, hence the
        // tolerant comparison.
        EXPECT_FLOAT_EQ(m["timePerSample"].get<float>(), 200.0f / kRate);
        // Exact equality: the flux values have to survive being written as text and read back
        // without losing a bit.
        EXPECT_EQ(file["fluxValues"].get<std::vector<float>>(),
                  history[static_cast<std::size_t>(b)]);
        // This export has no chosen peaks to add, yet the member has to be there as an empty
        // array.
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
    EXPECT_EQ(onsets["threshold"].size(), history[0].size());
    // Repeats the call that the export makes for its flux peaks; it can be repeated because it
    // works from the stored history.
    const auto fluxPeaks = detector.detectOnsetPeaksFromFullHistory(history, std::nullopt, false);
    ASSERT_EQ(onsets["fluxPeaks"].size(), fluxPeaks.size());
    // Needed before element 0 is read below.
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
    EXPECT_EQ(wave.byteRate, 22050u * 4);
    EXPECT_EQ(wave.blockAlign, 4);
    EXPECT_EQ(wave.bits, 32);
    // Samples are compared exactly, which 32-bit float storage allows: nothing is scaled or
    // rounded to integers.
    EXPECT_EQ(wave.samples, filtered);
    // The media layer reads it back as it was written.
    EXPECT_EQ(AudioLoader().loadAudio(plotFile("filtered_waveform.wav")).size(), filtered.size());

    // 6 s at 22050 Hz are 132300 samples. The same count is expected twice, since filtering must
    // not change the length.
    const std::string n = std::to_string(samples.size());
    // Comparing the whole list fixes the order of the lines and shows that band files written
    // without trouble print none.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Saved onset detection data: " + std::to_string(fluxPeaks.size()) +
                      " flux peaks, " + std::to_string(onsets["peaks"].size()) + " refined peaks",
                  "Waveform sample counts - Original: " + n + ", Filtered: " + n,
                  "Waveform durations - Original: 6.000s, Filtered: 6.000s",
                  "Saved filtered_waveform.wav: " + n + " samples at 22050.0 Hz",
                  "Saved onset plot data to " + plots_.path().string()}));
}

TEST_F(PlotExport, MissingDirectoryIsReportedOncePerExportAndNothingIsWritten) {
    const auto missing = plots_.path() / "absent";
    setPlotDataDirectory(missing);
    KadroOnsetDetector onsets(kRate, 200, 2048, 60, 220, 3);
    // A run is needed first: without flux history the export would stop at its other message and
    // never look for the directory.
    onsets.detectOnsetPeaks(denseAudio(3.0), true);
    KadroBPMDetector detector;
    // With saving off this export would be silent, as a later test shows, and would not report the
    // directory.
    detector.enablePlotDataSaving();
    const std::string line = "Plot data directory does not exist: " + missing.string();

    // Wrapped as functions so that each export runs under a capture of its own and is held to
    // exactly one line, however many files it would have written.
    const std::function<void()> exports[] = {
        [&] { onsets.savePlotData(); },
        [&] {
            KadroBeatDetector().savePlotData(std::vector<Beat>{{1.0, 0.5f, 2.0f}}, 120.0f);
        },
        [&] { detector.savePlotDataToFiles(); },
    };
    for (const auto& run : exports) {
        CapturedStdout output;
        run();
        EXPECT_EQ(splitLines(output.text()), std::vector<std::string>{line});
    }
    // The export must not create the directory on its own.
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(writtenFiles().empty());
}

// The directory exists here, so the missing run is what stops the export, with a message and
// before any file is opened.
TEST_F(PlotExport, OnsetDetectorWithoutARunWritesNothing) {
    KadroOnsetDetector detector(kRate, 200, 2048, 60, 220, 3);
    CapturedStdout output;
    detector.savePlotData();
    EXPECT_EQ(output.text(), "No flux history available. Call detectOnsetPeaks(samples:) first.\n");
    EXPECT_TRUE(writtenFiles().empty());
}

// Unlike the missing-directory test this never calls enablePlotDataSaving(), so it also pins down
// that saving is off by default.
TEST_F(PlotExport, DetectorExportIsSilentWhilePlotSavingIsOff) {
    KadroBPMDetector detector;
    CapturedStdout output;
    detector.savePlotDataToFiles();
    EXPECT_EQ(output.text(), "");
    EXPECT_TRUE(writtenFiles().empty());
}

TEST_F(PlotExport, GroundTruthComesFromTheFirstMatchingEntry) {
    const std::string name = "clip [bpm=120].wav";
    // In the first case Z stands before A in the file: a parser that sorts its keys would pick A
    // and give 9, so 0.5 and 1.0 prove that file order counts. In the case with "x": 1, one entry
    // of the wrong shape spoils the whole file, although the matching entry is well formed.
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
        // Clears the text of the previous case, which would otherwise leak into the case without a
        // file. Removing a file that is not there is no error.
        std::filesystem::remove(media_.path() / "metadata.json");
        if (c.metadata) {
            writeGroundTruth(*c.metadata);
        }
        KadroOnsetDetector detector(kRate, 200, 2048, 60, 220, 3);
        // Set before the export, which passes this name on to the writer of the onset file.
        detector.currentAudioFileName = c.fileName;
        detector.detectOnsetPeaks(samples, false);
        {
            // The capture ends with this block, so anything the checks below print is not
            // swallowed.
            CapturedStdout quiet;
            detector.savePlotData();
        }
        // Held by value, because the parsed document is a temporary that is gone after this
        // statement.
        const json metadata = readJson(plotFile("onset_detection.json"))["metadata"];
        if (c.expected) {
            ASSERT_TRUE(metadata.contains("groundTruthPeaks")) << c.what;
            EXPECT_EQ(metadata["groundTruthPeaks"].get<std::vector<double>>(), *c.expected)
                << c.what;
        } else {
            // A failed lookup costs just this member: the file itself was written and could be
            // read above.
            EXPECT_FALSE(metadata.contains("groundTruthPeaks")) << c.what;
        }
    }
}

TEST_F(PlotExport, BeatDetectorWritesItsBeatsAndReplacesEarlierOutput) {
    KadroBeatDetector detector(kRate, 200);
    // Equal to the second beat's confidence. The export still writes both beats.
    detector.minimumConfidence = 0.25f;
    const std::vector<Beat> beats{{0.5, 0.9f, 1200.0f}, {1.0, 0.25f, 800.5f}};
    CapturedStdout output;
    detector.savePlotData(beats, 120.5f);
    const json file = readJson(plotFile("beat_detection.json"));
    expectMembers(file, {{"metadata", Kind::object}, {"beats", Kind::array}}, "beat file");
    expectMembers(file["metadata"],
                  {{"sampleRate", Kind::floatNumber},
                   {"hopSize", Kind::integer},
                   {"bpm", Kind::floatNumber},
                   {"tightness", Kind::floatNumber},
                   {"minSearchFactor", Kind::floatNumber},
                   {"maxSearchFactor", Kind::floatNumber},
                   {"minimumConfidence", Kind::floatNumber},
                   {"timePerSample", Kind::floatNumber}},
                  "beat metadata");
    // 120.5 and 0.25 are exact in binary, so a float written as text can be compared directly with
    // a double literal.
    EXPECT_EQ(file["metadata"]["bpm"], 120.5);
    EXPECT_EQ(file["metadata"]["minimumConfidence"], 0.25);
    // Not set in this test, so this checks the detector's default.
    EXPECT_EQ(file["metadata"]["tightness"], 100.0);
    ASSERT_EQ(file["beats"].size(), 2u);
    for (std::size_t i = 0; i < beats.size(); ++i) {
        expectMembers(file["beats"][i],
                      {{"timestamp", Kind::floatNumber},
                       {"confidence", Kind::floatNumber},
                       {"magnitude", Kind::floatNumber}},
                      "beat");
        EXPECT_EQ(file["beats"][i]["timestamp"], beats[i].timestamp);
        // 0.9f is not exact in binary and differs from the double 0.9, so the value is read back
        // as a float before comparing.
        EXPECT_EQ(file["beats"][i]["confidence"].get<float>(), beats[i].confidence);
        EXPECT_EQ(file["beats"][i]["magnitude"].get<float>(), beats[i].magnitude);
    }

    // Exports again to the same file name with one beat instead of two; a count of 1 shows that
    // the old content was replaced, not extended.
    detector.savePlotData(std::vector<Beat>{{2.0, 1.0f, 5.0f}}, 60.0f);
    EXPECT_EQ(readJson(plotFile("beat_detection.json"))["beats"].size(), 1u);
    EXPECT_EQ(writtenFiles(), std::set<std::string>{"beat_detection.json"});  // no leftovers
    EXPECT_EQ(splitLines(output.text()),
              (std::vector<std::string>{"Saved beat detection data: 2 beats at 120.5 BPM",
                                        "Saved beat detection data: 1 beats at 60.0 BPM"}));
}

TEST_F(PlotExport, OfflineEstimateWritesEverySetWithAnnotations) {
    // The key has a folder in front while the detector gets the bare file name, so the match has
    // to work on the last part of the key.
    writeGroundTruth(R"({"Drums/groove [bpm=120].wav": {"beatTime": [0.0, 0.5]}})");
    auto detector = std::make_shared<KadroBPMDetector>();
    detector->enablePlotDataSaving();
    detector->currentAudioFileName = "groove [bpm=120].wav";
    auto samples = testing::drumLoop(120.0, 12.0, kRate);
    const auto noise = denseAudio(12.0);
    // Indexes noise by the length of samples, so the drum loop must not be longer than the noise
    // made for the same 12 s and rate.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] += 0.3f * noise[i];  // keeps the onset envelope dense
    }
    CapturedStdout output;
    // Waits for the estimate to finish, since the files and printed lines are examined right after
    // it.
    detector->getEstimatedBPM(samples).get();
    const auto lines = splitLines(output.text());

    const auto files = writtenFiles();
    // Sets 1, 2 and 3 have 3, 2 and 14 band files; the onset file, the waveform and nothing else
    // bring the total to 21.
    EXPECT_EQ(files.size(), 3u + 2u + 14u + 2u);
    // Edges in the names are cut, not rounded: band 13 of 14 starts at 100 + 13 * 482.14 = 6367.86
    // Hz and is named 6367.
    for (const char* name :
         {"flux_set1_band00_100-2350Hz.json", "flux_set1_band02_4600-6850Hz.json",
          "flux_set2_band00_100-3475Hz.json", "flux_set2_band01_3475-6850Hz.json",
          "flux_set3_band00_100-582Hz.json", "flux_set3_band13_6367-6850Hz.json",
          "onset_detection.json", "filtered_waveform.wav"}) {
        EXPECT_TRUE(files.contains(name)) << name;
    }
    std::size_t annotations = 0;
    for (const auto& name : files) {
        // Skips the onset file, which has another layout, and the waveform, which is not JSON and
        // would make readJson throw.
        if (!name.starts_with("flux_")) {
            continue;
        }
        const json file = readJson(plotFile(name));
        expectMembers(file["metadata"], kFluxMetadata, name);
        for (const auto& peak : file["selectedPeaks"]) {
            expectMembers(peak,
                          {{"timeSeconds", Kind::floatNumber},
                           {"period", Kind::integer},
                           {"annotation", Kind::text}},
                          name);
            ++annotations;
        }
    }
    // Without this the loop above would also pass if no band file held a selected peak.
    EXPECT_GT(annotations, 0u);

    const json onsets = readJson(plotFile("onset_detection.json"));
    expectMembers(onsets, kOnsetFile, "onset_detection.json");
    // Changes a copy, so the shared map stays right for exports without ground truth.
    auto withGroundTruth = kOnsetMetadata;
    withGroundTruth["groundTruthPeaks"] = Kind::array;
    expectMembers(onsets["metadata"], withGroundTruth, "onset_detection.json metadata");
    EXPECT_EQ(onsets["metadata"]["groundTruthPeaks"].get<std::vector<double>>(),
              (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(readWave(plotFile("filtered_waveform.wav")).samples.size(), samples.size());

    const std::string n = std::to_string(samples.size());
    // One line more than in the six-second onset test: the padding note. Has to hold before the
    // lines are indexed.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[0].starts_with("Saved onset detection data: ")) << lines[0];
    EXPECT_EQ(lines[1], "Waveform sample counts - Original: " + n + ", Filtered: " + n);
    EXPECT_EQ(lines[2], "Waveform durations - Original: 12.000s, Filtered: 12.000s");
    EXPECT_EQ(lines[3],
              "Note: MP3 files may have zero-padding at the end to match container duration");
    EXPECT_EQ(lines[4], "Saved filtered_waveform.wav: " + n + " samples at 22050.0 Hz");
    EXPECT_EQ(lines[5], "Saved flux plot data to " + plots_.path().string());
}

TEST_F(PlotExport, AFileThatCannotBeWrittenIsReportedAndTheRestIsWritten) {
    // A directory that already has the file's name makes writing fail for any user, where removed
    // permissions would not stop root.
    std::filesystem::create_directory(plotFile("flux_set1_band01_2350-4600Hz.json"));
    std::filesystem::create_directory(plotFile("onset_detection.json"));
    KadroOnsetDetector detector(kRate, 200, 2048, 60, 220, 3);
    detector.detectOnsetPeaks(denseAudio(3.0), true);
    CapturedStdout output;
    detector.savePlotData();
    const auto lines = splitLines(output.text());

    // Two failures, two waveform figures, the saved waveform and the closing line. The failure
    // takes the place of the usual onset summary.
    ASSERT_EQ(lines.size(), 6u);
    // Checks just the start, leaving the reason after the colon open.
    EXPECT_TRUE(lines[0].starts_with("Failed to write flux_set1_band01_2350-4600Hz.json: "))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Failed to write onset_detection.json: ")) << lines[1];
    EXPECT_TRUE(lines[4].starts_with("Saved filtered_waveform.wav: ")) << lines[4];
    // The closing line appears even though two of the files failed.
    EXPECT_EQ(lines[5], "Saved onset plot data to " + plots_.path().string());
    // Two of these names are the directories made above, so the list looks like that of a full
    // export; an extra name would mean that a failed write left something behind.
    EXPECT_EQ(
        writtenFiles(),
        (std::set<std::string>{
            "flux_set1_band00_100-2350Hz.json", "flux_set1_band01_2350-4600Hz.json",
            "flux_set1_band02_4600-6850Hz.json", "onset_detection.json", "filtered_waveform.wav"}));
    // The failed write must leave the obstacle in place and not replace it with a file.
    EXPECT_TRUE(std::filesystem::is_directory(plotFile("onset_detection.json")));
}

}  // namespace
}  // namespace kadro
