/*
 * Checks the converter on signals built in memory, without files. Helpers wrap channel vectors in
 * a buffer, hand it over once through a provider and repeat convert() until the stream ends,
 * gathering the output by channel. The tests use this to check timing, separation of channels and
 * independence from the output buffer's size. The remaining ones call convert() directly for dry
 * input and wrong formats, or check which formats are accepted at all.
 */
#include "platform/media/sample_rate_converter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/media/testing/audio_test_files.h"

namespace kadro::media {
namespace {

// The format is dereferenced unchecked, so callers must pass a valid rate and a supported number
// of channels.
PlanarAudioBuffer bufferOf(const std::vector<std::vector<float>>& channels, double rate) {
    auto buffer = PlanarAudioBuffer::adopt(
        *AudioFormat::make(rate, static_cast<int>(channels.size())), channels);
    EXPECT_TRUE(buffer);
    return std::move(*buffer);
}

// Hands over `input` once, then reports the end.
SampleRateConverter::InputProvider oneShot(const PlanarAudioBuffer& input) {
    // The flag is shared because a std::function can be copied, and all copies must agree that the
    // input was given. The input itself is held by reference and must outlive the provider.
    auto given = std::make_shared<bool>(false);
    return [&input, given](SampleRateConverter::InputStatus& status) -> const PlanarAudioBuffer* {
        if (*given) {
            status = SampleRateConverter::InputStatus::endOfStream;
            return nullptr;
        }
        *given = true;
        status = SampleRateConverter::InputStatus::haveData;
        return &input;
    };
}

// Converts with an output buffer of `capacity` frames until the end of the stream.
std::vector<std::vector<float>> convertAll(SampleRateConverter& converter,
                                           const PlanarAudioBuffer& input, uint32_t capacity,
                                           int* calls = nullptr) {
    auto output = PlanarAudioBuffer::allocate(converter.targetFormat(), capacity);
    // One result vector per channel. The input's count serves for the output too, since create()
    // insists that they match.
    std::vector<std::vector<float>> result(static_cast<std::size_t>(input.format().channelCount));
    const auto provider = oneShot(input);
    auto status = SampleRateConverter::Status::haveData;
    int count = 0;
    // The limit of 10000 calls makes a converter that never reports the end fail the check after
    // the loop instead of hanging the test.
    while (status == SampleRateConverter::Status::haveData && count < 10000) {
        std::string error;
        status = converter.convert(*output, provider, error);
        EXPECT_TRUE(error.empty()) << error;
        for (std::size_t c = 0; c < result.size(); ++c) {
            const auto channel = output->channel(static_cast<int>(c));
            // Each convert() call starts again at the front of the output buffer, so its content
            // is appended here before the next call replaces it. This includes the final call,
            // which can deliver frames together with endOfStream.
            result[c].insert(result[c].end(), channel.begin(), channel.end());
        }
        ++count;
    }
    EXPECT_EQ(status, SampleRateConverter::Status::endOfStream);
    if (calls != nullptr) {
        *calls = count;
    }
    return result;
}

TEST(SampleRateConverterTest, ImpulseKeepsItsTimeAcrossRates) {
    struct Case {
        double from;
        double to;
    };
    for (const Case c : {Case{44100, 22050}, Case{48000, 22050}, Case{22050, 44100}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        std::vector<float> impulse(static_cast<std::size_t>(c.from), 0.0f);  // one second
        // The impulse sits at a quarter of a second. From 44100 to 22050 Hz, index 11025 should
        // land near 5512.5, which the tolerance of one frame covers. A filter delay left in the
        // output would move the peak later.
        impulse[static_cast<std::size_t>(c.from / 4)] = 1.0f;
        const auto input = bufferOf({impulse}, c.from);
        auto converter = SampleRateConverter::create(input.format(), *AudioFormat::make(c.to, 1));
        ASSERT_TRUE(converter);
        EXPECT_EQ(converter->priming().leadingFrames, 0);
        // The 32 spare frames leave room after the expected second, so the end can be seen in the
        // same call and surplus output would show in the size check.
        const auto output = convertAll(*converter, input, static_cast<uint32_t>(c.to) + 32);
        EXPECT_NEAR(static_cast<double>(output[0].size()), c.to, 1.0);
        const auto peakAt =
            std::max_element(output[0].begin(), output[0].end()) - output[0].begin();
        EXPECT_NEAR(static_cast<double>(peakAt), c.to / 4, 1.0);
    }
}

TEST(SampleRateConverterTest, ChannelsAreResampledApart) {
    const auto tone = testing::sineWave(440.0, 1.0, 44100, 0.5f);
    // A silent channel between a tone and its inverse shows up any leak: sound from a neighbour
    // would make it non-zero.
    const auto input =
        bufferOf({tone, std::vector<float>(tone.size(), 0.0f), testing::negated(tone)}, 44100);
    auto converter = SampleRateConverter::create(input.format(), *AudioFormat::make(22050, 3));
    ASSERT_TRUE(converter);
    const auto output = convertAll(*converter, input, 22050 + 32);
    EXPECT_NEAR(testing::toneFrequency(testing::middle(output[0]), 22050), 440.0, 0.2);
    EXPECT_NEAR(testing::rms(testing::middle(output[0])) * std::numbers::sqrt2, 0.5, 0.005);
    EXPECT_EQ(testing::peak(output[1]), 0.0f);
    for (std::size_t i = 0; i < output[0].size(); ++i) {
        // Exact equality is intended: both channels go through the same filter, and changing the
        // sign of every input sample only changes the sign of the result.
        ASSERT_EQ(output[2][i], -output[0][i]) << "at " << i;
    }
}

TEST(SampleRateConverterTest, SmallOutputBufferGivesTheSameSamplesInPieces) {
    const auto tone = testing::sineWave(300.0, 0.5, 48000, 0.7f);
    const auto input = bufferOf({tone}, 48000);
    const auto target = *AudioFormat::make(22050, 1);
    // Two converters are needed because each keeps filter history and an end mark; one that has
    // finished cannot start the tone again.
    auto whole = SampleRateConverter::create(input.format(), target);
    auto pieces = SampleRateConverter::create(input.format(), target);
    ASSERT_TRUE(whole && pieces);
    int calls = 0;
    const auto expected = convertAll(*whole, input, 20000);
    const auto actual = convertAll(*pieces, input, 1000, &calls);
    // Half a second at 22050 Hz is about 11025 frames, so pieces of 1000 need roughly twelve
    // calls. This makes sure the output really was split.
    EXPECT_GT(calls, 10);
    // The comparison is exact, so a frame lost, repeated or computed differently where one output
    // buffer ends and the next begins would fail it.
    EXPECT_EQ(actual, expected);
}

TEST(SampleRateConverterTest, ReportsInputRanDryAndFormatMistakes) {
    const auto input = bufferOf({std::vector<float>(100, 0.5f)}, 44100);
    auto converter = SampleRateConverter::create(input.format(), *AudioFormat::make(22050, 1));
    ASSERT_TRUE(converter);
    auto output = PlanarAudioBuffer::allocate(*AudioFormat::make(22050, 1), 64);
    std::string error;
    const SampleRateConverter::InputProvider dry = [](SampleRateConverter::InputStatus& status) {
        status = SampleRateConverter::InputStatus::noDataNow;
        return static_cast<const PlanarAudioBuffer*>(nullptr);
    };
    // The provider is asked before anything is converted, so the output is empty. The same
    // converter is used again below, as running dry does not end the stream.
    EXPECT_EQ(converter->convert(*output, dry, error), SampleRateConverter::Status::inputRanDry);
    EXPECT_EQ(output->frameLength(), 0u);

    // The converter was made for mono at 44100 Hz; this input has the right rate but two channels,
    // so only the channel count is at fault.
    const auto stereo = bufferOf({{0.1f}, {0.2f}}, 44100);
    EXPECT_EQ(converter->convert(*output, oneShot(stereo), error),
              SampleRateConverter::Status::error);
    EXPECT_FALSE(error.empty());

    auto wrongOutput = PlanarAudioBuffer::allocate(*AudioFormat::make(44100, 1), 64);
    // Cleared so that the check below proves the message comes from this call and is not left over
    // from the stereo one.
    error.clear();
    // The output has the source rate of 44100 Hz instead of the target's 22050, which is refused
    // before the provider is asked for input.
    EXPECT_EQ(converter->convert(*wrongOutput, oneShot(input), error),
              SampleRateConverter::Status::error);
    EXPECT_FALSE(error.empty());
}

TEST(SampleRateConverterTest, CreationNeedsValidMatchingFormats) {
    // Brace initialisation skips AudioFormat::make(), so invalid formats can reach create(), which
    // has to check them itself.
    const AudioFormat mono{44100, 1};
    // Both formats are valid alone, and only their channel counts differ. The converter changes
    // the rate and does not mix channels.
    EXPECT_FALSE(SampleRateConverter::create(mono, AudioFormat{22050, 2}));
    EXPECT_FALSE(SampleRateConverter::create(AudioFormat{0, 1}, AudioFormat{22050, 1}));
    // The counts match here, so the refusal comes from the channel limit: 65 is one too many,
    // while the last case shows that 64 is accepted.
    EXPECT_FALSE(SampleRateConverter::create(AudioFormat{44100, 65}, AudioFormat{22050, 65}));
    EXPECT_FALSE(SampleRateConverter::create(AudioFormat{44100.5, 1}, AudioFormat{22050, 1}));
    EXPECT_TRUE(SampleRateConverter::create(AudioFormat{44100, 64}, AudioFormat{22050, 64}));
}

TEST(AudioFormatTest, AcceptsWholePositiveRatesAndSupportedChannelCounts) {
    EXPECT_TRUE(AudioFormat::make(22050.0, 1));
    EXPECT_TRUE(AudioFormat::make(192000.0, maxChannelCount));
    EXPECT_FALSE(AudioFormat::make(22050.0, 0));
    EXPECT_FALSE(AudioFormat::make(22050.0, maxChannelCount + 1));
    EXPECT_FALSE(AudioFormat::make(-1.0, 1));
    // Every ordering comparison with NaN is false, so a check that only refuses rates of zero or
    // less would let it through.
    EXPECT_FALSE(AudioFormat::make(std::nan(""), 1));
}

}  // namespace
}  // namespace kadro::media
