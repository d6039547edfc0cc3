// `kadro stream FILE`: plays a file through the real-time path in buffers and prints
// what the stream reports.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "analysis/live_follower.h"
#include "cli/commands.h"
#include "cli/method_option.h"
#include "cli/output.h"
#include "cli/stream_report.h"
#include "cli/verbosity.h"
#include "diagnostics/logging.h"
#include "platform/media/mono_block_reader.h"

namespace kadro::cli {

namespace {

struct StreamOptions {
    std::string file;
    FormatOptions format;
    TempoRangeOptions range;
    TempoMethod method = TempoMethod::windowed;
    int bufferSize = 512;
};

// Bad options return exitUsage before the input is opened; an input that won't open, a decoding
// failure or an empty stream returns exitFailed. Reports made before a decoding failure have
// already been handed to the reporter by then.
int runStream(const StreamOptions& options) {
    const ResolvedRange range = resolveTempoRange(options.range);
    // A range error hides a format error, so one message is printed per run.
    const std::string error =
        range.error.empty() ? formatOptionsError(options.format) : range.error;
    if (!error.empty()) {
        printError("stream", error);
        return exitUsage;
    }
    const FileLabel label(options.file, FileLabel::Scope::everyThread);
    // Held in an optional so that it outlives the try block: the later error messages still need
    // describe().
    std::optional<AudioInput> input;
    try {
        input.emplace(options.file);
    } catch (const std::exception& e) {
        printError(options.file, e.what());
        return exitFailed;
    }
    LiveFollowerOptions following{.maxBlock = static_cast<std::size_t>(options.bufferSize),
                                  .tempoMethod = options.method};
    // This method takes the range into its own search, so it must be set before the follower is
    // built from these options.
    if (options.method == TempoMethod::tempogram) {
        searchTempogramIn(range.range, following.tempogramOptions);
    }
    // Opened at the follower's own sample rate, so that the samples fed match the rate it is set
    // up for.
    auto reader = media::MonoBlockReader::open(input->path(), following.sampleRate);
    if (!reader) {
        printError(options.file, input->describe(reader.error().description));
        return exitFailed;
    }
    LiveFollower follower(following);
    follower.prepare();
    const std::size_t bufferSize = following.maxBlock;
    // Decoded samples not yet fed. Decoder blocks need not match the buffer size, so the remainder
    // waits here for the next block.
    std::vector<float> pending;
    int64_t fed = 0;
    StreamReporter reporter(options.format.resolved(), options.format.header, range.range);
    auto feed = [&](std::span<const float> buffer) {
        // Read before process() takes the buffer, so that a report carries the time at which its
        // buffer starts.
        const double time = follower.streamTime();
        fed += static_cast<int64_t>(buffer.size());
        reporter.report(time, follower.process(buffer));
    };
    while (auto block = reader->nextBlock()) {
        pending.insert(pending.end(), block->begin(), block->end());
        std::size_t used = 0;
        // With 1300 samples pending and buffers of 512, this feeds at offsets 0 and 512, leaves
        // used at 1024 and keeps 276. used never passes pending.size(), so the unsigned
        // subtraction cannot wrap.
        for (; pending.size() - used >= bufferSize; used += bufferSize) {
            feed(std::span<const float>(pending).subspan(used, bufferSize));
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
    // The tail, shorter than one buffer, is fed unpadded, even when decoding failed.
    if (!pending.empty()) {
        feed(pending);
    }
    // The loop above ends the same way at the end of the file and on a failure; only the status
    // tells them apart.
    if (reader->status() == media::MonoBlockReader::Status::failed) {
        printError(options.file, input->describe("decoding stopped: " + reader->failure()));
        return exitFailed;
    }
    if (fed == 0) {
        // Not one sample to play: say so rather than print nothing.
        printError(options.file, input->describe(EstimationError::insufficientSamples().what()));
        return exitFailed;
    }
    return exitOk;
}

}  // namespace

void registerStreamCommand(CLI::App& app) {
    // The options are bound by reference and filled during parsing, after this function has
    // returned; the callback's copy of the pointer keeps them alive.
    auto options = std::make_shared<StreamOptions>();
    auto* command = app.add_subcommand("stream", "Play a file through the real-time path");
    command->footer(
        "Each line: time (seconds of audio before the buffer), status, and with a tempo report "
        "the tempo in BPM, sd (the spread in BPM of the recent reports: lower is steadier) and "
        "corr (how strongly the onsets repeat at that beat period, 0 to 1, higher is surer). "
        "Without a range the tempo is the analysis' own choice of octave, which mostly lies in "
        "70-140 BPM; with one, each tempo is folded by octaves into it. With --method tempogram "
        "each report is the tempogram of the newest 6 s of audio (its octave chosen on the "
        "evidence, not folded; a range is searched rather than folded into), and corr is the "
        "autocorrelation of its onsets at the beat period.");
    command->add_option("file", options->file, "Audio file; - reads standard input")->required();
    addFormatOptions(command, options->format);
    addTempoRangeOptions(command, options->range, "Default: no range.");
    addMethodOption(command, options->method);
    // The lower bound matters: a buffer size of 0 would keep the feeding loop in runStream from
    // ever advancing.
    command->add_option("--buffer-size", options->bufferSize, "Samples per buffer (default 512)")
        ->check(inRange(1, 1 << 20));
    command->callback([options] { finishCommand(runStream(*options)); });
}

}  // namespace kadro::cli
