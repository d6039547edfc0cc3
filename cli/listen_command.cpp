// `kadro listen`: live tempo from an input device through the real-time path, printing
// status and tempo as they change; optionally recording the input, following the beat
// with the beat-sync engine, or measuring the device's round-trip latency.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/live_follower.h"
#include "analysis/round_trip_latency.h"
#include "audio/audio_file.h"
#include "beats/beat_sync.h"
#include "cli/commands.h"
#include "cli/listen_sync_outputs.h"
#include "cli/live_audio.h"
#include "cli/method_option.h"
#include "cli/output.h"
#include "cli/stream_report.h"
#include "diagnostics/logging.h"
#include "platform/devices/capture_session.h"

namespace kadro::cli {

namespace {

// CLI11 fills this in while parsing. An empty `record` means no recording.
struct ListenOptions {
    DeviceOptions devices;
    bool listDevices = false;
    bool json = false;
    bool sync = false;
    bool measureLatency = false;
    std::string record;
    double seconds = 0.0;  // 0: until Ctrl-C
    TempoMethod method = TempoMethod::windowed;
    BeatSyncMethod syncMethod = BeatSyncMethod::tracker;
    bool link = false;
    bool linkFollow = false;
    double quantum = 4.0;
    bool midiClock = false;
};

// Link and MIDI clock follow the live tracker's beats.
bool leads(const ListenOptions& options) {
    return options.link || options.linkFollow || options.midiClock;
}

// Turns the 0 that means "no limit" into an empty optional, the form in which runUntilStopped
// takes it.
std::optional<double> runTime(const ListenOptions& options) {
    return options.seconds > 0.0 ? std::optional<double>(options.seconds) : std::nullopt;
}

int listDevices(const ListenOptions& options) {
    const auto devices = devices::listAudioDevices(options.devices.audioApi());
    for (const auto& d : devices) {
        if (options.json) {
            printOutput(jsonLine({{"api", std::string(devices::keyName(d.api))},
                                  {"name", printable(d.name)},
                                  {"inputs", d.inputChannels},
                                  {"outputs", d.outputChannels},
                                  {"defaultInput", d.isDefaultInput},
                                  {"defaultOutput", d.isDefaultOutput}}));
        } else {
            std::string text = strprintf(
                "%-10s  %-40s  in %u  out %u", std::string(devices::displayName(d.api)).c_str(),
                printable(d.name).c_str(), d.inputChannels, d.outputChannels);
            if (d.isDefaultInput)
                text += "  (default input)";
            if (d.isDefaultOutput)
                text += "  (default output)";
            printOutput(text);
        }
    }
    // Finding no devices is not a failure: the note goes to stderr and the command still ends with
    // exitOk.
    if (devices.empty()) {
        std::fprintf(stderr, "kadro listen: no audio devices (JACK, PulseAudio, ALSA)\n");
    }
    return exitOk;
}

// Prints a line for each beat of the beat-sync grid; runs on the main queue.
class BeatPrinter : public BeatSyncAction {
  public:
    BeatPrinter(bool json, std::function<double()> audioTime)
        : json_(json), audioTime_(std::move(audioTime)) {}
    double latency() const override { return 0.0; }
    // The time is how much audio has been fed when the action runs, not a position computed for
    // the beat. It advances by whole blocks, so its resolution is bufferSize / rate.
    void trigger() override {
        const double time = audioTime_();
        printOutput(json_ ? jsonLine({{"beat", time}}) : strprintf("%8.3f s  beat", time));
    }

  private:
    bool json_;
    std::function<double()> audioTime_;
};

// Tempo and confidence appear only while synced; in JSON the two keys are absent otherwise, so a
// reader must not expect them on every line.
void printSyncState(const KadroBeatSync::SyncState& state, double time, bool json) {
    if (json) {
        nlohmann::json line{{"time", time}, {"sync", std::string(toString(state.kind))}};
        if (state.isSynced()) {
            line["tempo"] = jsonNumber(state.bpm);
            line["confidence"] = jsonNumber(state.confidence);
        }
        printOutput(jsonLine(line));
        return;
    }
    std::string text =
        strprintf("%8.3f s  sync %s", time, std::string(toString(state.kind)).c_str());
    if (state.isSynced()) {
        text += strprintf("  %7.2f BPM  confidence %.3f", static_cast<double>(state.bpm),
                          static_cast<double>(state.confidence));
    }
    printOutput(text);
}

// Sets everything up before the stream starts and takes it down after the stream stops, since
// consume works on these locals by reference. The session is declared after the objects consume
// uses, and so is destroyed before them on every return path.
int listen(const ListenOptions& options) {
    LiveFollower follower(LiveFollowerOptions{
        .maxBlock = static_cast<std::size_t>(options.devices.bufferSize),
        .tempoMethod = options.method,
        .followBeats = options.sync || leads(options),
        .syncMethod = leads(options) ? BeatSyncMethod::tracker : options.syncMethod,
        .recordTriggers = false,
        .clock = LiveFollowerOptions::Clock::real});
    // Rate and block size are read back from the follower, and the recording, the time stamps and
    // the device request all build on these values.
    const double rate = follower.options().sampleRate;
    const std::size_t bufferSize = follower.options().maxBlock;

    // Done before the device is opened, so a target that cannot be written ends the command before
    // any sound is captured.
    std::optional<NamedTake> take =
        options.record.empty() ? std::nullopt : NamedTake::prepare(options.record);
    std::unique_ptr<KadroAudioFile> recording;
    if (!options.record.empty()) {
        // prepare has already printed the reason.
        if (!take) {
            return exitFailed;
        }
        recording = std::make_unique<KadroAudioFile>(true, rate, KadroAudioFile::Devices{},
                                                     take->partial());
    }
    // Counts the samples handed to the follower. It is atomic because the stream's thread advances
    // it while beat printing and the closing messages read it elsewhere.
    std::atomic<int64_t> fed{0};
    auto audioTime = [&fed, rate] { return static_cast<double>(fed.load()) / rate; };
    if (options.sync) {
        follower.addAction(std::make_shared<BeatPrinter>(options.json, audioTime));
    }
    // Declared here so that consume can capture it, but filled only once the stream is open and
    // its latency known; until then, and without Link or MIDI clock, it stays null.
    std::unique_ptr<ListenSyncOutputs> outputs;

    StreamReporter reporter(options.json ? Format::json : Format::plain, false);
    std::vector<float> pending;
    std::optional<KadroBeatSync::SyncState> lastSync;
    // Cuts deliveries of any length into blocks of exactly bufferSize. With 512, deliveries of
    // 300, 300 and 500 samples give no block, one block with 88 left over, then one block with 76
    // left over. A remainder shorter than a block when the stream stops is neither analysed nor
    // recorded.
    auto consume = [&](std::span<const float> samples) {
        pending.insert(pending.end(), samples.begin(), samples.end());
        std::size_t used = 0;
        for (; pending.size() - used >= bufferSize; used += bufferSize) {
            const auto buffer = std::span<const float>(pending).subspan(used, bufferSize);
            // Taken before `fed` advances, so this is the block's start, which the tempo report
            // carries. The calls to audioTime() further down give its end, which afterBlock
            // expects.
            const double time = audioTime();
            if (recording) {
                recording->writeSamples(buffer);
            }
            fed += static_cast<int64_t>(buffer.size());
            const LiveFollowerReport& report = follower.process(buffer);
            reporter.report(time, report);
            if (outputs) {
                outputs->afterBlock(report.tracking, audioTime());
                if (auto news = outputs->linkNews()) {
                    std::fprintf(stderr, "kadro listen: %s\n", news->c_str());
                }
            }
            // The detection follows the tempo reports; the tracker every block.
            const bool news =
                options.syncMethod == BeatSyncMethod::tracker ||
                (report.result.status == KadroBPMDetectionStatus::normal && report.result.bpm);
            // `lastSync` starts out empty and so differs from any state: the first one is printed,
            // and after it only changes.
            if (options.sync && news && report.syncState != lastSync) {
                lastSync = report.syncState;
                printSyncState(*lastSync, audioTime(), options.json);
            }
        }
        // One erase after the loop moves the remainder to the front once, instead of once for each
        // block.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    };

    devices::StreamRequest request{
        .api = options.devices.audioApi(),
        .deviceName = options.devices.device,
        .sampleRate = rate,
        .bufferFrames = static_cast<unsigned>(options.devices.bufferSize),
        .clientName = "kadro"};
    // Opening and starting are separate steps: the outputs, the follower and the recorder are made
    // ready in between. If this fails, the early return leaves `take` to its destructor, which
    // removes the partial file if it is still empty.
    auto session = devices::CaptureSession::open(request, consume);
    if (!session) {
        std::fprintf(stderr, "kadro listen: %s\n", session.error().description.c_str());
        return exitFailed;
    }
    const auto& stream = (*session)->stream();
    std::fprintf(stderr,
                 "kadro listen: \"%s\" (%s) at %.0f Hz, analysed at %.0f Hz; buffer %u frames, "
                 "latency %.1f ms%s\n",
                 printable(stream.deviceName()).c_str(),
                 std::string(devices::displayName(stream.api())).c_str(), stream.sampleRate(), rate,
                 stream.bufferFrames(), stream.latencySeconds() * 1000.0,
                 runTime(options) ? "" : ". Ctrl-C stops.");
    // Waits for the open stream because the outputs need its latency. An output that was asked for
    // and cannot be opened ends the command, rather than letting it listen without it.
    if (leads(options)) {
        std::string error;
        outputs = ListenSyncOutputs::open({.link = options.link,
                                           .linkFollow = options.linkFollow,
                                           .quantum = options.quantum,
                                           .midiClock = options.midiClock,
                                           .inputLatency = stream.latencySeconds()},
                                          error);
        if (!outputs) {
            std::fprintf(stderr, "kadro listen: %s\n", error.c_str());
            return exitFailed;
        }
    }
    // The follower and the recorder must be ready before start(), because the first delivery may
    // already fill a block and go to both.
    follower.prepare();
    if (recording) {
        recording->record();
    }
    // From here to the end of the function Ctrl-C only sets a flag, so the shutdown below runs in
    // full and the recording gets its name. Before this line a signal has its default effect and
    // ends the process.
    StopRequest stop;
    if (auto error = (*session)->start()) {
        std::fprintf(stderr, "kadro listen: cannot start \"%s\": %s\n", stream.deviceName().c_str(),
                     error->c_str());
        return exitFailed;
    }
    bool inputLost = false;
    // Ends at a signal, at the time limit or when the device is lost. The last is remembered in
    // `inputLost`, because the return itself does not tell which of the three it was.
    runUntilStopped(stop, runTime(options), [&] {
        inputLost = (*session)->deviceLost();
        return inputLost;
    });
    (*session)->stop();
    // Follows the session's stop, since consume uses the follower, the outputs and the recorder
    // that are closed from here on.
    follower.release();
    if (outputs) {
        if (const std::string summary = outputs->summary(); !summary.empty()) {
            std::fprintf(stderr, "kadro listen: %s\n", summary.c_str());
        }
        // Comes after summary(), which needs the sender. Destroying the outputs joins the MIDI
        // thread, and events still waiting for their time are not sent.
        outputs.reset();
    }
    int status = exitOk;
    // A lost device makes the exit status a failure, but the code goes on so that what was
    // recorded until then is still saved.
    if (inputLost) {
        std::fprintf(stderr, "kadro listen: the audio input went away after %.3f s\n", audioTime());
        status = exitFailed;
    }
    // Dropped samples are only reported; they leave the exit status as it is.
    if ((*session)->samplesDropped() > 0) {
        std::fprintf(stderr, "kadro listen: %lld samples were dropped (the analysis fell behind)\n",
                     static_cast<long long>((*session)->samplesDropped()));
    }
    if (recording) {
        // The writer lets go of the file before the take is renamed, so the final name is not
        // given to a recording still being written.
        recording->releaseResources();
        // After a write failure the file is not renamed, so an incomplete recording does not
        // appear under the name the user asked for.
        if (const auto failure = recording->writeFailure()) {
            std::fprintf(stderr, "kadro listen: cannot write %s: %s\n",
                         printable(take->partial().string()).c_str(), printable(*failure).c_str());
            status = exitFailed;
        } else if (take->keep("kadro listen")) {
            std::fprintf(stderr, "kadro listen: recorded %.3f s to %s\n", audioTime(),
                         printable(options.record).c_str());
        } else {
            // keep has already printed why the rename failed and where the recording is.
            status = exitFailed;
        }
    }
    // runUntilStopped drained the queue before the stream stopped, so later blocks may have queued
    // more beats. Those read `fed` through a reference and must run while this function's locals
    // still exist.
    MainQueue::shared().drain();
    return status;
}

// Round-trip latency (measureRoundTripLatency), for --seconds or 3 s, until Ctrl-C.
int measureLatency(const ListenOptions& options) {
    const auto measured =
        measureRoundTripLatency({.api = options.devices.audioApi(),
                                 .inputDevice = options.devices.device,
                                 .bufferFrames = static_cast<unsigned>(options.devices.bufferSize),
                                 .seconds = options.seconds > 0.0 ? options.seconds : 3.0,
                                 .wait = [](double seconds) {
                                     // Each wait has its own StopRequest, so Ctrl-C cuts the wait
                                     // short instead of ending the process, and the outcome is
                                     // still printed below.
                                     StopRequest stop;
                                     runUntilStopped(stop, seconds);
                                 }});
    if (!measured) {
        std::fprintf(stderr, "kadro listen: %s\n", measured.error().description.c_str());
        return exitFailed;
    }
    const RoundTripLatency& latency = *measured;
    if (options.json) {
        // JSON carries the times in seconds as measured, while the text shows milliseconds: 0.0213
        // prints as 21.30 ms.
        printOutput(jsonLine({{"roundTrip", latency.roundTrip},
                              {"clicks", latency.clicks},
                              {"reported", latency.reported},
                              {"bufferFrames", latency.bufferFrames},
                              {"sampleRate", latency.sampleRate}}));
    } else {
        printOutput(
            strprintf("round-trip latency %.2f ms (median of %zu clicks, %s %.0f Hz, buffer %u); "
                      "the API reports %.2f ms",
                      latency.roundTrip * 1000.0, latency.clicks,
                      std::string(devices::displayName(latency.api)).c_str(), latency.sampleRate,
                      latency.bufferFrames, latency.reported * 1000.0));
    }
    return exitOk;
}

// The first match wins: --list-devices goes before --measure-latency, and with either of them the
// recording, sync, Link and MIDI options have no effect.
int runListen(const ListenOptions& options) {
    if (options.listDevices) {
        return listDevices(options);
    }
    if (options.measureLatency) {
        return measureLatency(options);
    }
    return listen(options);
}

}  // namespace

void registerListenCommand(CLI::App& app) {
    // The options below bind to fields of this object, and parsing happens after this function has
    // returned. The callback's copy of the shared pointer keeps the object alive until then.
    auto options = std::make_shared<ListenOptions>();
    auto* command = app.add_subcommand(
        "listen", "Live tempo from an audio input: status and tempo as they change");
    options->devices.addTo(*command);
    command->add_flag("--list-devices", options->listDevices, "List the audio devices and stop");
    command->add_flag("--json", options->json, "One JSON object per line");
    // One option sets both the tempo method and the beat-sync method. listen() replaces the latter
    // with the tracker when Link or MIDI clock is on.
    addLiveMethodOption(command, options->method, options->syncMethod);
    command->add_option("--record", options->record,
                        "Also write the input to FILE (32-bit float, lossless); until the end "
                        "it is FILE.part beside it");
    command->add_flag("--sync", options->sync,
                      "Follow the beat with the beat-sync engine and print each beat");
    command->add_flag("--link", options->link,
                      "Lead an Ableton Link session on the local network with the tracked tempo "
                      "and beats (UDP multicast; nothing is sent without this option)");
    command->add_flag("--link-follow", options->linkFollow,
                      "Join a Link session without changing its tempo or beats");
    command->add_option("--quantum", options->quantum, "Beats a bar in the Link session")
        ->check(inRange(1.0, 16.0))
        ->capture_default_str();
    command->add_flag("--midi-clock", options->midiClock,
                      "Send MIDI clock (24 a beat, start and stop) on the tracked beats from the "
                      "ALSA sequencer port \"Kadro listen\"");
    // An explicit 0 is accepted and means the same as leaving the option out.
    command->add_option("--seconds", options->seconds, "Stop after this long (default: at Ctrl-C)")
        ->check(inRange(0.0, 1e7));
    command->add_flag("--measure-latency", options->measureLatency,
                      "Play clicks and time their return on the input (default input: the "
                      "clicks' own output, a loop inside the audio server)");
    command->callback([options] { finishCommand(runListen(*options)); });
}

}  // namespace kadro::cli
