/*
 * Checks audio loading from the outside: tones and noise are synthesized, written as real files
 * into a temporary directory, and read back through loadAudio, loadWithConverter or streamAudio.
 * The samples, the printed lines or the thrown AudioLoaderError are then compared with values
 * worked out from the input. The debug switch and TMPDIR belong to the whole process, so they are
 * set before a load and put back afterwards. A capture likewise has to exist before the call it
 * watches, and its text is read while it is still alive.
 */
#include "audio/audio_loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "diagnostics/logging.h"
#include "platform/media/media_asset.h"
#include "platform/media/testing/audio_test_files.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

namespace files = media::testing;
using kadro::testing::CapturedStderr;
using kadro::testing::CapturedStdout;
using kadro::testing::splitLines;
using kadro::testing::TemporaryDirectory;

// Holds the process-wide debug switch on for one scope. The destructor sets it to false instead of
// restoring an earlier value, so two of these must not be nested: the inner one would end debug
// logging for the outer one too.
class DebugLoggingOn {
  public:
    DebugLoggingOn() { DebugConfig::setEnableDebugLogging(true); }
    ~DebugLoggingOn() { DebugConfig::setEnableDebugLogging(false); }
};

// Points the system temporary directory at a private one while alive.
class PrivateTemporaryDirectory {
  public:
    PrivateTemporaryDirectory() {
        if (const char* old = std::getenv("TMPDIR")) {
            // Copied right away, because the pointer from getenv may stop being valid once setenv
            // changes the variable.
            saved_ = old;
        }
        ::setenv("TMPDIR", directory_.path().c_str(), 1);
    }
    ~PrivateTemporaryDirectory() {
        // An unset variable and an empty one are different states. The optional keeps them apart,
        // so a TMPDIR that was not set is removed again instead of being left as an empty string.
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // The path where a dump is expected. The file itself exists only after a load that wrote one,
    // which is what the tests ask about.
    std::filesystem::path dump() const { return directory_.path() / audioSampleDumpFileName; }

  private:
    // Built before the constructor body uses its path and destroyed after the destructor body, so
    // TMPDIR stops naming this directory before the directory object goes away.
    TemporaryDirectory directory_;
    std::optional<std::string> saved_;
};

std::string fixed6(float value) {
    // The longest finite float needs 48 bytes here: a sign, 39 digits, the point, six decimals and
    // the terminator.
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(value));
    return text;
}

// Rebuilds the sample list that the debug lines print: {0.5f, -0.25f} gives "0.500000,-0.250000".
// Fewer than ten samples give a shorter list, and none give an empty string.
std::string joinedFirstTen(std::span<const float> samples) {
    std::string text;
    for (std::size_t i = 0; i < std::min<std::size_t>(10, samples.size()); ++i) {
        // Not `(i > 0 ? "," : "") + fixed6(...)`: GCC 12 at -O2 warns falsely (-Wrestrict).
        if (i > 0) {
            text += ',';
        }
        text += fixed6(samples[i]);
    }
    return text;
}

// Keeps the order of the input, so a caller can rely on the first match having been printed first.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
    }
    return found;
}

// The integer after `prefix` in a line, e.g. the count in "  Trimming 1152 leading ...".
long numberAfter(const std::string& line, const std::string& prefix) {
    // Stays -1 when no digit follows the prefix, which no real count can be mistaken for.
    long value = -1;
    // from_chars skips no blanks, so the prefix must include the space before the number; parsing
    // stops at the first character after the digits. The line must be at least as long as the
    // prefix, as the start pointer is moved without a check.
    std::from_chars(line.data() + prefix.size(), line.data() + line.size(), value);
    return value;
}

// GoogleTest builds a new fixture object for each test, so each has its own directory and tests
// can reuse names such as "tone.wav" without meeting each other's files.
class AudioLoaderTest : public ::testing::Test {
  protected:
    // Only joins the path and creates nothing, so it also serves to name files that are meant to
    // be missing.
    std::filesystem::path file(const std::string& name) const { return directory_.path() / name; }

    // Loads while capturing standard output.
    std::vector<float> load(const std::filesystem::path& path, std::vector<std::string>& lines) {
        CapturedStdout captured;
        auto samples = AudioLoader().loadAudio(path);
        // Replaces what the caller's vector held, so one vector can serve several loads. If
        // loadAudio throws, this line is not reached and the vector keeps its old content.
        lines = splitLines(captured.text());
        return samples;
    }

  private:
    TemporaryDirectory directory_;
};

// Both paths must bring any source to 22050 Hz with its tone and level intact.
TEST_F(AudioLoaderTest, BothPathsDeliverTheToneAtTargetRate) {
    struct Case {
        const char* name;
        int rate;
        int channels;
        const char* encoder;  // nullptr: float WAV
    };
    // The rates cover an exact halving (44100 to 22050) and an uneven ratio (22050 / 48000 =
    // 0.459375), each with an uncompressed and an encoded source.
    const Case cases[] = {
        {"stereo44.wav", 44100, 2, nullptr},
        {"mono48.wav", 48000, 1, nullptr},
        {"stereo44.mp3", 44100, 2, "libmp3lame"},
        {"stereo48.m4a", 48000, 2, "aac"},
    };
    constexpr double seconds = 2.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tone = files::sineWave(440.0, seconds, c.rate, 0.5f);
        // Each channel gets the same tone, so the mean of the channels still has the amplitude 0.5
        // that is checked below.
        const files::Channels channels(static_cast<std::size_t>(c.channels), tone);
        if (c.encoder == nullptr) {
            files::writeWav(file(c.name), channels, c.rate);
        } else {
            files::writeEncoded(file(c.name), channels, c.rate, c.encoder);
        }
        std::vector<std::string> lines;
        const auto loaded = load(file(c.name), lines);
        std::vector<float> converted;
        {
            CapturedStdout quiet;
            converted = AudioLoader::loadWithConverter(file(c.name));
        }
        // Pointers avoid copying the samples. The cast gives both elements the same const type,
        // without which std::array could not deduce its element type.
        for (const std::vector<float>* samples :
             std::array{&loaded, static_cast<const std::vector<float>*>(&converted)}) {
            // A WAV keeps its frame count, so two seconds must give 44100 samples give or take
            // one. Encoders work in whole frames and may pad, so encoded files get 3% of a second,
            // about 661 samples.
            const bool exactLength = c.encoder == nullptr;
            EXPECT_NEAR(static_cast<double>(samples->size()), seconds * 22050.0,
                        exactLength ? 1.0 : 0.03 * 22050.0);
            // Measured away from the ends, where resampling filters and encoders disturb the tone.
            const auto steady = files::middle(*samples);
            EXPECT_NEAR(files::toneFrequency(steady, 22050.0), 440.0, 0.5);
            // The peak of a sine is its RMS times the square root of two: 0.3536 * 1.4142 = 0.5.
            // Using the RMS keeps a single stray sample from deciding the result.
            EXPECT_NEAR(files::rms(steady) * std::numbers::sqrt2, 0.5, 0.01);
        }
    }
}

TEST_F(AudioLoaderTest, ConverterPathIsTheMeanOfResampledChannels) {
    const auto tone = files::sineWave(440.0, 1.0, 44100, 0.8f);
    struct Case {
        const char* name;
        files::Channels channels;
        double expectedPeak;
    };
    // Expected peaks for a mean: (0.8 - 0.8) / 2 = 0, (0.8 + 0) / 2 = 0.4 and (3 * 0.8 - 0.8) / 4
    // = 0.4. A plain sum would give 0.8 and 1.6 for the last two, and taking just the first
    // channel would give 0.8 for all three.
    const Case cases[] = {
        {"opposite.wav", {tone, files::negated(tone)}, 0.0},
        {"left-only.wav", {tone, std::vector<float>(tone.size(), 0.0f)}, 0.4},
        {"four.wav", {tone, tone, tone, files::negated(tone)}, 0.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        files::writeWav(file(c.name), c.channels, 44100);
        const auto samples = AudioLoader::loadWithConverter(file(c.name));
        // One second at 44100 Hz halves to exactly 22050, so no tolerance is needed here.
        ASSERT_EQ(samples.size(), 22050u);
        EXPECT_NEAR(files::peak(files::middle(samples)), c.expectedPeak, 0.005);
    }
}

// For a mono source both paths resample the same signal, one decoded frame at a time
// or the whole file in slices; the results must agree sample for sample.
TEST_F(AudioLoaderTest, BothPathsAgreeOnMonoSources) {
    // Noise changes from sample to sample, so a shift by one sample or a bad joint between two
    // slices shows up at once, where a slow tone could hide it within the tolerance.
    std::vector<float> noise = kadro::testing::whiteNoise(3 * 48000, 0.5f, 11);
    files::writeWav(file("noise.wav"), {noise}, 48000);
    std::vector<std::string> lines;
    const auto first = load(file("noise.wav"), lines);
    const auto second = AudioLoader::loadWithConverter(file("noise.wav"));
    // Has to stop the test on a mismatch, since the loop below indexes both vectors by the size of
    // the first.
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        // Asserts instead of expecting, so that a general mismatch reports its first position and
        // not tens of thousands of lines.
        ASSERT_NEAR(first[i], second[i], 1e-5f) << "at " << i;
    }
}

TEST_F(AudioLoaderTest, ConverterDebugLinesDescribeTheConversion) {
    // The two channels differ in frequency and level, so the per-channel lines below would not
    // match if left and right were swapped.
    const auto left = files::sineWave(440.0, 1.0, 44100, 0.5f);
    const auto right = files::sineWave(880.0, 1.0, 44100, 0.25f);
    files::writeWav(file("stereo.wav"), {left, right}, 44100);
    // Set up before debug logging goes on, so a dump written by mistake would land where the last
    // check looks for it.
    PrivateTemporaryDirectory temporary;
    DebugLoggingOn debug;
    CapturedStdout captured;
    const auto samples = AudioLoader::loadWithConverter(file("stereo.wav"));
    const auto lines = splitLines(captured.text());

    const std::vector<std::string> expectedStart = {
        "   AudioLoader: collected samples=" + std::to_string(samples.size()),
        "   AudioLoader: source frames=44100 ratio=0.5",
        "   AudioLoader: source channels=2 output channels=2",
        "   AudioLoader: converter prime leading=0 trailing=0",
    };
    // Guards the indexing up to lines[7]. Further lines after these eight are accepted.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expectedStart);
    // These two lines are checked by their prefix alone and their values are left open, unlike the
    // input lines below, whose values are known because the test wrote them.
    EXPECT_TRUE(lines[4].starts_with("   AudioLoader: channel 0 first samples: "));
    EXPECT_TRUE(lines[5].starts_with("   AudioLoader: channel 1 first samples: "));
    EXPECT_EQ(lines[6], "   AudioLoader: input channel 0 first samples before convert: " +
                            joinedFirstTen(left));
    EXPECT_EQ(lines[7], "   AudioLoader: input channel 1 first samples before convert: " +
                            joinedFirstTen(right));
    // The converter path alone writes no dump; loadAudio does.
    EXPECT_FALSE(std::filesystem::exists(temporary.dump()));
}

TEST_F(AudioLoaderTest, DebugModePrintsAssetReaderLinesAndDumpsSamples) {
    files::writeWav(file("tone.wav"), {files::sineWave(440.0, 0.5, 44100, 0.5f)}, 44100);
    PrivateTemporaryDirectory temporary;
    {
        // First the same load with debug logging off: it must print nothing and leave no dump, so
        // the lines and the file found later come from the switch.
        std::vector<std::string> lines;
        load(file("tone.wav"), lines);
        // The message is evaluated only when the check fails, and then there is a first line to
        // show.
        EXPECT_TRUE(lines.empty()) << lines.front();
        EXPECT_FALSE(std::filesystem::exists(temporary.dump()));
    }
    DebugLoggingOn debug;
    std::vector<std::string> lines;
    const auto samples = load(file("tone.wav"), lines);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("   AudioLoader: sample attachment raw="));
    EXPECT_EQ(lines[1],
              "   AudioLoader (AssetReader): collected samples=" + std::to_string(samples.size()));
    EXPECT_EQ(lines[2], "   AudioLoader (AssetReader): first samples " + joinedFirstTen(samples));

    std::ifstream dump(temporary.dump(), std::ios::binary);
    ASSERT_TRUE(dump);
    const std::string content((std::istreambuf_iterator<char>(dump)), {});
    ASSERT_FALSE(content.empty());
    // Line breaks separate the values and do not end them, so the number of lines equals the
    // number of samples.
    EXPECT_NE(content.back(), '\n');
    const auto dumped = splitLines(content);
    ASSERT_EQ(dumped.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(dumped[i], fixed6(samples[i])) << "line " << i;
    }
    // Only the dump itself is left behind, no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temporary.dump().parent_path()),
                            std::filesystem::directory_iterator{}),
              1);
}

// The dump goes to the shared temporary directory, where anyone may plant a link under
// the dump's name or under a name its temporary file could take; no link is followed.
TEST_F(AudioLoaderTest, DebugDumpIsNeverWrittenThroughALink) {
    files::writeWav(file("tone.wav"), {files::sineWave(440.0, 0.2, 22050, 0.5f)}, 22050);
    // Lies in the fixture's own directory, outside the one that receives the dump, so it does not
    // add to the entries counted at the end.
    const auto victim = file("victim.txt");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load starts.
    std::ofstream(victim) << "kept";
    PrivateTemporaryDirectory temporary;
    const auto directory = temporary.dump().parent_path();
    std::filesystem::create_symlink(victim, temporary.dump());
    // A name built from the dump's name, the process id and a small serial number can be worked
    // out in advance. Links are planted for serials 0 to 3.
    const std::string oldStyleName =
        std::string(audioSampleDumpFileName) + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int serial = 0; serial < 4; ++serial) {
        std::filesystem::create_symlink(victim,
                                        directory / (oldStyleName + std::to_string(serial)));
    }
    DebugLoggingOn debug;
    std::vector<std::string> lines;
    const auto samples = load(file("tone.wav"), lines);

    std::ifstream kept(victim);
    // Any write or truncation through one of the five links would have changed this text.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    // symlink_status looks at the entry itself. Plain status would follow a link and report the
    // victim, a regular file too, so the check would pass even with the link still in place.
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(temporary.dump())));
    std::ifstream dump(temporary.dump());
    const auto dumped = splitLines(std::string(std::istreambuf_iterator<char>(dump), {}));
    EXPECT_EQ(dumped.size(), samples.size());
    // The dump and the planted links, no temporary file left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory),
                            std::filesystem::directory_iterator{}),
              5);
}

TEST_F(AudioLoaderTest, TrimsSilentEdgesWithItsThreeLines) {
    struct Case {
        const char* name;
        std::vector<float> input;
        std::vector<float> expected;
        std::vector<std::string> lines;
    };
    // 1152 samples at 22050 Hz last 52.245 ms, the figure expected in the first case.
    std::vector<float> lateStart(1152, 0.0f);
    lateStart.insert(lateStart.end(), {0.5f, -0.5f});
    std::vector<float> oneSecondThenQuiet(22050, 0.25f);
    // 441 samples at 22050 Hz are exactly 20 ms of quiet after one second of sound.
    oneSecondThenQuiet.resize(22050 + 441, 0.0f);
    // The cases fix the rules of trimming: a level of 0.001 still counts as silence and 0.0011
    // does not, quiet between two sounds stays, and a wholly silent input is kept as it is. A side
    // that loses nothing prints no line, while the closing line comes even for empty input.
    const Case cases[] = {
        {"first sound at 1152",
         lateStart,
         {0.5f, -0.5f},
         {"  Trimming 1152 leading silence samples (52.245ms)",
          "  Final trimmed audio: 2 samples (0.000s)"}},
        {"0.001 counts as silence",
         {0.001f, -0.001f, 0.0011f, -0.001f},
         {0.0011f},
         {"  Trimming 2 leading silence samples (0.091ms)",
          "  Trimming 1 trailing silence samples (0.045ms)",
          "  Final trimmed audio: 1 samples (0.000s)"}},
        {"all silent",
         {0.0f, 0.001f, -0.001f},
         {0.0f, 0.001f, -0.001f},
         {"  Final trimmed audio: 3 samples (0.000s)"}},
        {"sound at both ends",
         {0.2f, 0.0f, -0.2f},
         {0.2f, 0.0f, -0.2f},
         {"  Final trimmed audio: 3 samples (0.000s)"}},
        {"empty", {}, {}, {"  Final trimmed audio: 0 samples (0.000s)"}},
        {"quiet tail",
         oneSecondThenQuiet,
         std::vector<float>(22050, 0.25f),
         {"  Trimming 441 trailing silence samples (20.000ms)",
          "  Final trimmed audio: 22050 samples (1.000s)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Trimming works in place, so it gets a copy and the case keeps its input.
        auto samples = c.input;
        CapturedStdout captured;
        trimSilentEdges(samples);
        EXPECT_EQ(splitLines(captured.text()), c.lines);
        // Compared exactly, because trimming may only drop samples and never alter those it keeps.
        EXPECT_EQ(samples, c.expected);
    }
}

// The trimming notes are a library's output: nothing on either standard stream unless
// the program installed a sink, which then gets them as notes.
TEST_F(AudioLoaderTest, TrimmingNotesReachOnlyAnInstalledSink) {
    std::vector<float> lateStart(1152, 0.0f);
    lateStart.insert(lateStart.end(), {0.5f, -0.5f});
    {
        // An empty function stands for no sink. The earlier sink is kept so that it can be put
        // back for whatever runs next in the process.
        const DiagnosticSink previous = setDiagnosticSink({});
        CapturedStdout out(CapturedStdout::EngineLines::leftAlone);
        CapturedStderr errors;
        auto samples = lateStart;
        trimSilentEdges(samples);
        setDiagnosticSink(previous);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(errors.text(), "");
        // The trimming itself must not depend on anyone listening: 1154 samples still become two.
        EXPECT_EQ(samples.size(), 2u);
    }
    testing::RecordedDiagnostics recorded;
    auto samples = lateStart;
    trimSilentEdges(samples);
    using Line = testing::RecordedDiagnostics::Line;
    EXPECT_EQ(
        recorded.lines(),
        (std::vector<Line>{
            {DiagnosticLevel::note, "  Trimming 1152 leading silence samples (52.245ms)", "\n"},
            {DiagnosticLevel::note, "  Final trimmed audio: 2 samples (0.000s)", "\n"}}));
}

// Silence around a tone is trimmed from MP3 sources only, with the lines printed even
// without debug logging.
TEST_F(AudioLoaderTest, Mp3SourcesLoseTheirSilentEdges) {
    const auto tone = files::sineWave(440.0, 1.0, 44100, 0.5f);
    const auto padded = files::withSilence(tone, 22050, 22050);  // half a second each side
    files::writeEncoded(file("padded.mp3"), {padded}, 44100, "libmp3lame");
    files::writeWav(file("padded.wav"), {padded}, 44100);

    std::vector<std::string> lines;
    const auto fromMp3 = load(file("padded.mp3"), lines);
    const std::string leadingPrefix = "  Trimming ";
    const auto leading = linesStartingWith(lines, leadingPrefix);
    // The closing line begins with "  Final", so just the leading and the trailing note match.
    // Both must be there before they are indexed.
    ASSERT_EQ(leading.size(), 2u);
    EXPECT_NE(leading[0].find(" leading silence samples ("), std::string::npos);
    EXPECT_NE(leading[1].find(" trailing silence samples ("), std::string::npos);
    // The encoder smears the tone's edges by up to a frame (1152 samples at 44.1 kHz).
    EXPECT_NEAR(numberAfter(leading[0], leadingPrefix), 11025, 600);
    // Half a second is 11025 samples at the target rate. A frame of 1152 samples at 44.1 kHz is
    // 576 samples after the halving, which fits in the tolerance of 600.
    EXPECT_NEAR(numberAfter(leading[1], leadingPrefix), 11025, 600);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(fromMp3.size()) / 22050.0);
    EXPECT_EQ(lines.back(), "  Final trimmed audio: " + std::to_string(fromMp3.size()) +
                                " samples (" + seconds + "s)");
    ASSERT_FALSE(fromMp3.empty());
    // Both outermost samples must lie above the silence threshold; otherwise trimming stopped too
    // early.
    EXPECT_GT(std::fabs(fromMp3.front()), 0.001f);
    EXPECT_GT(std::fabs(fromMp3.back()), 0.001f);
    // Each edge may be off by 600 samples, so the whole may be off by 1200.
    EXPECT_NEAR(static_cast<double>(fromMp3.size()), 22050.0, 1200.0);

    const auto fromWav = load(file("padded.wav"), lines);
    EXPECT_TRUE(lines.empty());
    // Nothing is cut from the WAV: 88200 input samples halve to 44100, silence included.
    EXPECT_EQ(fromWav.size(), 2u * 22050u);
}

// What a load or a stream of one file gave: its samples and lines, or its error.
struct LoadOutcome {
    std::vector<float> samples;
    std::vector<std::string> lines;
    std::string error;
    // Filled by streaming alone. This and the restart count say how the samples arrived and not
    // what they are, so the comparison below leaves both out.
    std::size_t largestBlock = 0;
    int restarts = 0;
    bool operator==(const LoadOutcome& other) const {
        // The samples must be identical, without a tolerance: both ways are expected to give the
        // very same values.
        return samples == other.samples && lines == other.lines && error == other.error;
    }
};

LoadOutcome loadOutcome(const std::filesystem::path& path) {
    LoadOutcome outcome;
    CapturedStdout captured;
    try {
        outcome.samples = AudioLoader().loadAudio(path);
    } catch (const AudioLoaderError& error) {
        // On an error the assignment above never happened, so the samples stay empty. Any other
        // exception type is let through and fails the test.
        outcome.error = error.what();
    }
    // Read after the try block, so lines printed before a failure count as well.
    outcome.lines = splitLines(captured.text());
    return outcome;
}

// The streaming twin of loadOutcome. Samples that went out before an error stay in the outcome, so
// a failing stream equals a failing load only if it delivered nothing or called restart after its
// last block.
LoadOutcome streamOutcome(const std::filesystem::path& path) {
    LoadOutcome outcome;
    CapturedStdout captured;
    try {
        AudioLoader().streamAudio(
            path, AudioSink{.samples =
                                [&](std::span<const float> block) {
                                    // A span owns no data, so the block is copied while the call
                                    // is still running.
                                    outcome.samples.insert(outcome.samples.end(), block.begin(),
                                                           block.end());
                                    outcome.largestBlock =
                                        std::max(outcome.largestBlock, block.size());
                                },
                            .restart =
                                [&] {
                                    // A restart makes everything delivered so far void, and the
                                    // next block begins the audio anew. The largest block is not
                                    // reset and covers the abandoned deliveries too.
                                    outcome.samples.clear();
                                    ++outcome.restarts;
                                }});
    } catch (const AudioLoaderError& error) {
        outcome.error = error.what();
    }
    outcome.lines = splitLines(captured.text());
    return outcome;
}

// Streaming must hand over exactly what loading returns, with the same lines, for
// sources whose silent edges are trimmed (the quiet runs that stream in before the
// next sound included), for the rest, and for files that fail.
TEST_F(AudioLoaderTest, StreamingDeliversWhatLoadingReturnsInBlocks) {
    const auto tone = files::sineWave(440.0, 3.0, 44100, 0.5f);
    const auto silence = std::vector<float>(44100, 0.0f);
    // The finished clip has one second of silence between two tones and another at its end. The
    // first must be delivered and the second dropped, and a stream cannot tell them apart until
    // either sound or the end of the file arrives.
    auto gap = files::withSilence(tone, 22050, 0);
    gap.insert(gap.end(), silence.begin(), silence.end());
    gap.insert(gap.end(), tone.begin(), tone.end());
    gap.insert(gap.end(), silence.begin(), silence.end());
    files::writeEncoded(file("gap.mp3"), {gap, gap}, 44100, "libmp3lame");
    files::writeEncoded(file("padded.mp3"), {files::withSilence(tone, 30000, 30000)}, 44100,
                        "libmp3lame");
    files::writeEncoded(file("quiet.mp3"), {silence}, 44100, "libmp3lame");
    files::writeWav(file("stereo.wav"), {tone, files::negated(tone)}, 48000);
    files::writeEncoded(file("tone.m4a"), {tone}, 44100, "aac");
    std::ifstream in(file("gap.mp3"), std::ios::binary);
    std::string cut((std::istreambuf_iterator<char>(in)), {});
    cut.resize(cut.size() / 2);
    std::ofstream(file("cut.mp3"), std::ios::binary) << cut;
    std::ofstream(file("text.mp3"), std::ios::binary) << "not audio at all\n";
    // The last name is never written, so it covers a file that does not exist.
    std::vector<std::string> names = {"gap.mp3",  "padded.mp3", "quiet.mp3", "stereo.wav",
                                      "tone.m4a", "cut.mp3",    "text.mp3",  "missing.wav"};
    // Damaged copies: the block-wise decoder may fail partway, and the file is then read
    // the other way.
    std::mt19937 random(77);
    for (const char* source : {"gap.mp3", "tone.m4a"}) {
        std::ifstream original(file(source), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(original)), {});
        for (int variant = 0; variant < 8; ++variant) {
            std::string damaged = bytes;
            // The damage grows with the variant, from 1 overwritten byte to 351, to get failures
            // at different depths. The generator starts from a constant, so its sequence is the
            // same on each run.
            for (int i = 0; i < 1 + variant * 50; ++i) {
                damaged[random() % damaged.size()] = static_cast<char>(random());
            }
            names.push_back("damaged-" + std::to_string(variant) + "-" + source);
            std::ofstream(file(names.back()), std::ios::binary) << damaged;
        }
    }

    int restarts = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const LoadOutcome loaded = loadOutcome(file(name));
        const LoadOutcome streamed = streamOutcome(file(name));
        EXPECT_EQ(streamed, loaded);
        restarts += streamed.restarts;
        // Only results longer than a second are checked, as a short one may well fit in a single
        // block. The clip with the gap has about 154350 samples after trimming, so no block of it
        // may reach 38587.
        if (loaded.samples.size() > 22050) {
            EXPECT_LT(streamed.largestBlock, loaded.samples.size() / 4) << "delivered whole";
        }
    }
    // Some damaged copies fail only partway, after samples went out: the delivery
    // started again, and still matched.
    EXPECT_GT(restarts, 0);
}

TEST_F(AudioLoaderTest, FailuresReachTheCallerAsLoaderErrors) {
    using Kind = AudioLoaderError::Kind;
    // Creating the stream is enough to leave a file of zero bytes.
    std::ofstream(file("empty.mp3"), std::ios::binary);
    std::ofstream(file("text.mp3"), std::ios::binary)
        << "These are words in a text file that was given the wrong name.\n";
    // A complete 2 by 2 grey image: the content is readable, but there is no sound in it.
    std::ofstream(file("image.pgm"), std::ios::binary) << "P5\n2 2\n255\n\x10\x20\x30\x40";
    std::filesystem::create_directory(file("folder.wav"));
    // Five billion frames are more than 32 bits can count, so the length has to be refused and not
    // wrapped around to a smaller number.
    files::writeOversizedWav(file("huge.wav"), 5'000'000'000ull, 8000);
    files::writeWav(file("65-channels.wav"),
                    files::Channels(65, files::sineWave(440.0, 0.01, 8000, 0.5f)), 8000);
    files::writeWav(file("1-hz.wav"), {std::vector<float>(4096, 0.25f)}, 1);
    std::string noise(64 * 1024, '\0');
    std::mt19937 random(5);
    for (char& byte : noise) {
        byte = static_cast<char>(random());
    }
    std::ofstream(file("noise.flac"), std::ios::binary) << noise;
    // A header claiming eight channels of 925 million frames over data that cannot be
    // decoded: it once had the loader reserve 2 GB (found by fuzzing).
    std::filesystem::copy_file(
        testing::fuzzRegressionFile("loader", "flac-claims-eight-long-channels"),
        file("eight-long-channels.flac"));
    // Each link names the other, so resolving either never ends at a file. The targets are
    // relative and are looked up in the links' own directory.
    std::filesystem::create_symlink("loop-back.wav", file("loop.wav"));
    std::filesystem::create_symlink("loop.wav", file("loop-back.wav"));
    // Opening a pipe for reading normally waits for a writer, and none ever comes. The loader must
    // recognize the pipe first, or this test would hang.
    ASSERT_EQ(::mkfifo(file("pipe.mp3").c_str(), 0600), 0);
    struct Case {
        const char* name;
        Kind kind;
        const char* textPart;  // a part of what() that must be there
    };
    const Case cases[] = {
        {"missing.mp3", Kind::fileNotFound, "Audio file not found"},
        {"empty.mp3", Kind::loadingFailed, "empty.mp3"},
        {"text.mp3", Kind::loadingFailed, "text.mp3"},
        {"image.pgm", Kind::loadingFailed, "no audio stream"},
        {"folder.wav", Kind::loadingFailed, "folder.wav"},
        {"huge.wav", Kind::loadingFailed,
         "Audio file is too long: 5000000000 frames exceed the "
         "limit of 4294967295 frames"},
        {"65-channels.wav", Kind::unsupportedFormat, "Unsupported audio format"},
        {"1-hz.wav", Kind::loadingFailed, "has an unsupported sample rate of 1 Hz"},
        {"noise.flac", Kind::loadingFailed, "not in a format this system can read"},
        {"eight-long-channels.flac", Kind::loadingFailed, "Failed to read audio data"},
        {"loop.wav", Kind::loadingFailed, "Too many levels of symbolic links"},
        {"pipe.mp3", Kind::loadingFailed, "it is a named pipe, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedStdout quiet;
        try {
            AudioLoader().loadAudio(file(c.name));
            // Reached only if the load returned without throwing.
            ADD_FAILURE() << "no error";
        } catch (const AudioLoaderError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_NE(std::string(error.what()).find(c.textPart), std::string::npos)
                << error.what();
            // Only loadingFailed carries a message of its own, equal to what(). For the other
            // kinds message() is empty and the text comes from what() alone.
            if (c.kind == Kind::loadingFailed) {
                EXPECT_EQ(error.message(), error.what());
            } else {
                EXPECT_TRUE(error.message().empty());
            }
        }
        EXPECT_TRUE(quiet.text().empty()) << "FFmpeg or the loader printed something";
    }
}

// Damaged copies of valid files (cut short, or with bytes overwritten) must end in
// samples or an AudioLoaderError, never in a crash, a hang or another exception.
TEST_F(AudioLoaderTest, DamagedFilesEndInSamplesOrALoaderError) {
    const auto tone = files::sineWave(440.0, 1.0, 44100, 0.5f);
    files::writeEncoded(file("source.mp3"), {tone, tone}, 44100, "libmp3lame");
    files::writeEncoded(file("source.m4a"), {tone}, 44100, "aac");
    files::writeWav(file("source.wav"), {tone}, 44100, files::WavSamples::int16);
    std::mt19937 random(1234);
    int loaded = 0;
    int failed = 0;
    for (const char* source : {"source.mp3", "source.m4a", "source.wav"}) {
        std::ifstream in(file(source), std::ios::binary);
        const std::string original((std::istreambuf_iterator<char>(in)), {});
        for (int variant = 0; variant < 12; ++variant) {
            std::string damaged = original;
            // Of every three variants one is cut to a random shorter length, possibly zero, one
            // gets 1 to 8 overwritten bytes and one gets 1 to 400. Light damage tends to leave
            // something to decode, heavy damage tends to reach the error paths.
            if (variant % 3 == 0) {
                damaged.resize(random() % damaged.size());
            } else {
                const std::size_t count = 1 + random() % (variant % 3 == 1 ? 8 : 400);
                for (std::size_t i = 0; i < count; ++i) {
                    damaged[random() % damaged.size()] = static_cast<char>(random());
                }
            }
            // The variant number goes into the name, so the intact source is never overwritten.
            const auto path = file(std::to_string(variant) + "-" + source);
            std::ofstream(path, std::ios::binary) << damaged;
            SCOPED_TRACE(path.filename().string());
            CapturedStdout quiet;
            try {
                const auto samples = AudioLoader().loadAudio(path);
                // The source lasts one second. Damage may distort its length, but must not make a
                // result of more than two seconds out of it.
                EXPECT_LE(samples.size(), 2u * 22050u);
                ++loaded;
            } catch (const AudioLoaderError& error) {
                // The file exists and its undamaged form is supported, so the other two kinds
                // would be wrong answers.
                EXPECT_EQ(error.kind(), AudioLoaderError::Kind::loadingFailed);
                ++failed;
            }
        }
    }
    // Both outcomes must occur among the 36 copies; otherwise one of the two paths was not tested
    // at all.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(failed, 0);
}

// The decoding library's own complaints about a file stay silent unless debug logging
// is on; then they reach the sink as debug lines, each naming its component ("[mp3 @
// 0x...] ..."), and never the standard streams directly.
TEST_F(AudioLoaderTest, LibraryLogLinesFollowTheDebugSwitch) {
    std::ofstream(file("text.mp3"), std::ios::binary) << "words, not audio\n";
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug on" : "debug off");
        // Set directly because both states are needed in turn. The switch is turned off again
        // after the loop.
        DebugConfig::setEnableDebugLogging(debug);
        CapturedStdout out(CapturedStdout::EngineLines::leftAlone);
        CapturedStderr errors;
        testing::RecordedDiagnostics recorded;
        EXPECT_THROW(AudioLoader().loadAudio(file("text.mp3")), AudioLoaderError);
        const auto lines = recorded.lines();
        const bool fromLibrary = std::any_of(
            lines.begin(), lines.end(), [](const testing::RecordedDiagnostics::Line& l) {
                return l.level == DiagnosticLevel::debug && l.text.starts_with("[");
            });
        // Works in both directions: with the switch off no such line may arrive, with it on at
        // least one must.
        EXPECT_EQ(fromLibrary, debug);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(errors.text(), "");
    }
    DebugConfig::setEnableDebugLogging(false);
}

// An audio stream without frames is a valid, empty result of the first path: the
// converter path is not tried (it would print its own debug lines).
TEST_F(AudioLoaderTest, EmptyAudioStreamGivesNoSamples) {
    files::writeWav(file("no-frames.wav"), {std::vector<float>{}}, 44100);
    PrivateTemporaryDirectory temporary;
    DebugLoggingOn debug;
    std::vector<std::string> lines;
    EXPECT_TRUE(load(file("no-frames.wav"), lines).empty());
    // The second line ends in a space, because the list of first samples after it is empty.
    const std::vector<std::string> expected = {
        "   AudioLoader (AssetReader): collected samples=0",
        "   AudioLoader (AssetReader): first samples ",
    };
    EXPECT_EQ(lines, expected);
    // A dump is written even without samples. It must exist before its size is asked for, since
    // file_size throws on a missing file.
    ASSERT_TRUE(std::filesystem::exists(temporary.dump()));
    EXPECT_EQ(std::filesystem::file_size(temporary.dump()), 0u);
}

// One real recording end to end: its length must match its declared duration.
TEST(AudioLoaderRealMediaTest, LoadsARealMp3ToItsDuration) {
    const auto found = kadro::testing::sharedTestClip("Acoustic");
    if (!found) {
        // The clip is optional, so a checkout without it reports a skipped test and not a failure.
        GTEST_SKIP() << "the shared annotated clips are not beside the source tree";
    }
    const auto& clip = *found;
    SCOPED_TRACE(clip.string());
    const auto asset = media::probeMediaAsset(clip);
    // Both the asset and its duration are optional and are dereferenced further down, so the test
    // has to stop here if either is missing.
    ASSERT_TRUE(asset && asset->duration) << "no duration";
    ASSERT_FALSE(asset->audioTracks.empty());
    EXPECT_TRUE(asset->audioTracks.front().isMP3);

    std::vector<float> samples;
    {
        CapturedStdout captured;
        samples = AudioLoader().loadAudio(clip);
        const auto lines = splitLines(captured.text());
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with(
            "  Final trimmed audio: " + std::to_string(samples.size()) + " samples ("));
    }
    // Duration times target rate gives the sample count before trimming: ten seconds would be
    // 220500 samples.
    const double expected = asset->duration->seconds() * AudioLoader::targetSampleRate;
    // Trimming removes at most the quiet edges of the excerpt.
    EXPECT_LE(static_cast<double>(samples.size()), expected + 0.05 * 22050);
    // Up to half a second, 11025 samples, may be missing at the edges, while the upper bound
    // allows just 0.05 seconds more than declared.
    EXPECT_GE(static_cast<double>(samples.size()), expected - 0.5 * 22050);
    // A result of the right length could still be silence, so some level is required.
    EXPECT_GT(files::rms(samples), 0.01);
    // Lossy decoding and resampling can overshoot full scale a little, so the limit lies above
    // 1.0.
    EXPECT_LE(files::peak(samples), 1.5f);
}

}  // namespace
}  // namespace kadro
