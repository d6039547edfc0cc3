/*
 * Checks the sample count arithmetic on its own, then loading from end to end with real files in a
 * temporary directory. loadContext() starts a load, runs the main queue on the test's own thread
 * until the completion arrives, and records how it was called. The tests compare that record and
 * the captured standard output with what a success or each kind of failure must leave.
 */
#include "audio/audio_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "platform/main_queue.h"
#include "platform/media/audio_file_writer.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

using kadro::testing::CapturedStdout;
using kadro::testing::TemporaryDirectory;

// What the completion saw. The count is kept beside the flag so that a second call shows, and
// beforeReturn tells a call made inside load() from a later one.
struct Outcome {
    bool called = false;
    int calls = 0;
    std::shared_ptr<KadroAudioContext> context;
    std::thread::id thread;
    bool beforeReturn = false;
};

// Loads and drains the main queue until the completion has run.
Outcome loadContext(const std::filesystem::path& file) {
    auto outcome = std::make_shared<Outcome>();
    bool returned = false;
    KadroAudioContext::load(file, [outcome, &returned](std::shared_ptr<KadroAudioContext> context) {
        outcome->called = true;
        ++outcome->calls;
        outcome->context = std::move(context);
        outcome->thread = std::this_thread::get_id();
        // True only while load() is still running, since the flag is set right after it returns.
        outcome->beforeReturn = !returned;
    });
    returned = true;
    // A completion that never comes ends the wait after 10 s with called still false, so the test
    // fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!outcome->called && std::chrono::steady_clock::now() < deadline) {
        MainQueue::shared().runFor(std::chrono::milliseconds(5));
    }
    // Runs what is still queued, so that a second completion would be counted.
    MainQueue::shared().drain();
    return *outcome;
}

// A failed ASSERT leaves only this helper; the calling test goes on.
void writeFloatFile(const std::filesystem::path& file, double rate, std::size_t frames) {
    auto writer = media::AudioFileWriter::create(file, media::AudioFileKind::floatPCM, rate);
    ASSERT_TRUE(writer.ok());
    std::vector<float> samples(frames, 0.25f);
    ASSERT_FALSE((*writer)->write(samples).has_value());
    ASSERT_FALSE((*writer)->finish().has_value());
}

TEST(KadroAudioContext, SampleCountTruncatesTheRationalDuration) {
    struct Case {
        const char* name;
        media::RationalTime duration;
        double rate;
        // Absent where no count can be given. 3/2 s at 22050 Hz is 3 * 22050 / 2 = 33075. With a
        // timescale of 0, 110250 / 0 is infinite, and the longest duration times 96000 is far
        // above 2^63.
        std::optional<int64_t> expected;
    } cases[] = {
        {"two seconds at 44100", {88200, 44100}, 44100.0, 88200},
        {"1000001/1000000 s at 22050 truncates 22050.02205", {1000001, 1000000}, 22050.0, 22050},
        {"a rate that differs from the timescale", {3, 2}, 22050.0, 33075},
        {"zero", {0, 600}, 48000.0, 0},
        {"a timescale of zero", {5, 0}, 22050.0, std::nullopt},
        {"too long for 64 bits", {std::numeric_limits<int64_t>::max(), 1}, 96000.0, std::nullopt},
        {"a rate that is not a number", {1, 1}, std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KadroAudioContext::sampleCount(c.duration, c.rate), c.expected) << c.name;
    }
}

TEST(KadroAudioContext, LoadsTheFirstAudioTrackOnTheMainQueue) {
    TemporaryDirectory dir;
    const auto file = dir.path() / "two-seconds.m4a";
    writeFloatFile(file, 44100.0, 88200);
    // Starts after the file is written, so only what loading prints is captured.
    CapturedStdout out;
    const Outcome outcome = loadContext(file);
    EXPECT_EQ(out.text(), "");
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.beforeReturn) << "the completion is asynchronous";
    // loadContext() runs the queue on this thread, so a completion called from a loading thread
    // would show a different id.
    EXPECT_EQ(outcome.thread, std::this_thread::get_id())
        << "on the thread draining the main queue";
    ASSERT_TRUE(outcome.context);
    EXPECT_EQ(outcome.context->totalSamples, 88200);
    EXPECT_EQ(outcome.context->sampleRate, 44100.0);
    EXPECT_EQ(outcome.context->audioURL, file);
    EXPECT_EQ(outcome.context->asset->duration().seconds(), 2.0);
    EXPECT_TRUE(outcome.context->assetTrack);
    // Changing the rate leaves the count as it was.
    outcome.context->sampleRate = 22050.0;
    EXPECT_EQ(outcome.context->totalSamples, 88200);
}

TEST(KadroAudioContext, FailuresHandNothingWithTheirLine) {
    TemporaryDirectory dir;
    const auto image = dir.path() / "image.pgm";
    const auto text = dir.path() / "notes.m4a";
    {
        // A small image with 4 x 4 = 16 bytes of pixels: media that opens but has no audio track.
        // Each stream is a temporary, closed at the end of its statement, so the files are
        // complete before they are loaded.
        std::ofstream(image, std::ios::binary) << "P5\n4 4\n255\n" << std::string(16, '\x40');
        std::ofstream(text) << "this is not audio";
    }
    struct Case {
        const char* name;
        std::filesystem::path file;
        std::string line;
        // Whether the handler runs before load() returns: so for a file found to have no audio
        // track, but not for one whose duration fails to load.
        bool synchronous;
    } cases[] = {
        {"a media file without audio", image, "KadroAudioContext failed to load AVAssetTrack",
         true},
        {"a file that is not media", text, "KadroAudioContext could not load asset: ", false},
        {"a missing file", dir.path() / "gone.m4a",
         "KadroAudioContext could not load asset: ", false},
    };
    for (const auto& c : cases) {
        CapturedStdout out;
        const Outcome outcome = loadContext(c.file);
        const auto lines = kadro::testing::splitLines(out.text());
        // Exactly one line for each failure; the ASSERT also guards the reads of lines[0] below.
        ASSERT_EQ(lines.size(), 1u) << c.name << ": " << out.text();
        if (c.synchronous) {
            EXPECT_EQ(lines[0], c.line) << c.name;
        } else {
            // The prefix, then the reason.
            EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << c.name << ": " << lines[0];
            // Longer than the prefix, so some reason must follow; its wording is left open.
            EXPECT_GT(lines[0].size(), c.line.size()) << c.name;
        }
        EXPECT_EQ(outcome.calls, 1) << c.name;
        EXPECT_FALSE(outcome.context) << c.name;
        EXPECT_EQ(outcome.beforeReturn, c.synchronous) << c.name;
    }
}

}  // namespace
}  // namespace kadro
