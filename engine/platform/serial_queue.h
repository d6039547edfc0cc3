#pragma once
// A serial work queue: one worker thread runs closures one at a time, first in,
// first out. Stands in for a serial dispatch queue: asynchronous submission returns
// at once, synchronous submission blocks until the closure has run (and runs it
// inline when called from the queue's own thread, so nested use cannot deadlock).

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kadro {

class SerialQueue {
  public:
    using Work = std::function<void()>;

    explicit SerialQueue(std::string label = "kadro.serial");
    // Runs every closure already submitted, then stops the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Work work);
    void sync(const Work& work);

    // Synchronous submission with a result; exceptions propagate to the caller.
    template <typename F>
    auto syncResult(F&& f) -> decltype(f()) {
        using R = decltype(f());
        std::packaged_task<R()> task(std::forward<F>(f));
        auto result = task.get_future();
        sync([&task] { task(); });
        return result.get();
    }

    bool isCurrent() const;
    const std::string& label() const { return label_; }

    // Worker threads of serial queues that have started and not yet returned, in this
    // process: what says whether a component made a queue, without counting the
    // kernel's threads (which can still count one whose join has returned).
    static int liveWorkers();

  private:
    // The worker owns the state too, so a queue released from inside one of its own
    // closures can finish that closure safely.
    struct State {
        std::mutex mutex;
        std::condition_variable available;
        std::deque<Work> work;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace kadro
