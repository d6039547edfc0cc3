#include "cli/live_audio.h"

#include <chrono>
#include <csignal>
#include <system_error>

#include "cli/commands.h"
#include "cli/output.h"
#include "platform/main_queue.h"

namespace kadro::cli {

namespace {

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void onStopSignal(int) {
    stopSignal = 1;
}

}  // namespace

void DeviceOptions::addTo(CLI::App& command) {
    command
        .add_option("--api", api,
                    "Audio API: jack, pulse or alsa (default: the first with a device)")
        ->check(CLI::IsMember({"jack", "pulse", "alsa"}));
    command.add_option(
        "--device", device,
        "Device name, or a part of it that names one device (default: the system's)");
    command.add_option("--buffer-size", bufferSize, "Frames per device buffer (default 512)")
        ->check(inRange(16, 16384));
}

std::optional<devices::AudioApi> DeviceOptions::audioApi() const {
    return api.empty() ? std::nullopt : devices::audioApiNamed(api);
}

StopRequest::StopRequest() {
    stopSignal = 0;
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
}

StopRequest::~StopRequest() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

bool StopRequest::requested() const {
    return stopSignal != 0;
}

bool keepRecordingAt(const std::filesystem::path& recording,
                     const std::filesystem::path& destination) {
    std::error_code error;
    std::filesystem::rename(recording, destination, error);
    if (!error) {
        return true;
    }
    error.clear();
    std::filesystem::copy_file(recording, destination,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        printError(destination.string(), "cannot write the recording: " + error.message());
        return false;
    }
    std::filesystem::remove(recording, error);
    return true;
}

void runUntilStopped(const StopRequest& stop, std::optional<double> seconds,
                     const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    while (!stop.requested() && !(done && done())) {
        if (seconds &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                *seconds) {
            break;
        }
        MainQueue::shared().runFor(std::chrono::milliseconds(20));
    }
    MainQueue::shared().drain();
}

}  // namespace kadro::cli
