#include "platform/devices/audio_devices.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/devices/audio_player.h"
#include "platform/devices/capture_session.h"
#include "platform/media/audio_file_writer.h"
#include "testing/jack_server.h"
#include "testing/test_support.h"

namespace kadro::devices {
namespace {

using kadro::testing::JackDummyServer;
using kadro::testing::JackLoopPlayer;

TEST(AudioDevices, ApiNamesRoundTrip) {
    for (const AudioApi api : apiPreference) {
        EXPECT_EQ(audioApiNamed(keyName(api)), api);
        EXPECT_FALSE(displayName(api).empty());
    }
    EXPECT_FALSE(audioApiNamed("coreaudio"));
    EXPECT_FALSE(audioApiNamed(""));
}

TEST(AudioDevices, NoServerIsOneClearReason) {
    setenv("JACK_DEFAULT_SERVER", ("kadro-no-server-" + std::to_string(getpid())).c_str(), 1);
    kadro::testing::CapturedStdout out;
    EXPECT_TRUE(listAudioDevices(AudioApi::jack).empty());
    for (const auto direction : {StreamDirection::capture, StreamDirection::playback}) {
        auto stream =
            AudioStream::open({.direction = direction, .api = AudioApi::jack}, nullptr, nullptr);
        ASSERT_FALSE(stream.ok());
        const std::string& why = stream.error().description;
        EXPECT_NE(why.find("JACK"), std::string::npos) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    }
    EXPECT_EQ(out.text(), "") << "the libraries' own lines stay silent";
    unsetenv("JACK_DEFAULT_SERVER");
}

// Frequency of a tone from its rising zero crossings, as the median over windows of
// 2000 samples a quarter window apart, so that one glitch (a late cycle on a loaded
// machine) spoils a minority of the windows: the four that hold it, of the 15 or more
// that half a second of tone gives.
double toneFrequency(const std::vector<float>& samples, double rate) {
    std::vector<double> estimates;
    for (std::size_t start = 0; start + 2000 <= samples.size(); start += 500) {
        std::vector<std::size_t> crossings;
        for (std::size_t i = start + 1; i < start + 2000; ++i) {
            if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
                crossings.push_back(i);
            }
        }
        if (crossings.size() >= 2) {
            estimates.push_back(static_cast<double>(crossings.size() - 1) * rate /
                                static_cast<double>(crossings.back() - crossings.front()));
        }
    }
    if (estimates.empty()) {
        return 0.0;
    }
    std::nth_element(estimates.begin(),
                     estimates.begin() + static_cast<std::ptrdiff_t>(estimates.size() / 2),
                     estimates.end());
    return estimates[estimates.size() / 2];
}

// Collects what a capture session delivers.
// Every playback buffer is made safe before a device gets it.
TEST(OutputSafety, ZeroesWhatIsNotFiniteAndClampsTheRest) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        float out;
    } cases[] = {{0.25f, 0.25f},  {-1.0f, -1.0f},        {1.5f, 1.0f},
                 {-3e38f, -1.0f}, {3e38f, 1.0f},         {inf, 0.0f},
                 {-inf, 0.0f},    {std::nanf(""), 0.0f}, {-0.0f, -0.0f}};
    std::vector<float> buffer;
    for (const auto& c : cases) {
        buffer.push_back(c.in);
    }
    makeSafeForOutput(buffer);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], cases[i].out) << "sample " << i << " was " << cases[i].in;
    }
}

struct Collected {
    std::mutex mutex;
    std::vector<float> samples;
    CaptureSession::Consumer consumer() {
        return [this](std::span<const float> block) {
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), block.begin(), block.end());
        };
    }
    std::vector<float> take() {
        std::lock_guard lock(mutex);
        return samples;
    }
};

class DevicesOnJack : public ::testing::TestWithParam<unsigned> {
  protected:
    void SetUp() override {
        std::string why;
        server_ = JackDummyServer::start(GetParam(), 256, why);
        if (!server_) {
            if (std::getenv("KADRO_REQUIRE_JACK") != nullptr) {
                FAIL() << "no JACK server: " << why;
            }
            GTEST_SKIP() << "no JACK dummy server can start here (" << why << ")";
        }
        // A loop of exactly 100 periods of 441 Hz at the server's rate.
        const double rate = GetParam();
        std::vector<float> tone(static_cast<std::size_t>(rate * 100.0 / 441.0 + 0.5));
        for (std::size_t i = 0; i < tone.size(); ++i) {
            tone[i] = 0.5f * static_cast<float>(
                                 std::sin(2.0 * M_PI * 441.0 * static_cast<double>(i) / rate));
        }
        loop_ = JackLoopPlayer::start("kadro-test-loop", tone, why);
        ASSERT_TRUE(loop_) << why;
    }
    void TearDown() override {
        loop_.reset();
        server_.reset();
    }
    std::unique_ptr<JackDummyServer> server_;
    std::unique_ptr<JackLoopPlayer> loop_;
};

TEST_P(DevicesOnJack, ListsTheServerAndItsClients) {
    const auto devices = listAudioDevices(AudioApi::jack);
    bool system = false;
    bool loop = false;
    for (const auto& device : devices) {
        EXPECT_EQ(device.api, AudioApi::jack);
        if (device.name == "system") {
            system = device.inputChannels > 0 && device.outputChannels > 0;
        }
        if (device.name == loop_->clientName()) {
            loop = device.inputChannels == 1;
        }
    }
    EXPECT_TRUE(system);
    EXPECT_TRUE(loop) << "a client's outputs are a capture device";
}

TEST_P(DevicesOnJack, CaptureDeliversTheDeviceAtTheRateAskedFor) {
    Collected collected;
    auto session = CaptureSession::open({.api = AudioApi::jack,
                                         .deviceName = "kadro-test",
                                         .sampleRate = 22050.0,
                                         .bufferFrames = 256},
                                        collected.consumer());
    ASSERT_TRUE(session.ok()) << session.error().description;
    EXPECT_EQ((*session)->stream().deviceName(), loop_->clientName())
        << "a unique part of a name will do";
    EXPECT_EQ((*session)->stream().sampleRate(), GetParam()) << "the server's rate";
    ASSERT_FALSE((*session)->start().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    (*session)->stop();
    const auto samples = collected.take();
    EXPECT_EQ((*session)->samplesDelivered(), static_cast<int64_t>(samples.size()));
    EXPECT_EQ((*session)->samplesDropped(), 0);
    ASSERT_GT(samples.size(), 4096u);
    EXPECT_NEAR(toneFrequency({samples.begin() + 1024, samples.end() - 1024}, 22050.0), 441.0, 1.0);
}

TEST_P(DevicesOnJack, PlayerPlaysAFileThatACaptureHears) {
    kadro::testing::TemporaryDirectory dir;
    const auto file = dir.path() / "tone.m4a";
    {
        auto writer = media::AudioFileWriter::create(file, media::AudioFileKind::floatPCM, 22050.0);
        ASSERT_TRUE(writer.ok());
        ASSERT_FALSE(
            (*writer)->write(kadro::testing::sine(882.0, 1.0, 22050.0f, 0.25f)).has_value());
    }
    auto player = AudioPlayer::create(file, {.api = AudioApi::jack});
    ASSERT_TRUE(player.ok()) << player.error().description;
    EXPECT_DOUBLE_EQ((*player)->duration(), 1.0);
    ASSERT_TRUE((*player)->prepareToPlay()) << (*player)->lastError();

    Collected collected;
    auto session = CaptureSession::open(
        {.api = AudioApi::jack, .deviceName = "kadro-player", .sampleRate = 22050.0},
        collected.consumer());
    ASSERT_TRUE(session.ok()) << session.error().description;
    ASSERT_FALSE((*session)->start().has_value());
    (*player)->setCurrentTime(0.5);
    ASSERT_TRUE((*player)->play()) << (*player)->lastError();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((*player)->isPlaying() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE((*player)->isPlaying()) << "stops at the end of the file";
    EXPECT_DOUBLE_EQ((*player)->currentTime(), 1.0);
    // The capture hears the end of the tone some buffers later, later still on a loaded
    // machine: wait until it has heard silence after it, not for a fixed time.
    auto silenceAfterTheTone = [](const std::vector<float>& heard) {
        const auto loud = std::find_if(heard.rbegin(), heard.rend(),
                                       [](float s) { return std::fabs(s) > 1e-4f; });
        return loud == heard.rend() ? std::size_t{0}
                                    : static_cast<std::size_t>(loud - heard.rbegin());
    };
    const auto heardDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (silenceAfterTheTone(collected.take()) < 4096 &&
           std::chrono::steady_clock::now() < heardDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (*session)->stop();
    std::vector<float> heard = collected.take();
    EXPECT_GE(silenceAfterTheTone(heard), 4096u) << "the end of the tone was never heard";
    // Only the sounding part: the half second from 0.5 s.
    std::vector<float> tone;
    for (float s : heard) {
        if (std::fabs(s) > 1e-4f || !tone.empty()) {
            tone.push_back(s);
        }
    }
    while (!tone.empty() && std::fabs(tone.back()) < 1e-4f) {
        tone.pop_back();
    }
    if (!kadro::testing::realTimeIsKept) {
        return;
    }
    EXPECT_NEAR(static_cast<double>(tone.size()), 11025.0, 600.0);
    // The converter rings where the sound starts; the middle is the file's tone. Played
    // at the wrong rate it would be 8 % off or more (44100 against 48000 is the nearest
    // mix-up); within 2 %, since on a loaded machine the dummy server's late cycles
    // repeat or drop a buffer of the graph now and then (878.9 and 890.0 Hz were read,
    // each once, in full sanitizer and default runs beside other tests).
    ASSERT_GT(tone.size(), 4000u);
    EXPECT_NEAR(toneFrequency({tone.begin() + 1000, tone.end() - 1000}, 22050.0), 882.0,
                0.02 * 882.0);
}

// A 16-bit PCM WAVE file of interleaved channels.
void writeWave(const std::filesystem::path& file, const std::vector<std::vector<float>>& channels,
               unsigned rate) {
    const auto count = static_cast<uint16_t>(channels.size());
    const auto frames = static_cast<uint32_t>(channels.front().size());
    const uint32_t dataBytes = frames * count * 2;
    std::string bytes;
    auto put = [&bytes](uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    bytes += "RIFF";
    put(36 + dataBytes, 4);
    bytes += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(count, 2);
    put(rate, 4);
    put(rate * count * 2, 4);
    put(count * 2, 2);
    put(16, 2);
    bytes += "data";
    put(dataBytes, 4);
    for (uint32_t i = 0; i < frames; ++i) {
        for (const auto& channel : channels) {
            put(static_cast<uint16_t>(static_cast<int16_t>(std::lround(channel[i] * 32767.0f))), 2);
        }
    }
    std::ofstream(file, std::ios::binary) << bytes;
}

// Each channel of a stereo file reaches its own port of the player, and a capture of
// both ports hears the left tone on the left and the right tone on the right.
TEST_P(DevicesOnJack, PlayerPlaysEachChannelOfAFileOnItsOwn) {
    const unsigned rate = GetParam();
    kadro::testing::TemporaryDirectory dir;
    const auto file = dir.path() / "stereo.wav";
    // At 22050 Hz: on the 48-kHz server the player converts both channels.
    writeWave(file,
              {kadro::testing::sine(441.0, 1.0, 22050.0f, 0.25f),
               kadro::testing::sine(882.0, 1.0, 22050.0f, 0.25f)},
              22050);
    auto player = AudioPlayer::create(file, {.api = AudioApi::jack});
    ASSERT_TRUE(player.ok()) << player.error().description;
    ASSERT_TRUE((*player)->prepareToPlay()) << (*player)->lastError();
    EXPECT_EQ((*player)->stream()->channels(), 2u);

    // Frames of both channels, kept by the device thread without a lock.
    std::vector<float> heard(static_cast<std::size_t>(rate) * 2 * 8);
    std::atomic<std::size_t> used{0};
    auto capture = AudioStream::open(
        {.api = AudioApi::jack,
         .deviceName = "kadro-player",
         .sampleRate = static_cast<double>(rate),
         .channels = 2,
         .clientName = "kadro-test-capture"},
        [&](std::span<const float> samples) {
            const std::size_t from = used.load(std::memory_order_relaxed);
            const std::size_t count = std::min(samples.size(), heard.size() - from);
            std::copy_n(samples.begin(), count, heard.begin() + static_cast<std::ptrdiff_t>(from));
            used.store(from + count, std::memory_order_release);
        },
        nullptr);
    ASSERT_TRUE(capture.ok()) << capture.error().description;
    EXPECT_EQ((*capture)->channels(), 2u);
    ASSERT_FALSE((*capture)->start().has_value());
    ASSERT_TRUE((*player)->play()) << (*player)->lastError();
    // Played out, and then half a second more heard: the capture runs some buffers behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((*player)->isPlaying() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::size_t atTheEnd = used.load();
    while (used.load() < std::min(heard.size(), atTheEnd + rate) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (*capture)->stop();
    (*player)->stop();
    std::vector<float> left;
    std::vector<float> right;
    for (std::size_t i = 0; i + 1 < used.load(std::memory_order_acquire); i += 2) {
        if (std::fabs(heard[i]) > 1e-4f || std::fabs(heard[i + 1]) > 1e-4f || !left.empty()) {
            left.push_back(heard[i]);
            right.push_back(heard[i + 1]);
        }
    }
    ASSERT_GT(left.size(), static_cast<std::size_t>(rate / 2)) << "the tones were heard";
    const auto peak = [](const std::vector<float>& samples) {
        float most = 0.0f;
        for (float s : samples) {
            most = std::max(most, std::fabs(s));
        }
        return most;
    };
    EXPECT_NEAR(peak(left), 0.25f, 0.02f);
    EXPECT_NEAR(peak(right), 0.25f, 0.02f) << "the right channel is not silent";
    // Not the same signal on both sides: each channel holds its own tone.
    const std::vector<float> leftMiddle(left.begin() + 1000, left.begin() + rate / 2);
    const std::vector<float> rightMiddle(right.begin() + 1000, right.begin() + rate / 2);
    EXPECT_NEAR(toneFrequency(leftMiddle, rate), 441.0, 0.02 * 441.0);
    EXPECT_NEAR(toneFrequency(rightMiddle, rate), 882.0, 0.02 * 882.0);
}

// A mono file has one port, connected to both speakers of the system's output.
TEST_P(DevicesOnJack, PlayerSendsAMonoFileToBothSpeakers) {
    kadro::testing::TemporaryDirectory dir;
    const auto file = dir.path() / "mono.wav";
    writeWave(file, {kadro::testing::sine(441.0, 0.5, 22050.0f, 0.25f)}, 22050);
    auto player = AudioPlayer::create(file, {.api = AudioApi::jack, .deviceName = "system"});
    ASSERT_TRUE(player.ok()) << player.error().description;
    ASSERT_TRUE((*player)->prepareToPlay()) << (*player)->lastError();
    EXPECT_EQ((*player)->stream()->channels(), 1u);
    jack_client_t* probe = jack_client_open("kadro-test-probe", JackNoStartServer, nullptr);
    ASSERT_NE(probe, nullptr);
    jack_port_t* port = jack_port_by_name(probe, "kadro-player:outport 0");
    ASSERT_NE(port, nullptr);
    std::vector<std::string> connected;
    if (const char** names = jack_port_get_all_connections(probe, port)) {
        for (std::size_t i = 0; names[i] != nullptr; ++i) {
            connected.emplace_back(names[i]);
        }
        jack_free(names);
    }
    jack_client_close(probe);
    std::sort(connected.begin(), connected.end());
    EXPECT_EQ(connected, (std::vector<std::string>{"system:playback_1", "system:playback_2"}));
}

INSTANTIATE_TEST_SUITE_P(ServerRates, DevicesOnJack, ::testing::Values(22050u, 48000u),
                         [](const auto& info) { return "at" + std::to_string(info.param); });

}  // namespace
}  // namespace kadro::devices
