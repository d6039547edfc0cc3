// `kadro bpm FILE...`: the tempo of every file, analysed in parallel, printed in the
// order given.

#include "cli/bpm_command.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/commands.h"
#include "cli/method_option.h"
#include "cli/output.h"
#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"
#include "platform/worker_pool.h"

namespace kadro::cli {

namespace {

struct BpmOptions {
    std::vector<std::string> files;
    bool json = false;
    unsigned jobs = 0;  // 0: one per core
    TempoMethod method = TempoMethod::windowed;
};

struct FileResult {
    std::optional<KadroBPMDetector::Metrics> metrics;
    std::string error;
};

// Runs on one of the pool's threads; the estimate, given the same pool, runs right there.
FileResult analyse(const std::string& file, const std::shared_ptr<WorkerPool>& pool,
                   TempoMethod method) {
    try {
        auto detector = std::make_shared<KadroBPMDetector>();
        detector->workerPool = pool;
        detector->tempoMethod = method;
        return {detector->getEstimatedBPMWithMetrics(file).get(), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

std::string describe(const std::string& file, const FileResult& r, bool json) {
    if (json) {
        nlohmann::json line{{"file", printable(file)}};
        if (r.metrics) {
            line["bpm"] = jsonNumber(r.metrics->bpm);
            line["corr"] = jsonNumber(r.metrics->corr);
            line["sd"] = jsonNumber(r.metrics->sd);
        } else {
            line["error"] = printable(r.error);
        }
        return jsonLine(line);
    }
    return strprintf("%s\t%.2f BPM\tcorr %.3f\tsd %.2f", printable(file).c_str(),
                     static_cast<double>(r.metrics->bpm), static_cast<double>(r.metrics->corr),
                     static_cast<double>(r.metrics->sd));
}

// The jobs asked for, else one per core; never more than there are files.
std::size_t workerCount(unsigned jobs, std::size_t files) {
    return std::min<std::size_t>(jobs > 0 ? jobs : WorkerPool::defaultThreadCount(), files);
}

// "n/m files analysed" on standard error, redrawn whenever n changes.
class ProgressLine {
  public:
    ProgressLine(bool shown, std::size_t total) : shown_(shown), total_(total) {}

    bool shown() const { return shown_; }

    void update(std::size_t done) {
        if (shown_ && done != done_) {
            done_ = done;
            std::fprintf(stderr, "\r%zu/%zu files analysed", done_, total_);
            std::fflush(stderr);
        }
    }

    void clear() const {
        if (shown_) {
            std::fprintf(stderr, "\r\033[K");
        }
    }

  private:
    bool shown_;
    std::size_t total_;
    std::size_t done_ = 0;
};

using PendingResults = std::vector<std::future<FileResult>>;

// Results already taken count as done.
std::size_t doneCount(const PendingResults& results) {
    return static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(), [](const auto& r) {
            return !r.valid() || r.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
}

// The result of file `i`; while it is pending the progress line follows the others.
FileResult takeResult(PendingResults& results, std::size_t i, ProgressLine& progress) {
    constexpr auto redrawInterval = std::chrono::milliseconds(100);
    while (progress.shown()) {
        const bool ready = results[i].wait_for(redrawInterval) == std::future_status::ready;
        progress.update(doneCount(results));
        if (ready) {
            break;
        }
    }
    return results[i].get();
}

}  // namespace

int reportTempos(const std::vector<std::string>& files, bool json, unsigned jobs,
                 TempoMethod method) {
    const std::size_t count = files.size();
    ProgressLine progress(count > 1 && ::isatty(STDERR_FILENO), count);
    auto pool = std::make_shared<WorkerPool>(workerCount(jobs, count), "kadro.bpm");
    PendingResults results;
    results.reserve(count);
    for (const std::string& file : files) {
        // Weakly: a task must not own the pool that runs it. This function holds the pool
        // until every result is in.
        results.push_back(pool->submit([file, weakPool = std::weak_ptr<WorkerPool>(pool), method] {
            return analyse(file, weakPool.lock(), method);
        }));
    }

    bool anyFailed = false;
    for (std::size_t i = 0; i < count; ++i) {
        const FileResult r = takeResult(results, i, progress);
        anyFailed = anyFailed || !r.metrics;
        progress.clear();
        if (!r.metrics) {
            printError(files[i], r.error);
        }
        if (r.metrics || json) {
            printOutput(describe(files[i], r, json));
        }
    }
    progress.clear();
    return anyFailed ? exitFailed : exitOk;
}

void registerBpmCommand(CLI::App& app) {
    auto options = std::make_shared<BpmOptions>();
    auto* command = app.add_subcommand("bpm", "Estimate the tempo of audio files");
    command->add_option("files", options->files, "Audio files")->required();
    command->add_flag("--json", options->json, "One JSON object per line");
    command
        ->add_option("-j,--jobs", options->jobs, "Files analysed at once (default: one per core)")
        ->check(inRange(1, 1024));
    addMethodOption(command, options->method);
    command->callback([options] {
        finishCommand(reportTempos(options->files, options->json, options->jobs, options->method));
    });
}

}  // namespace kadro::cli
