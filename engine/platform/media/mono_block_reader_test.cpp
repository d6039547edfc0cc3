/*
 * Checks the block reader end to end on files written to a temporary directory: WAV files, files
 * encoded as MP3 or AAC, and broken or unsuitable ones. Most decoding tests drain a reader into
 * one sample vector and then compare length, level, frequency or final status with values worked
 * out from the source tone. Refusal tests look at the error kind, and in some cases at the exact
 * message. The last two tests leave the reader aside and check the track information that
 * describes a file and limits what may be reserved for it.
 */
#include "platform/media/mono_block_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>

#include "platform/media/media_asset.h"
#include "platform/media/testing/audio_test_files.h"
#include "testing/test_support.h"

namespace kadro::media {
namespace {

using testing::Channels;

// What draining a reader gave. A status still unknown means that no reader was opened, so a later
// check for completed fails as well.
struct Decoded {
    std::vector<float> samples;
    MonoBlockReader::Status status = MonoBlockReader::Status::unknown;
    std::size_t blocks = 0;
};

// Copies each block before asking for the next, because a block's span is valid only until then.
// The status is read after the loop, since an absent block alone does not tell completion from
// failure or cancellation.
Decoded readAll(MonoBlockReader& reader) {
    Decoded decoded;
    while (const auto block = reader.nextBlock()) {
        // An empty block would still count as present and keep the loop going. EXPECT is used
        // because ASSERT can only return from a void function.
        EXPECT_FALSE(block->empty());
        decoded.samples.insert(decoded.samples.end(), block->begin(), block->end());
        ++decoded.blocks;
    }
    decoded.status = reader.status();
    return decoded;
}

// For tests that need only the outcome. A file that cannot be opened is recorded as a test failure
// and gives an empty result with status unknown, so the caller runs on without touching a missing
// reader.
Decoded decode(const std::filesystem::path& file, double rate = 22050.0) {
    auto reader = MonoBlockReader::open(file, rate);
    if (!reader) {
        ADD_FAILURE() << "cannot open " << file << ": " << reader.error().description;
        return {};
    }
    return readAll(reader.value());
}

// The framework builds a new fixture for each test, so file names need to be distinct only within
// one test.
class MonoBlockReaderTest : public ::testing::Test {
  protected:
    std::filesystem::path file(const std::string& name) const { return directory_.path() / name; }

  private:
    kadro::testing::TemporaryDirectory directory_;
};

// Each source must come out at the requested rate with its tone and level intact,
// whatever its own rate, channel count and codec.
TEST_F(MonoBlockReaderTest, DecodesToneAtRequestedRateWithLevelKept) {
    struct Case {
        const char* name;
        int rate;
        int channels;
        const char* encoder;  // nullptr: float WAV
        double outputRate;
    };
    const Case cases[] = {
        {"stereo44.wav", 44100, 2, nullptr, 22050.0},
        {"mono48.wav", 48000, 1, nullptr, 22050.0},
        {"mono22.wav", 22050, 1, nullptr, 22050.0},
        {"stereo44.mp3", 44100, 2, "libmp3lame", 22050.0},
        {"mono48.m4a", 48000, 1, "aac", 22050.0},
        {"upsampled.wav", 16000, 1, nullptr, 44100.0},
    };
    constexpr double seconds = 2.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tone = testing::sineWave(440.0, seconds, c.rate, 0.5f);
        // Every channel carries the same tone, so their mean is the tone itself and the amplitude
        // stays 0.5 for stereo as for mono.
        const Channels channels(static_cast<std::size_t>(c.channels), tone);
        if (c.encoder == nullptr) {
            testing::writeWav(file(c.name), channels, c.rate);
        } else {
            testing::writeEncoded(file(c.name), channels, c.rate, c.encoder);
        }
        auto reader = MonoBlockReader::open(file(c.name), c.outputRate);
        ASSERT_TRUE(reader) << reader.error().description;
        // The track must describe the source, not the requested output: for stereo44.wav that is
        // 44100 Hz and two channels, although the reader delivers mono at 22050 Hz.
        EXPECT_EQ(reader->track().sampleRate, c.rate);
        EXPECT_EQ(reader->track().channelCount, c.channels);
        EXPECT_EQ(reader->track().isMP3, std::string(c.name).ends_with(".mp3"));
        const Decoded decoded = readAll(reader.value());
        EXPECT_EQ(decoded.status, MonoBlockReader::Status::completed);
        // Two seconds give 44100 samples at 22050 Hz and 88200 at 44100 Hz. WAV sources may miss
        // this by 2 samples, encoded ones by 5 percent of a second, which is about 1102 samples at
        // 22050 Hz.
        const double expected = seconds * c.outputRate;
        // Compressed formats may add up to a frame of padding at the end.
        EXPECT_NEAR(static_cast<double>(decoded.samples.size()), expected,
                    c.encoder == nullptr ? 2.0 : 0.05 * c.outputRate);
        const auto steady = testing::middle(decoded.samples);
        EXPECT_NEAR(testing::toneFrequency(steady, c.outputRate), 440.0, 0.5);
        // A sine's amplitude is its RMS times the square root of two: an RMS of about 0.3536 gives
        // back 0.5. The RMS covers many samples, so it does not depend on one landing exactly on a
        // crest.
        EXPECT_NEAR(testing::rms(steady) * std::numbers::sqrt2, 0.5, 0.01);
    }
}

TEST_F(MonoBlockReaderTest, MixesChannelsToTheirMean) {
    const auto tone = testing::sineWave(440.0, 1.0, 44100, 0.8f);
    struct Case {
        const char* name;
        Channels channels;
        double expectedAmplitude;
    };
    // The amplitudes follow from dividing by the channel count: (0.8 - 0.8) / 2 = 0, (0.8 + 0) / 2
    // = 0.4 and (0.8 + 0.8 + 0) / 3, about 0.533. The third case catches a mix that always halves,
    // which would give 0.8.
    const Case cases[] = {
        {"opposite.wav", {tone, testing::negated(tone)}, 0.0},
        {"left-only.wav", {tone, std::vector<float>(tone.size(), 0.0f)}, 0.4},
        {"three.wav", {tone, tone, std::vector<float>(tone.size(), 0.0f)}, 0.8 * 2.0 / 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::writeWav(file(c.name), c.channels, 44100);
        const Decoded decoded = decode(file(c.name));
        ASSERT_EQ(decoded.status, MonoBlockReader::Status::completed);
        EXPECT_NEAR(testing::peak(testing::middle(decoded.samples)), c.expectedAmplitude, 0.01);
    }
}

// With equal rates and one channel neither resampling nor mixing may alter the signal, so samples
// are compared one by one instead of by level and frequency.
TEST_F(MonoBlockReaderTest, SameRateMonoPassesThroughUnchanged) {
    const auto tone = testing::sineWave(1000.0, 0.5, 22050, 0.25f);
    testing::writeWav(file("same.wav"), {tone}, 22050);
    const Decoded decoded = decode(file("same.wav"));
    // Must stop the test on a mismatch, because the loop below indexes the decoded samples by the
    // length of the source tone.
    ASSERT_EQ(decoded.samples.size(), tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i) {
        ASSERT_FLOAT_EQ(decoded.samples[i], tone[i]) << "at " << i;
    }
}

TEST_F(MonoBlockReaderTest, FilesThatAreNotAudioFailToOpen) {
    struct Case {
        const char* name;
        std::string content;
        MediaErrorKind kind;
    };
    // A complete 4 by 4 grey image: the header is followed by 16 bytes, one for each pixel. It
    // opens as media but holds no sound, which sets noAudioStream apart from openFailed.
    std::string pgm = "P5\n4 4\n255\n";
    pgm.append(16, '\x40');
    // The FLAC demuxer takes any file so named, and then finds no audio parameters.
    std::string noise(64 * 1024, '\0');
    // The fixed seed gives the same bytes on every run, so the demuxer's verdict on them cannot
    // change from run to run.
    std::mt19937 random(3);
    for (char& byte : noise) {
        byte = static_cast<char>(random());
    }
    const Case cases[] = {
        {"empty.mp3", "", MediaErrorKind::openFailed},
        {"text.mp3", std::string(2000, 'a') + "\nplain text, not audio\n",
         MediaErrorKind::openFailed},
        {"image.pgm", pgm, MediaErrorKind::noAudioStream},
        {"cut-header.wav", "RIFF\x24\x00\x00\x00WAVEfm", MediaErrorKind::openFailed},
        {"noise.flac", noise, MediaErrorKind::openFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the reader opens it.
        std::ofstream(file(c.name), std::ios::binary) << c.content;
        const auto reader = MonoBlockReader::open(file(c.name), 22050.0);
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().kind, c.kind);
        EXPECT_FALSE(reader.error().description.empty());
    }
    const auto missing = MonoBlockReader::open(file("missing.wav"), 22050.0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, MediaErrorKind::openFailed);
}

// Opening a named pipe would wait for a writer that never comes; it is refused unopened.
TEST_F(MonoBlockReaderTest, NamedPipesAreRefusedWithoutOpeningThem) {
    // Should the reader open the pipe after all, this test would hang rather than fail, because
    // nothing here ever writes to it.
    ASSERT_EQ(::mkfifo(file("pipe.wav").c_str(), 0600), 0);
    const auto reader = MonoBlockReader::open(file("pipe.wav"), 22050.0);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, MediaErrorKind::openFailed);
    // The message names the file without its directory, so it can be compared exactly although the
    // temporary path varies.
    EXPECT_EQ(reader.error().description,
              "The file \"pipe.wav\" could not be opened as media: it is a named pipe, not a "
              "regular file");
}

// A header's rate decides how many samples a file resamples to; outside the supported
// rates the file is refused before decoding, inside them the output lasts what the
// source lasts.
TEST_F(MonoBlockReaderTest, SourceRatesOutsideTheSupportedRangeAreRefused) {
    struct Case {
        int rate;
        bool supported;
    };
    // The pairs 999 and 1000, and 768000 and 768001, pin both ends of the range and show that the
    // limits themselves are accepted.
    const Case cases[] = {{1, false},      {7, false},   {999, false},
                          {768001, false}, {1000, true}, {768000, true}};
    constexpr double seconds = 0.1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto name = std::to_string(c.rate) + ".wav";
        const auto frames = static_cast<std::size_t>(seconds * c.rate);
        // At 1 Hz and 7 Hz a tenth of a second rounds down to no frames. At least one is written,
        // so that the refusal is due to the rate and not to an empty file.
        testing::writeWav(file(name), {std::vector<float>(std::max<std::size_t>(frames, 1), 0.25f)},
                          c.rate);
        auto reader = MonoBlockReader::open(file(name), 22050.0);
        if (!c.supported) {
            ASSERT_FALSE(reader);
            EXPECT_EQ(reader.error().kind, MediaErrorKind::unsupported);
            EXPECT_EQ(reader.error().description,
                      "The file \"" + name + "\" has an unsupported sample rate of " +
                          std::to_string(c.rate) + " Hz (supported: 1000 to 768000 Hz)");
            continue;
        }
        ASSERT_TRUE(reader) << reader.error().description;
        const Decoded decoded = readAll(reader.value());
        EXPECT_EQ(decoded.status, MonoBlockReader::Status::completed);
        // Both accepted rates last 0.1 s and so give about 2205 samples: 100 frames at 1000 Hz are
        // stretched, 76800 frames at 768000 Hz are reduced.
        EXPECT_NEAR(static_cast<double>(decoded.samples.size()), seconds * 22050.0, 2.0);
    }
}

// The source is a plain 8000 Hz tone, so only the requested rate can cause the refusal. The last
// value, 1e12, is whole and positive but does not fit a 32-bit int, and it is refused too.
TEST_F(MonoBlockReaderTest, RejectsRatesThatAreNotWholeHertz) {
    testing::writeWav(file("tone.wav"), {testing::sineWave(440.0, 0.1, 8000, 0.5f)}, 8000);
    for (const double rate : {0.0, -22050.0, 22050.5, 1e12}) {
        const auto reader = MonoBlockReader::open(file("tone.wav"), rate);
        ASSERT_FALSE(reader) << rate;
        EXPECT_EQ(reader.error().kind, MediaErrorKind::unsupported);
    }
}

// Damaged files must end in a status, with whatever could be decoded, never a crash.
TEST_F(MonoBlockReaderTest, DamagedFilesEndCleanly) {
    const auto tone = testing::sineWave(440.0, 2.0, 44100, 0.5f);
    testing::writeEncoded(file("whole.mp3"), {tone}, 44100, "libmp3lame");
    testing::writeWav(file("whole.wav"), {tone}, 44100);
    const auto mp3Size = std::filesystem::file_size(file("whole.mp3"));
    const auto wavSize = std::filesystem::file_size(file("whole.wav"));

    std::filesystem::copy_file(file("whole.mp3"), file("half.mp3"));
    std::filesystem::resize_file(file("half.mp3"), mp3Size / 2);
    std::filesystem::copy_file(file("whole.wav"), file("half.wav"));
    // Only the data is cut. The header still declares two seconds, so the reader meets the end of
    // the file earlier than announced.
    std::filesystem::resize_file(file("half.wav"), wavSize / 2);
    std::filesystem::copy_file(file("whole.mp3"), file("scribbled.mp3"));
    {
        // Opening for both reading and writing keeps the existing content, where writing alone
        // would empty the file. The enclosing block closes the stream, so the noise is on disk
        // before decoding starts.
        std::fstream scribble(file("scribbled.mp3"),
                              std::ios::in | std::ios::out | std::ios::binary);
        scribble.seekp(static_cast<std::streamoff>(mp3Size / 3));
        const std::vector<float> noise = kadro::testing::whiteNoise(2000, 1.0f, 7);
        // The floats are written as raw bytes, 2000 times 4, so 8000 bytes from one third of the
        // file onwards are replaced.
        scribble.write(reinterpret_cast<const char*>(noise.data()),
                       static_cast<std::streamsize>(noise.size() * sizeof(float)));
    }

    struct Case {
        const char* name;
        double minimumSeconds;
        double maximumSeconds;
    };
    // Half of a two-second file should give about one second, with a wider margin for the MP3 than
    // for the WAV. The scribbled file has intact data before the noise and may lose at most half a
    // second.
    const Case cases[] = {
        {"half.mp3", 0.8, 1.2},
        {"half.wav", 0.9, 1.1},
        {"scribbled.mp3", 1.5, 2.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded decoded = decode(file(c.name));
        EXPECT_EQ(decoded.status, MonoBlockReader::Status::completed);
        const double seconds = static_cast<double>(decoded.samples.size()) / 22050.0;
        EXPECT_GE(seconds, c.minimumSeconds);
        EXPECT_LE(seconds, c.maximumSeconds);
        // Noise read as audio data may decode to bursts louder than the tone. The limit allows
        // four times its amplitude of 0.5.
        EXPECT_LE(testing::peak(decoded.samples), 2.0f);
    }
}

TEST_F(MonoBlockReaderTest, CancelStopsDelivery) {
    testing::writeWav(file("tone.wav"), {testing::sineWave(440.0, 1.0, 44100, 0.5f)}, 44100);
    auto reader = MonoBlockReader::open(file("tone.wav"), 22050.0);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->status(), MonoBlockReader::Status::reading);
    // Taking one block first makes the cancellation fall in the middle of reading and not before
    // it.
    ASSERT_TRUE(reader->nextBlock());
    reader->cancel();
    EXPECT_EQ(reader->status(), MonoBlockReader::Status::cancelled);
    EXPECT_FALSE(reader->nextBlock());
    // Asking again after cancel() must not turn the status into completed, or a caller would take
    // a stopped read for a finished one.
    EXPECT_EQ(reader->status(), MonoBlockReader::Status::cancelled);
}

// A file with a valid header and no samples is a success, not an error. The completed status also
// shows that it was opened, since decode() would otherwise leave it unknown.
TEST_F(MonoBlockReaderTest, EmptyAudioStreamCompletesWithoutBlocks) {
    testing::writeWav(file("empty-data.wav"), {std::vector<float>{}}, 44100);
    const Decoded decoded = decode(file("empty-data.wav"));
    EXPECT_EQ(decoded.status, MonoBlockReader::Status::completed);
    EXPECT_EQ(decoded.blocks, 0u);
}

TEST_F(MonoBlockReaderTest, ProbeReportsRationalDurationAndTracks) {
    testing::writeWav(file("two-seconds.wav"),
                      Channels(2, testing::sineWave(440.0, 2.0, 44100, 0.5f)), 44100);
    const auto asset = probeMediaAsset(file("two-seconds.wav"));
    ASSERT_TRUE(asset) << asset.error().description;
    ASSERT_EQ(asset->audioTracks.size(), 1u);
    const AudioTrackInfo& track = asset->audioTracks.front();
    ASSERT_TRUE(track.duration);
    EXPECT_DOUBLE_EQ(track.duration->seconds(), 2.0);
    // Frames are counted once for all channels: 2 s at 44100 Hz are 88200 frames, although the
    // stereo file stores 176400 samples.
    EXPECT_EQ(track.declaredFrameCount(), 88200);
    EXPECT_EQ(track.fileBytes, std::filesystem::file_size(file("two-seconds.wav")));
    // With two 4-byte samples per frame the file has more bytes than frames, so the limit by file
    // size leaves the declared count as it is.
    EXPECT_EQ(track.plausibleFrameCount(), 88200);
    EXPECT_EQ(track.codecName, "pcm_f32le");
    ASSERT_TRUE(asset->duration);
    EXPECT_NEAR(asset->duration->seconds(), 2.0, 1e-6);

    std::string pgm = "P5\n4 4\n255\n";
    pgm.append(16, '\x40');
    std::ofstream(file("image.pgm"), std::ios::binary) << pgm;
    const auto image = probeMediaAsset(file("image.pgm"));
    // Probing an image succeeds with an empty track list, whereas opening it with the reader fails
    // with noAudioStream.
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->audioTracks.empty());
}

// What is reserved before decoding follows the header only as far as the file's size
// allows: a tiny file claiming days of audio must not reserve hundreds of megabytes.
TEST(AudioTrackInfo, PlausibleFramesAreBoundedByTheFileSize) {
    struct Case {
        const char* name;
        std::optional<int64_t> durationSeconds;  // at 44100 Hz
        std::optional<uint64_t> fileBytes;
        std::optional<int64_t> expected;
    };
    // The MP3 case needs 7,938,000 frames from 2,900,000 bytes, about 2.7 per byte, and must not
    // be cut. Twelve days would be some 45.7 billion frames, so there the 46 bytes decide. With
    // the largest file size, multiplying by the frames per byte would wrap around in 64 bits; the
    // duration must win instead. Without a size the duration stands alone, and without a duration
    // there is no estimate.
    const Case cases[] = {
        {"no duration", std::nullopt, 1000, std::nullopt},
        {"no file size", 60, std::nullopt, 60 * 44100},
        {"a three-minute MP3", 180, 2'900'000, 180 * 44100},
        {"46 bytes claiming twelve days", 1'036'800, 46, 46 * AudioTrackInfo::maxFramesPerByte},
        {"an empty file", 10, 0, 0},
        {"a size beyond any product", 60, std::numeric_limits<uint64_t>::max(), 60 * 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioTrackInfo track;
        track.sampleRate = 44100.0;
        if (c.durationSeconds) {
            track.duration = RationalTime{*c.durationSeconds, 1};
        }
        track.fileBytes = c.fileBytes;
        EXPECT_EQ(track.plausibleFrameCount(), c.expected);
    }
}

}  // namespace
}  // namespace kadro::media
