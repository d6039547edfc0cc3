#include "platform/devices/audio_devices.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace kadro::devices {

namespace {

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

// The device libraries print their own errors (dozens of lines when a machine has no
// sound card or no server); those lines never reach the user, who gets one line of ours.
void silenceDeviceLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(quietAlsa);
        jack_set_error_function(quietJack);
        jack_set_info_function(quietJack);
        // A JACK client must not start a server as a side effect of asking for devices.
        setenv("JACK_NO_START_SERVER", "1", 0);
    });
}

RtAudio::Api rtApi(AudioApi api) {
    switch (api) {
        case AudioApi::jack:
            return RtAudio::UNIX_JACK;
        case AudioApi::pulse:
            return RtAudio::LINUX_PULSE;
        case AudioApi::alsa:
            return RtAudio::LINUX_ALSA;
    }
    return RtAudio::UNSPECIFIED;
}

bool compiledIn(AudioApi api) {
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    return std::find(apis.begin(), apis.end(), rtApi(api)) != apis.end();
}

// An RtAudio object bound to exactly this API, or nothing when the library lacks it.
std::unique_ptr<RtAudio> openApi(AudioApi api) {
    silenceDeviceLibraries();
    if (!compiledIn(api)) {
        return nullptr;
    }
    try {
        auto audio = std::make_unique<RtAudio>(rtApi(api));
        if (audio->getCurrentApi() != rtApi(api)) {
            return nullptr;
        }
        audio->showWarnings(false);
        return audio;
    } catch (const RtAudioError&) {
        return nullptr;
    }
}

std::vector<AudioDeviceInfo> devicesOf(RtAudio& audio, AudioApi api) {
    std::vector<AudioDeviceInfo> devices;
    try {
        const unsigned count = audio.getDeviceCount();
        for (unsigned i = 0; i < count; ++i) {
            const RtAudio::DeviceInfo info = audio.getDeviceInfo(i);
            if (!info.probed) {
                continue;
            }
            devices.push_back({.api = api,
                               .index = i,
                               .name = info.name,
                               .inputChannels = info.inputChannels,
                               .outputChannels = info.outputChannels,
                               .isDefaultInput = info.isDefaultInput,
                               .isDefaultOutput = info.isDefaultOutput,
                               .sampleRates = info.sampleRates,
                               .preferredSampleRate = info.preferredSampleRate});
        }
    } catch (const RtAudioError&) {
        // A server that went away while it was asked counts as no devices.
    }
    return devices;
}

unsigned channelsFor(const AudioDeviceInfo& device, StreamDirection direction) {
    return direction == StreamDirection::capture ? device.inputChannels : device.outputChannels;
}

bool isDefaultFor(const AudioDeviceInfo& device, StreamDirection direction) {
    return direction == StreamDirection::capture ? device.isDefaultInput : device.isDefaultOutput;
}

const char* directionWord(StreamDirection direction) {
    return direction == StreamDirection::capture ? "input" : "output";
}

media::MediaError deviceError(std::string description) {
    return media::MediaError{media::MediaErrorKind::openFailed, std::move(description)};
}

// The device a request names among the devices of one API.
std::optional<AudioDeviceInfo> pickDevice(const std::vector<AudioDeviceInfo>& devices,
                                          const StreamRequest& request, std::string& why) {
    std::vector<const AudioDeviceInfo*> usable;
    for (const auto& device : devices) {
        if (channelsFor(device, request.direction) > 0) {
            usable.push_back(&device);
        }
    }
    if (usable.empty()) {
        why = std::string("no audio ") + directionWord(request.direction) + " device";
        return std::nullopt;
    }
    if (request.deviceName.empty()) {
        for (const auto* device : usable) {
            if (isDefaultFor(*device, request.direction)) {
                return *device;
            }
        }
        return *usable.front();
    }
    for (const auto* device : usable) {
        if (device->name == request.deviceName) {
            return *device;
        }
    }
    std::vector<const AudioDeviceInfo*> partial;
    for (const auto* device : usable) {
        if (device->name.find(request.deviceName) != std::string::npos) {
            partial.push_back(device);
        }
    }
    if (partial.size() == 1) {
        return *partial.front();
    }
    why = partial.empty() ? "no audio " + std::string(directionWord(request.direction)) +
                                " device named \"" + request.deviceName + "\""
                          : "\"" + request.deviceName + "\" names more than one audio " +
                                directionWord(request.direction) + " device";
    return std::nullopt;
}

// The rate asked for when the device lists it (or lists nothing), else the device's own.
unsigned rateFor(const AudioDeviceInfo& device, double requested) {
    const auto wanted = static_cast<unsigned>(std::lround(requested));
    const auto& rates = device.sampleRates;
    if (rates.empty() || std::find(rates.begin(), rates.end(), wanted) != rates.end()) {
        return wanted;
    }
    if (device.preferredSampleRate != 0) {
        return device.preferredSampleRate;
    }
    return rates.back();
}

}  // namespace

std::string_view displayName(AudioApi api) {
    switch (api) {
        case AudioApi::jack:
            return "JACK";
        case AudioApi::pulse:
            return "PulseAudio";
        case AudioApi::alsa:
            return "ALSA";
    }
    return "unknown";
}

std::string_view keyName(AudioApi api) {
    switch (api) {
        case AudioApi::jack:
            return "jack";
        case AudioApi::pulse:
            return "pulse";
        case AudioApi::alsa:
            return "alsa";
    }
    return "unknown";
}

std::optional<AudioApi> audioApiNamed(std::string_view key) {
    for (const AudioApi api : apiPreference) {
        if (keyName(api) == key) {
            return api;
        }
    }
    return std::nullopt;
}

std::vector<AudioDeviceInfo> listAudioDevices(std::optional<AudioApi> api) {
    std::vector<AudioDeviceInfo> all;
    for (const AudioApi candidate : apiPreference) {
        if (api && *api != candidate) {
            continue;
        }
        if (auto audio = openApi(candidate)) {
            auto devices = devicesOf(*audio, candidate);
            all.insert(all.end(), devices.begin(), devices.end());
        }
    }
    return all;
}

void makeSafeForOutput(std::span<float> samples) noexcept {
    for (float& sample : samples) {
        sample = std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f;
    }
}

struct AudioStream::State {
    std::unique_ptr<RtAudio> audio;
    AudioApi api = AudioApi::jack;
    std::string deviceName;
    StreamDirection direction = StreamDirection::capture;
    unsigned rate = 0;
    unsigned frames = 0;
    CaptureCallback capture;
    PlaybackCallback playback;
    std::atomic<int64_t> xruns{0};
    bool started = false;  // between a successful start() and stop()

    // The device thread's entry: it takes no lock and allocates nothing, and the
    // callbacks it runs must not throw (an exception cannot cross the audio library).
    static int callback(void* output, void* input, unsigned frames, double,
                        RtAudioStreamStatus status, void* user) noexcept {
        auto* state = static_cast<State*>(user);
        if (status != 0) {
            state->xruns.fetch_add(1, std::memory_order_relaxed);
        }
        if (state->direction == StreamDirection::capture) {
            if (input != nullptr && state->capture) {
                state->capture(std::span<const float>(static_cast<const float*>(input), frames));
            }
        } else if (output != nullptr) {
            std::span<float> out(static_cast<float*>(output), frames);
            if (state->playback) {
                state->playback(out);
                makeSafeForOutput(out);
            } else {
                std::fill(out.begin(), out.end(), 0.0f);
            }
        }
        return 0;
    }
};

AudioStream::AudioStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

AudioStream::~AudioStream() {
    if (!state_ || !state_->audio) {
        return;
    }
    try {
        if (state_->audio->isStreamRunning()) {
            state_->audio->abortStream();
        }
        if (state_->audio->isStreamOpen()) {
            state_->audio->closeStream();
        }
    } catch (const RtAudioError&) {
        // Closing a stream whose server has gone has nothing left to release.
    }
}

media::MediaResult<std::unique_ptr<AudioStream>> AudioStream::open(const StreamRequest& request,
                                                                   CaptureCallback capture,
                                                                   PlaybackCallback playback) {
    if (!(request.sampleRate >= media::minSourceSampleRate &&
          request.sampleRate <= media::maxSourceSampleRate)) {
        return deviceError("unsupported sample rate for an audio device");
    }
    std::string why;
    for (const AudioApi api : apiPreference) {
        if (request.api && *request.api != api) {
            continue;
        }
        auto audio = openApi(api);
        if (!audio) {
            if (request.api) {
                why = std::string(displayName(api)) + " is not available";
            }
            continue;
        }
        std::string pickWhy;
        const auto device = pickDevice(devicesOf(*audio, api), request, pickWhy);
        if (!device) {
            // With no API named, the reason given is that of the most likely one.
            if (request.api || why.empty()) {
                why = pickWhy + " (" + std::string(displayName(api)) + ")";
            }
            continue;
        }
        auto state = std::make_unique<State>();
        state->api = api;
        state->deviceName = device->name;
        state->direction = request.direction;
        state->rate = rateFor(*device, request.sampleRate);
        state->frames = std::max(1u, request.bufferFrames);
        state->capture = std::move(capture);
        state->playback = std::move(playback);
        RtAudio::StreamParameters parameters;
        parameters.deviceId = device->index;
        parameters.nChannels = 1;
        RtAudio::StreamOptions options;
        options.streamName = request.clientName;
        try {
            const bool captures = request.direction == StreamDirection::capture;
            audio->openStream(captures ? nullptr : &parameters, captures ? &parameters : nullptr,
                              RTAUDIO_FLOAT32, state->rate, &state->frames, &State::callback,
                              state.get(), &options);
        } catch (const RtAudioError& error) {
            return deviceError(
                "cannot open audio " + std::string(directionWord(request.direction)) + " \"" +
                device->name + "\" (" + std::string(displayName(api)) + "): " + error.what());
        }
        state->audio = std::move(audio);
        return std::unique_ptr<AudioStream>(new AudioStream(std::move(state)));
    }
    if (why.empty()) {
        why = std::string("no audio ") + directionWord(request.direction) + " device";
    }
    return deviceError(why);
}

std::optional<std::string> AudioStream::start() {
    try {
        if (!state_->audio->isStreamRunning()) {
            state_->audio->startStream();
        }
        state_->started = true;
        return std::nullopt;
    } catch (const RtAudioError& error) {
        return std::string(error.what());
    }
}

void AudioStream::stop() {
    // Aborting, not stopping: stopping an output waits for the device to play out what it
    // holds, and a client that the server has dropped (a JACK server that found it too
    // slow) never does, so the wait would never end.
    state_->started = false;
    try {
        if (state_->audio->isStreamRunning()) {
            state_->audio->abortStream();
        }
    } catch (const RtAudioError&) {
        // A stream whose server has gone is stopped already.
    }
}

bool AudioStream::isRunning() const {
    return state_->audio->isStreamRunning();
}
bool AudioStream::wasLost() const {
    // The audio library closes a stream whose server shut it down, on a thread of its own.
    return state_->started && !state_->audio->isStreamRunning();
}
AudioApi AudioStream::api() const {
    return state_->api;
}
const std::string& AudioStream::deviceName() const {
    return state_->deviceName;
}
double AudioStream::sampleRate() const {
    return static_cast<double>(state_->rate);
}
unsigned AudioStream::bufferFrames() const {
    return state_->frames;
}
int64_t AudioStream::xruns() const {
    return state_->xruns.load(std::memory_order_relaxed);
}

double AudioStream::latencySeconds() const {
    try {
        const long frames = state_->audio->getStreamLatency();
        return frames > 0 ? static_cast<double>(frames) / static_cast<double>(state_->rate) : 0.0;
    } catch (const RtAudioError&) {
        return 0.0;
    }
}

}  // namespace kadro::devices
