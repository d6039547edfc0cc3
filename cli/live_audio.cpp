/*
 * Holds what commands on a live device share: the device options, a stop flag set by signals, a
 * recording that bears a partial name until it is complete, and the loop that runs the main queue
 * while audio flows. A StopRequest has to exist before the loop starts, since it installs the
 * handlers whose flag the loop polls.
 */
#include "cli/live_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <utility>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/output_target.h"
#include "platform/main_queue.h"

namespace kadro::cli {

namespace {

// A type that a signal handler may write to; the handler does nothing else, and runUntilStopped
// acts on it.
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
    // Cleared so that a stop from an earlier wait does not end this one at once.
    stopSignal = 0;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, onStopSignal);
    }
}

// Restores the default action, not an earlier handler. Flag and handlers belong to the whole
// process, so two of these should not overlap.
StopRequest::~StopRequest() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, SIG_DFL);
    }
}

bool StopRequest::requested() const {
    return stopSignal != 0;
}

NamedTake::NamedTake(std::filesystem::path target, std::filesystem::path partial)
    : target_(std::move(target)), partial_(std::move(partial)) {}

// Emptying the source's partial path keeps its destructor from removing the file that now belongs
// to this object.
NamedTake::NamedTake(NamedTake&& other) noexcept
    : target_(std::move(other.target_)), partial_(std::exchange(other.partial_, {})) {}

// Removes only a file that never received data. After keep has renamed it the size lookup fails,
// and nothing is removed.
NamedTake::~NamedTake() {
    std::error_code error;
    if (!partial_.empty() && std::filesystem::file_size(partial_, error) == 0 && !error) {
        std::filesystem::remove(partial_, error);
    }
}

std::optional<NamedTake> NamedTake::prepare(const std::filesystem::path& target) {
    if (const auto problem = outputTargetProblem(target)) {
        printUnwritableTarget(target.string(), *problem);
        return std::nullopt;
    }
    for (int n = 0; n < 100; ++n) {
        std::filesystem::path candidate = target.string();
        candidate += n == 0 ? std::string(".part") : "." + std::to_string(n) + ".part";
        // O_EXCL makes checking and creating one step, so an existing file is never reused:
        // "take.wav.part" is tried first, then "take.wav.1.part", up to 99. The empty file left
        // behind holds the name.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return NamedTake(target, candidate);
        }
        // Only a taken name is worth another try; other errors end the search.
        if (errno != EEXIST) {
            printUnwritableTarget(candidate.string(),
                                  std::error_code(errno, std::generic_category()).message());
            return std::nullopt;
        }
    }
    printUnwritableTarget(target.string(), "no free name for its partial file beside it");
    return std::nullopt;
}

bool NamedTake::keep(const std::string& command) {
    std::error_code error;
    // The partial file lies in the target's own folder, so this is a plain rename without copying,
    // and it replaces a file already there.
    std::filesystem::rename(partial_, target_, error);
    if (!error) {
        return true;
    }
    std::fprintf(stderr, "%s: cannot name it %s: %s; the recording is in %s\n", command.c_str(),
                 printable(target_.string()).c_str(), error.message().c_str(),
                 printable(partial_.string()).c_str());
    return false;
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
        // Runs queued work in 20 ms slices, so a signal, a lost device or the time limit is
        // noticed about that much late.
        MainQueue::shared().runFor(std::chrono::milliseconds(20));
    }
    MainQueue::shared().drain();
}

}  // namespace kadro::cli
