/*
 * Drives AudioFileWriter and exportAudioTimeRange() through real files and judges them by decoding
 * the result again. writeFile() produces a source, decodeAll() reads it back through
 * MonoBlockReader, and declaredFrames() takes the length the container states, so a wrong index
 * and wrong samples show up separately. Float samples are compared exactly, AAC within a tolerance
 * because the codec is lossy. One test kills a forked child before it finishes its file, to check
 * what is left on disk.
 */
#include "platform/media/audio_file_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <numeric>

#include "platform/media/asset_export.h"
#include "platform/media/media_asset.h"
#include "platform/media/mono_block_reader.h"
#include "testing/test_support.h"

namespace kadro::media {
namespace {

using kadro::testing::TemporaryDirectory;

// Problems are reported with EXPECT, as gtest's ASSERT macros need a void function. A file that
// does not open gives an empty vector, which the callers' size checks catch.
std::vector<float> decodeAll(const std::filesystem::path& file, double rate) {
    auto reader = MonoBlockReader::open(file, rate);
    EXPECT_TRUE(reader.ok()) << (reader.ok() ? "" : reader.error().description);
    std::vector<float> samples;
    if (!reader) {
        return samples;
    }
    while (auto block = reader->nextBlock()) {
        samples.insert(samples.end(), block->begin(), block->end());
    }
    // The loop ends when no block comes, whatever the cause, so the status has to confirm that the
    // file was read to its end.
    EXPECT_EQ(reader->status(), MonoBlockReader::Status::completed) << reader->failure();
    return samples;
}

// Distinct values, so that a sample out of place or altered shows.
std::vector<float> ramp(std::size_t count, float scale = 1e-5f) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] =
            std::sin(static_cast<float>(i) * 0.01f) * 0.5f + static_cast<float>(i) * scale * 1e-3f;
    }
    return samples;
}

// The sizes repeat until the samples run out, so the list must not be empty and needs a size above
// zero. The uneven sizes of writeFile() make blocks straddle encoder frames: with AAC frames of
// 1024 samples, 512 + 1 leave 511 free, and the next 4000 fill those, three whole frames and 417
// samples of a fourth.
void writeInBlocks(AudioFileWriter& writer, const std::vector<float>& samples,
                   std::initializer_list<std::size_t> sizes) {
    std::size_t at = 0;
    auto size = sizes.begin();
    while (at < samples.size()) {
        const std::size_t n = std::min(*size, samples.size() - at);
        // A failed ASSERT leaves only this helper; writeFile() then notices the shortfall in
        // framesWritten().
        ASSERT_FALSE(writer.write(std::span(samples).subspan(at, n)).has_value());
        at += n;
        if (++size == sizes.end()) {
            size = sizes.begin();
        }
    }
}

std::filesystem::path writeFile(const std::filesystem::path& file, AudioFileKind kind,
                                const std::vector<float>& samples, double rate) {
    auto writer = AudioFileWriter::create(file, kind, rate);
    EXPECT_TRUE(writer.ok()) << (writer.ok() ? "" : writer.error().description);
    if (writer) {
        writeInBlocks(**writer, samples, {512, 1, 4000, 333});
        EXPECT_FALSE((*writer)->finish().has_value());
        EXPECT_EQ((*writer)->framesWritten(), static_cast<int64_t>(samples.size()));
    }
    return file;
}

int64_t declaredFrames(const std::filesystem::path& file) {
    auto asset = probeMediaAsset(file);
    EXPECT_TRUE(asset.ok());
    if (!asset || asset->audioTracks.empty()) {
        // No sample count equals -1, so a missing track or length fails the caller's comparison.
        return -1;
    }
    return asset->audioTracks.front().declaredFrameCount().value_or(-1);
}

TEST(AudioFileWriter, FloatFileUnderAnM4aNameReadsBackBitForBit) {
    for (const double rate : {22050.0, 44100.0, 8000.0}) {
        TemporaryDirectory dir;
        // 1.37 s does not end on a whole second: at 22050 Hz it is 30208 samples, so the last
        // fragment is a partial one.
        const auto samples = ramp(static_cast<std::size_t>(rate * 1.37));
        const auto file =
            writeFile(dir.path() / "take.m4a", AudioFileKind::floatPCM, samples, rate);
        EXPECT_EQ(declaredFrames(file), static_cast<int64_t>(samples.size())) << rate;
        const auto back = decodeAll(file, rate);
        ASSERT_EQ(back.size(), samples.size()) << rate;
        EXPECT_TRUE(std::equal(back.begin(), back.end(), samples.begin())) << rate;
    }
}

TEST(AudioFileWriter, AacFileDecodesToTheSamplesWritten) {
    TemporaryDirectory dir;
    const double rate = 22050.0;
    const auto samples = kadro::testing::sine(441.0, 2.0, static_cast<float>(rate), 0.5f);
    const auto file = writeFile(dir.path() / "take.m4a", AudioFileKind::aac, samples, rate);
    // The container states the exact length; a decoder may add up to one frame of padding.
    EXPECT_EQ(declaredFrames(file), static_cast<int64_t>(samples.size()));
    const auto back = decodeAll(file, rate);
    ASSERT_GE(back.size(), samples.size());
    EXPECT_LT(back.size(), samples.size() + 1024);
    // Encoder priming is compensated: the tone lines up with the source, within AAC's loss.
    double error = 0.0;
    // Two AAC frames of 1024 samples are left out at either end, where the tone starts and stops
    // abruptly and the codec follows it less closely.
    for (std::size_t i = 2048; i < samples.size() - 2048; ++i) {
        error = std::max(error, static_cast<double>(std::fabs(back[i] - samples[i])));
    }
    EXPECT_LT(error, 0.05);
}

// A writer killed mid-file (SIGKILL: nothing runs after it) leaves a file that plays
// up to its last whole fragment, which is at most about a second behind.
TEST(AudioFileWriter, AKilledWriterLeavesAPlayableFile) {
    for (const AudioFileKind kind : {AudioFileKind::floatPCM, AudioFileKind::aac}) {
        SCOPED_TRACE(kind == AudioFileKind::aac ? "aac" : "float");
        TemporaryDirectory dir;
        const auto file = dir.path() / "take.m4a";
        constexpr double rate = 22050.0;
        constexpr double seconds = 6.0;
        // The pipe lets the child say when it has handed over its samples, so the moment of the
        // kill does not depend on a sleep.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // The writer stays in scope until the kill. Were it destroyed earlier, its destructor
            // would call finish() and the test would see a completed file.
            auto writer = AudioFileWriter::create(file, kind, rate);
            if (writer) {
                const auto samples = ramp(static_cast<std::size_t>(rate * seconds));
                for (std::size_t at = 0; at < samples.size(); at += 512) {
                    (void)(*writer)->write(std::span(samples).subspan(
                        at, std::min<std::size_t>(512, samples.size() - at)));
                }
            }
            // Sent even when the writer could not be created, so the parent is not left waiting;
            // the checks on the file fail instead.
            const char done = 1;
            (void)!::write(ready[1], &done, 1);
            ::pause();  // killed here, before finish()
            ::_exit(0);
        }
        ::close(ready[1]);
        char done = 0;
        // Blocks until the child has written. The parent has closed its own write end, so a child
        // that dies early gives end of file and a result of 0 here, not a hang.
        EXPECT_EQ(::read(ready[0], &done, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        auto reader = MonoBlockReader::open(file, rate);
        ASSERT_TRUE(reader.ok()) << reader.error().description;
        std::size_t decoded = 0;
        while (auto block = reader->nextBlock()) {
            decoded += block->size();
        }
        // Six seconds are 132300 samples. At least 105840 must be there, which allows for a lost
        // fragment and a little more, and at most 134505, which leaves room for codec padding.
        EXPECT_GE(static_cast<double>(decoded), (seconds - 1.2) * rate);
        EXPECT_LE(static_cast<double>(decoded), (seconds + 0.1) * rate);
    }
}

TEST(AudioFileWriter, RefusesWhatItCannotWrite) {
    TemporaryDirectory dir;
    struct Case {
        const char* name;
        std::filesystem::path file;
        double rate;
    } cases[] = {
        {"no such folder", dir.path() / "missing" / "a.m4a", 22050.0},
        {"rate too low", dir.path() / "a.m4a", 10.0},
        {"rate not a number", dir.path() / "b.m4a", std::nan("")},
    };
    for (const auto& c : cases) {
        // The missing folder is noticed only when the file is created, after the encoder has been
        // set up, so the two kinds reach that error by different paths.
        for (const auto kind : {AudioFileKind::floatPCM, AudioFileKind::aac}) {
            auto writer = AudioFileWriter::create(c.file, kind, c.rate);
            EXPECT_FALSE(writer.ok()) << c.name;
            if (!writer) {
                EXPECT_NE(writer.error().description.find(c.file.filename().string()),
                          std::string::npos)
                    << c.name << ": " << writer.error().description;
            }
        }
    }
    auto writer =
        AudioFileWriter::create(dir.path() / "done.m4a", AudioFileKind::floatPCM, 22050.0);
    ASSERT_TRUE(writer.ok());
    EXPECT_FALSE((*writer)->finish().has_value());
    const float one = 1.0f;
    EXPECT_TRUE((*writer)->write(std::span(&one, 1)).has_value())
        << "a finished file takes no more";
}

// A quarter of a second is not exact in this timescale: it becomes 536870912 ticks, slightly too
// many, which at 22050 Hz lies just above sample 5512.5 and so rounds to 5513.
RationalTime seconds(double s) {
    return RationalTime{static_cast<int64_t>(std::llround(s * 0x7FFFFFFF)), 0x7FFFFFFF};
}

// The expected numbers follow from a source of 44100 samples, or 2 s: a start at 0.5 s is sample
// 11025 and leaves 33075, while an end at 9.0 s counts as 44100, so a start at 1.5 s leaves 44100
// - 33075 = 11025.
TEST(AssetExport, CutsFloatPcmToTheSample) {
    TemporaryDirectory dir;
    const double rate = 22050.0;
    const auto samples = ramp(44100);
    const auto source = writeFile(dir.path() / "take.m4a", AudioFileKind::floatPCM, samples, rate);
    struct Case {
        const char* name;
        double start, end;
        std::size_t first, count;
    } cases[] = {
        {"trim the first half second", 0.5, 2.0, 11025, 33075},
        {"a range inside", 0.25, 1.0, 5513, 16537},  // 0.25 s = 5512.5 samples: to the nearest
        {"a range past the end is cut at the end", 1.5, 9.0, 33075, 11025},
        {"everything", 0.0, 2.0, 0, 44100},
    };
    for (const auto& c : cases) {
        // The cases share one output name, so an export after the first has to replace the file
        // already there.
        const auto out = dir.path() / "trimmed.m4a";
        const auto failure = exportAudioTimeRange(source, out, {seconds(c.start), seconds(c.end)});
        ASSERT_FALSE(failure.has_value()) << c.name << ": " << failure->description;
        EXPECT_EQ(declaredFrames(out), static_cast<int64_t>(c.count)) << c.name;
        const auto back = decodeAll(out, rate);
        ASSERT_EQ(back.size(), c.count) << c.name;
        EXPECT_TRUE(std::equal(back.begin(), back.end(),
                               samples.begin() + static_cast<std::ptrdiff_t>(c.first)))
            << c.name;
    }
}

// AAC is cut between packets of 1024 samples, so the decoded length may be off by a packet or two,
// while the declared length must be within one sample of the 33075 asked for.
TEST(AssetExport, CutsAacOnItsPacketsAndKeepsItsTiming) {
    TemporaryDirectory dir;
    const double rate = 22050.0;
    const auto samples = kadro::testing::sine(441.0, 2.0, static_cast<float>(rate), 0.5f);
    const auto source = writeFile(dir.path() / "take.m4a", AudioFileKind::aac, samples, rate);
    const auto out = dir.path() / "trimmed.m4a";
    ASSERT_FALSE(exportAudioTimeRange(source, out, {seconds(0.5), seconds(2.0)}).has_value());
    const int64_t expected = 44100 - 11025;
    EXPECT_NEAR(static_cast<double>(declaredFrames(out)), static_cast<double>(expected), 1.0);
    const auto back = decodeAll(out, rate);
    EXPECT_GE(static_cast<int64_t>(back.size()), expected - 1024);
    EXPECT_LE(static_cast<int64_t>(back.size()), expected + 2048);
}

// A refused range or an unreadable source must leave nothing at the output path. The source lasts
// one second, so a start at 3.0 s lies beyond it.
TEST(AssetExport, FailsWithoutLeavingAFile) {
    TemporaryDirectory dir;
    const auto source =
        writeFile(dir.path() / "take.m4a", AudioFileKind::floatPCM, ramp(22050), 22050.0);
    const auto text = dir.path() / "notes.m4a";
    {
        std::FILE* f = std::fopen(text.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("not audio at all", f);
        std::fclose(f);
    }
    struct Case {
        const char* name;
        std::filesystem::path source;
        double start, end;
    } cases[] = {
        {"start after the end", source, 3.0, 4.0},
        {"empty range", source, 0.5, 0.5},
        {"negative start", source, -1.0, 0.5},
        {"not audio", text, 0.0, 1.0},
        {"missing source", dir.path() / "gone.m4a", 0.0, 1.0},
    };
    for (const auto& c : cases) {
        const auto out = dir.path() / "out.m4a";
        EXPECT_TRUE(
            exportAudioTimeRange(c.source, out, {seconds(c.start), seconds(c.end)}).has_value())
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }
}

}  // namespace
}  // namespace kadro::media
