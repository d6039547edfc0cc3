/*
 * Exercises KadroAudioFile on real files in temporary folders, mostly by pushing blocks directly
 * so that no input device is needed, and once against a JACK dummy server that carries a looping
 * tone. The helpers make samples whose values tell their position, decode a file back and read its
 * declared length, so lost, repeated or misplaced blocks show up as mismatches. Players and trim
 * results arrive through the main queue, so a test has to pump it with drainUntil() before it
 * looks at them.
 */
#include "audio/audio_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <thread>

#include "audio/audio_context.h"
#include "platform/main_queue.h"
#include "platform/media/media_asset.h"
#include "platform/media/mono_block_reader.h"
#include "testing/jack_server.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

using kadro::testing::CapturedStdout;
using kadro::testing::TemporaryDirectory;

// Callers pass the recording's own rate so that the result can be set against what was written. A
// file that cannot be opened is reported without ending the test and gives an empty vector, which
// the callers' size checks then catch.
std::vector<float> decodeAll(const std::filesystem::path& file, double rate) {
    auto reader = media::MonoBlockReader::open(file, rate);
    EXPECT_TRUE(reader.ok()) << file;
    std::vector<float> samples;
    if (!reader) {
        return samples;
    }
    while (auto block = reader->nextBlock()) {
        samples.insert(samples.end(), block->begin(), block->end());
    }
    return samples;
}

// Reads the length the file declares instead of decoding it. A file that cannot be probed, has no
// audio track or declares no length gives -1, which no test expects as a count.
int64_t declaredFrames(const std::filesystem::path& file) {
    auto asset = media::probeMediaAsset(file);
    if (!asset || asset->audioTracks.empty()) {
        return -1;
    }
    return asset->audioTracks.front().declaredFrameCount().value_or(-1);
}

// Sample i has the value (from + i) / 1,000,000, so its position can be told from its value:
// numbered(22050, 0) rises from 0 to about 0.022. The counts used here are far below 2^24, up to
// which a float holds whole numbers exactly.
std::vector<float> numbered(std::size_t count, float from) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), from);
    for (auto& s : samples) {
        s *= 1e-6f;
    }
    return samples;
}

// Runs the main queue in 5 ms slices until the condition holds. At the time limit it returns
// without a word, so the caller must check the outcome itself.
void drainUntil(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        MainQueue::shared().runFor(std::chrono::milliseconds(5));
    }
}

// Trims and waits for the completion, counting its calls.
int trim(KadroAudioFile& file, double offset) {
    int calls = 0;
    file.trimFromStart(offset, [&calls] { ++calls; });
    drainUntil([&] { return calls > 0; });
    // Anything that would call it a second time has had its chance.
    MainQueue::shared().runFor(std::chrono::milliseconds(50));
    return calls;
}

// Points the documents folder and Kadro's data folder at temporary ones, and the device
// layer at a JACK server that does not exist, so that no test here meets the machine's
// own files or devices.
class RecordingFileTest : public ::testing::Test {
  protected:
    // The variables must be set before a test builds its first KadroAudioFile, since the
    // constructor already looks up the recordings folder and may create a recorder.
    void SetUp() override {
        setenv("XDG_DOCUMENTS_DIR", userDocs_.path().c_str(), 1);
        setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        const char* server = std::getenv("JACK_DEFAULT_SERVER");
        savedServer_ = server != nullptr ? std::optional<std::string>(server) : std::nullopt;
        // The process id makes it unlikely that a server of this name is running.
        setenv("JACK_DEFAULT_SERVER", ("kadro-no-server-" + std::to_string(getpid())).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_DOCUMENTS_DIR");
        unsetenv("XDG_DATA_HOME");
        if (savedServer_) {
            setenv("JACK_DEFAULT_SERVER", savedServer_->c_str(), 1);
        } else {
            unsetenv("JACK_DEFAULT_SERVER");
        }
        // Runs what the test left on the main queue, so that it does not spill into the next test.
        // Tasks of objects already destroyed find their weak pointer expired.
        MainQueue::shared().drain();
    }
    // Ties input and output to JACK. Together with the missing server from SetUp(), this leaves
    // the plain fixture without a working device.
    static KadroAudioFile::Devices jackOnly() {
        KadroAudioFile::Devices devices;
        devices.input.api = devices::AudioApi::jack;
        devices.output.api = devices::AudioApi::jack;
        return devices;
    }
    // Kadro's recordings folder, where working recordings live.
    std::filesystem::path docs() const { return data_.path() / "kadro" / "recordings"; }
    const std::filesystem::path& userDocuments() const { return userDocs_.path(); }

  private:
    TemporaryDirectory userDocs_;
    TemporaryDirectory data_;
    std::optional<std::string> savedServer_;
};

TEST_F(RecordingFileTest, ANewObjectRemovesOldRecordingsOnly) {
    // Three names the clean-up must take: a timestamped one, the trimmed one and a .caf.
    const std::vector<std::string> old = {"recording-1718000000123.m4a", "recording-trimmed.m4a",
                                          "recording-7.caf"};
    // Each of these misses the pattern in its own way: wrong extension, no prefix, prefix not at
    // the start, extension not at the end.
    const std::vector<std::string> kept = {"recording-7.wav", "notes.m4a", "my-recording-1.m4a",
                                           "recording-.m4a.txt"};
    std::filesystem::create_directories(docs());
    for (const auto& name : old) {
        std::ofstream(docs() / name) << "x";
        // The user's own files of the same names, in the user's documents folder.
        std::ofstream(userDocuments() / name) << "mine";
    }
    for (const auto& name : kept) {
        std::ofstream(docs() / name) << "x";
    }
    KadroAudioFile file(true, 22050.0, jackOnly());
    for (const auto& name : old) {
        EXPECT_FALSE(std::filesystem::exists(docs() / name)) << name;
        EXPECT_TRUE(std::filesystem::exists(userDocuments() / name)) << "the user's " << name;
    }
    for (const auto& name : kept) {
        EXPECT_TRUE(std::filesystem::exists(docs() / name)) << name;
    }
    ASSERT_TRUE(file.url);
    const std::string name = file.url->filename().string();
    EXPECT_EQ(file.url->parent_path(), docs());
    EXPECT_EQ(name.rfind("recording-", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 4), ".m4a");
    // Takes the digits between the 10-character prefix and the 4-character extension, as the code
    // that claims the name does.
    const auto ms = std::stoll(name.substr(10, name.size() - 14));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_LE(ms, now);
    // The minute of slack is for a slow machine; the point is that the name comes from the current
    // time.
    EXPECT_GT(ms, now - 60000);
}

TEST_F(RecordingFileTest, DirectBufferRecordingReadsBackAndTrimsToTheSample) {
    KadroAudioFile file(true, 22050.0, jackOnly());
    EXPECT_EQ(file.channelCount, 1u);
    // `first` and `second` join into one unbroken count from 0 to 44099, one second each.
    // `dropped` starts at 900000, so a block that slipped through the pause would stand out.
    const auto first = numbered(22050, 0.0f);
    const auto dropped = numbered(512, 900000.0f);
    const auto second = numbered(22050, 22050.0f);

    file.writeSamples(first);  // before record(): ignored
    file.record();
    EXPECT_TRUE(file.isRecording());
    file.writeSamples({});
    // Sends 22 blocks of 1000 samples and a last one of 50, so a short final block is covered too.
    for (std::size_t at = 0; at < first.size(); at += 1000) {
        file.writeSamples(
            std::span(first).subspan(at, std::min<std::size_t>(1000, first.size() - at)));
    }
    file.pause();
    EXPECT_FALSE(file.isRecording());
    file.writeSamples(dropped);  // while paused: dropped
    file.isPaused = false;       // resuming appends to the same file
    file.writeSamples(second);
    EXPECT_EQ(file.currentTime(), 0.0);
    file.stop();
    EXPECT_TRUE(file.doneRecording);
    // The player is made after the file has been closed, so a duration above 0 also means that the
    // file can be read.
    drainUntil([&] { return file.duration() > 0.0; });
    EXPECT_DOUBLE_EQ(file.duration(), 2.0);

    std::vector<float> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    const auto back = decodeAll(*file.url, 22050.0);
    ASSERT_EQ(back.size(), expected.size());
    // Exact equality is fair here because the file stores the 32-bit floats themselves, with no
    // lossy encoding.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), expected.begin()));
    const auto bytes = file.data();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), std::filesystem::file_size(*file.url));

    // Capturing starts here, so the check for silence covers the trim alone.
    CapturedStdout out;
    EXPECT_EQ(trim(file, 0.5), 1);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(file.url, docs() / "recording-trimmed.m4a");
    // Half a second at 22050 Hz is 11025 frames. Of the 44100 recorded, 33075 remain, which is 1.5
    // s, and the first one kept must be number 11025.
    EXPECT_EQ(declaredFrames(*file.url), 44100 - 11025);
    const auto trimmed = decodeAll(*file.url, 22050.0);
    ASSERT_EQ(trimmed.size(), 33075u);
    EXPECT_TRUE(std::equal(trimmed.begin(), trimmed.end(), expected.begin() + 11025));
    EXPECT_DOUBLE_EQ(file.duration(), 1.5);
}

// Records 8000 frames, then 4000 with the same object. A final count of 4000 shows that the first
// recording was replaced; appending would give 12000.
TEST_F(RecordingFileTest, RecordAgainStartsAFreshFile) {
    KadroAudioFile file(true, 8000.0, jackOnly());
    file.record();
    file.writeSamples(numbered(8000, 1.0f));
    file.stop();
    drainUntil([&] { return file.duration() > 0.0; });
    file.record();
    EXPECT_FALSE(file.doneRecording);
    EXPECT_EQ(file.duration(), 0.0) << "the old player is dropped";
    file.writeSamples(numbered(4000, 5.0f));
    // Waits until the file is closed, so its length can be read below without pumping the main
    // queue.
    file.releaseResources();
    EXPECT_EQ(declaredFrames(*file.url), 4000);
}

TEST_F(RecordingFileTest, WritesAreIgnoredWhereTheyDoNotBelong) {
    {
        // Recorder mode takes no blocks.
        KadroAudioFile recorder(false, 22050.0, jackOnly());
        // Turned away by the mode check in writeSamples(), before anything is queued.
        recorder.writeSamples(numbered(100, 0.0f));
        recorder.releaseResources();
        EXPECT_FALSE(std::filesystem::exists(*recorder.url));
    }
    KadroAudioFile file(true, 22050.0, jackOnly());
    // Here the mode is right, but without record() no file is open for writing, so the block is
    // ignored.
    file.writeSamples(numbered(100, 0.0f));
    file.releaseResources();
    EXPECT_FALSE(std::filesystem::exists(*file.url)) << "no record(), no file";
}

TEST_F(RecordingFileTest, StopTwiceAndPlayBeforeStopAreHarmless) {
    KadroAudioFile file(true, 22050.0, jackOnly());
    file.record();
    file.playAtTime(0.0);  // before stop: nothing
    file.writeSamples(numbered(2205, 0.0f));
    file.stop();
    drainUntil([&] { return file.duration() > 0.0; });
    CapturedStdout out;
    // doneRecording is already set, so this call neither closes the file nor makes a player. The
    // duration stays at 2205 / 22050 = 0.1 s.
    file.stop();  // stops playback only
    EXPECT_TRUE(file.doneRecording);
    EXPECT_DOUBLE_EQ(file.duration(), 0.1);
    EXPECT_EQ(out.text(), "");
}

// Each row ends the trim at a different stage: loading the recording, the export itself, the
// conversion of the offset, and success. The completion count must be one in all of them.
TEST_F(RecordingFileTest, TrimCompletesExactlyOnceWhateverHappens) {
    struct Case {
        const char* name;
        bool recordFirst;
        double offset;
        const char* line;
        bool switches;
    } cases[] = {
        {"no recording yet: no context", false, 0.5,
         "KadroAudioContext could not load asset: ", false},
        {"an offset past the end: export fails", true, 5.0, "Export failed", false},
        {"an offset that is not a number", true, std::nan(""), "Export failed", false},
        {"a good trim", true, 0.25, "", true},
    };
    for (const auto& c : cases) {
        // A new object for each row, so that neither the url nor a name claimed in one row carries
        // over into the next.
        KadroAudioFile file(true, 22050.0, jackOnly());
        if (c.recordFirst) {
            file.record();
            file.writeSamples(numbered(22050, 0.0f));
            file.stop();
            drainUntil([&] { return file.duration() > 0.0; });
        }
        const auto before = file.url;
        CapturedStdout out;
        EXPECT_EQ(trim(file, c.offset), 1) << c.name;
        const std::string text = out.text();
        // Compares just the start of the output, since a message may go on with a reason.
        EXPECT_EQ(text.rfind(c.line, 0), 0u) << c.name << ": " << text;
        EXPECT_EQ(file.url != before, c.switches) << c.name;
    }
}

// The object is built before capturing starts, so the single expected line must come from record()
// itself.
TEST_F(RecordingFileTest, WithoutADeviceOneLineAndNoFile) {
    KadroAudioFile file(false, 22050.0, jackOnly());
    CapturedStdout out;
    file.record();
    const auto lines = kadro::testing::splitLines(out.text());
    ASSERT_EQ(lines.size(), 1u) << out.text();
    EXPECT_EQ(lines[0].rfind("Record failed", 0), 0u) << lines[0];
    // Of the messages record() can print in recorder mode, just the one for a recorder that exists
    // but would not start carries the recorder's own error text. Finding the API's name therefore
    // shows which path was taken.
    EXPECT_NE(lines[0].find("JACK"), std::string::npos) << "names the API: " << lines[0];
    EXPECT_FALSE(file.isRecording());
    EXPECT_FALSE(std::filesystem::exists(*file.url));
    // After the failed start the remaining calls must still run through without a crash.
    file.pause();
    file.stop();
    file.releaseResources();
}

// The method does not use its recorder argument, so a null pointer will do, and so will an object
// in direct-buffer mode.
TEST_F(RecordingFileTest, EncodeErrorLineReadsNilWithoutAnError) {
    KadroAudioFile file(true, 22050.0, jackOnly());
    CapturedStdout out;
    file.audioRecorderEncodeErrorDidOccur(nullptr, std::nullopt);
    file.audioRecorderEncodeErrorDidOccur(nullptr, std::string("disk full"));
    EXPECT_EQ(out.text(),
              "audioRecorderEncodeErrorDidOccur error: nil\n"
              "audioRecorderEncodeErrorDidOccur error: disk full\n");
}

TEST_F(RecordingFileTest, ARecordingStillBeingWrittenIsNeverRemoved) {
    // Held by pointer so that the test can destroy it midway and give up its claim on the name.
    auto first = std::make_unique<KadroAudioFile>(true, 22050.0, jackOnly());
    first->record();
    first->writeSamples(numbered(2205, 0.0f));
    ASSERT_TRUE(first->url);
    const auto firstURL = *first->url;
    drainUntil([&] { return std::filesystem::exists(firstURL); });
    {
        // A second object (as a second `kadro record` would) cleans up around it.
        KadroAudioFile second(true, 22050.0, jackOnly());
        // Both objects may be built within one millisecond; the second must then move on to the
        // next free number.
        ASSERT_TRUE(second.url);
        EXPECT_NE(*second.url, firstURL) << "the same millisecond gets a name of its own";
        EXPECT_TRUE(std::filesystem::exists(firstURL)) << "removed while being written";
        second.record();
        second.writeSamples(numbered(100, 0.0f));
        second.releaseResources();
    }
    first->writeSamples(numbered(2205, 0.0f));
    first->releaseResources();
    // 2205 frames before the second object and 2205 after it make 4410, so the first went on
    // writing to the same file throughout.
    EXPECT_EQ(declaredFrames(firstURL), 4410);
    // Once nothing holds it, the next object cleans it up as the recording file does.
    first.reset();
    KadroAudioFile third(true, 22050.0, jackOnly());
    EXPECT_FALSE(std::filesystem::exists(firstURL));
}

TEST_F(RecordingFileTest, ANamedFileIsRecordedThereAndNeverCleanedUp) {
    const auto named = userDocuments() / "take1.m4a";
    {
        KadroAudioFile file(true, 22050.0, jackOnly(), named);
        EXPECT_EQ(file.url, named);
        file.record();
        file.writeSamples(numbered(2205, 0.0f));
        file.releaseResources();
    }
    std::filesystem::create_directories(docs());
    // The name fits the clean-up pattern, so it survives only because neither object below cleans
    // this folder: `later` looks in the recordings folder, and `another` has a file of its own and
    // cleans nothing.
    std::ofstream(userDocuments() / "recording-2023.caf") << "mine";
    KadroAudioFile later(true, 22050.0, jackOnly());
    KadroAudioFile another(false, 22050.0, jackOnly(), userDocuments() / "take2.m4a");
    EXPECT_EQ(declaredFrames(named), 2205);
    EXPECT_TRUE(std::filesystem::exists(userDocuments() / "recording-2023.caf"));
}

// The same object on a running JACK server: the dummy driver paces real time, a test
// client plays a loop that the recording captures, and the recording plays back into
// another capture.
class RecordingOnJack : public RecordingFileTest {
  protected:
    void SetUp() override {
        RecordingFileTest::SetUp();
        std::string why;
        server_ = kadro::testing::JackDummyServer::start(22050, 256, why);
        if (!server_) {
            // Where this variable is set, a missing server fails the test instead of skipping it,
            // so a machine that is meant to have JACK cannot pass without running it.
            if (std::getenv("KADRO_REQUIRE_JACK") != nullptr) {
                FAIL() << "no JACK server: " << why;
            }
            GTEST_SKIP() << "no JACK dummy server can start here (" << why << ")";
        }
        // At 22050 Hz a 441 Hz wave takes exactly 50 samples, so one second holds 441 whole waves
        // and the loop repeats without a jump that would be heard as a click.
        loop_ = kadro::testing::JackLoopPlayer::start(
            "kadro-test-loop", kadro::testing::sine(441.0, 1.0, 22050.0f, 0.5f), why);
        ASSERT_TRUE(loop_) << why;
    }
    void TearDown() override {
        // The player is a client of the server and goes first. The base class comes last and puts
        // the environment back.
        loop_.reset();
        server_.reset();
        RecordingFileTest::TearDown();
    }
    // Records from the loop player's client by name. It needs the player that SetUp() started.
    KadroAudioFile::Devices fromLoop() const {
        KadroAudioFile::Devices devices = jackOnly();
        devices.input.deviceName = loop_->clientName();
        return devices;
    }

  private:
    std::unique_ptr<kadro::testing::JackDummyServer> server_;
    std::unique_ptr<kadro::testing::JackLoopPlayer> loop_;
};

TEST_F(RecordingOnJack, RecordTwoSecondsStopPlayAndTrim) {
    KadroAudioFile file(false, 22050.0, fromLoop());
    file.record();
    ASSERT_TRUE(file.isRecording());
    // Two seconds of captured samples, however long a loaded machine takes to get them.
    drainUntil([&] { return file.currentTime() >= 2.0; }, std::chrono::seconds(30));
    // Read before stop(), so it counts what had arrived by then; the finished file may hold
    // somewhat more.
    const double recorded = file.currentTime();
    ASSERT_GE(recorded, 2.0);
    file.stop();
    EXPECT_FALSE(file.isRecording());
    // The file holds what was captured, and what the device still held at the stop.
    const int64_t frames = declaredFrames(*file.url);
    EXPECT_GE(static_cast<double>(frames), recorded * 22050.0 - 1024.0);
    EXPECT_LT(static_cast<double>(frames), recorded * 22050.0 + 22050.0);
    // The player counts decoded samples, which AAC may pad by up to a frame.
    EXPECT_NEAR(file.duration(), static_cast<double>(frames) / 22050.0, 1024.0 / 22050.0);
    // The recording holds the loop: a 441 Hz tone at half scale, within AAC's loss. The
    // median of window peaks, so that a glitch of a loaded machine's dummy server (a late
    // cycle, a click) does not count.
    const auto samples = decodeAll(*file.url, 22050.0);
    // Besides asking for more than a second of sound, this keeps the subtraction of 4096 in the
    // loop below from wrapping.
    ASSERT_GT(samples.size(), 22050u);
    std::vector<float> peaks;
    // Leaves out 4096 samples at either end, away from the start and stop of the recording. A
    // window of 2048 samples spans about 41 waves of the tone, so each one contains its full peak.
    for (std::size_t at = 4096; at + 2048 < samples.size() - 4096; at += 2048) {
        float peak = 0.0f;
        for (std::size_t i = at; i < at + 2048; ++i) {
            peak = std::max(peak, std::fabs(samples[i]));
        }
        peaks.push_back(peak);
    }
    ASSERT_FALSE(peaks.empty());
    // Puts the median in the middle position without sorting the rest.
    std::nth_element(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(peaks.size() / 2),
                     peaks.end());
    EXPECT_NEAR(peaks[peaks.size() / 2], 0.5f, 0.05f);

    CapturedStdout out;
    file.playAtTime(0.0);
    EXPECT_EQ(out.text(), "") << "playback opens the output device";
    // Gives playback some real time, so that the stop() below is called on a player that has been
    // started.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    file.stop();  // stops playback

    EXPECT_EQ(trim(file, 0.5), 1);
    EXPECT_EQ(file.url->filename(), "recording-trimmed.m4a");
    // The offset of 0.5 s removes 11025 frames. The declared length must match to within one
    // frame, while the player's duration below may be off by an AAC frame of 1024 samples.
    EXPECT_NEAR(static_cast<double>(declaredFrames(*file.url)), static_cast<double>(frames - 11025),
                1.0);
    EXPECT_NEAR(file.duration() * 22050.0, static_cast<double>(frames - 11025), 1024.0);
}

}  // namespace
}  // namespace kadro
