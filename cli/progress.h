#pragma once
// "n/m files analysed" on standard error while a batch runs, for a person watching a
// terminal: shown only there, never in quiet mode, and wiped before each result line
// so that the results read as they would without it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "cli/verbosity.h"

namespace kadro::cli {

class ProgressLine {
  public:
    // `unit`: what is counted ("files", "clips"); `shown` can be forced off.
    ProgressLine(std::size_t total, std::string unit = "files", bool shown = true)
        : shown_(shown && total > 1 && verbosity() != Verbosity::quiet && ::isatty(STDERR_FILENO)),
          total_(total),
          unit_(std::move(unit)) {}
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine() { clear(); }

    bool shown() const { return shown_; }

    // Redrawn when `done` changes; after clear(), at most every redrawInterval.
    void update(std::size_t done) {
        const auto now = std::chrono::steady_clock::now();
        if (shown_ && (done != done_ || (!drawn_ && now - lastDrawn_ >= redrawInterval))) {
            done_ = done;
            drawn_ = true;
            lastDrawn_ = now;
            std::fprintf(stderr, "\r%zu/%zu %s analysed", done_, total_, unit_.c_str());
            std::fflush(stderr);
        }
    }

    // Wipes the line, before anything else is printed.
    void clear() {
        if (shown_ && drawn_) {
            drawn_ = false;
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
    }

  private:
    static constexpr auto redrawInterval = std::chrono::milliseconds(100);

    bool shown_;
    std::size_t total_;
    std::string unit_;
    std::size_t done_ = 0;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point lastDrawn_{};
};

// Results already taken count as done.
template <typename Result>
std::size_t doneCount(const std::vector<std::future<Result>>& results) {
    return static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(), [](const auto& r) {
            return !r.valid() || r.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
}

// The result of `results[i]`; while it is pending the progress line follows the others.
template <typename Result>
Result takeResult(std::vector<std::future<Result>>& results, std::size_t i,
                  ProgressLine& progress) {
    constexpr auto redrawInterval = std::chrono::milliseconds(100);
    while (progress.shown()) {
        const bool ready = results[i].wait_for(redrawInterval) == std::future_status::ready;
        progress.update(doneCount(results));
        if (ready) {
            break;
        }
    }
    Result result = results[i].get();
    progress.clear();
    return result;
}

}  // namespace kadro::cli
