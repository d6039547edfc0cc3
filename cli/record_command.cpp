// `kadro record [OUT] --seconds N`: records the input device with the recording file,
// as AAC (or, with --float, lossless 32-bit float), and keeps it at OUT.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "audio/audio_file.h"
#include "cli/commands.h"
#include "cli/live_audio.h"
#include "cli/output.h"
#include "platform/devices/capture_session.h"
#include "platform/main_queue.h"

namespace kadro::cli {

namespace {

struct RecordOptions {
    std::string out;
    DeviceOptions devices;
    double seconds = 0.0;  // 0: until Ctrl-C
    bool floatSamples = false;
};

int runRecord(const RecordOptions& options) {
    KadroAudioFile::Devices devices;
    devices.input = {.api = options.devices.audioApi(),
                     .deviceName = options.devices.device,
                     .bufferFrames = static_cast<unsigned>(options.devices.bufferSize)};
    constexpr double rate = 22050.0;
    KadroAudioFile file(options.floatSamples, rate, devices);
    if (!file.url) {
        std::fprintf(stderr, "kadro record: no documents folder to record into\n");
        return exitFailed;
    }
    // Float recordings are pushed by the owner: a capture session converts the input
    // to the file's rate and hands it over block by block.
    std::unique_ptr<devices::CaptureSession> session;
    if (options.floatSamples) {
        auto opened = devices::CaptureSession::open(
            {.api = devices.input.api,
             .deviceName = devices.input.deviceName,
             .sampleRate = rate,
             .bufferFrames = devices.input.bufferFrames,
             .clientName = "kadro-recorder"},
            [&file](std::span<const float> samples) { file.writeSamples(samples); });
        if (!opened) {
            std::fprintf(stderr, "kadro record: %s\n", opened.error().description.c_str());
            return exitFailed;
        }
        session = std::move(opened.value());
    }
    file.record();
    if (!file.isRecording()) {
        return exitFailed;  // the recording file has said why
    }
    if (session) {
        if (auto error = session->start()) {
            std::fprintf(stderr, "kadro record: %s\n", error->c_str());
            return exitFailed;
        }
    }
    std::fprintf(stderr, "kadro record: recording to %s%s\n",
                 printable(options.out.empty() ? file.url->string() : options.out).c_str(),
                 options.seconds > 0.0 ? "" : "; Ctrl-C stops");
    StopRequest stop;
    runUntilStopped(stop,
                    options.seconds > 0.0 ? std::optional<double>(options.seconds) : std::nullopt);
    const double recorded =
        session ? static_cast<double>(session->samplesDelivered()) / rate : file.currentTime();
    if (session) {
        session->stop();
    }
    file.releaseResources();
    const std::filesystem::path where =
        options.out.empty() ? *file.url : std::filesystem::path(options.out);
    if (!options.out.empty() && !keepRecordingAt(*file.url, where)) {
        return exitFailed;
    }
    std::fprintf(stderr, "kadro record: %.3f s in %s\n", recorded,
                 printable(where.string()).c_str());
    return exitOk;
}

}  // namespace

void registerRecordCommand(CLI::App& app) {
    auto options = std::make_shared<RecordOptions>();
    auto* command = app.add_subcommand(
        "record",
        "Record the audio input to a file (AAC in M4A; --float: 32-bit float). It passes "
        "through the documents folder, where each new recording replaces the earlier "
        "recording-*.m4a files");
    command->add_option("out", options->out,
                        "Where to keep it (default: recording-<ms>.m4a in the documents folder)");
    options->devices.addTo(*command);
    command->add_option("--seconds", options->seconds, "Stop after this long (default: at Ctrl-C)")
        ->check(inRange(0.0, 1e7));
    command->add_flag("--float", options->floatSamples,
                      "Lossless 32-bit float samples instead of AAC");
    command->callback([options] { finishCommand(runRecord(*options)); });
}

}  // namespace kadro::cli
