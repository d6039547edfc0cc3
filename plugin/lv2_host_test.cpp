// The plug-in as hosts load it: found through LV2_PATH by lilv, instantiated, run over
// generated drum loops at the common host rates.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "testing/allocation_counting/counting_allocator.h"
#include "testing/fifo.h"
#include "testing/lilv_host.h"
#include "testing/test_support.h"

namespace kadro::plugin::testing {
namespace {

namespace fs = std::filesystem;
using kadro::testing::drumLoop;

constexpr float warmingUp = 2.0f;

// What a run over a stretch of audio showed.
struct Played {
    bool passedThrough = true;          // every output block equal to its input, bit for bit
    std::optional<double> firstReport;  // seconds of audio when the tempo first became nonzero
    bool quietBeforeReport = true;      // tempo 0 and status warmingUp until then
    bool steadyAfterReport = true;      // status normal at every block after it
    float lastTempo = 0.0f;
};

class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        plugin_ = world_.plugin(pluginUri);
        ASSERT_NE(plugin_, nullptr)
            << "LV2_PATH: "
            << (std::getenv("LV2_PATH") != nullptr ? std::getenv("LV2_PATH") : "(unset)");
    }

    // Writes the store the way the host application saves it: a new file renamed over
    // the old one.
    void writeSettings(const std::string& general) {
        const fs::path temporary = config_.path() / "settings.tmp";
        std::ofstream(temporary) << "[General]\n" << general;
        fs::rename(temporary, settingsFile());
    }
    fs::path settingsFile() const {
        return config_.path() / (std::string(KADRO_APP_GROUP) + ".ini");
    }

    // Runs `seconds` of the loop (repeated) in blocks of `block` frames, starting at the
    // run's current position.
    static Played play(PluginRun& run, const std::vector<float>& loop, double rate, double seconds,
                       uint32_t block = 512) {
        Played played;
        std::vector<float> input(block), output(block);
        const auto total = static_cast<int64_t>(seconds * rate);
        for (int64_t done = 0; done < total; done += block) {
            for (uint32_t i = 0; i < block; ++i) {
                input[i] = loop[static_cast<std::size_t>((run.position + i) %
                                                         static_cast<int64_t>(loop.size()))];
            }
            run.run(input, output);
            played.passedThrough = played.passedThrough && std::memcmp(input.data(), output.data(),
                                                                       block * sizeof(float)) == 0;
            const float tempo = run.control("bpm");
            const float status = run.control("status");
            if (tempo != 0.0f && !played.firstReport) {
                played.firstReport = static_cast<double>(run.position) / rate;
            }
            if (!played.firstReport && (status != warmingUp || tempo != 0.0f)) {
                played.quietBeforeReport = false;
            }
            if (played.firstReport && status != 0.0f) {
                played.steadyAfterReport = false;
            }
            played.lastTempo = tempo;
        }
        return played;
    }

    std::unique_ptr<PluginRun> freewheeling(double rate) {
        auto run = std::make_unique<PluginRun>(world_, plugin_, rate);
        run->setControl("freewheel", 1.0f);
        run->activate();
        return run;
    }

    static std::vector<MidiMessage> controlChanges(const std::vector<MidiMessage>& messages) {
        std::vector<MidiMessage> found;
        std::copy_if(
            messages.begin(), messages.end(), std::back_inserter(found),
            [](const MidiMessage& m) { return m.bytes.size() == 3 && m.bytes[0] == 0xB0; });
        return found;
    }

    kadro::testing::TemporaryDirectory config_;
    LilvWorld world_;
    const LilvPlugin* plugin_ = nullptr;
};

TEST_F(PluginTest, RegistrationLookupFindsTheBuiltBundleByItsComponentCodes) {
    EXPECT_EQ(world_.pluginsWithComponent("aufx", "bpmd", "Kdro"),
              std::vector<std::string>{pluginUri});
    // Another maker's codes are not ours.
    EXPECT_TRUE(world_.pluginsWithComponent("aufx", "bpmd", "Kdrx").empty());
    const std::string bundle = lilv_node_as_uri(lilv_plugin_get_bundle_uri(plugin_));
    EXPECT_NE(bundle.find(std::string(KADRO_PLUGIN_BUNDLE_PARENT) + "/kadro.lv2/"),
              std::string::npos)
        << bundle;
    // The system folder is still searched: the core LV2 plug-in classes are known.
    EXPECT_STREQ(lilv_node_as_string(lilv_plugin_class_get_label(lilv_plugin_get_class(plugin_))),
                 "Analyser Plugin");
}

// What a host lists beside the name: the maker (lilv reads doap:maintainer's foaf:name)
// and the licence.
TEST_F(PluginTest, DescriptionNamesItsMakerAndLicence) {
    LilvNode* author = lilv_plugin_get_author_name(plugin_);
    ASSERT_NE(author, nullptr);
    EXPECT_STREQ(lilv_node_as_string(author), "Kadro");
    lilv_node_free(author);
    EXPECT_EQ(world_.value(plugin_, "http://usefulinc.com/ns/doap#license"),
              std::optional<std::string>("http://spdx.org/licenses/GPL-3.0-or-later"));
}

// Both plug-ins, as a host lists them: a tempo port up to 400 BPM in BPM, a version, and
// the stereo one with its channels in stereo groups.
TEST_F(PluginTest, DescriptionsGiveTheTempoRangeVersionAndChannels) {
    struct Case {
        const char* uri;
        std::vector<std::string> audioIn, audioOut;
    };
    const Case cases[] = {{pluginUri, {"in"}, {"out"}},
                          {stereoPluginUri, {"in_l", "in_r"}, {"out_l", "out_r"}}};
    ::LilvWorld* w = world_.get();
    LilvNode* audio = lilv_new_uri(w, LILV_URI_AUDIO_PORT);
    LilvNode* input = lilv_new_uri(w, LILV_URI_INPUT_PORT);
    LilvNode* unit = lilv_new_uri(w, "http://lv2plug.in/ns/extensions/units#unit");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const LilvPlugin* p = world_.plugin(c.uri);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(world_.value(p, "http://lv2plug.in/ns/lv2core#minorVersion"),
                  std::optional<std::string>("2"));
        EXPECT_TRUE(world_.value(p, "http://lv2plug.in/ns/lv2core#microVersion"));
        LilvNode* symbol = lilv_new_string(w, "bpm");
        const LilvPort* bpm = lilv_plugin_get_port_by_symbol(p, symbol);
        lilv_node_free(symbol);
        ASSERT_NE(bpm, nullptr);
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(p, bpm, &def, &min, &max);
        EXPECT_EQ(lilv_node_as_float(min), 0.0f);
        EXPECT_EQ(lilv_node_as_float(max), 400.0f);
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);
        LilvNodes* units = lilv_port_get_value(p, bpm, unit);
        ASSERT_NE(units, nullptr);
        EXPECT_STREQ(lilv_node_as_uri(lilv_nodes_get_first(units)),
                     "http://lv2plug.in/ns/extensions/units#bpm");
        lilv_nodes_free(units);
        std::vector<std::string> ins, outs;
        for (uint32_t i = 0; i < lilv_plugin_get_num_ports(p); ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
            if (lilv_port_is_a(p, port, audio)) {
                (lilv_port_is_a(p, port, input) ? ins : outs)
                    .push_back(lilv_node_as_string(lilv_port_get_symbol(p, port)));
            }
        }
        EXPECT_EQ(ins, c.audioIn);
        EXPECT_EQ(outs, c.audioOut);
    }
    lilv_node_free(audio);
    lilv_node_free(input);
    lilv_node_free(unit);
}

class TempoAtHostRate : public PluginTest, public ::testing::WithParamInterface<double> {};

TEST_P(TempoAtHostRate, PassesAudioThroughAndSendsTheTempoAfterTheWarmUp) {
    const double rate = GetParam();
    writeSettings("midiCCNumber=20\nmidiCCValueOffset=50\nmidiEnabled=true\nwarmUpTime=3\n");
    auto owned = freewheeling(rate);
    PluginRun& run = *owned;
    const Played played = play(run, drumLoop(120, 8.0, static_cast<float>(rate)), rate, 16.0);

    EXPECT_TRUE(played.passedThrough);
    ASSERT_TRUE(played.firstReport);
    EXPECT_TRUE(played.quietBeforeReport);
    EXPECT_TRUE(played.steadyAfterReport);
    // The warm-up is the store's 3 s of analysed audio, not the detector's default 8.5 s;
    // the tempo shows in the block in which it ends (firstReport is that block's end).
    const double block = 512.0 / rate;
    EXPECT_GE(*played.firstReport, 3.0);
    EXPECT_LT(*played.firstReport, 8.5);
    EXPECT_NEAR(played.lastTempo, 120.0f, 1.0f);
    EXPECT_EQ(run.control("status"), 0.0f);  // normal
    EXPECT_GT(run.control("confidence"), 0.0f);

    const auto changes = controlChanges(run.tempoMidi);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(run.tempoMidi.size(), changes.size());
    EXPECT_GE(static_cast<double>(changes.front().frame) / rate, 3.0 - block);
    for (const auto& change : changes) {
        EXPECT_EQ(change.bytes[1], 20);
        EXPECT_NEAR(change.bytes[2], 70, 1);  // 120 BPM x 1 - 50
    }
}

INSTANTIATE_TEST_SUITE_P(HostRates, TempoAtHostRate,
                         ::testing::Values(22050.0, 44100.0, 48000.0, 96000.0),
                         [](const auto& info) {
                             return std::to_string(static_cast<int>(info.param));
                         });

TEST_F(PluginTest, ReactivationStartsTheWarmUpAgain) {
    auto owned = freewheeling(48000);
    PluginRun& run = *owned;
    const auto loop = drumLoop(120, 8.0, 48000);
    ASSERT_NEAR(play(run, loop, 48000, 8.0).lastTempo, 120.0f, 1.0f);
    run.deactivate();
    run.activate();
    const Played again = play(run, loop, 48000, 2.0);
    EXPECT_EQ(again.lastTempo, 0.0f);
    EXPECT_EQ(run.control("status"), warmingUp);
    EXPECT_NEAR(play(run, loop, 48000, 6.0).lastTempo, 120.0f, 1.0f);
}

TEST_F(PluginTest, SendsNoControlChangeWhileMidiIsDisabled) {
    writeSettings("midiEnabled=false\nwarmUpTime=2.5\n");
    auto owned = freewheeling(48000);
    PluginRun& run = *owned;
    const Played played = play(run, drumLoop(120, 8.0, 48000), 48000, 12.0);
    EXPECT_NEAR(played.lastTempo, 120.0f, 1.0f);
    EXPECT_TRUE(run.tempoMidi.empty());
}

TEST_F(PluginTest, WithoutAStoreTheDefaultsApply) {
    // No file: MIDI off and the 2.5 s warm-up.
    auto owned = freewheeling(44100);
    PluginRun& run = *owned;
    const Played played = play(run, drumLoop(120, 8.0, 44100), 44100, 12.0);
    ASSERT_TRUE(played.firstReport);
    EXPECT_GE(*played.firstReport, 2.5);
    EXPECT_LT(*played.firstReport, 8.5);
    EXPECT_TRUE(run.tempoMidi.empty());
}

// A FIFO where the settings file should be neither holds up the plug-in (opening it
// would wait for a writer) nor counts as settings: the defaults apply, and it says so once.
TEST_F(PluginTest, ASettingsFileThatIsNoRegularFileReadsAsNone) {
    const Fifo fifo(settingsFile());
    ASSERT_TRUE(fifo.made());
    ::testing::internal::CaptureStderr();
    const auto [played, midi] = resultUnblockedBy(fifo, [&] {
        auto owned = freewheeling(44100);
        const Played played = play(*owned, drumLoop(120, 8.0, 44100), 44100, 12.0);
        return std::pair(played, owned->tempoMidi);
    });
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(played.firstReport);
    EXPECT_GE(*played.firstReport, 2.5);
    EXPECT_NEAR(played.lastTempo, 120.0f, 1.0f);
    EXPECT_TRUE(midi.empty());
    EXPECT_FALSE(fifo.releaseReaders()) << "no reader is left holding it";
    const auto lines = kadro::testing::splitLines(said);
    ASSERT_EQ(lines.size(), 1u) << said;
    EXPECT_EQ(lines[0], "Kadro BPM: " + settingsFile().string() +
                            " is not a regular file; the default settings apply");
}

struct MultiplierCase {
    float port;
    int offset;
    int expected;
};

class TempoMultiplierTest : public PluginTest,
                            public ::testing::WithParamInterface<MultiplierCase> {};

TEST_P(TempoMultiplierTest, ScalesTheControllerValue) {
    const auto [port, offset, expected] = GetParam();
    writeSettings("midiEnabled=true\nmidiCCValueOffset=" + std::to_string(offset) + "\n");
    auto owned = freewheeling(48000);
    PluginRun& run = *owned;
    run.setControl("multiplier", port);
    play(run, drumLoop(120, 8.0, 48000), 48000, 10.0);
    const auto changes = controlChanges(run.tempoMidi);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().bytes[1], 102);  // the default controller
    EXPECT_NEAR(changes.back().bytes[2], expected, expected == 127 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Choices, TempoMultiplierTest,
                         ::testing::Values(MultiplierCase{0.0f, 50, 10},   // 60 - 50
                                           MultiplierCase{0.0f, 0, 60},    // 60
                                           MultiplierCase{2.0f, 50, 127},  // 240 - 50, clamped
                                           MultiplierCase{1.0f, 127, 0}),  // below 0, clamped
                         [](const auto& info) {
                             return "port" + std::to_string(static_cast<int>(info.param.port)) +
                                    "offset" + std::to_string(info.param.offset);
                         });

TEST_F(PluginTest, FollowsTheStoreWhenItChanges) {
    writeSettings("midiEnabled=false\nwarmUpTime=2.5\n");
    auto owned = freewheeling(48000);
    PluginRun& run = *owned;
    const auto loop = drumLoop(120, 8.0, 48000);
    play(run, loop, 48000, 10.0);
    ASSERT_TRUE(run.tempoMidi.empty());

    writeSettings("midiEnabled=true\nmidiCCNumber=7\n");
    // The worker looks at the file a few times a second; keep playing until it has.
    for (int attempt = 0; attempt < 100 && run.tempoMidi.empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        play(run, loop, 48000, 1.0);
    }
    const auto changes = controlChanges(run.tempoMidi);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().bytes[1], 7);
}

TEST_F(PluginTest, WithoutASequencerSaysSoOnceAndCarriesOn) {
    struct stat info {};
    if (::stat("/dev/snd/seq", &info) == 0) {
        GTEST_SKIP() << "this machine has an ALSA sequencer";
    }
    writeSettings("midiEnabled=true\n");
    ::testing::internal::CaptureStderr();
    std::string said;
    {
        auto owned = freewheeling(48000);
        PluginRun& run = *owned;
        play(run, drumLoop(120, 8.0, 48000), 48000, 8.0);
        run.activate();  // a restart does not try again
        play(run, drumLoop(120, 8.0, 48000), 48000, 8.0);
        said = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(controlChanges(run.tempoMidi).empty());
    }
    const auto lines = kadro::testing::splitLines(said);
    ASSERT_EQ(lines.size(), 1u) << said;
    EXPECT_EQ(lines[0].rfind("Kadro BPM: no system MIDI port (ALSA sequencer: ", 0), 0u) << said;
}

TEST_F(PluginTest, MarksTheBeatsWithNotesOnTheGrid) {
    constexpr double rate = 48000;
    auto owned = freewheeling(rate);
    PluginRun& run = *owned;
    play(run, drumLoop(120, 8.0, rate), rate, 24.0);
    std::vector<int64_t> onsets;
    for (const auto& m : run.beatMidi) {
        ASSERT_EQ(m.bytes.size(), 3u);
        if (m.bytes[0] == 0x99) {
            EXPECT_EQ(m.bytes[1], 76);
            onsets.push_back(m.frame);
        }
    }
    ASSERT_GE(onsets.size(), 8u);
    // Once locked, one note every half second (120 BPM), each near a beat of the loop.
    const std::vector<int64_t> last(onsets.end() - 8, onsets.end());
    for (std::size_t i = 1; i < last.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(last[i] - last[i - 1]) / rate, 0.5, 0.02);
    }
    for (const int64_t frame : last) {
        const double phase = std::fmod(static_cast<double>(frame) / rate, 0.5);
        EXPECT_LT(std::min(phase, 0.5 - phase), 0.03) << frame;
    }
}

// The notes come from the live beat tracker: on a click track they sit within 10 ms of
// the clicks, at the common host rates, from the first seconds on.
class BeatNotesAtHostRate : public PluginTest, public ::testing::WithParamInterface<double> {};

TEST_P(BeatNotesAtHostRate, LandOnTheClicksOfAClickTrack) {
    const double rate = GetParam();
    auto owned = freewheeling(rate);
    PluginRun& run = *owned;
    const auto clicks = kadro::testing::clickTrack(120.0, 20.0, static_cast<float>(rate));
    play(run, clicks, rate, 20.0);
    std::vector<double> notes;
    for (const auto& m : run.beatMidi) {
        if (m.bytes.size() == 3 && m.bytes[0] == 0x99) {
            notes.push_back(static_cast<double>(m.frame) / rate);
        }
    }
    ASSERT_GE(notes.size(), 20u);
    EXPECT_LE(notes.front(), 4.0);
    for (const double t : notes) {
        if (t >= 6.0) {
            EXPECT_LE(std::fabs(std::remainder(t, 0.5)), 0.010) << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HostRates, BeatNotesAtHostRate, ::testing::Values(44100.0, 48000.0),
                         [](const auto& info) {
                             return std::to_string(static_cast<int>(info.param));
                         });

// What a transport would follow: a time:Position on every beat of the grid, its bar and
// beat in the bar counted from the grid's first beat, four beats a bar.
TEST_F(PluginTest, TellsTheHostTheBarAndBeatOnEveryBeat) {
    constexpr double rate = 48000;
    auto owned = freewheeling(rate);
    PluginRun& run = *owned;
    std::vector<std::pair<int64_t, float>> phases;  // the last block's start, its phase
    const auto loop = drumLoop(120, 8.0, rate);
    for (int second = 0; second < 24; ++second) {
        play(run, loop, rate, 1.0);
        phases.emplace_back(run.position - 512, run.control("beat_phase"));
    }
    std::vector<TimePosition> beats;
    for (const TimePosition& p : run.positions) {
        ASSERT_TRUE(p.beat && p.bar && p.barBeat && p.beatsPerBar && p.beatsPerMinute &&
                    p.positionFrame);
        EXPECT_EQ(*p.positionFrame, p.frame);
        EXPECT_EQ(*p.beatsPerBar, 4.0f);
        // The bar and the beat in it follow from the beat count.
        EXPECT_EQ(*p.bar, static_cast<int64_t>(std::floor(*p.beat / 4.0)));
        EXPECT_NEAR(*p.barBeat, *p.beat - 4.0 * static_cast<double>(*p.bar), 1e-4);
        EXPECT_GE(*p.barBeat, 0.0f);
        EXPECT_LT(*p.barBeat, 4.0f);
        if (*p.beat == std::floor(*p.beat)) {
            beats.push_back(p);
        }
    }
    ASSERT_GE(beats.size(), 16u);
    for (std::size_t i = 0; i < beats.size(); ++i) {
        // Counted without a gap or a repeat, from the first.
        EXPECT_EQ(*beats[i].beat, static_cast<double>(i));
    }
    // Once the grid has settled: every half second, on the loop's beats, at 120 BPM.
    const std::vector<TimePosition> settled(beats.end() - 12, beats.end());
    for (std::size_t i = 0; i < settled.size(); ++i) {
        EXPECT_NEAR(*settled[i].beatsPerMinute, 120.0f, 1.0f);
        const double phase = std::fmod(static_cast<double>(settled[i].frame) / rate, 0.5);
        EXPECT_LT(std::min(phase, 0.5 - phase), 0.03) << settled[i].frame;
        if (i > 0) {
            EXPECT_NEAR(static_cast<double>(settled[i].frame - settled[i - 1].frame) / rate, 0.5,
                        0.02);
        }
    }
    // The phase output reads where the latest block starts in its beat; the loop's beats
    // fall on whole half seconds.
    for (std::size_t i = phases.size() - 4; i < phases.size(); ++i) {
        const auto [start, phase] = phases[i];
        EXPECT_GE(phase, 0.0f);
        EXPECT_LT(phase, 1.0f);
        const double expected = std::fmod(static_cast<double>(start) / rate, 0.5) / 0.5;
        const double off = std::abs(phase - expected);
        EXPECT_LT(std::min(off, 1.0 - off), 0.1) << "block at " << start;
    }
}

// The stereo plug-in passes both channels through bit for bit and follows their mix, a
// loop on the left and another an octave of it slower on the right.
TEST_F(PluginTest, StereoPassesBothChannelsThroughAndFollowsTheirMix) {
    const LilvPlugin* stereo = world_.plugin(stereoPluginUri);
    ASSERT_NE(stereo, nullptr);
    constexpr double rate = 44100;
    PluginRun run(world_, stereo, rate);
    run.setControl("freewheel", 1.0f);
    run.activate();
    const auto left = drumLoop(120, 8.0, rate, 1);
    auto right = drumLoop(120, 8.0, rate, 5);
    for (float& v : right) {
        v *= 0.5f;
    }
    constexpr uint32_t block = 512;
    std::vector<float> inL(block), inR(block), outL(block), outR(block);
    bool untouched = true;
    for (int64_t done = 0; done < static_cast<int64_t>(16 * rate); done += block) {
        for (uint32_t i = 0; i < block; ++i) {
            const auto at =
                static_cast<std::size_t>((run.position + i) % static_cast<int64_t>(left.size()));
            inL[i] = left[at];
            inR[i] = right[at];
        }
        run.runStereo(inL, inR, outL, outR);
        untouched = untouched && inL == outL && inR == outR;
    }
    EXPECT_TRUE(untouched);
    EXPECT_NEAR(run.control("bpm"), 120.0f, 1.0f);
    EXPECT_EQ(run.control("status"), 0.0f);
    EXPECT_FALSE(run.positions.empty());
}

TEST_F(PluginTest, SurvivesOddBlockSizesAndNonFiniteInput) {
    constexpr double rate = 44100;
    auto loop = drumLoop(120, 8.0, rate);
    // Every 97th sample broken, as a faulty source would deliver.
    for (std::size_t i = 0; i < loop.size(); i += 97) {
        loop[i] = (i / 97) % 2 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                    : std::numeric_limits<float>::infinity();
    }
    for (const uint32_t block : {1u, 17u, 64u, 4096u}) {
        SCOPED_TRACE(block);
        auto owned = freewheeling(rate);
        PluginRun& run = *owned;
        const Played played = play(run, loop, rate, block == 1 ? 0.5 : 12.0, block);
        EXPECT_TRUE(played.passedThrough);
        EXPECT_TRUE(std::isfinite(played.lastTempo));
        if (block != 1) {
            EXPECT_NEAR(played.lastTempo, 120.0f, 1.0f);
        }
        run.deactivate();
    }
    auto owned = freewheeling(rate);
    PluginRun& run = *owned;
    const std::vector<float> nothing(4096, std::numeric_limits<float>::quiet_NaN());
    const Played played = play(run, nothing, rate, 12.0);
    EXPECT_TRUE(played.passedThrough);
    EXPECT_EQ(played.lastTempo, 0.0f);
    EXPECT_EQ(run.control("status"), 1.0f);  // silence
}

TEST_F(PluginTest, InstantiatesRunsAndFreesAThousandTimes) {
    const auto loop = drumLoop(120, 1.0, 48000);
    std::vector<float> output(loop.size());
    for (int i = 0; i < 1000; ++i) {
        PluginRun run(world_, plugin_, i % 2 == 0 ? 48000 : 44100);
        run.activate();
        run.run(std::span<const float>(loop).first(256), std::span<float>(output).first(256));
        run.deactivate();
    }
}

TEST_F(PluginTest, RunAllocatesNothing) {
    writeSettings("midiEnabled=true\nwarmUpTime=2.5\n");
    constexpr double rate = 48000;
    const auto loop = drumLoop(120, 8.0, rate);
    // The count sees the plug-in's own allocations: instantiating it makes some.
    const std::size_t beforeInstantiation = kadro::testing::allocationsOnThisThread();
    auto owned = freewheeling(rate);
    ASSERT_GT(kadro::testing::allocationsOnThisThread(), beforeInstantiation + 10);
    PluginRun& run = *owned;
    std::vector<float> input(256), output(256);
    std::size_t allocations = 0;
    for (int block = 0; block < static_cast<int>(16.0 * rate / 256); ++block) {
        for (std::size_t i = 0; i < input.size(); ++i) {
            input[i] = loop[static_cast<std::size_t>(run.position + static_cast<int64_t>(i)) %
                            loop.size()];
        }
        run.prepare(input, output);
        const std::size_t before = kadro::testing::allocationsOnThisThread();
        run.runPrepared(static_cast<uint32_t>(input.size()));
        allocations += kadro::testing::allocationsOnThisThread() - before;
        run.collect(static_cast<uint32_t>(input.size()));
    }
    EXPECT_EQ(allocations, 0u);
    // The counted calls did the real work: tempo reports and beat notes came out.
    EXPECT_FALSE(run.tempoMidi.empty());
    EXPECT_FALSE(run.beatMidi.empty());
}

TEST_F(PluginTest, RefusesAnImpossibleSampleRateWithOneLine) {
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(PluginRun(world_, plugin_, 0.0), std::runtime_error);
    EXPECT_THROW(PluginRun(world_, plugin_, 44100.5), std::runtime_error);
    const auto lines = kadro::testing::splitLines(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Kadro BPM: unsupported sample rate", 0), 0u);
}

}  // namespace
}  // namespace kadro::plugin::testing
