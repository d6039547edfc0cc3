// Common file formats, rates and channel layouts through the loader.

#include <gtest/gtest.h>

#include <cmath>

#include "audio/audio_loader.h"
#include "platform/media/testing/audio_test_files.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

namespace mt = media::testing;

TEST(AudioFormats, EveryCommonFormatLoadsAsMono22050) {
    struct Case {
        const char* name;
        const char* encoder;  // nullptr: a WAV file written directly
        int rate;
        int channels;
    };
    const double seconds = 2.0;
    testing::TemporaryDirectory dir;
    for (const Case& c :
         {Case{"mono22050.wav", nullptr, 22050, 1}, Case{"stereo44100.wav", nullptr, 44100, 2},
          Case{"stereo44100.mp3", "libmp3lame", 44100, 2},
          Case{"stereo48000.flac", "flac", 48000, 2},
          Case{"stereo44100.ogg", "libvorbis", 44100, 2}, Case{"mono48000.m4a", "aac", 48000, 1},
          Case{"stereo22050.mp3", "libmp3lame", 22050, 2}}) {
        // A 440 Hz tone in the left channel and silence in the right: the mono mix is the
        // channel mean, half the tone's level.
        mt::Channels channels{mt::sineWave(440.0, seconds, c.rate, 0.5f)};
        if (c.channels == 2) {
            channels.emplace_back(channels.front().size(), 0.0f);
        }
        const auto path = dir.path() / c.name;
        if (c.encoder == nullptr) {
            mt::writeWav(path, channels, c.rate);
        } else {
            mt::writeEncoded(path, channels, c.rate, c.encoder, 192000);
        }
        testing::CapturedStdout quiet;  // MP3 edge trimming prints its lines
        const std::vector<float> samples = AudioLoader().loadAudio(path);
        quiet.text();
        const double expected = seconds * AudioLoader::targetSampleRate;
        EXPECT_NEAR(static_cast<double>(samples.size()), expected, 2048.0) << c.name;
        const double level = c.channels == 2 ? 0.25 : 0.5;
        EXPECT_NEAR(mt::rms(mt::middle(samples)), level / std::sqrt(2.0), 0.05 * level) << c.name;
        EXPECT_NEAR(mt::toneFrequency(mt::middle(samples), AudioLoader::targetSampleRate), 440.0,
                    2.0)
            << c.name;
    }
}

}  // namespace
}  // namespace kadro
