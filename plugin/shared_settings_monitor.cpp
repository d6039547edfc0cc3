#include "shared_settings_monitor.h"

#include <cstdio>

namespace kadro::plugin {

SharedSettingsMonitor::SharedSettingsMonitor(std::optional<std::filesystem::path> file,
                                             std::chrono::milliseconds interval) {
    if (!file) {
        return;
    }
    watch_.emplace(std::move(*file));
    readIfChanged();
    thread_ = std::thread([this, interval] { run(interval); });
}

SharedSettingsMonitor::~SharedSettingsMonitor() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

SharedSettings SharedSettingsMonitor::current() const {
    const std::lock_guard lock(mutex_);
    return settings_;
}

void SharedSettingsMonitor::run(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    while (!stop_.wait_for(lock, interval, [this] { return stopping_; })) {
        lock.unlock();
        readIfChanged();
        lock.lock();
    }
}

// The file is read without the lock held: only the copy of the result takes it.
void SharedSettingsMonitor::readIfChanged() {
    if (!watch_->changed()) {
        return;
    }
    const SharedSettingsRead read = readSharedSettings(watch_->file());
    if (!read.note.empty()) {
        std::fprintf(stderr, "Kadro BPM: %s\n", read.note.c_str());
    }
    const std::lock_guard lock(mutex_);
    settings_ = read.settings;
    // Counted under the lock, so that whoever sees these settings sees their count too.
    generation_.fetch_add(1, std::memory_order_release);
}

}  // namespace kadro::plugin
