/*
 * Keeps a table of recursive mutexes keyed by address: a guard's constructor finds or creates the
 * entry, counts itself in and locks it, and its destructor unlocks it and erases an entry without
 * users.
 */
#include "platform/monitor.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace kadro {
namespace {

struct Monitor {
    std::recursive_mutex mutex;
    int users = 0;  // threads holding or waiting; the entry goes when it reaches 0
};

std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

std::unordered_map<const void*, std::unique_ptr<Monitor>>& table() {
    static std::unordered_map<const void*, std::unique_ptr<Monitor>> t;
    return t;
}

}  // namespace

MonitorGuard::MonitorGuard(const void* object) : object_(object) {
    Monitor* monitor = nullptr;
    {
        std::lock_guard lock(tableMutex());
        auto& slot = table()[object];
        if (!slot) {
            slot = std::make_unique<Monitor>();
        }
        slot->users++;
        monitor = slot.get();
    }
    // Waits outside the table lock, which the holder's destructor needs in order to unlock; the
    // count keeps the entry alive.
    monitor->mutex.lock();
}

MonitorGuard::~MonitorGuard() {
    std::lock_guard lock(tableMutex());
    auto it = table().find(object_);
    it->second->mutex.unlock();
    if (--it->second->users == 0) {
        table().erase(it);
    }
}

}  // namespace kadro
