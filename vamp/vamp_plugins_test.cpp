// The library as a host loads it from VAMP_PATH (the Vamp host SDK's loader), run with
// the block and step sizes, rates and channel counts a host may choose, on generated
// music at 120 BPM in 4/4.

#include <gtest/gtest.h>
#include <vamp-hostsdk/PluginLoader.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/beat_analysis.h"
#include "analysis/onset_analysis.h"
#include "analysis/tempo_analysis.h"
#include "testing/test_support.h"

namespace {

using Vamp::Plugin;
using Vamp::HostExt::PluginLoader;

constexpr double songBpm = 120.0;
// At 120 BPM a beat lasts 0.5 s and a 4/4 bar 2 s, so the ten bars of `song` hold 40 beats in 20
// s. The limits in the tests below follow from these numbers.
constexpr double beatSeconds = 60.0 / songBpm;

// `samples` over faint noise (so that no stretch of it is digital silence).
std::vector<float> overNoise(std::vector<float> samples) {
    const std::vector<float> noise = kadro::testing::whiteNoise(samples.size(), 1e-3f, 7);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] += noise[i];
    }
    return samples;
}

// Ten bars of 4/4 with a chord change and a bass note on every downbeat, over faint noise
// (so that no stretch of it is digital silence).
std::vector<float> song(float rate) {
    return overNoise(kadro::testing::barSong(songBpm, 4, 10, rate));
}

// What one pass through a plugin gave back. `features` is keyed by an output's position in
// `outputs`, so the two belong together and are read through `output`.
struct PluginRun {
    bool initialised = false;
    Plugin::OutputList outputs;
    Plugin::FeatureSet features;

    // Turns an identifier into its position in `outputs` and looks that up in `features`. An
    // output that exists but produced nothing gives an empty list without complaint, while an
    // unknown identifier also fails the test. `none` is static so that the returned reference
    // stays valid; other results live only as long as this PluginRun.
    const Plugin::FeatureList& output(const std::string& identifier) const {
        static const Plugin::FeatureList none;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].identifier == identifier) {
                const auto found = features.find(static_cast<int>(i));
                return found == features.end() ? none : found->second;
            }
        }
        ADD_FAILURE() << "no output " << identifier;
        return none;
    }
};

// The defaults are mono with blocks that don't overlap. `step` has to be above zero, since `run`
// advances by it.
struct HostChoice {
    float rate = 22050;
    std::size_t channels = 1;
    std::size_t block = 1024;
    std::size_t step = 1024;
};

// `mono` on every channel, in blocks as a host hands them over, the last padded with
// zeros.
PluginRun run(const std::string& plugin, const std::vector<float>& mono, const HostChoice& host,
              const std::map<std::string, float>& parameters = {}) {
    // No adapter flags are passed, so the SDK neither mixes channels nor rebuffers: the plugin
    // itself has to cope with the channel count, block and step given here. The caller owns the
    // returned plugin, hence the unique_ptr.
    std::unique_ptr<Plugin> p(
        PluginLoader::getInstance()->loadPlugin("kadro-vamp:" + plugin, host.rate));
    PluginRun result;
    if (!p) {
        ADD_FAILURE() << "kadro-vamp:" << plugin << " does not load";
        return result;
    }
    // Parameters go in before `initialise`, because that call is where a bad combination is
    // expected to be refused.
    for (const auto& [name, value] : parameters) {
        p->setParameter(name, value);
    }
    // Read before `initialise`, so a refused run still knows its outputs.
    result.outputs = p->getOutputDescriptors();
    result.initialised = p->initialise(host.channels, host.step, host.block);
    if (!result.initialised) {
        return result;
    }
    std::vector<std::vector<float>> blocks(host.channels, std::vector<float>(host.block));
    std::vector<const float*> pointers(host.channels);
    // Runs until every sample has started a step, so with overlap several blocks at the end may be
    // padded. For 1000 samples, block 1000 and step 333, the starts are 0, 333, 666 and 999, and
    // the last block holds one sample and 999 zeros.
    for (std::size_t start = 0; start < mono.size(); start += host.step) {
        for (std::size_t c = 0; c < host.channels; ++c) {
            for (std::size_t i = 0; i < host.block; ++i) {
                blocks[c][i] = start + i < mono.size() ? mono[start + i] : 0.0f;
            }
            pointers[c] = blocks[c].data();
        }
        const auto at = Vamp::RealTime::frame2RealTime(static_cast<long>(start),
                                                       static_cast<unsigned>(host.rate));
        // The same output can return features from many calls, so lists are appended in call order
        // rather than assigned.
        for (auto& [output, list] : p->process(pointers.data(), at)) {
            auto& all = result.features[output];
            all.insert(all.end(), list.begin(), list.end());
        }
    }
    // Must follow the last block: here the plugin hands over whatever it could only work out once
    // the input had ended.
    for (auto& [output, list] : p->getRemainingFeatures()) {
        auto& all = result.features[output];
        all.insert(all.end(), list.begin(), list.end());
    }
    return result;
}

double seconds(const Plugin::Feature& f) {
    return f.timestamp.sec + f.timestamp.nsec / 1e9;
}

// The loader takes categories from .cat files on the Vamp path, not from the plugin binary, so
// this also checks that such a file is found beside the library.
TEST(VampPlugins, TheHostFindsThePluginsWithTheirCategories) {
    PluginLoader* loader = PluginLoader::getInstance();
    const auto keys = loader->listPlugins();
    const std::map<std::string, std::vector<std::string>> expected{
        {"kadro-vamp:tempo", {"Time", "Tempo"}},
        {"kadro-vamp:beats", {"Time", "Tempo"}},
        {"kadro-vamp:onsets", {"Time", "Onsets"}}};
    for (const auto& [key, category] : expected) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
        EXPECT_EQ(loader->getPluginCategory(key), category) << key;
    }
}

class VampPluginsOnHostChoices : public ::testing::TestWithParam<HostChoice> {};

// Runs the same samples through the plugin and straight through the analysis and compares the two.
// With step 333 and block 1000, neighbouring blocks share 667 samples; a plugin that counted those
// twice would shift its beat times and fail here.
TEST_P(VampPluginsOnHostChoices, BeatsAreTheBeatAnalysisBeatsWithTheirBars) {
    const HostChoice host = GetParam();
    const std::vector<float> mono = song(host.rate);
    const PluginRun beats = run("beats", mono, host);
    ASSERT_TRUE(beats.initialised);

    const auto expected = kadro::BeatAnalysis().analyseSamples(mono, host.rate);
    ASSERT_TRUE(expected) << expected.error().description;
    const Plugin::FeatureList& found = beats.output("beats");
    ASSERT_EQ(found.size(), expected->beats.size());
    // Of the 40 beats played, up to four may be missing. The bound also keeps the loop below from
    // passing on an empty list.
    ASSERT_GE(found.size(), 36u);
    std::vector<double> downbeats;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& beat = expected->beats[i];
        // Feature times are whole nanoseconds, so they can't equal the analysis's value exactly;
        // the tolerance leaves room for that rounding.
        EXPECT_NEAR(seconds(found[i]), beat.time, 1e-6) << "beat " << i;
        ASSERT_TRUE(beat.barPosition);
        EXPECT_EQ(found[i].label, std::to_string(*beat.barPosition)) << "beat " << i;
        if (i > 0) {
            EXPECT_NEAR(seconds(found[i]) - seconds(found[i - 1]), beatSeconds, 0.02)
                << "beat " << i;
        }
        if (found[i].label == "1") {
            // The bars start where the song's do: every fourth beat from the first.
            EXPECT_NEAR(std::remainder(seconds(found[i]), 4 * beatSeconds), 0.0, 0.05)
                << "beat " << i;
            downbeats.push_back(seconds(found[i]));
        }
    }
    const Plugin::FeatureList& bars = beats.output("downbeats");
    ASSERT_EQ(bars.size(), downbeats.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
        EXPECT_NEAR(seconds(bars[i]), downbeats[i], 1e-9);
        EXPECT_EQ(bars[i].label, std::to_string(i + 1));
    }
    // One envelope value per 200 samples at 22050 Hz, for the whole song.
    const double songSeconds = static_cast<double>(mono.size()) / host.rate;
    // That is 110.25 values a second whatever the host's rate, about 2205 for 20 s. The slack of
    // 12 values is roughly a tenth of a second.
    EXPECT_NEAR(static_cast<double>(beats.output("onset-envelope").size()),
                songSeconds * 22050 / 200, 12);
}

TEST_P(VampPluginsOnHostChoices, TempoIsTheTempoAnalysisTempo) {
    const HostChoice host = GetParam();
    const std::vector<float> mono = song(host.rate);
    const PluginRun tempo = run("tempo", mono, host);
    ASSERT_TRUE(tempo.initialised);

    const auto expected = kadro::TempoAnalysis({.candidates = 5}).analyseSamples(mono, host.rate);
    ASSERT_TRUE(expected) << expected.error().description;
    const Plugin::FeatureList& answer = tempo.output("tempo");
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_EQ(answer[0].values.size(), 1u);
    // Compared without tolerance: the plugin has to pass on the analysis's own number, whatever
    // blocks the samples came in.
    EXPECT_EQ(answer[0].values[0], expected->bpm);
    EXPECT_NEAR(answer[0].values[0], songBpm, 0.5);

    const Plugin::FeatureList& candidates = tempo.output("candidates");
    ASSERT_FALSE(candidates.empty());
    ASSERT_LE(candidates.size(), 5u);
    EXPECT_EQ(candidates[0].values[0], expected->bpm);
    EXPECT_EQ(candidates[0].label, "1");
    for (const auto& c : candidates) {
        ASSERT_EQ(c.values.size(), 2u);
        EXPECT_GE(c.values[1], 0.0f);
        EXPECT_LE(c.values[1], 1.0f);
    }

    const Plugin::FeatureList& curve = tempo.output("tempo-curve");
    ASSERT_GE(curve.size(), 30u);
    for (const auto& point : curve) {
        EXPECT_NEAR(point.values.at(0), songBpm, 3.0) << "at " << seconds(point);
    }
}

TEST_P(VampPluginsOnHostChoices, OnsetsAreTheOnsetAnalysisOnsets) {
    const HostChoice host = GetParam();
    const std::vector<float> mono = overNoise(kadro::testing::clickTrack(songBpm, 20, host.rate));
    const PluginRun onsets = run("onsets", mono, host);
    ASSERT_TRUE(onsets.initialised);

    const auto expected = kadro::OnsetAnalysis().analyseSamples(mono, host.rate);
    ASSERT_TRUE(expected) << expected.error().description;
    const Plugin::FeatureList& found = onsets.output("onsets");
    ASSERT_EQ(found.size(), expected->onsets.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_NEAR(seconds(found[i]), expected->onsets[i].timestamp, 1e-6) << "onset " << i;
    }
    // Every click is heard as an onset.
    for (int beat = 1; beat < 40; ++beat) {
        const double t = beat * beatSeconds;
        // `nearest` holds an onset time, not a distance. The huge start value loses to any real
        // onset, and if there are none it stays and fails the check.
        double nearest = 1e9;
        for (const auto& f : found) {
            nearest = std::abs(seconds(f) - t) < std::abs(nearest - t) ? seconds(f) : nearest;
        }
        EXPECT_NEAR(nearest, t, 0.01) << "beat " << beat;
    }
    EXPECT_FALSE(onsets.output("onset-strength").empty());
}

INSTANTIATE_TEST_SUITE_P(
    , VampPluginsOnHostChoices,
    ::testing::Values(HostChoice{},  // preferred sizes
                      HostChoice{.rate = 44100, .channels = 2, .block = 1000, .step = 333},
                      HostChoice{.rate = 48000, .block = 4096, .step = 4096},
                      HostChoice{.rate = 22050, .block = 17, .step = 17}),
    [](const auto& info) {
        // Test names must be unique and made of letters, digits and underscores, so the rate is
        // cast to int to lose its decimal point. The second choice becomes
        // "44100Hz_2ch_block1000_step333".
        const HostChoice& h = info.param;
        return std::to_string(static_cast<int>(h.rate)) + "Hz_" + std::to_string(h.channels) +
               "ch_block" + std::to_string(h.block) + "_step" + std::to_string(h.step);
    });

TEST(VampPlugins, ParametersReachTheAnalyses) {
    const HostChoice host;
    const std::vector<float> mono = song(host.rate);

    // The song is at 120, so a `bpm` that got lost would leave beats 0.5 s apart instead of 60 /
    // 90 = 0.667 s.
    const PluginRun pinned = run("beats", mono, host, {{"bpm", 90.0f}});
    const Plugin::FeatureList& beats = pinned.output("beats");
    ASSERT_GE(beats.size(), 20u);
    for (std::size_t i = 1; i < beats.size(); ++i) {
        EXPECT_NEAR(seconds(beats[i]) - seconds(beats[i - 1]), 60.0 / 90.0, 0.03) << "beat " << i;
    }

    struct TempoCase {
        std::map<std::string, float> parameters;
        double bpm;
    };
    // The first two ranges shut out 120 and leave room for its double, 240, or its half, 60. The
    // third changes only `method` and must still find 120.
    const TempoCase cases[] = {
        {{{"minbpm", 180.0f}, {"maxbpm", 400.0f}}, 240.0},
        {{{"minbpm", 40.0f}, {"maxbpm", 80.0f}}, 60.0},
        {{{"method", 1.0f}}, 120.0},
    };
    for (const TempoCase& c : cases) {
        const PluginRun tempo = run("tempo", mono, host, c.parameters);
        const Plugin::FeatureList& answer = tempo.output("tempo");
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_NEAR(answer[0].values.at(0), c.bpm, c.bpm * 0.01);
        // The curve lies at the answer's octave.
        const Plugin::FeatureList& curve = tempo.output("tempo-curve");
        ASSERT_FALSE(curve.empty());
        // The middle point is taken to stay clear of the song's ends. Three percent of 60 is 1.8
        // BPM, far too little to let another octave through.
        EXPECT_NEAR(curve[curve.size() / 2].values.at(0), c.bpm, c.bpm * 0.03);
    }
}

TEST(VampPlugins, RefusesParametersThatDoNotGoTogether) {
    struct Case {
        std::string plugin;
        std::map<std::string, float> parameters;
    };
    // An octave needs a maximum of at least twice the minimum: 200 / 150 is 1.33 and 150 / 100 is
    // 1.5. The last range is upside down.
    const Case cases[] = {
        {"tempo", {{"minbpm", 150.0f}, {"maxbpm", 200.0f}}},  // narrower than an octave
        {"beats", {{"minbpm", 100.0f}, {"maxbpm", 150.0f}}},
        {"beats", {{"minbpm", 300.0f}, {"maxbpm", 100.0f}}},
    };
    for (const Case& c : cases) {
        // Created before the run, since the message is written during it, and anew for each case,
        // so each is checked against its own capture.
        kadro::testing::CapturedStderr stderrText;
        const PluginRun refused = run(c.plugin, song(22050), HostChoice{}, c.parameters);
        EXPECT_FALSE(refused.initialised) << c.plugin;
        EXPECT_NE(stderrText.text().find("Kadro"), std::string::npos);
    }
}

TEST(VampPlugins, ARecordingTooShortGivesNoFeatures) {
    // Half a second: too little for a tempo; the host gets no features and a line why.
    kadro::testing::CapturedStderr stderrText;
    // 11025 samples make ten full blocks and a padded one. `initialise` still succeeds, as the
    // length isn't known until the input ends.
    const PluginRun tempo = run("tempo", kadro::testing::clickTrack(120, 0.5, 22050), HostChoice{});
    EXPECT_TRUE(tempo.initialised);
    EXPECT_TRUE(tempo.output("tempo").empty());
    EXPECT_NE(stderrText.text().find("Kadro Tempo"), std::string::npos);
}

}  // namespace
