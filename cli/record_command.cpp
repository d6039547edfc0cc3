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
    // A named take goes to a partial file beside its target and takes the target's name
    // when complete; the target is checked before anything is recorded.
    std::optional<NamedTake> named =
        options.out.empty() ? std::nullopt : NamedTake::prepare(options.out);
    if (!options.out.empty() && !named) {
        return exitFailed;
    }
    KadroAudioFile::Devices devices;
    devices.input = {.api = options.devices.audioApi(),
                     .deviceName = options.devices.device,
                     .bufferFrames = static_cast<unsigned>(options.devices.bufferSize)};
    constexpr double rate = 22050.0;
    KadroAudioFile file(options.floatSamples, rate, devices,
                        named ? std::optional(named->partial()) : std::nullopt);
    if (!file.url) {
        std::fprintf(stderr, "kadro record: no recordings folder to record into\n");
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
            file.releaseResources();
            return exitFailed;
        }
    }
    std::fprintf(stderr, "kadro record: recording to %s%s\n",
                 printable(options.out.empty() ? file.url->string() : options.out).c_str(),
                 options.seconds > 0.0 ? "" : "; Ctrl-C stops");
    // A recording also ends when its input goes away or its file cannot take more.
    bool inputLost = false;
    StopRequest stop;
    runUntilStopped(
        stop, options.seconds > 0.0 ? std::optional<double>(options.seconds) : std::nullopt, [&] {
            inputLost = session ? session->deviceLost() : !file.isRecording();
            return inputLost || file.writeFailure().has_value();
        });
    const double recorded =
        session ? static_cast<double>(session->samplesDelivered()) / rate : file.currentTime();
    if (session) {
        session->stop();
    }
    file.releaseResources();
    const std::filesystem::path written = *file.url;
    if (file.writeFailure()) {
        // The recording file has said why, once; this says what is left of the take.
        std::error_code error;
        const bool kept = std::filesystem::file_size(written, error) > 0 && !error;
        if (!kept) {
            std::filesystem::remove(written, error);
        }
        std::fprintf(stderr, "kadro record: the take stopped after %.3f s; %s\n", recorded,
                     kept ? ("what was recorded plays from " + printable(written.string())).c_str()
                          : "nothing of it was kept");
        return exitFailed;
    }
    if (recorded <= 0.0) {
        std::error_code ignored;
        std::filesystem::remove(written, ignored);
        std::fprintf(stderr, "kadro record: nothing was recorded%s\n",
                     inputLost ? ": the audio input went away" : "");
        return exitFailed;
    }
    if (named && !named->keep("kadro record")) {
        return exitFailed;
    }
    const std::filesystem::path where = named ? named->target() : written;
    std::fprintf(stderr, "kadro record: %s%.3f s in %s\n",
                 inputLost ? "the audio input went away; " : "", recorded,
                 printable(where.string()).c_str());
    return inputLost ? exitFailed : exitOk;
}

}  // namespace

void registerRecordCommand(CLI::App& app) {
    auto options = std::make_shared<RecordOptions>();
    auto* command = app.add_subcommand(
        "record",
        "Record the audio input to a file (AAC in M4A; --float: 32-bit float). Without OUT it "
        "goes to Kadro's recordings folder (~/.local/share/kadro/recordings), where each new "
        "recording replaces the earlier ones");
    command->add_option("out", options->out,
                        "Where to keep it; until the take ends it is OUT.part beside it "
                        "(default: recording-<ms>.m4a in the recordings folder)");
    options->devices.addTo(*command);
    command->add_option("--seconds", options->seconds, "Stop after this long (default: at Ctrl-C)")
        ->check(inRange(0.0, 1e7));
    command->add_flag("--float", options->floatSamples,
                      "Lossless 32-bit float samples instead of AAC");
    command->callback([options] { finishCommand(runRecord(*options)); });
}

}  // namespace kadro::cli
