#include "platform/devices/audio_devices.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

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

// A JACK stream is a JACK client of Kadro's own; the audio library only lists JACK's
// devices. When a server goes away, the library closes its client at once from a thread
// of its own, and closing a JACK client cancels JACK's notification thread
// asynchronously, while that thread is still running the library's shutdown handler: a
// cancellation that lands in C++ code between two calls ends the process ("terminate
// called without an active exception", seen on a loaded machine under ThreadSanitizer).
// Here the shutdown handler only notes the loss, and the stream's owner closes the
// client later, on its own thread, once JACK's threads have left the handler.
struct JackClientStream {
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> ports;  // one a channel
    // The device's ports, each with the channel whose port is connected to it.
    std::vector<std::pair<unsigned, std::string>> connections;
    std::vector<float*> buffers;     // the ports' buffers of the running cycle
    std::vector<float> interleaved;  // a chunk of a cycle's samples, interleaved
    bool active = false;
    std::atomic<bool> lost{false};
    // When the server reported the loss, on the steady clock.
    std::atomic<std::chrono::steady_clock::rep> lostAt{0};
};

// How long after a loss is reported the client is closed at the earliest: the thread that
// reported it leaves JACK's code within microseconds.
constexpr auto closeAfterLoss = std::chrono::milliseconds(100);

// Frames a JACK stream of several channels interleaves at a time, whatever the server's
// period: its buffer is made when the stream opens.
constexpr std::size_t jackChunkFrames = 1024;

// Copies the first `frames` samples of `samples` to every one of `channels` interleaved
// channels, in place (from the end, so that nothing is overwritten before it is read).
void spreadFirstChannel(float* samples, std::size_t frames, unsigned channels) noexcept {
    for (std::size_t frame = frames; frame-- > 0;) {
        const float value = samples[frame];
        std::fill_n(samples + frame * channels, channels, value);
    }
}

struct AudioStream::State {
    std::unique_ptr<RtAudio> audio;  // PulseAudio and ALSA streams
    JackClientStream jack;           // JACK streams
    AudioApi api = AudioApi::jack;
    std::string deviceName;
    StreamDirection direction = StreamDirection::capture;
    unsigned rate = 0;
    unsigned frames = 0;
    unsigned channels = 1;  // of the callbacks' samples
    // Device channels a one-channel playback stream of the audio library fills with its
    // samples (1: no copies).
    unsigned spread = 1;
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
        const std::size_t samples = std::size_t{frames} * state->channels;
        if (state->direction == StreamDirection::capture) {
            if (input != nullptr && state->capture) {
                state->capture(std::span<const float>(static_cast<const float*>(input), samples));
            }
        } else if (output != nullptr) {
            std::span<float> out(static_cast<float*>(output), samples);
            if (state->playback) {
                state->playback(out);
                makeSafeForOutput(out);
            } else {
                std::fill(out.begin(), out.end(), 0.0f);
            }
            if (state->spread > 1) {
                spreadFirstChannel(out.data(), frames, state->spread);
            }
        }
        return 0;
    }

    // JACK gives each port a buffer of its own: one channel is handed over as it is,
    // several go through the interleaving buffer a chunk at a time.
    static int jackProcess(jack_nframes_t frames, void* user) noexcept {
        auto* state = static_cast<State*>(user);
        auto& jack = state->jack;
        const bool captures = state->direction == StreamDirection::capture;
        if (state->channels == 1) {
            void* buffer = jack_port_get_buffer(jack.ports.front(), frames);
            return callback(captures ? nullptr : buffer, captures ? buffer : nullptr, frames, 0.0,
                            0, user);
        }
        const unsigned channels = state->channels;
        for (unsigned c = 0; c < channels; ++c) {
            jack.buffers[c] = static_cast<float*>(jack_port_get_buffer(jack.ports[c], frames));
        }
        float* chunk = jack.interleaved.data();
        for (std::size_t done = 0; done < frames; done += jackChunkFrames) {
            const auto count =
                static_cast<unsigned>(std::min<std::size_t>(jackChunkFrames, frames - done));
            if (captures) {
                for (std::size_t i = 0; i < count; ++i) {
                    for (unsigned c = 0; c < channels; ++c) {
                        chunk[i * channels + c] = jack.buffers[c][done + i];
                    }
                }
                callback(nullptr, chunk, count, 0.0, 0, user);
            } else {
                callback(chunk, nullptr, count, 0.0, 0, user);
                for (std::size_t i = 0; i < count; ++i) {
                    for (unsigned c = 0; c < channels; ++c) {
                        jack.buffers[c][done + i] = chunk[i * channels + c];
                    }
                }
            }
        }
        return 0;
    }
    static int jackXrun(void* user) noexcept {
        static_cast<State*>(user)->xruns.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    static void jackShutdown(void* user) noexcept {
        auto& jack = static_cast<State*>(user)->jack;
        jack.lostAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
        jack.lost.store(true);
    }

    bool isJack() const { return api == AudioApi::jack; }

    void closeJack() {
        if (jack.client == nullptr) {
            return;
        }
        if (jack.lost.load()) {
            const std::chrono::steady_clock::time_point lostAt(
                std::chrono::steady_clock::duration(jack.lostAt.load()));
            std::this_thread::sleep_until(lostAt + closeAfterLoss);
        } else if (jack.active) {
            jack_deactivate(jack.client);
        }
        jack.active = false;
        jack_client_close(jack.client);
        jack.client = nullptr;
    }

    // Opens a JACK client with a port a channel for the stream's direction, to be
    // connected to the ports of `device` in order on start.
    std::optional<std::string> openJack(const AudioDeviceInfo& device,
                                        const StreamRequest& request);
};

std::optional<std::string> AudioStream::State::openJack(const AudioDeviceInfo& device,
                                                        const StreamRequest& request) {
    jack_status_t status{};
    jack.client = jack_client_open(request.clientName.c_str(), JackNoStartServer, &status);
    if (jack.client == nullptr) {
        return std::string("cannot connect to the JACK server");
    }
    const unsigned serverRate = jack_get_sample_rate(jack.client);
    if (rate != serverRate) {
        return "the JACK server runs at " + std::to_string(serverRate) + " Hz, not " +
               std::to_string(rate) + " Hz";
    }
    frames = jack_get_buffer_size(jack.client);
    const bool captures = direction == StreamDirection::capture;
    // A device's outputs feed a capture stream; a playback stream feeds its inputs.
    const char** ports = jack_get_ports(jack.client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                        captures ? JackPortIsOutput : JackPortIsInput);
    const std::string prefix = device.name + ":";
    std::vector<std::string> devicePorts;
    for (std::size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
        if (std::string_view(ports[i]).starts_with(prefix)) {
            devicePorts.emplace_back(ports[i]);
        }
    }
    jack_free(ports);
    if (devicePorts.empty()) {
        return std::string("the device has no port for the stream");
    }
    channels = std::min<unsigned>(std::max(1u, request.channels),
                                  static_cast<unsigned>(devicePorts.size()));
    for (unsigned c = 0; c < channels; ++c) {
        jack.connections.emplace_back(c, devicePorts[c]);
    }
    if (!captures && channels == 1 && devicePorts.size() > 1) {
        jack.connections.emplace_back(0, devicePorts[1]);
    }
    jack.buffers.assign(channels, nullptr);
    if (channels > 1) {
        jack.interleaved.assign(jackChunkFrames * channels, 0.0f);
    }
    for (unsigned c = 0; c < channels; ++c) {
        const std::string name = (captures ? "inport " : "outport ") + std::to_string(c);
        jack_port_t* port = jack_port_register(jack.client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                               captures ? JackPortIsInput : JackPortIsOutput, 0);
        if (port == nullptr) {
            return std::string("cannot set up the JACK client");
        }
        jack.ports.push_back(port);
    }
    if (jack_set_process_callback(jack.client, &AudioStream::State::jackProcess, this) != 0 ||
        jack_set_xrun_callback(jack.client, &AudioStream::State::jackXrun, this) != 0) {
        return std::string("cannot set up the JACK client");
    }
    jack_on_shutdown(jack.client, &AudioStream::State::jackShutdown, this);
    return std::nullopt;
}

AudioStream::AudioStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

AudioStream::~AudioStream() {
    if (state_) {
        state_->closeJack();
    }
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
        if (api == AudioApi::jack) {
            // The listing's RtAudio object is closed before the stream's client opens.
            audio.reset();
            if (auto problem = state->openJack(*device, request)) {
                state->closeJack();
                return deviceError("cannot open audio " +
                                   std::string(directionWord(request.direction)) + " \"" +
                                   device->name + "\" (JACK): " + *problem);
            }
            return std::unique_ptr<AudioStream>(new AudioStream(std::move(state)));
        }
        const unsigned deviceChannels = channelsFor(*device, request.direction);
        state->channels = std::min(std::max(1u, request.channels), deviceChannels);
        if (request.direction == StreamDirection::playback && state->channels == 1) {
            state->spread = std::min(2u, deviceChannels);
        }
        RtAudio::StreamParameters parameters;
        parameters.deviceId = device->index;
        parameters.nChannels = state->channels * state->spread;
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
    if (state_->isJack()) {
        auto& jack = state_->jack;
        if (jack.lost.load()) {
            return std::string("the JACK server went away");
        }
        if (jack.active) {
            return std::nullopt;
        }
        if (jack_activate(jack.client) != 0) {
            return std::string("cannot activate the JACK client");
        }
        jack.active = true;
        const bool captures = state_->direction == StreamDirection::capture;
        for (const auto& [channel, devicePort] : jack.connections) {
            const std::string own = jack_port_name(jack.ports[channel]);
            const int connected = captures
                                      ? jack_connect(jack.client, devicePort.c_str(), own.c_str())
                                      : jack_connect(jack.client, own.c_str(), devicePort.c_str());
            if (connected != 0 && connected != EEXIST) {
                jack_deactivate(jack.client);
                jack.active = false;
                return "cannot connect to " + devicePort;
            }
        }
        state_->started = true;
        return std::nullopt;
    }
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
    if (state_->isJack()) {
        auto& jack = state_->jack;
        if (jack.active && !jack.lost.load()) {
            jack_deactivate(jack.client);
            jack.active = false;
        }
        return;
    }
    try {
        if (state_->audio->isStreamRunning()) {
            state_->audio->abortStream();
        }
    } catch (const RtAudioError&) {
        // A stream whose server has gone is stopped already.
    }
}

bool AudioStream::isRunning() const {
    if (state_->isJack()) {
        return state_->jack.active && !state_->jack.lost.load();
    }
    return state_->audio->isStreamRunning();
}
bool AudioStream::wasLost() const {
    if (state_->isJack()) {
        return state_->started && state_->jack.lost.load();
    }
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
unsigned AudioStream::channels() const {
    return state_->channels;
}
unsigned AudioStream::bufferFrames() const {
    return state_->frames;
}
int64_t AudioStream::xruns() const {
    return state_->xruns.load(std::memory_order_relaxed);
}

double AudioStream::latencySeconds() const {
    if (state_->isJack()) {
        // What the device's port reports for its side of the graph.
        const auto& jack = state_->jack;
        jack_port_t* device =
            jack_port_by_name(jack.client, jack.connections.front().second.c_str());
        if (device == nullptr) {
            return 0.0;
        }
        jack_latency_range_t range{};
        jack_port_get_latency_range(device,
                                    state_->direction == StreamDirection::capture
                                        ? JackCaptureLatency
                                        : JackPlaybackLatency,
                                    &range);
        return static_cast<double>(range.max) / static_cast<double>(state_->rate);
    }
    try {
        const long frames = state_->audio->getStreamLatency();
        return frames > 0 ? static_cast<double>(frames) / static_cast<double>(state_->rate) : 0.0;
    } catch (const RtAudioError&) {
        return 0.0;
    }
}

}  // namespace kadro::devices
