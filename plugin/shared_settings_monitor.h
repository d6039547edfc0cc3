#pragma once
// Follows the shared settings file on a thread of its own: whatever the file system does
// (a slow mount, a file replaced by something odd), the detector's worker only ever
// copies the latest settings it was handed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "shared_settings.h"

namespace kadro::plugin {

class SharedSettingsMonitor {
  public:
    // Reads the file once before it returns, so that the first settings are there from
    // the start, then looks at it every `interval` and reads it again whenever it
    // changed. Without a file (no home folder) the defaults apply and nothing runs.
    // Why a file that is there cannot be used goes to standard error, once per change.
    SharedSettingsMonitor(std::optional<std::filesystem::path> file,
                          std::chrono::milliseconds interval);
    ~SharedSettingsMonitor();
    SharedSettingsMonitor(const SharedSettingsMonitor&) = delete;
    SharedSettingsMonitor& operator=(const SharedSettingsMonitor&) = delete;

    // Counts the reads of the file: a reader that remembers it can tell cheaply whether
    // there is anything new to copy.
    uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
    SharedSettings current() const;

  private:
    void run(std::chrono::milliseconds interval);
    void readIfChanged();

    std::optional<FileChangeWatch> watch_;  // the monitor thread's alone once it runs
    mutable std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;    // guarded by mutex_
    SharedSettings settings_;  // guarded by mutex_
    std::atomic<uint64_t> generation_{0};
    std::thread thread_;
};

}  // namespace kadro::plugin
