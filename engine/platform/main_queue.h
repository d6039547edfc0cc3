#pragma once
// The process-wide main queue: closures that must run on the application's main
// thread (action triggers, delayed closures, completions). Nothing runs them by
// itself: the application drains the queue from its main loop (the command line
// and tests call drain/runFor; a GUI forwards it to its event loop).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace kadro {

class MainQueue {
  public:
    using Clock = std::chrono::steady_clock;
    using Work = std::function<void()>;

    static MainQueue& shared();

    // Runs the closure at the next drain.
    void async(Work work);
    // Runs the closure at the first drain at or after the deadline.
    void asyncAt(Clock::time_point deadline, Work work);
    void asyncAfter(std::chrono::nanoseconds delay, Work work);

    // Runs every closure that is due now (in deadline order, then submission order),
    // including closures that those closures submit for now. Returns how many ran.
    std::size_t drain();
    // Drains repeatedly, sleeping until the next deadline or a new submission, until
    // the duration has passed.
    void runFor(std::chrono::nanoseconds duration);
    // Number of closures waiting, due or not.
    std::size_t pendingCount() const;
    // Called whenever work is submitted; a GUI uses it to wake its event loop.
    void setWakeHandler(std::function<void()> handler);

  private:
    struct Item {
        Clock::time_point deadline;
        std::uint64_t sequence;
        Work work;
    };
    bool popDue(Clock::time_point now, Work& out);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Item> items_;  // a heap: the next to run first
    std::uint64_t nextSequence_ = 0;
    std::function<void()> wake_;
};

}  // namespace kadro
