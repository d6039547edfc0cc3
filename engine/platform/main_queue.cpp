#include "platform/main_queue.h"

#include <algorithm>

namespace kadro {

MainQueue& MainQueue::shared() {
    static MainQueue queue;
    return queue;
}

void MainQueue::async(Work work) {
    asyncAt(Clock::now(), std::move(work));
}

void MainQueue::asyncAfter(std::chrono::nanoseconds delay, Work work) {
    asyncAt(Clock::now() + delay, std::move(work));
}

void MainQueue::asyncAt(Clock::time_point deadline, Work work) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        items_.push_back(Item{deadline, nextSequence_++, std::move(work)});
        wake = wake_;
    }
    changed_.notify_all();
    if (wake) {
        wake();
    }
}

bool MainQueue::popDue(Clock::time_point now, Work& out) {
    std::lock_guard lock(mutex_);
    auto best = items_.end();
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->deadline > now) {
            continue;
        }
        if (best == items_.end() || it->deadline < best->deadline ||
            (it->deadline == best->deadline && it->sequence < best->sequence)) {
            best = it;
        }
    }
    if (best == items_.end()) {
        return false;
    }
    out = std::move(best->work);
    items_.erase(best);
    return true;
}

std::size_t MainQueue::drain() {
    std::size_t ran = 0;
    const auto now = Clock::now();
    Work work;
    while (popDue(now, work)) {
        work();
        work = nullptr;
        ++ran;
    }
    return ran;
}

void MainQueue::runFor(std::chrono::nanoseconds duration) {
    const auto end = Clock::now() + duration;
    while (true) {
        drain();
        std::unique_lock lock(mutex_);
        auto wakeAt = end;
        for (const auto& item : items_) {
            wakeAt = std::min(wakeAt, item.deadline);
        }
        if (Clock::now() >= end) {
            return;
        }
        const auto before = items_.size();
        changed_.wait_until(lock, wakeAt, [&] { return items_.size() != before; });
    }
}

std::size_t MainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void MainQueue::setWakeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(handler);
}

}  // namespace kadro
