// `kadro play FILE [--from S]`: plays a file on an output device with the player the
// recording file uses, until it ends or Ctrl-C.

#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "cli/live_audio.h"
#include "cli/output.h"
#include "diagnostics/logging.h"
#include "platform/devices/audio_player.h"

namespace kadro::cli {

namespace {

// Filled by the option parser and then read by runPlay.
struct PlayOptions {
    std::string file;
    DeviceOptions devices;
    double from = 0.0;
};

// Opens the file, checks the start against its length, prepares the output, and then waits until
// playing ends, a stop is asked for or the output is lost. The return value is the exit code.
int runPlay(const PlayOptions& options) {
    auto player = devices::AudioPlayer::create(
        options.file, {.api = options.devices.audioApi(),
                       .deviceName = options.devices.device,
                       .bufferFrames = static_cast<unsigned>(options.devices.bufferSize)});
    if (!player) {
        printError(options.file, player.error().description);
        return exitFailed;
    }
    auto& p = **player;
    // Tested before --from: a start of 0 is not below a length of 0 either, and an empty file
    // would be reported as a usage error.
    if (p.duration() <= 0.0) {
        printError(options.file, "the file holds no samples to play");
        return exitFailed;
    }
    // A start exactly at the end is refused too, as nothing would be left to play.
    if (options.from >= p.duration()) {
        printError(options.file,
                   strprintf("--from %.3f lies past the end (%.3f s)", options.from, p.duration()));
        return exitUsage;
    }
    if (!p.prepareToPlay()) {
        std::fprintf(stderr, "kadro play: %s\n", p.lastError().c_str());
        return exitFailed;
    }
    // Set before play(), so that sound begins at the chosen place.
    p.setCurrentTime(options.from);
    if (!p.play()) {
        std::fprintf(stderr, "kadro play: %s\n", p.lastError().c_str());
        return exitFailed;
    }
    std::fprintf(stderr, "kadro play: %s (%.3f s) on \"%s\" (%s) from %.3f s\n",
                 printable(options.file).c_str(), p.duration(), p.stream()->deviceName().c_str(),
                 std::string(devices::displayName(p.stream()->api())).c_str(), options.from);
    StopRequest stop;
    // Playing also ends when the output goes away (its audio server exited).
    bool outputLost = false;
    // The condition stores its finding in outputLost, which afterwards tells a lost output from a
    // normal end.
    runUntilStopped(stop, std::nullopt, [&] {
        outputLost = p.stream() != nullptr && p.stream()->wasLost();
        return outputLost || !p.isPlaying();
    });
    // Read before stop(), while the position is still the one playing had reached.
    const double reached = p.currentTime();
    p.stop();
    if (outputLost) {
        std::fprintf(stderr, "kadro play: the audio output went away at %.3f s\n", reached);
        return exitFailed;
    }
    return exitOk;
}

}  // namespace

void registerPlayCommand(CLI::App& app) {
    // The callback shares ownership, so the fields bound to the parser outlive this function.
    auto options = std::make_shared<PlayOptions>();
    auto* command = app.add_subcommand("play", "Play an audio file on an output device");
    command->add_option("file", options->file, "Audio file")->required();
    options->devices.addTo(*command);
    command->add_option("--from", options->from, "Start this many seconds in (default 0)")
        ->check(inRange(0.0, 1e9));
    command->callback([options] { finishCommand(runPlay(*options)); });
}

}  // namespace kadro::cli
