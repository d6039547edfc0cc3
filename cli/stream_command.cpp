// `kadro stream FILE`: plays a file through the real-time path in buffers and prints
// what the stream reports.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/stream_report.h"
#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "platform/media/mono_block_reader.h"

namespace kadro::cli {

namespace {

struct StreamOptions {
    std::string file;
    bool json = false;
    int bufferSize = 512;
};

int runStream(const StreamOptions& options) {
    auto detector = std::make_shared<KadroBPMDetector>();
    auto reader =
        media::MonoBlockReader::open(options.file, static_cast<double>(detector->sampleRate));
    if (!reader) {
        printError(options.file, reader.error().description);
        return exitFailed;
    }
    detector->startStreaming();
    const auto bufferSize = static_cast<std::size_t>(options.bufferSize);
    std::vector<float> pending;
    int64_t fed = 0;
    StreamReporter reporter(options.json);
    auto feed = [&](std::vector<float> buffer) {
        const double time = static_cast<double>(fed) / static_cast<double>(detector->sampleRate);
        fed += static_cast<int64_t>(buffer.size());
        reporter.report(time, detector->processRealTimeAudio(std::move(buffer), time).get());
    };
    while (auto block = reader->nextBlock()) {
        pending.insert(pending.end(), block->begin(), block->end());
        std::size_t used = 0;
        for (; pending.size() - used >= bufferSize; used += bufferSize) {
            feed(std::vector<float>(
                pending.begin() + static_cast<std::ptrdiff_t>(used),
                pending.begin() + static_cast<std::ptrdiff_t>(used + bufferSize)));
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
    if (!pending.empty()) {
        feed(std::move(pending));
    }
    detector->stopStreaming();
    if (reader->status() == media::MonoBlockReader::Status::failed) {
        printError(options.file, "decoding stopped: " + reader->failure());
        return exitFailed;
    }
    return exitOk;
}

}  // namespace

void registerStreamCommand(CLI::App& app) {
    auto options = std::make_shared<StreamOptions>();
    auto* command = app.add_subcommand("stream", "Play a file through the real-time path");
    command->add_option("file", options->file, "Audio file")->required();
    command->add_flag("--json", options->json, "One JSON object per line");
    command->add_option("--buffer-size", options->bufferSize, "Samples per buffer (default 512)")
        ->check(inRange(1, 1 << 20));
    command->callback([options] { finishCommand(runStream(*options)); });
}

}  // namespace kadro::cli
