/*
 * Runs queued closures on a fixed set of threads. enqueue() appends to work_ and wakes one thread;
 * each thread loops in run(), takes the front closure under mutex_ and calls it with the mutex
 * released. The destructor sets stopping_ and empties the queue under the same mutex, then wakes
 * and joins all the threads.
 */
#include "platform/worker_pool.h"

#include <algorithm>
#include <stdexcept>

namespace kadro {

WorkerPool::WorkerPool(std::size_t threadCount, std::string label) : label_(std::move(label)) {
    if (threadCount == 0) {
        throw std::invalid_argument("WorkerPool " + label_ + ": needs at least one thread");
    }
    threads_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i) {
        // threads_ is the last member declared, so the mutex, queue and flag that run() uses are
        // already constructed when the first thread starts.
        threads_.emplace_back([this] { run(); });
    }
}

WorkerPool::~WorkerPool() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(work_);
    }
    available_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
    // The dropped closures' tasks go here, outside the lock: their futures now report
    // a broken promise instead of waiting for ever.
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool pool(defaultThreadCount(), "kadro.offline");
    return pool;
}

std::size_t WorkerPool::defaultThreadCount() {
    // hardware_concurrency() may return 0 when the count is unknown, which the constructor would
    // refuse.
    return std::max(1u, std::thread::hardware_concurrency());
}

bool WorkerPool::isWorkerThread() const {
    const auto self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(),
                       [self](const std::thread& t) { return t.get_id() == self; });
}

void WorkerPool::enqueue(std::function<void()> work) {
    // Checked before the lock is taken, so nested work skips both the queue order and the
    // stopping_ test.
    if (isWorkerThread()) {
        work();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;  // the closure's future reports a broken promise
        }
        work_.push_back(std::move(work));
    }
    available_.notify_one();
}

void WorkerPool::run() {
    while (true) {
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            available_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            if (stopping_) {
                return;
            }
            next = std::move(work_.front());
            work_.pop_front();
        }
        // The mutex is free here, so other threads can take work meanwhile. What a submitted
        // closure throws is caught by its packaged_task and does not end the thread.
        next();
    }
}

}  // namespace kadro
