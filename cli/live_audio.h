#pragma once
// What the commands on audio devices (`listen`, `record`, `play`) share: the device
// options, Ctrl-C, and waiting while the main queue runs.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/devices/audio_devices.h"

namespace kadro::cli {

struct DeviceOptions {
    std::string api;     // empty: the first API with a device
    std::string device;  // empty: the default device
    int bufferSize = 512;

    // Adds --api, --device and --buffer-size.
    void addTo(CLI::App& command);
    std::optional<devices::AudioApi> audioApi() const;
};

// Catches Ctrl-C (and SIGTERM) while alive, so that a command can stop cleanly and
// leave complete files; the previous handlers come back afterwards.
class StopRequest {
  public:
    StopRequest();
    ~StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;
    bool requested() const;
};

// Moves a finished recording to where the user asked for it (copying across file
// systems); false after printing why it could not.
bool keepRecordingAt(const std::filesystem::path& recording,
                     const std::filesystem::path& destination);

// Runs the main queue until a stop is requested, `seconds` have passed (when given),
// or `done` says so.
void runUntilStopped(const StopRequest& stop, std::optional<double> seconds,
                     const std::function<bool()>& done = {});

}  // namespace kadro::cli
