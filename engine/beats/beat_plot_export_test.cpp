// The beat detector's plot-data export.

#include <gtest/gtest.h>

#include "beats/beat_detector.h"
#include "testing/plot_export_fixture.h"

namespace kadro {
namespace {

using namespace testing::plots;

// Saves twice under the same name with one detector, first without and then with an audio file
// name, and reads the file back after each save.
TEST_F(PlotExport, BeatDetectorWritesItsBeatsAndReplacesEarlierOutput) {
    KadroBeatDetector detector(kRate, 200);
    detector.minimumConfidence = 0.25f;
    // The second beat sits exactly at the minimum confidence set above. The export applies no
    // threshold itself and writes whatever list it is given.
    const std::vector<Beat> beats{{0.5, 0.9f, 1200.0f}, {1.0, 0.25f, 800.5f}};
    // Has to exist before the first save, since the messages of both saves are compared at the
    // end.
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
    // 120.5, 0.25 and 100 are exact in binary, so they survive the step from float to double and
    // can be compared directly.
    EXPECT_EQ(file["metadata"]["bpm"], 120.5);
    EXPECT_EQ(file["metadata"]["minimumConfidence"], 0.25);
    EXPECT_EQ(file["metadata"]["tightness"], 100.0);
    ASSERT_EQ(file["beats"].size(), 2u);
    for (std::size_t i = 0; i < beats.size(); ++i) {
        expectMembers(file["beats"][i],
                      {{"timestamp", Kind::floatNumber},
                       {"confidence", Kind::floatNumber},
                       {"magnitude", Kind::floatNumber}},
                      "beat");
        EXPECT_EQ(file["beats"][i]["timestamp"], beats[i].timestamp);
        // Read back as float because 0.9f is not exact; the comparison then takes place in the
        // type the beat was stored in.
        EXPECT_EQ(file["beats"][i]["confidence"].get<float>(), beats[i].confidence);
        EXPECT_EQ(file["beats"][i]["magnitude"].get<float>(), beats[i].magnitude);
    }

    detector.currentAudioFileName = "song.flac";
    // One beat instead of two: had the second save added to the first, the count below would be
    // three.
    detector.savePlotData(std::vector<Beat>{{2.0, 1.0f, 5.0f}}, 60.0f);
    const json named = readJson(plotFile("beat_detection.json"));
    EXPECT_EQ(named["beats"].size(), 1u);
    EXPECT_EQ(named["metadata"]["audioFileName"], "song.flac");
    EXPECT_EQ(writtenFiles(), std::set<std::string>{"beat_detection.json"});  // no leftovers
    // The count and tempo come from each call's arguments, and the word "beats" stays plural even
    // for one.
    EXPECT_EQ(splitLines(output.text()),
              (std::vector<std::string>{"Saved beat detection data: 2 beats at 120.5 BPM",
                                        "Saved beat detection data: 1 beats at 60.0 BPM"}));
}

}  // namespace
}  // namespace kadro
