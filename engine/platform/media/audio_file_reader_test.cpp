/*
 * Checks AudioFileReader against files whose samples are known, because the tests generate them
 * first. A test writes its files into its own temporary directory, opens them and compares format,
 * length and decoded samples, or the error when a file or a read has to be refused. Opening and
 * readAll() can fail separately, so their results are checked one after the other.
 */
#include "platform/media/audio_file_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/media/testing/audio_test_files.h"
#include "testing/test_support.h"

namespace kadro::media {
namespace {

class AudioFileReaderTest : public ::testing::Test {
  protected:
    std::filesystem::path file(const std::string& name) const { return directory_.path() / name; }

  private:
    // gtest builds a new fixture for each test, so no test sees the files of another.
    kadro::testing::TemporaryDirectory directory_;
};

TEST_F(AudioFileReaderTest, FloatWavComesBackBitExactPerChannel) {
    const auto left = testing::sineWave(440.0, 0.5, 44100, 0.5f);
    const auto right = testing::sineWave(660.0, 0.5, 44100, -0.25f);
    testing::writeWav(file("stereo.wav"), {left, right}, 44100);
    auto reader = AudioFileReader::open(file("stereo.wav"));
    ASSERT_TRUE(reader) << reader.error().description;
    EXPECT_EQ(reader->processingFormat().sampleRate, 44100.0);
    EXPECT_EQ(reader->processingFormat().channelCount, 2);
    EXPECT_EQ(reader->declaredLength(), static_cast<int64_t>(left.size()));
    auto buffer = reader->readAll(1u << 20);
    ASSERT_TRUE(buffer) << buffer.error().description;
    // A fatal check, since std::equal below walks left.size() samples and would run past a shorter
    // channel.
    ASSERT_EQ(buffer->frameLength(), left.size());
    EXPECT_EQ(buffer->frameCapacity(), buffer->frameLength());
    const auto decodedLeft = buffer->channel(0);
    const auto decodedRight = buffer->channel(1);
    EXPECT_TRUE(std::equal(left.begin(), left.end(), decodedLeft.begin()));
    EXPECT_TRUE(std::equal(right.begin(), right.end(), decodedRight.begin()));
}

TEST_F(AudioFileReaderTest, IntegerSamplesAreScaledToFullScaleOne) {
    testing::writeWav(file("int16.wav"), {{0.5f, -0.5f, 1.0f, -1.0f, 0.0f}}, 8000,
                      testing::WavSamples::int16);
    auto reader = AudioFileReader::open(file("int16.wav"));
    ASSERT_TRUE(reader);
    auto buffer = reader->readAll(100);
    ASSERT_TRUE(buffer);
    // In 16 bits 1.0 is stored as 32767, there being no +32768, so dividing by 32768 brings it
    // back just under one.
    const std::vector<float> expected = {16384 / 32768.0f, -16384 / 32768.0f, 32767 / 32768.0f,
                                         -32767 / 32768.0f, 0.0f};
    const auto decoded = buffer->channel(0);
    ASSERT_EQ(decoded.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ(decoded[i], expected[i]) << i;
    }
}

TEST_F(AudioFileReaderTest, LengthLimitIsEnforced) {
    testing::writeWav(file("tone.wav"), {testing::sineWave(440.0, 0.1, 8000, 0.5f)}, 8000);
    auto reader = AudioFileReader::open(file("tone.wav"));
    ASSERT_TRUE(reader);
    // 0.1 s at 8000 Hz is 800 frames, so a limit of 799 is one too few.
    const auto shortLimit = reader->readAll(799);
    ASSERT_FALSE(shortLimit);
    EXPECT_EQ(shortLimit.error().kind, MediaErrorKind::tooLong);

    // Five billion frames pass the caller's limit of UINT64_MAX but not the 32-bit frame count of
    // a buffer (4294967295), so the read must still end in tooLong.
    testing::writeOversizedWav(file("huge.wav"), 5'000'000'000ull, 8000);
    auto huge = AudioFileReader::open(file("huge.wav"));
    ASSERT_TRUE(huge) << huge.error().description;
    EXPECT_EQ(huge->declaredLength(), 5'000'000'000ll);
    const auto result = huge->readAll(UINT64_MAX);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, MediaErrorKind::tooLong);
}

TEST_F(AudioFileReaderTest, UnreadableFilesFailToOpen) {
    // The unnamed stream closes at the end of its statement, so the file is complete before it is
    // opened for reading.
    std::ofstream(file("empty.wav"), std::ios::binary);
    std::ofstream(file("text.mp3"), std::ios::binary) << "just some words\n";
    for (const char* name : {"empty.wav", "text.mp3", "missing.wav"}) {
        SCOPED_TRACE(name);
        const auto reader = AudioFileReader::open(file(name));
        ASSERT_FALSE(reader);
        EXPECT_FALSE(reader.error().description.empty());
    }
}

}  // namespace
}  // namespace kadro::media
