/*
 * Keeps submitted closures in a mutex-guarded heap ordered by deadline and submission number. The
 * submitting methods all end in asyncAt, which pushes an item, then signals sleepers and the wake
 * handler. drain pops due items through popDue and runs them on the calling thread with the mutex
 * released, so a closure may submit more work; runFor alternates draining with sleeping.
 */
#include "platform/main_queue.h"

#include <algorithm>

namespace kadro {

namespace {

// Heap order: the item that runs first (earliest deadline, then first submitted) on top.
struct RunsLater {
    template <typename Item>
    bool operator()(const Item& a, const Item& b) const {
        // The standard heap keeps its greatest element in front, so "greater" here means "runs
        // later". The sequence number breaks ties, as a heap alone does not preserve submission
        // order.
        return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
    }
};

}  // namespace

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
        std::push_heap(items_.begin(), items_.end(), RunsLater{});
        // Copied under the lock but called after it is released, so the handler may use the queue
        // itself. A handler being replaced can therefore still be called once more.
        wake = wake_;
    }
    changed_.notify_all();
    if (wake) {
        wake();
    }
}

bool MainQueue::popDue(Clock::time_point now, Work& out) {
    // A heap rather than a scan: a backlog of many thousand closures (triggers queued
    // while nobody drained) drains in n log n, not n squared.
    std::lock_guard lock(mutex_);
    if (items_.empty() || items_.front().deadline > now) {
        return false;
    }
    // pop_heap moves the front item to the back, where its closure can be moved out and the slot
    // removed.
    std::pop_heap(items_.begin(), items_.end(), RunsLater{});
    out = std::move(items_.back().work);
    items_.pop_back();
    return true;
}

std::size_t MainQueue::drain() {
    std::size_t ran = 0;
    const auto now = Clock::now();
    Work work;
    while (popDue(now, work)) {
        work();
        // Destroys the closure's captures here, outside the lock. Otherwise the next popDue would
        // destroy them while holding the mutex, and a destructor that used the queue would
        // deadlock.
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
        // The deadline and the item count are read under the same lock that the wait releases, so
        // work submitted since the drain is already included and later work changes the count.
        const auto wakeAt = items_.empty() ? end : std::min(end, items_.front().deadline);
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
