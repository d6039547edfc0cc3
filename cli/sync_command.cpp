// `kadro sync FILE...`: plays recordings through the live beat-sync path (real-time
// tempo reports driving the beat-sync engine, a click action on its grid) and prints
// the state changes and the triggers; optionally writes the recording with the clicks
// mixed in, so that a person can hear how well the grid sits, or (--play) sounds the
// recording and a click at every trigger on an output device as it goes.

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/inputs.h"
#include "cli/live_audio.h"
#include "cli/method_option.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/output_target.h"
#include "cli/progress.h"
#include "cli/verbosity.h"
#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "diagnostics/plot_files.h"
#include "platform/devices/audio_player.h"
#include "platform/media/mono_block_reader.h"
#include "validation/live_sync.h"

namespace kadro::cli {

namespace {

// Registers the `sync` subcommand, whose callback hands the parsed options to runSync; that checks
// them, expands the inputs and calls syncFile for each. syncFile drives LiveSyncRun through two
// callbacks, one that pulls audio blocks and one that prints each event, and afterwards reports
// failures or a summary. Clicks are made in two ways: mixClicks adds them to a kept copy of the
// audio after the run, while Playback renders them on the device thread, told of each trigger
// through an atomic counter that SoundedClick raises. The reader, the live run and the written
// wave file share the one rate below.
constexpr float analysisRate = 22050.0f;

// The command-line parser writes into these fields by reference. `json` and `range` hold usable
// values only once runSync has resolved them. Latencies are in milliseconds here and become
// seconds in syncFile.
struct SyncOptions {
    std::vector<std::string> files;
    FormatOptions format;
    bool recursive = false;
    bool json = false;  // resolved from format: the JSON form of every line
    bool realtime = false;
    int bufferSize = 512;
    double latencyMs = 0.0;
    double inputLatencyMs = 0.0;
    std::string clickFile;
    bool play = false;
    std::string api;
    std::string device;
    TempoRangeOptions rangeOptions;
    TempoRange range;  // resolved from rangeOptions
    TempoMethod method = TempoMethod::windowed;
    BeatSyncMethod syncMethod = BeatSyncMethod::tracker;
};

// Once synced, the tempo is the engine's own; before that it is the event's tempo, if it has one.
// A missing tempo or confidence leaves its key out instead of writing null. Folding changes only
// the printed number.
nlohmann::json stateJson(const LiveSyncEvent& event, const TempoRange& range) {
    nlohmann::json line{{"time", event.time}, {"state", std::string(toString(event.state.kind))}};
    if (event.state.isSynced()) {
        line["tempo"] = jsonNumber(range.fold(event.state.bpm));
        line["confidence"] = jsonNumber(event.state.confidence);
    } else if (event.tempo) {
        line["tempo"] = jsonNumber(range.fold(*event.tempo));
    }
    return line;
}

// Picks the tempo by the same rule as stateJson, so a change to one belongs in the other. The
// fixed widths keep the columns aligned: 12.5 s prints as "  12.500 s".
std::string stateText(const LiveSyncEvent& event, const TempoRange& range) {
    std::string text =
        strprintf("%8.3f s  %-9s", event.time, std::string(toString(event.state.kind)).c_str());
    if (event.state.isSynced()) {
        text += strprintf("  %7.2f BPM  confidence %.3f",
                          static_cast<double>(range.fold(event.state.bpm)),
                          static_cast<double>(event.state.confidence));
    } else if (event.tempo) {
        text += strprintf("  %7.2f BPM", static_cast<double>(range.fold(*event.tempo)));
    }
    return text;
}

// The columns of --format tsv and csv: one row per state change or trigger, and one for
// each file that could not be played.
std::vector<std::string> tableColumns() {
    // tableRow and stateJson use these same names as JSON keys for the first seven columns, so a
    // column renamed here has to be renamed there too.
    return {"file", "event", "time", "state", "tempo", "confidence", "latencyMs", "error"};
}

// The action's latency as the user gave it, in ms; every other time is in seconds.
double latencyMs(double seconds) {
    // Undoes the division by 1000 in syncFile: `--latency 25` is run as 0.025 s and printed as 25.
    return seconds * 1000.0;
}

nlohmann::json tableRow(const std::string& file, const LiveSyncEvent& event,
                        const TempoRange& range) {
    if (event.kind == LiveSyncEvent::Kind::trigger) {
        // The JSON library makes an object of a braced list only when every element is a pair that
        // starts with a string; any other element would turn the whole row into an array.
        return {{"file", printable(file)},
                {"event", "trigger"},
                {"time", event.time},
                {"latencyMs", latencyMs(event.latency)}};
    }
    nlohmann::json row = stateJson(event, range);
    row["file"] = printable(file);
    row["event"] = "state";
    return row;
}

// A short decaying 1 kHz tone at each time, mixed in at half scale.
void mixClicks(std::vector<float>& samples, const std::vector<double>& times, float rate) {
    // At 22050 Hz this is 661 samples (661.5 cut down), about 30 ms.
    const auto length = static_cast<std::size_t>(0.03 * rate);
    for (const double t : times) {
        // Written as a negation so that NaN is skipped along with negative times; a negative time
        // cast to an unsigned index would become a huge one.
        if (!(t >= 0.0)) {
            continue;
        }
        const auto start = static_cast<std::size_t>(std::llround(t * rate));
        // The second bound cuts off a click that runs past the end of the recording and drops one
        // that starts beyond it.
        for (std::size_t i = 0; i < length && start + i < samples.size(); ++i) {
            const double s = static_cast<double>(i) / rate;
            // The sine starts at zero, so the click sets in without a jump, and after 30 ms the
            // envelope is down to exp(-4.5), about 1% of its start, so cutting it there leaves
            // hardly a step.
            samples[start + i] +=
                static_cast<float>(0.5 * std::exp(-s * 150.0) * std::sin(2.0 * M_PI * 1000.0 * s));
        }
    }
}

// A beat action that sounds: each trigger asks the click stream for one click.
class SoundedClick final : public BeatSyncAction {
  public:
    // Keeps a reference to the counter inside Playback, so that Playback has to outlive the last
    // trigger.
    SoundedClick(std::atomic<int64_t>& requests, double latency)
        : requests_(requests), latency_(latency) {}
    double latency() const override { return latency_; }
    // Only raises the counter, so the thread that triggers does no audio work. The release order
    // pairs with the acquire load in renderClicks.
    void trigger() override { requests_.fetch_add(1, std::memory_order_release); }

  private:
    std::atomic<int64_t>& requests_;
    double latency_;
};

// The recording on one output stream and the clicks on another, both started together
// just before the live path starts its clock; the device mixes them.
class Playback {
  public:
    // Absent after printing why (no device, an unreadable file).
    // `file` as the user named it, `path` where its audio is.
    static std::unique_ptr<Playback> open(const SyncOptions& options, const std::string& file,
                                          const std::filesystem::path& path, RecordWriter& rows) {
        DeviceOptions devices;
        devices.api = options.api;
        devices.device = options.device;
        const std::optional<devices::AudioApi> api = devices.audioApi();
        auto player = devices::AudioPlayer::create(
            path, {.api = api, .deviceName = options.device, .bufferFrames = 256});
        if (!player) {
            reportFileError(file, player.error().description, rows);
            return nullptr;
        }
        // The constructor is private, which std::make_unique cannot reach, hence the plain `new`.
        auto playback = std::unique_ptr<Playback>(new Playback);
        playback->player_ = std::move(*player);
        // Comes before the click stream is opened, because that takes its API and sample rate from
        // the player's stream.
        if (!playback->player_->prepareToPlay()) {
            std::fprintf(stderr, "kadro sync: %s\n", playback->player_->lastError().c_str());
            return nullptr;
        }
        // The callback keeps this raw pointer. It stays valid when the unique_ptr is moved to the
        // caller, since the object itself stays where it is on the heap.
        Playback* self = playback.get();
        auto clicks = devices::AudioStream::open(
            {.direction = devices::StreamDirection::playback,
             .api = playback->player_->stream()->api(),
             .deviceName = options.device,
             .sampleRate = playback->player_->stream()->sampleRate(),
             .bufferFrames = 256,
             .clientName = "kadro-clicks"},
            nullptr, [self](std::span<float> out) { self->renderClicks(out); });
        if (!clicks) {
            std::fprintf(stderr, "kadro sync: %s\n", clicks.error().description.c_str());
            return nullptr;
        }
        playback->clicks_ = std::move(*clicks);
        // Set before start(), because renderClicks reads it on the device thread from the first
        // buffer on.
        playback->rate_ = playback->clicks_->sampleRate();
        // A returned value is the error text; an empty optional means success. The click stream
        // runs from here on and gives silence until the first trigger, while the recording waits
        // for Playback::start().
        if (const auto failed = playback->clicks_->start()) {
            std::fprintf(stderr, "kadro sync: %s\n", failed->c_str());
            return nullptr;
        }
        return playback;
    }

    // Members are destroyed in reverse order of declaration, so the counter would go before the
    // click stream whose callback reads it; stopping the streams here comes ahead of that. The
    // null checks serve the early returns in open(), which drop a half-built object.
    ~Playback() {
        if (clicks_) {
            clicks_->stop();
        }
        if (player_) {
            player_->stop();
        }
    }

    bool start() {
        if (!player_->play()) {
            std::fprintf(stderr, "kadro sync: %s\n", player_->lastError().c_str());
            return false;
        }
        return true;
    }
    std::atomic<int64_t>& requests() { return requests_; }
    const devices::AudioStream& stream() const { return *player_->stream(); }
    // The output went away (its audio server exited) while playing.
    bool lost() const {
        // clicks_ needs no null check: open() hands out a Playback only after setting it.
        return (player_->stream() != nullptr && player_->stream()->wasLost()) || clicks_->wasLost();
    }

  private:
    Playback() = default;

    // A click begins at the start of the first buffer after its trigger: a short decaying
    // 1 kHz tone. Runs on the device's thread: no locks, no allocation.
    void renderClicks(std::span<float> out) noexcept {
        const int64_t requested = requests_.load(std::memory_order_acquire);
        // Tests for a difference, not for how many: if the counter went from 3 to 5 since the last
        // buffer, one click sounds. A trigger that comes while a click is still sounding restarts
        // it from its beginning.
        if (requested != served_) {
            served_ = requested;
            position_ = 0;
        }
        // At 48000 Hz this is 1440 frames, which spans six buffers of 256, so position_ has to
        // carry over from one call to the next.
        const auto length = static_cast<int64_t>(0.03 * rate_);
        for (float& sample : out) {
            if (position_ < length) {
                const double t = static_cast<double>(position_++) / rate_;
                sample = static_cast<float>(0.5 * std::exp(-t * 150.0) *
                                            std::sin(2.0 * M_PI * 1000.0 * t));
            } else {
                // Silence is written out so that no frame of the buffer is left unset.
                sample = 0.0f;
            }
        }
    }

    std::unique_ptr<devices::AudioPlayer> player_;
    std::unique_ptr<devices::AudioStream> clicks_;
    std::atomic<int64_t> requests_{0};
    int64_t served_ = 0;          // device thread only
    // Starts far beyond the length of a click, so that nothing sounds before the first trigger.
    int64_t position_ = 1 << 30;  // device thread only: frames into the current click
    double rate_ = 22050.0;
};

// Plays one file; returns false after reporting why it could not. `progress` shows
// `done` files while the file plays, wiped before each line of output (and, when the
// output is not the terminal, drawn again after it).
bool syncFile(const SyncOptions& options, const std::string& file, RecordWriter& rows,
              ProgressLine& progress, std::size_t done) {
    const FileLabel label(file, FileLabel::Scope::everyThread);
    std::optional<AudioInput> input;
    try {
        // Built inside an optional because the constructor can throw, yet the input is still
        // needed after the try block for its path and its error messages.
        input.emplace(file);
    } catch (const std::exception& e) {
        reportFileError(file, e.what(), rows);
        return false;
    }
    std::unique_ptr<Playback> playback;
    if (options.play) {
        playback = Playback::open(options, file, input->path(), rows);
        if (!playback) {
            return false;
        }
    }
    auto reader = media::MonoBlockReader::open(input->path(), static_cast<double>(analysisRate));
    if (!reader) {
        reportFileError(file, input->describe(reader.error().description), rows);
        return false;
    }
    // The copy grows with the recording, at 88200 bytes per second of audio or about 53 MB for ten
    // minutes, so it is kept only when a click file was asked for.
    const bool keepAudio = !options.clickFile.empty();
    std::vector<float> recording;
    bool outputLost = false;
    // An empty result ends the run, whether the audio is finished, decoding failed or the output
    // went away. `outputLost` and the reader's status tell these apart afterwards.
    auto source = [&]() -> std::optional<std::span<const float>> {
        if (playback && playback->lost()) {
            outputLost = true;
            return std::nullopt;
        }
        auto block = reader->nextBlock();
        if (block && keepAudio) {
            recording.insert(recording.end(), block->begin(), block->end());
        }
        return block;
    };
    const Format format = options.format.resolved();
    const bool table = format == Format::tsv || format == Format::csv;
    const bool outputOnTerminal = ::isatty(STDOUT_FILENO) != 0;
    // A trigger gives a table row or a JSON line but nothing in the text form, where only state
    // changes are printed.
    auto onEvent = [&](const LiveSyncEvent& event) {
        progress.clear();
        if (table) {
            rows.write(tableRow(file, event, options.range), {});
        } else if (event.kind == LiveSyncEvent::Kind::trigger) {
            if (options.json) {
                printOutput(jsonLine(nlohmann::json{{"trigger", event.time},
                                                    {"latencyMs", latencyMs(event.latency)}}));
            }
        } else {
            printOutput(options.json ? jsonLine(stateJson(event, options.range))
                                     : stateText(event, options.range));
        }
        if (!outputOnTerminal) {
            progress.update(done);
        }
    };

    LiveSyncOptions run;
    run.bufferSize = options.bufferSize;
    run.actionLatency = options.latencyMs / 1000.0;
    run.tempoMethod = options.method;
    run.syncMethod = options.syncMethod;
    // With the tempogram the range also goes into the method's own options; otherwise it only
    // folds the tempos that are printed.
    if (options.method == TempoMethod::tempogram) {
        searchTempogramIn(options.range, run.tempogramOptions);
    }
    run.inputLatency = options.inputLatencyMs / 1000.0;
    // A device plays at its own real speed, so a simulated run would get ahead of the recording
    // and its triggers would not fall where they are heard.
    run.realtime = options.realtime || options.play;
    run.sampleRate = analysisRate;
    std::function<void(KadroBeatSync&)> configure;
    // Declared outside the `if` because `configure` captures it by reference and is called later,
    // from within the run.
    std::shared_ptr<SoundedClick> sounded;
    if (playback) {
        sounded = std::make_shared<SoundedClick>(playback->requests(), run.actionLatency);
        configure = [&sounded](KadroBeatSync& sync) { sync.addAction(sounded); };
        // Left until everything is open, so that little time passes between the recording's start
        // and that of the run.
        if (!playback->start()) {
            return false;
        }
        printNote(file,
                  strprintf("playing on \"%s\" (%s)", playback->stream().deviceName().c_str(),
                            std::string(devices::displayName(playback->stream().api())).c_str()));
    }
    progress.update(done);
    LiveSyncSummary summary = LiveSyncRun(run).run(source, onEvent, configure);
    progress.clear();
    // Stops both streams before anything is reported. `sounded` still refers to the counter that
    // goes with them, so nothing may trigger it after this.
    playback.reset();
    if (summary.tempo) {
        // Folded once here, so the summary lines below print it as it is.
        summary.tempo = options.range.fold(*summary.tempo);
    }

    // Tested ahead of the duration: a file whose decoding fails at once also has no samples, and
    // would otherwise be reported as too short.
    if (reader->status() == media::MonoBlockReader::Status::failed) {
        reportFileError(file, input->describe("decoding stopped: " + reader->failure()), rows);
        return false;
    }
    if (outputLost) {
        reportFileError(file, strprintf("the audio output went away at %.3f s", summary.duration),
                        rows);
        return false;
    }
    if (summary.duration <= 0.0) {
        // Not one sample to follow: an error, as in bpm and stream, not "no lock".
        reportFileError(file, input->describe(EstimationError::insufficientSamples().what()), rows);
        return false;
    }
    if (options.json) {
        nlohmann::json line{{"file", printable(file)},
                            {"duration", summary.duration},
                            {"triggers", summary.triggers}};
        // In the summary both keys are present even without a lock, with null as their value,
        // unlike the state lines, which leave the tempo out.
        line["lockTime"] = summary.lockTime ? nlohmann::json(*summary.lockTime) : nullptr;
        line["tempo"] = summary.tempo ? nlohmann::json(jsonNumber(*summary.tempo)) : nullptr;
        printOutput(jsonLine(line));
    } else {
        // In tables the summary goes to standard error, so that every line of standard
        // output is a row.
        const std::string line =
            summary.lockTime
                ? strprintf("# %s: locked at %.3f s, %lld triggers, %.2f BPM",
                            printable(file).c_str(), *summary.lockTime,
                            static_cast<long long>(summary.triggers),
                            static_cast<double>(summary.tempo.value_or(0.0f)))
                : strprintf("# %s: no lock in %.3f s", printable(file).c_str(), summary.duration);
        if (table) {
            std::fprintf(stderr, "%s\n", line.c_str());
        } else {
            printOutput(line);
        }
    }
    if (keepAudio) {
        // Mixed in only after the run, into the copy, so the clicks never reach the analysis that
        // placed them.
        mixClicks(recording, summary.triggerTimes, analysisRate);
        try {
            plot::writeFloatWaveFile(options.clickFile, recording,
                                     static_cast<uint32_t>(analysisRate));
        } catch (const std::exception& e) {
            printError(options.clickFile, e.what());
            return false;
        }
    }
    return true;
}

// Takes the options by non-const reference because it fills in the resolved fields that syncFile
// reads. Usage errors return before any file is played; a file that fails later does not stop the
// others, but makes the exit code exitFailed.
int runSync(SyncOptions& options) {
    options.json = options.format.resolved() == Format::json;
    // One path can hold one result. The inputs are also counted after expansion, because a single
    // directory or playlist can stand for several files.
    if (!options.clickFile.empty() &&
        (options.files.size() != 1 || expandInputs(options.files, options.recursive).size() != 1)) {
        printError(options.clickFile, "--click takes exactly one input file");
        return exitUsage;
    }
    if (!options.clickFile.empty()) {
        // Asked before the analysis, which may take a while on a long recording.
        if (const auto problem = outputTargetProblem(options.clickFile, options.files)) {
            printUnwritableTarget(options.clickFile, *problem);
            return exitFailed;
        }
    }
    const ResolvedRange range = resolveTempoRange(options.rangeOptions);
    // Only the first problem is reported: the range, then the format, then standard input named
    // twice.
    std::string error = range.error.empty() ? formatOptionsError(options.format) : range.error;
    if (error.empty() && standardInputNamedTwice(options.files)) {
        error = "standard input (-) can be read only once";
    }
    if (!error.empty()) {
        printError("sync", error);
        return exitUsage;
    }
    options.range = range.range;
    const std::vector<NamedInput> files = expandInputs(options.files, options.recursive);
    RecordWriter rows(options.format.resolved(), options.format.header, tableColumns());
    ProgressLine progress(files.size());
    bool anyFailed = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!files[i].error.empty()) {
            reportFileError(files[i].name, files[i].error, rows);
            anyFailed = true;
            continue;
        }
        // syncFile stands to the left of `||` so that it still runs after an earlier failure; the
        // other way round, short-circuiting would skip the remaining files.
        anyFailed = !syncFile(options, files[i].name, rows, progress, i) || anyFailed;
    }
    return anyFailed ? exitFailed : exitOk;
}

}  // namespace

// The parser fills the options after this function has returned. The callback holds a copy of the
// shared pointer, which keeps them alive until then.
void registerSyncCommand(CLI::App& app) {
    auto options = std::make_shared<SyncOptions>();
    auto* command = app.add_subcommand(
        "sync", "Play files through the live beat-sync path: lock, state changes, triggers");
    command->footer(
        "Each state line: time, state, tempo in BPM and, once synced, confidence (0 to 1: how "
        "sure the beat-sync engine is of its grid). Without a range the tempo is the analysis' "
        "own choice of octave, which mostly lies in 70-140 BPM; with one, each tempo shown is "
        "folded by octaves into it (the grid itself keeps the analysis' tempo).\n"
        "With --format json: an object per state change (time, state, tempo, confidence), per "
        "trigger (trigger: its time in seconds, latencyMs: the action's latency in ms, as "
        "--latency gives it) and a summary per file. With --format tsv or csv: a row per state "
        "change and per trigger in the columns file, event (state or trigger), time, state, "
        "tempo, confidence, latencyMs, error (a row of its own for a file that could not be "
        "played); the summary line goes to standard error.");
    command
        ->add_option(
            "files", options->files,
            "Audio files, directories (with -r) and .m3u playlists; - reads standard input")
        ->required();
    addTempoRangeOptions(command, options->rangeOptions, "Default: no range.");
    // Passes both method fields, the tempo method and the beat-sync method, which syncFile later
    // copies into the run's options.
    addLiveMethodOption(command, options->method, options->syncMethod);
    addFormatOptions(command, options->format);
    addRecursiveFlag(command, options->recursive);
    command->add_flag("--realtime", options->realtime,
                      "Play at the speed of the audio on the real clock (default: simulate as "
                      "fast as possible)");
    command->add_option("--buffer-size", options->bufferSize, "Samples per buffer (default 512)")
        ->check(inRange(1, 1 << 20));
    command
        ->add_option("--latency", options->latencyMs,
                     "Latency of the click action in ms: it fires this much early (default 0)")
        ->check(inRange(0.0, 10000.0));
    command
        ->add_option("--input-latency", options->inputLatencyMs,
                     "Delay from a sample sounding to its arrival, in ms (default 0)")
        ->check(inRange(0.0, 10000.0));
    // Has no check of its own here, since whether it is allowed depends on the list of files;
    // runSync decides that.
    command->add_option("--click", options->clickFile,
                        "Write the recording (22050 Hz mono) with a click at every trigger");
    command->add_flag("--play", options->play,
                      "Sound the recording and a click at every trigger on an output device as "
                      "it plays (implies --realtime; --latency moves the clicks earlier)");
    // This and --device are read only when a Playback is opened, so without --play they have no
    // effect.
    command
        ->add_option("--api", options->api,
                     "With --play: audio API, jack, pulse or alsa (default: the first with a "
                     "device)")
        ->check(CLI::IsMember({"jack", "pulse", "alsa"}));
    command->add_option("--device", options->device,
                        "With --play: output device name, or a part of it that names one device");
    command->callback([options] { finishCommand(runSync(*options)); });
}

}  // namespace kadro::cli
