/*
 * Gives each plot-export test empty directories to write into and helpers to check what landed
 * there. A test derives from the fixture, runs an analyser on generated audio, then parses the
 * written files and compares their members with the tables of names and kinds below. The fixture
 * redirects the output directories in SetUp and clears the redirection in TearDown. The checks
 * report through GoogleTest expectations, so they must be called from within a running test.
 */
#pragma once
// What the plot-export tests of the analysers share: a plot-data and a test-media
// directory of their own, dense test audio, and readers of the JSON and WAVE files with
// checks of their members.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/data_directories.h"
#include "testing/test_support.h"

namespace kadro::testing::plots {

using kadro::testing::CapturedStdout;
using kadro::testing::splitLines;
using kadro::testing::TemporaryDirectory;

using nlohmann::json;

inline constexpr float kRate = 22050.0f;

// Noise whose loudness jumps every 50 ms: onsets everywhere, a dense envelope.
inline std::vector<float> denseAudio(double seconds) {
    // The fixed seed gives the same samples on every run. Gain and noise draw from this one
    // generator, so an added or reordered draw changes all the audio after it.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::uniform_real_distribution<float> level(0.02f, 1.0f);
    std::vector<float> samples(static_cast<std::size_t>(seconds * kRate));
    // 0.05 * 22050 is 1102.5, cut to 1102 samples. One second (22050 samples) therefore holds 21
    // levels, the last starting at sample 22040.
    const auto segment = static_cast<std::size_t>(0.05 * kRate);
    float gain = 0.0f;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i % segment == 0) {
            gain = level(random);
        }
        samples[i] = gain * noise(random);
    }
    return samples;
}

// A file that is missing or malformed makes the parse throw, which GoogleTest reports as a failure
// of the test.
inline json readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

inline std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.insert(key);
    }
    return keys;
}

enum class Kind { floatNumber, integer, text, array, object };

// The parser tells numbers apart by how they are written: 22050.0 is a floatNumber, 22050 is an
// integer. A writer that drops the decimal point therefore fails the check although the value is
// equal.
inline bool isKind(const json& value, Kind kind) {
    switch (kind) {
        case Kind::floatNumber:
            return value.is_number_float();
        case Kind::integer:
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
inline void expectMembers(const json& object, const std::map<std::string, Kind>& members,
                          const std::string& where) {
    std::set<std::string> expected;
    for (const auto& [name, kind] : members) {
        expected.insert(name);
        // The assertion leaves this function at the first missing member, before object[name] is
        // used on a constant object that lacks it. The caller carries on, as only this function
        // returns.
        ASSERT_TRUE(object.contains(name)) << where << " lacks " << name;
        EXPECT_TRUE(isKind(object[name], kind)) << where << "." << name << " = " << object[name];
    }
    // The loop has found every expected name by now, so a difference here means the object has
    // extra members.
    EXPECT_EQ(keysOf(object), expected) << where;
}

inline const std::map<std::string, Kind> kFluxMetadata{
    {"sampleRate", Kind::floatNumber}, {"hopSize", Kind::integer},
    {"chunkSize", Kind::integer},      {"minFreq", Kind::floatNumber},
    {"maxFreq", Kind::floatNumber},    {"frequencyBands", Kind::integer},
    {"bandIndex", Kind::integer},      {"bandLowFreq", Kind::integer},
    {"bandHighFreq", Kind::integer},   {"timePerSample", Kind::floatNumber}};
// Covers only the outer level: the members of "metadata" and the entries of the arrays need checks
// of their own, with kOnsetMetadata and expectPeakObjects.
inline const std::map<std::string, Kind> kOnsetFile{{"metadata", Kind::object},
                                                    {"envelope", Kind::array},
                                                    {"threshold", Kind::array},
                                                    {"fluxPeaks", Kind::array},
                                                    {"peaks", Kind::array}};
inline const std::map<std::string, Kind> kOnsetMetadata{{"sampleRate", Kind::floatNumber},
                                                        {"hopSize", Kind::integer},
                                                        {"chunkSize", Kind::integer},
                                                        {"timePerSample", Kind::floatNumber},
                                                        {"envelopeType", Kind::text},
                                                        {"medianWindowSize", Kind::integer},
                                                        {"thresholdDelta", Kind::floatNumber},
                                                        {"minInterOnsetInterval", Kind::integer},
                                                        {"note", Kind::text}};
inline const std::map<std::string, Kind> kPeak{
    {"index", Kind::integer}, {"magnitude", Kind::floatNumber}, {"timestamp", Kind::floatNumber}};

// An empty array passes, so a test that needs peaks has to check the count itself.
inline void expectPeakObjects(const json& peaks, const std::string& where) {
    for (const auto& peak : peaks) {
        expectMembers(peak, kPeak, where);
    }
}

// The four strings stay empty and the numbers zero for chunks that the file does not have, so
// comparing fmt and data with their ids shows whether they were found.
struct WaveHeader {
    std::string riff, wave, fmt, data;
    uint32_t riffSize = 0, fmtSize = 0, rate = 0, byteRate = 0, dataSize = 0;
    uint16_t format = 0, channels = 0, blockAlign = 0, bits = 0;
    std::vector<float> samples;
};

// Reads a RIFF/WAVE file chunk by chunk.
inline WaveHeader readWave(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Copies the bytes because a field may start at an offset not aligned for its type. The value
    // is taken in the byte order of the machine, which matches WAVE's on a little-endian one.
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
    // The chunks start after the 12 bytes of RIFF header. Their order does not matter, and chunks
    // with other ids are passed over.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const uint32_t size = u32(at + 4);
        if (id == "fmt ") {
            h.fmt = id;
            h.fmtSize = size;
            h.format = u16(at + 8);
            h.channels = u16(at + 10);
            h.rate = u32(at + 12);
            h.byteRate = u32(at + 16);
            h.blockAlign = u16(at + 20);
            h.bits = u16(at + 22);
        } else if (id == "data") {
            h.data = id;
            h.dataSize = size;
            // The data is taken as 32-bit floats whatever the fmt chunk says, so samples mean
            // something only when format and bits agree with that.
            h.samples.resize(size / 4);
            std::memcpy(h.samples.data(), bytes.data() + at + 8, h.samples.size() * 4);
        }
        // Chunks are padded to an even length, and the padding is not part of size: a chunk of 5
        // bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size % 2);
    }
    EXPECT_EQ(h.riffSize, bytes.size() - 8) << path;
    return h;
}

// GoogleTest builds a new fixture for each test, so no files carry over. The directories are
// members: they exist before SetUp points at them and are removed only after TearDown has let go
// of them.
class PlotExport : public ::testing::Test {
  protected:
    void SetUp() override {
        setPlotDataDirectory(plots_.path());
        setTestMediaDirectory(media_.path());
    }
    void TearDown() override {
        setPlotDataDirectory(std::nullopt);
        setTestMediaDirectory(std::nullopt);
    }

    // Looks at the top level only; a subdirectory appears by its name, without its contents.
    std::set<std::string> writtenFiles() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(plots_.path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    void writeGroundTruth(const std::string& text) const {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before an analyser can look for it.
        std::ofstream(media_.path() / "metadata.json") << text;
    }
    std::filesystem::path plotFile(const std::string& name) const { return plots_.path() / name; }

    TemporaryDirectory plots_;
    TemporaryDirectory media_;
};

}  // namespace kadro::testing::plots
