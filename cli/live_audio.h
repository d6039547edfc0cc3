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

// Catches Ctrl-C, SIGTERM and SIGHUP (the terminal closed) while alive, so that a
// command can stop cleanly and leave complete files; the default handlers come back
// afterwards.
class StopRequest {
  public:
    StopRequest();
    ~StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;
    bool requested() const;
};

// A take on its way to the file the user named: it is recorded into "TARGET.part" (or
// "TARGET.N.part" when that exists) beside the target and takes the target's name when
// complete, so that a take that fails or is killed never touches an existing file of
// that name, and what was recorded stays findable beside it.
class NamedTake {
  public:
    // Checks the target before anything is recorded and makes the partial file; absent
    // after printing why not ("kadro: cannot write TARGET: ...").
    static std::optional<NamedTake> prepare(const std::filesystem::path& target);
    NamedTake(NamedTake&& other) noexcept;
    NamedTake& operator=(NamedTake&&) = delete;
    NamedTake(const NamedTake&) = delete;
    // Removes the partial file when nothing was recorded into it.
    ~NamedTake();

    const std::filesystem::path& partial() const { return partial_; }
    const std::filesystem::path& target() const { return target_; }
    // Gives the partial file the target's name; false after printing why, with where the
    // recording is, on a line that starts with `command`.
    bool keep(const std::string& command);

  private:
    NamedTake(std::filesystem::path target, std::filesystem::path partial);
    std::filesystem::path target_;
    std::filesystem::path partial_;
};

// Runs the main queue until a stop is requested, `seconds` have passed (when given),
// or `done` says so.
void runUntilStopped(const StopRequest& stop, std::optional<double> seconds,
                     const std::function<bool()>& done = {});

}  // namespace kadro::cli
