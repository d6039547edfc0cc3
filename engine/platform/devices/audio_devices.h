#pragma once
// Audio devices: capture and playback streams of 32-bit float samples, one channel or
// several interleaved, through a named host API (JACK, PulseAudio or ALSA). Without a device or a
// server an open fails with one line of text and nothing else is printed: the device libraries' own
// error output is silenced before their first call, and no JACK server is ever
// started on the user's behalf.
//
// A stream runs at the rate asked for when the device offers it, and otherwise at the
// device's own rate (a JACK server runs at one rate for every client): callers read
// sampleRate() and convert. Callbacks run on the device's real-time thread; they must
// not block, lock or allocate.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media/media_types.h"

namespace kadro::devices {

enum class AudioApi { jack, pulse, alsa };

// "JACK", "PulseAudio", "ALSA".
std::string_view displayName(AudioApi api);
// "jack", "pulse", "alsa" as typed on a command line.
std::string_view keyName(AudioApi api);
std::optional<AudioApi> audioApiNamed(std::string_view key);

// The order in which an API is chosen when none is named: a running JACK server first
// (what audio work on Linux uses), then PulseAudio, then ALSA.
inline constexpr AudioApi apiPreference[] = {AudioApi::jack, AudioApi::pulse, AudioApi::alsa};

struct AudioDeviceInfo {
    AudioApi api = AudioApi::jack;
    unsigned index = 0;  // the API's own device number
    std::string name;
    unsigned inputChannels = 0;
    unsigned outputChannels = 0;
    bool isDefaultInput = false;
    bool isDefaultOutput = false;
    std::vector<unsigned> sampleRates;
    unsigned preferredSampleRate = 0;
};

// Every device of one API, or of every API in preference order.
std::vector<AudioDeviceInfo> listAudioDevices(std::optional<AudioApi> api = std::nullopt);

enum class StreamDirection { capture, playback };

// What every playback buffer passes through before it reaches a device: samples that
// are not finite become 0 (a NaN would poison every other client of an audio graph) and
// the rest is clamped to -1 ... 1 (3e38 is not a sound, it is a full-scale blast).
void makeSafeForOutput(std::span<float> samples) noexcept;

struct StreamRequest {
    StreamDirection direction = StreamDirection::capture;
    // Absent: the first API of apiPreference that has a device for the direction.
    std::optional<AudioApi> api;
    // Empty: the API's default device for the direction. Otherwise the device whose
    // name equals this, or failing that the only one whose name contains it.
    std::string deviceName;
    double sampleRate = 22050.0;
    unsigned bufferFrames = 512;
    // Channels of the samples the callback sees, interleaved; a device with fewer gets
    // as many as it has (channels() says). A one-channel playback stream sounds on the
    // device's first two channels, both speakers of a stereo output.
    unsigned channels = 1;
    // The client name a JACK server shows for the stream.
    std::string clientName = "kadro";
};

class AudioStream {
  public:
    // Receives each captured buffer: frames of channels() interleaved samples.
    using CaptureCallback = std::function<void(std::span<const float>)>;
    // Fills each playback buffer: frames of channels() interleaved samples.
    using PlaybackCallback = std::function<void(std::span<float>)>;

    // Opens (does not start) a stream; the callback that fits the direction is used.
    static media::MediaResult<std::unique_ptr<AudioStream>> open(const StreamRequest& request,
                                                                 CaptureCallback capture,
                                                                 PlaybackCallback playback);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Starting a running stream or stopping a stopped one does nothing. Absent on
    // success, otherwise the reason.
    std::optional<std::string> start();
    void stop();
    bool isRunning() const;
    // True once a started stream has stopped without stop() being called: its audio
    // server went away (a JACK server that exited or dropped the client).
    bool wasLost() const;

    AudioApi api() const;
    const std::string& deviceName() const;
    double sampleRate() const;
    // Channels of the callback's samples: those asked for, or the device's when it has fewer.
    unsigned channels() const;
    unsigned bufferFrames() const;
    // The latency the API reports for the stream, in seconds (0 when it reports none).
    double latencySeconds() const;
    // Buffers the device reported as overrun (capture) or underrun (playback).
    int64_t xruns() const;

  private:
    struct State;
    explicit AudioStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kadro::devices
