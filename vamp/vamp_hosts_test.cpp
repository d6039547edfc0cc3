// The library in Debian's command-line host, vamp-simple-host (found through VAMP_PATH),
// against the `kadro` command on the same files: a generated click track, the bundled
// example and, when the shared clips are there, a real recording. And its RDF
// description against what the plug-ins themselves declare.

#include <gtest/gtest.h>
#include <vamp-hostsdk/PluginLoader.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audio_loader.h"
#include "diagnostics/plot_files.h"
#include "testing/test_support.h"

namespace {

namespace fs = std::filesystem;

// Wraps a text in single quotes for the shell, where only the single quote itself needs care: it
// closes the quotes, adds an escaped quote and opens them again, so it's becomes 'it'\''s'. The
// file names used here hold spaces and brackets, which the shell would otherwise split or expand.
std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Standard output of a shell command; standard error is left out.
std::string output(const std::string& command) {
    std::string text;
    // The pointer's deleter is pclose, so the pipe is closed on every way out. The exit status is
    // dropped: a command that fails shows up only through what it did or did not print.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>/dev/null").c_str(), "r"),
                                               pclose);
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return text;
    }
    char buffer[4096];
    std::size_t n = 0;
    // The count is passed on because fread does not end the buffer with a zero.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        text.append(buffer, n);
    }
    return text;
}

// One line of vamp-simple-host: " 1.424036281: 1" or " 0.000000000, 16.000000000: 123.749 label".
struct HostFeature {
    // For a feature with a duration this is the start; the duration is not kept.
    double time = 0;
    std::vector<double> values;
    std::string rest;  // what follows the time, values and label together
};

// Runs the host for one output, named library:plugin:output, and reads its printed lines back into
// features.
std::vector<HostFeature> hostFeatures(const std::string& key, const fs::path& file) {
    std::vector<HostFeature> features;
    std::istringstream lines(
        output(std::string(KADRO_VAMP_SIMPLE_HOST) + " " + key + " " + quoted(file)));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        // Result lines begin with a space and have a colon after the time; anything else the host
        // prints is passed over.
        if (colon == std::string::npos || line.empty() || line[0] != ' ') {
            continue;
        }
        HostFeature f;
        // stod stops at the first character that is no part of a number, so " 0.000000000,
        // 16.000000000" gives 0.
        f.time = std::stod(line.substr(0, colon));
        f.rest = line.substr(colon + 1);
        std::istringstream values(f.rest);
        // Numbers are read up to the first word that is not one. A label made of digits is
        // therefore taken as a value too, which is why the text is also kept in rest.
        for (double v = 0; values >> v;) {
            f.values.push_back(v);
        }
        features.push_back(std::move(f));
    }
    return features;
}

// The text after the time without its leading spaces. It is the label alone only for outputs
// without values, such as the beats; otherwise the values stand in front of it.
std::string label(const HostFeature& f) {
    const auto start = f.rest.find_first_not_of(' ');
    return start == std::string::npos ? "" : f.rest.substr(start);
}

// Runs one `kadro` command with JSON output, which puts one object on each line, and parses the
// lines that begin with a brace.
std::vector<nlohmann::json> kadroRecords(const std::string& command, const fs::path& file) {
    std::vector<nlohmann::json> records;
    std::istringstream lines(
        output(std::string(KADRO_BINARY) + " " + command + " --json " + quoted(file)));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '{') {
            records.push_back(nlohmann::json::parse(line));
        }
    }
    return records;
}

// Compares the two programs on the same file through their printed output, so the whole path from
// reading the file to the reported features is covered.
class VampSimpleHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // A build that was given no host program skips these tests, with the reason the build
        // supplies.
        if (std::string(KADRO_VAMP_SIMPLE_HOST).empty()) {
            GTEST_SKIP() << KADRO_VAMP_SIMPLE_HOST_SKIP;
        }
    }

    // Tempo, beats and onsets of vamp-simple-host and of `kadro` on `file` agree.
    static void expectSameAsKadro(const fs::path& file) {
        const auto tempo = hostFeatures("kadro-vamp:tempo:tempo", file);
        const auto bpm = kadroRecords("bpm", file);
        // Exactly one tempo is expected from each side; the check also guards the indexing below.
        ASSERT_EQ(tempo.size(), 1u);
        ASSERT_EQ(bpm.size(), 1u);
        // vamp-simple-host prints six significant digits.
        EXPECT_NEAR(tempo[0].values.at(0), bpm[0]["bpm"].get<double>(),
                    5e-4 * tempo[0].values.at(0));

        const auto beats = hostFeatures("kadro-vamp:beats:beats", file);
        const auto kadroBeats = kadroRecords("beats", file);
        // Equal counts come first, since the loop pairs beats by index. Two empty lists would be
        // equal as well, so the next check asks for at least one beat.
        ASSERT_EQ(beats.size(), kadroBeats.size());
        ASSERT_FALSE(beats.empty());
        for (std::size_t i = 0; i < beats.size(); ++i) {
            EXPECT_NEAR(beats[i].time, kadroBeats[i]["time"].get<double>(), 1e-6) << "beat " << i;
            const nlohmann::json& downbeat = kadroBeats[i]["downbeat"];
            // The command gives null where it makes no statement about the downbeat, and then
            // there is nothing to compare. Elsewhere a beat labelled "1" by the plug-in must be a
            // downbeat for the command, and no other beat may be.
            if (!downbeat.is_null()) {
                EXPECT_EQ(label(beats[i]) == "1", downbeat.get<bool>()) << "beat " << i;
            }
        }

        const auto onsets = hostFeatures("kadro-vamp:onsets:onsets", file);
        const auto kadroOnsets = kadroRecords("onsets", file);
        ASSERT_EQ(onsets.size(), kadroOnsets.size());
        for (std::size_t i = 0; i < onsets.size(); ++i) {
            EXPECT_NEAR(onsets[i].time, kadroOnsets[i]["time"].get<double>(), 1e-6)
                << "onset " << i;
        }
    }

    kadro::testing::TemporaryDirectory folder_;
};

TEST_F(VampSimpleHost, ListsEveryPluginAndOutput) {
    const std::string listed = output(std::string(KADRO_VAMP_SIMPLE_HOST) + " --list-outputs");
    for (const char* key :
         {"tempo:tempo", "tempo:candidates", "tempo:tempo-curve", "beats:beats", "beats:downbeats",
          "beats:onset-envelope", "onsets:onsets", "onsets:onset-strength"}) {
        // The line break after the key makes it match a whole name: without it "tempo:tempo" would
        // also be found inside "tempo:tempo-curve".
        EXPECT_NE(listed.find(std::string("vamp:kadro-vamp:") + key + "\n"), std::string::npos)
            << key;
    }
}

TEST_F(VampSimpleHost, AClickTrackAt120BpmHasBeatsEveryHalfSecond) {
    // Over faint noise, so that the file does not end in digital silence.
    std::vector<float> clicks = kadro::testing::clickTrack(120, 20, 22050);
    const std::vector<float> noise = kadro::testing::whiteNoise(clicks.size(), 1e-3f, 3);
    for (std::size_t i = 0; i < clicks.size(); ++i) {
        clicks[i] += noise[i];
    }
    // The space and the brackets in the name also put the shell quoting to use.
    const fs::path file = folder_.path() / "clicks [bpm=120].wav";
    kadro::plot::writeFloatWaveFile(file, clicks, 22050);

    const auto tempo = hostFeatures("kadro-vamp:tempo:tempo", file);
    ASSERT_EQ(tempo.size(), 1u);
    EXPECT_NEAR(tempo[0].values.at(0), 120.0, 0.5);
    const auto beats = hostFeatures("kadro-vamp:beats:beats", file);
    // 20 seconds at 120 BPM hold 40 beats; up to two may be missed, for instance at the ends.
    ASSERT_GE(beats.size(), 38u);
    for (std::size_t i = 1; i < beats.size(); ++i) {
        // Only the spacing is tested, so a constant offset of all beats does not matter here.
        EXPECT_NEAR(beats[i].time - beats[i - 1].time, 0.5, 0.01) << "beat " << i;
    }
    expectSameAsKadro(file);
}

TEST_F(VampSimpleHost, GivesWhatKadroGivesOnTheBundledExample) {
    expectSameAsKadro(fs::path(KADRO_SOURCE_DIR) / "resources" / "example-groove [bpm=124].wav");
}

TEST_F(VampSimpleHost, GivesWhatKadroGivesOnARealRecording) {
    // The shared clips lie beside the source tree.
    ::setenv("KADRO_TEST_SOURCE_DIR", KADRO_SOURCE_DIR, 0);
    // The final 0 in the call above leaves the variable alone when the environment already sets
    // it.
    const auto clip = kadro::testing::sharedTestClip("Band-Studio");
    if (!clip) {
        GTEST_SKIP() << "the shared clips (../shared/_TestMedia) are not here";
    }
    // The samples the command analyses, as a file any host reads alike.
    const fs::path file = folder_.path() / "clip.wav";
    // Both programs then read the same 22050 Hz samples, so a difference in how they would decode
    // or resample the original clip cannot enter the comparison.
    kadro::plot::writeFloatWaveFile(file, kadro::AudioLoader().loadAudio(*clip), 22050);
    expectSameAsKadro(file);
}

// The plug-ins' parameters and outputs as the RDF description names them.
TEST(VampDescription, NamesEveryParameterAndOutput) {
    std::ifstream in(fs::path(KADRO_VAMP_DIR) / "kadro-vamp.n3");
    ASSERT_TRUE(in) << "no kadro-vamp.n3 beside the library";
    std::stringstream text;
    text << in.rdbuf();
    const std::string n3 = text.str();
    // Cuts out the statement about one subject, from the line that begins with its name to the
    // closing dot on a line of its own. The leading line break and the " a " after the name keep
    // out mentions elsewhere and longer names, such as plugbase:tempo_param_method when
    // plugbase:tempo is asked for. An unknown subject gives an empty string.
    const auto block = [&](const std::string& subject) {
        const auto at = n3.find("\n" + subject + " a ");
        return at == std::string::npos ? std::string() : n3.substr(at, n3.find("\n    .", at) - at);
    };
    // Subject names use underscores where the identifiers have hyphens: tempo-curve is described
    // under tempo_curve.
    const auto ident = [](std::string id) {
        for (char& c : id) {
            c = c == '-' ? '_' : c;
        }
        return id;
    };
    Vamp::HostExt::PluginLoader* loader = Vamp::HostExt::PluginLoader::getInstance();
    for (const char* name : {"tempo", "beats", "onsets"}) {
        // The loader hands over ownership of the plug-in, so it is freed at the end of each round.
        std::unique_ptr<Vamp::Plugin> plugin(
            loader->loadPlugin(std::string("kadro-vamp:") + name, 44100));
        ASSERT_TRUE(plugin) << name;
        const std::string described = block(std::string("plugbase:") + name);
        ASSERT_FALSE(described.empty()) << name;
        // These searches compare literal text, column padding included, so realigning the
        // description file makes them fail.
        EXPECT_NE(described.find("vamp:name             \"" + plugin->getName() + "\""),
                  std::string::npos);
        for (const auto& p : plugin->getParameterDescriptors()) {
            const std::string subject = std::string("plugbase:") + name + "_param_" + p.identifier;
            // A parameter has to appear twice: listed in its plug-in's statement and described in
            // one of its own.
            EXPECT_NE(described.find("vamp:parameter   " + subject + " ;"), std::string::npos)
                << subject;
            const std::string param = block(subject);
            ASSERT_FALSE(param.empty()) << subject;
            std::ostringstream range;
            // Numbers are printed with the stream's default format, so 0.1f must stand in the file
            // as 0.1 and 10.0f as 10. The minimum and maximum must be on neighbouring lines, in
            // this order.
            range << "vamp:min_value       " << p.minValue << " ;\n    vamp:max_value       "
                  << p.maxValue;
            EXPECT_NE(param.find(range.str()), std::string::npos) << subject << " range";
            std::ostringstream fallback;
            // The closing " ;" ends the number, so a default of 1 is not found in 1.5.
            fallback << "vamp:default_value   " << p.defaultValue << " ;";
            EXPECT_NE(param.find(fallback.str()), std::string::npos) << subject << " default";
        }
        for (const auto& o : plugin->getOutputDescriptors()) {
            const std::string subject =
                std::string("plugbase:") + name + "_output_" + ident(o.identifier);
            EXPECT_NE(described.find("vamp:output      " + subject + " ;"), std::string::npos)
                << subject;
            const std::string out = block(subject);
            // The identifier itself keeps its hyphens; only the subject's name is changed.
            EXPECT_NE(out.find("vamp:identifier       \"" + o.identifier + "\""), std::string::npos)
                << subject;
            std::ostringstream bins;
            bins << "vamp:bin_count        " << o.binCount << " ;";
            EXPECT_NE(out.find(bins.str()), std::string::npos) << subject << " bins";
        }
    }
}

}  // namespace
