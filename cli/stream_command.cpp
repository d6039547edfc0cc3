// `kadro stream FILE`: plays a file through the real-time path in buffers and prints
// what the stream reports.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/commands.h"
#include "cli/output.h"
#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "platform/media/mono_block_reader.h"

namespace kadro::cli {

namespace {

// Reports come once per analysis interval (a second); this much longer without one
// means they have stopped.
constexpr double reportGap = 1.5;

struct StreamOptions {
    std::string file;
    bool json = false;
    int bufferSize = 512;
};

void printResult(double time, const KadroBPMDetector::AnalysisResult& r, bool json) {
    if (json) {
        nlohmann::json line{{"time", time}, {"status", std::string(toString(r.status))}};
        if (r.bpm)
            line["bpm"] = jsonNumber(*r.bpm);
        if (r.sd)
            line["sd"] = jsonNumber(*r.sd);
        if (r.corr)
            line["corr"] = jsonNumber(*r.corr);
        printOutput(jsonLine(line));
        return;
    }
    std::string text = strprintf("%8.3f s  %-14s", time, std::string(toString(r.status)).c_str());
    if (r.bpm)
        text += strprintf("  %7.2f BPM", static_cast<double>(*r.bpm));
    if (r.sd)
        text += strprintf("  sd %.2f", static_cast<double>(*r.sd));
    if (r.corr)
        text += strprintf("  corr %.3f", static_cast<double>(*r.corr));
    printOutput(text);
}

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
    std::optional<KadroBPMDetectionStatus> lastShown;
    std::optional<double> lastReport;
    auto feed = [&](std::vector<float> buffer) {
        const double time = static_cast<double>(fed) / static_cast<double>(detector->sampleRate);
        fed += static_cast<int64_t>(buffer.size());
        const auto result = detector->processRealTimeAudio(std::move(buffer), time).get();
        if (result.status == KadroBPMDetectionStatus::normal) {
            printResult(time, result, options.json);
            lastShown = result.status;
            lastReport = time;
            return;
        }
        // Between two reports a buffer says "no beat" only because no analysis ran in
        // it; that is a change of status only once reports have stopped coming.
        const bool betweenReports = result.status == KadroBPMDetectionStatus::noBeatDetected &&
                                    lastReport && time - *lastReport < reportGap;
        if (result.status != lastShown && !betweenReports) {
            printResult(time, result, options.json);
            lastShown = result.status;
        }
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
