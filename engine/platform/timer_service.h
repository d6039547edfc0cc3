#pragma once
// TimerService: one-shot and repeating timers on a private serial queue, against a
// replaceable host clock.
//
// Handlers run on the service's queue, one at a time, in deadline order; timers with
// the same deadline run in the order they were scheduled. A repeating timer's next
// deadline is its previous deadline plus its interval, whenever the handler actually
// ran, so lateness never accumulates into the schedule; it is re-armed after each run,
// so it never has two runs pending, and one that has fallen behind runs back to back
// until it has caught up.
//
// On a clock that moves by itself (SteadyHostClock, or any other HostClock that is not
// a ManualHostClock), a worker thread waits until the earliest deadline, then hands the
// due timers to the queue. Leeway is how late a run may be; the service never runs a
// timer early and uses no leeway today, but accepts it so that a future worker may
// coalesce wake-ups.
//
// On a ManualHostClock there is no worker: timers run only while the clock is being
// advanced (see ManualHostClock), each handler seeing now() at its own deadline, and
// advancing returns after they have run. A timer whose deadline has already been
// reached when it is scheduled waits for the next advance (advance(0) runs it).
//
// Handlers must not throw: an exception escaping a handler ends the process.
// A handler that holds its targets weakly (weak_ptr captures, locked on each run) lets
// those targets go while the timer is still armed; the service never extends the life
// of anything but the handler itself, which it releases when the timer is cancelled or
// has run for the last time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/host_clock.h"
#include "platform/serial_queue.h"

namespace kadro {

class TimerService;

// Refers to one scheduled timer. Copies refer to the same timer; letting every copy go
// does not cancel it. A default-constructed handle refers to no timer.
class TimerHandle {
  public:
    TimerHandle() = default;

    // Stops the timer; cancelling again, cancelling a finished one-shot timer or one
    // whose service is gone does nothing. After cancel() returns, the handler never
    // starts again. If the handler is running at that moment:
    //  - called on another thread, cancel() waits for that run to end, so on return
    //    the handler is not running and whatever it uses may be destroyed. (A handler
    //    that waits for the cancelling thread therefore deadlocks.)
    //  - called from the handler itself (or anywhere else on the service's queue),
    //    cancel() returns at once; the current run continues to its end and is the
    //    last.
    void cancel();
    // True while the timer may still run: not cancelled, its service alive, and
    // (one-shot) not yet run or still running.
    bool isActive() const;

  private:
    friend class TimerService;
    struct Timer;
    struct Core;
    TimerHandle(std::shared_ptr<Timer> timer, std::weak_ptr<Core> core)
        : timer_(std::move(timer)), core_(std::move(core)) {}

    std::shared_ptr<Timer> timer_;
    std::weak_ptr<Core> core_;
};

class TimerService : private ManualHostClock::Listener {
  public:
    using Handler = std::function<void()>;

    // Throws std::invalid_argument for a null clock.
    explicit TimerService(std::shared_ptr<HostClock> clock, std::string label = "kadro.timer");
    // Cancels every timer, lets a running handler finish and joins: no handler runs
    // after the destructor returns. Must not be called from one of its own handlers.
    ~TimerService() override;
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    // Arms a timer that first runs at `firstDeadline` (clock seconds) and then every
    // `repeatInterval` seconds (0: runs once). `leeway` is how late a run may be.
    // Throws std::invalid_argument for a negative or non-finite deadline, interval or
    // leeway, or an empty handler. Callable from any thread, handlers included.
    TimerHandle schedule(double firstDeadline, double repeatInterval, double leeway,
                         Handler handler);
    TimerHandle schedule(double firstDeadline, Handler handler) {
        return schedule(firstDeadline, 0.0, 0.0, std::move(handler));
    }

    const std::shared_ptr<HostClock>& clock() const { return clock_; }
    // The queue handlers run on; other work submitted here is serialised with them.
    SerialQueue& queue() { return queue_; }
    // Timers armed and waiting for their next deadline (not counting a running one).
    std::size_t pendingCount() const;

  private:
    using Key = std::pair<double, std::uint64_t>;  // deadline, scheduling order

    std::optional<double> nextDeadline() const override;
    void runDue(double now) override;
    bool runsHandlersOnCallingThread() const override { return queue_.isCurrent(); }

    // On the queue: runs armed timers with deadline <= limit, earliest first.
    void fireDue(double limit);
    void runWorker();

    std::shared_ptr<HostClock> clock_;
    ManualHostClock* manual_;
    std::shared_ptr<TimerHandle::Core> core_;
    SerialQueue queue_;
    std::thread worker_;
};

}  // namespace kadro
