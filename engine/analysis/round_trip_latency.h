#pragma once
// The round-trip latency of an audio device: clicks played on an output and heard again
// on an input, timed by the device callbacks that carry them. The default input is the
// clicks' own output, a loop inside the audio server (JACK); through a cable from an
// output to an input it measures the whole path. Behind `kadro listen --measure-latency`.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "analysis/analysis_outcome.h"
#include "platform/devices/audio_devices.h"

namespace kadro {

struct RoundTripLatencyOptions {
    // The audio API of both streams. Default: absent, the first API with an output device.
    std::optional<devices::AudioApi> api;
    // The input device's name, or a part of it that names one device. Default: empty, the
    // clicks' own output ("kadro-latency").
    std::string inputDevice;
    // Frames per device buffer, 16 ... 16384. Default 512.
    unsigned bufferFrames = 512;
    // Seconds the clicks play, above 0 (one click every half second after the first half
    // second). Default 3.
    double seconds = 3.0;
    // How the measurement waits while the clicks play: it is given `seconds` and may come
    // back early (the user stopped it). Default: empty, sleeping for the time.
    std::function<void(double seconds)> wait;
};

struct RoundTripLatency {
    double roundTrip = 0;       // seconds: the median delay of the clicks heard
    std::size_t clicks = 0;     // clicks heard back (each paired with the click before it)
    std::size_t sent = 0;       // clicks played
    double reported = 0;        // seconds: the output's and the input's latency as the API says
    unsigned bufferFrames = 0;  // of the output stream
    double sampleRate = 0;      // Hz, of the output stream
    devices::AudioApi api{};    // of both streams
    std::string inputDevice;    // the device the clicks were listened for on
};

// Plays and listens for options.seconds. Errors: a stream that cannot be opened or
// started (AnalysisErrorKind::deviceFailed, the device layer's description), options out
// of range (invalidOptions), no click heard back (noResult).
AnalysisOutcome<RoundTripLatency> measureRoundTripLatency(const RoundTripLatencyOptions& options);

}  // namespace kadro
