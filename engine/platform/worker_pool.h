#pragma once
// WorkerPool: the one way the engine runs background work. A fixed number of threads
// take closures first in, first out; submit() returns a future whose get() gives the
// result or rethrows what the closure threw. Destruction lets the running closures
// finish and joins every thread; closures still waiting are dropped, and their futures
// report std::future_errc::broken_promise. Nothing is ever detached.
//
// Work submitted from one of the pool's own threads runs at once on that thread, so a
// closure that waits for work it submitted to the same pool cannot starve the pool.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kadro {

class WorkerPool {
  public:
    // Throws std::invalid_argument for zero threads.
    explicit WorkerPool(std::size_t threadCount, std::string label = "kadro.worker");
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The process-wide pool for offline work, one thread per core; made on first use
    // and joined when the process ends.
    static WorkerPool& shared();
    // Threads for "one per core": the hardware's count, at least 1.
    static std::size_t defaultThreadCount();

    template <typename F>
    auto submit(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        auto result = task->get_future();
        enqueue([task] { (*task)(); });
        return result;
    }

    std::size_t threadCount() const { return threads_.size(); }
    const std::string& label() const { return label_; }
    // True on one of this pool's threads.
    bool isWorkerThread() const;

  private:
    void enqueue(std::function<void()> work);
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kadro
