// `kadro bpm FILE...`: the tempo of every file, analysed in parallel, printed in the
// order given.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "cli/commands.h"
#include "detector/bpm_detector.h"
#include "diagnostics/logging.h"

namespace kadro::cli {

namespace {

struct FileResult {
    std::optional<KadroBPMDetector::Metrics> metrics;
    std::string error;
};

FileResult analyse(const std::string& file) {
    try {
        auto detector = std::make_shared<KadroBPMDetector>();
        return {detector->getEstimatedBPMWithMetrics(file).get(), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

std::string describe(const std::string& file, const FileResult& r, bool json) {
    if (json) {
        nlohmann::json line{{"file", file}};
        if (r.metrics) {
            line["bpm"] = jsonNumber(r.metrics->bpm);
            line["corr"] = jsonNumber(r.metrics->corr);
            line["sd"] = jsonNumber(r.metrics->sd);
        } else {
            line["error"] = r.error;
        }
        return line.dump();
    }
    return strprintf("%s\t%.2f BPM\tcorr %.3f\tsd %.2f", file.c_str(),
                     static_cast<double>(r.metrics->bpm), static_cast<double>(r.metrics->corr),
                     static_cast<double>(r.metrics->sd));
}

}  // namespace

int runBpm(const BpmOptions& options) {
    const std::size_t count = options.files.size();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers =
        std::min<std::size_t>(options.jobs > 0 ? options.jobs : cores, count);
    const bool progress = count > 1 && ::isatty(STDERR_FILENO);

    std::vector<std::optional<FileResult>> results(count);
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (std::size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) {
                FileResult r = analyse(options.files[i]);
                std::lock_guard lock(mutex);
                results[i] = std::move(r);
                finished.notify_all();
            }
        });
    }

    bool anyFailed = false;
    std::size_t done = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] {
            if (progress) {
                const auto ready = static_cast<std::size_t>(std::count_if(
                    results.begin(), results.end(), [](const auto& r) { return r.has_value(); }));
                if (ready != done) {
                    done = ready;
                    std::fprintf(stderr, "\r%zu/%zu files analysed", done, count);
                    std::fflush(stderr);
                }
            }
            return results[i].has_value();
        });
        const FileResult r = *results[i];
        lock.unlock();
        anyFailed = anyFailed || !r.metrics;
        if (progress) {
            std::fprintf(stderr, "\r\033[K");
        }
        if (!r.metrics) {
            printError(options.files[i], r.error);
        }
        if (r.metrics || options.json) {
            printOutput(describe(options.files[i], r, options.json));
        }
    }
    for (auto& t : pool) {
        t.join();
    }
    if (progress) {
        std::fprintf(stderr, "\r\033[K");
    }
    return anyFailed ? exitFailed : exitOk;
}

}  // namespace kadro::cli
