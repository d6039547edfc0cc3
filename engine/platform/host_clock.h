#pragma once
// Host time: a monotonic clock in seconds. Production code reads the steady clock;
// tests and simulations read a manual clock whose time moves only when they say so,
// so that everything scheduled against host time can be driven step by step.
//
// Every clock is safe to read from any thread.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kadro {

class MainQueue;

class HostClock {
  public:
    virtual ~HostClock() = default;
    // Seconds on this clock's own scale; never decreases.
    virtual double now() const = 0;
};

// std::chrono::steady_clock in seconds. All instances share the steady clock's epoch,
// so readings from different instances can be compared.
class SteadyHostClock final : public HostClock {
  public:
    // The process-wide instance.
    static const std::shared_ptr<SteadyHostClock>& shared();
    double now() const override;
};

// A clock that stands still until advance() or advanceTo() moves it.
//
// Timer services running on this clock register with it (see Listener). Advancing
// does not jump straight to the target: the clock steps to each registered deadline
// that falls within the span, in deadline order, and lets the service that owns that
// deadline run what is due at that instant before moving on. So every handler reads
// now() equal to its own deadline (or later, for a timer scheduled in the past), a
// repeating timer fires once per interval inside the span, and advancing returns only
// after every handler due within the span has run.
//
// Advances from different threads are serialised. Advancing from a handler of a
// service on this clock would wait for itself and is refused with std::logic_error.
class ManualHostClock final : public HostClock {
  public:
    // What a timer service on this clock offers the clock. Implementations are
    // internally synchronised; the clock calls them from the advancing thread.
    class Listener {
      public:
        virtual ~Listener() = default;
        // The earliest armed deadline, if any.
        virtual std::optional<double> nextDeadline() const = 0;
        // Runs every timer due at `now` (deadline <= now), returning when they have run.
        virtual void runDue(double now) = 0;
        // True on the thread that runs this listener's handlers.
        virtual bool runsHandlersOnCallingThread() const = 0;
    };

    // Throws std::invalid_argument for a non-finite start.
    explicit ManualHostClock(double start = 0.0);
    ManualHostClock(const ManualHostClock&) = delete;
    ManualHostClock& operator=(const ManualHostClock&) = delete;

    double now() const override;

    // Moves the clock forward by `seconds` (0 runs what is already due). Throws
    // std::invalid_argument for a negative or non-finite span.
    void advance(double seconds);
    // Moves the clock to `time`. Throws std::invalid_argument for a time before now()
    // or a non-finite one.
    void advanceTo(double time);
    // The earliest deadline armed by any service on this clock, if any. A driver that
    // must act between timers (drain the main queue after each, say) advances to each
    // such deadline in turn.
    std::optional<double> nextDeadline() const;
    // Moves the clock to `time` the way a driver that runs the main queue itself must:
    // to each armed deadline up to `time` in turn, draining `mainQueue` after each, so
    // that a closure a timer queues there reads its own deadline, then to `time` (drained
    // once more). A time before now() moves nothing but still runs what is due now.
    // Throws std::invalid_argument for a non-finite time.
    void advanceThrough(double time, MainQueue& mainQueue);

    void addListener(Listener& listener);
    // Returns once the clock no longer uses the listener: if an advance on another
    // thread is running the listener's due timers, waits for them.
    void removeListener(Listener& listener);

  private:
    void advanceLocked(double time);
    void refuseFromHandler() const;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    double now_;
    std::vector<Listener*> listeners_;
    Listener* busy_ = nullptr;
    // Held for the whole of an advance.
    std::mutex advancing_;
};

}  // namespace kadro
