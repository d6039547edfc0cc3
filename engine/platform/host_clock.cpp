/*
 * Implements the steady clock and the manual clock that steps through its listeners' deadlines. An
 * advance first refuses calls from handlers, then holds advancing_ to the end, while mutex_ guards
 * the time and the listener list only for short stretches. Handlers run with mutex_ free, and
 * busy_ marks the listener in use so that removal can wait for it.
 */
#include "platform/host_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "platform/main_queue.h"

namespace kadro {

const std::shared_ptr<SteadyHostClock>& SteadyHostClock::shared() {
    static const auto clock = std::make_shared<SteadyHostClock>();
    return clock;
}

double SteadyHostClock::now() const {
    using Seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ManualHostClock::ManualHostClock(double start) : now_(start) {
    if (!std::isfinite(start)) {
        throw std::invalid_argument("ManualHostClock: the start time must be finite");
    }
}

double ManualHostClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualHostClock::advance(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0) {
        throw std::invalid_argument("ManualHostClock::advance: the span must be finite and >= 0");
    }
    // Must come before locking advancing_: the advance that is running the handler already holds
    // it, so the handler would block for ever.
    refuseFromHandler();
    std::lock_guard advancing(advancing_);
    // Reads the time under advancing_, so two concurrent advances of 1 second add up to 2.
    advanceLocked(now() + seconds);
}

void ManualHostClock::advanceTo(double time) {
    if (!std::isfinite(time)) {
        throw std::invalid_argument("ManualHostClock::advanceTo: the time must be finite");
    }
    refuseFromHandler();
    std::lock_guard advancing(advancing_);
    if (time < now()) {
        throw std::invalid_argument("ManualHostClock::advanceTo: the clock cannot go back");
    }
    advanceLocked(time);
}

std::optional<double> ManualHostClock::nextDeadline() const {
    std::lock_guard lock(mutex_);
    std::optional<double> earliest;
    for (const Listener* listener : listeners_) {
        // Called with mutex_ held, so a listener must not read this clock here: now() locks the
        // same non-recursive mutex.
        const auto deadline = listener->nextDeadline();
        if (deadline && (!earliest || *deadline < *earliest)) {
            earliest = deadline;
        }
    }
    return earliest;
}

void ManualHostClock::advanceThrough(double time, MainQueue& mainQueue) {
    if (!std::isfinite(time)) {
        throw std::invalid_argument("ManualHostClock::advanceThrough: the time must be finite");
    }
    // Asks again on each pass, because a handler or a drained closure may have armed a new
    // deadline.
    while (const auto deadline = nextDeadline()) {
        if (*deadline > time) {
            break;
        }
        // An overdue deadline lies before now(), and advanceTo would throw on it.
        advanceTo(std::max(*deadline, now()));
        mainQueue.drain();
    }
    advanceTo(std::max(time, now()));
    mainQueue.drain();
}

void ManualHostClock::refuseFromHandler() const {
    std::lock_guard lock(mutex_);
    for (const Listener* listener : listeners_) {
        if (listener->runsHandlersOnCallingThread()) {
            throw std::logic_error(
                "ManualHostClock: a timer handler cannot advance the clock it runs on");
        }
    }
}

// Needs advancing_ held. From 0 to 3 with deadlines at 1 and 2.5, the clock stops at 1, runs what
// is due, stops at 2.5, does the same, then settles at 3. Deadlines are searched afresh after each
// stop, so timers armed by handlers count too.
void ManualHostClock::advanceLocked(double time) {
    while (true) {
        Listener* next = nullptr;
        double at = 0.0;
        {
            std::lock_guard lock(mutex_);
            for (Listener* listener : listeners_) {
                const auto deadline = listener->nextDeadline();
                // On a tie the listener registered first goes first.
                if (deadline && *deadline <= time && (next == nullptr || *deadline < at)) {
                    next = listener;
                    at = *deadline;
                }
            }
            if (next == nullptr) {
                now_ = time;
                return;
            }
            // A timer scheduled in the past runs now; the clock never goes back.
            now_ = std::max(now_, at);
            at = now_;
            // Set under the same lock as the choice, so the listener cannot be removed before it
            // runs.
            busy_ = next;
        }
        // mutex_ is released here so that handlers can read now().
        next->runDue(at);
        {
            std::lock_guard lock(mutex_);
            busy_ = nullptr;
        }
        released_.notify_all();
    }
}

void ManualHostClock::addListener(Listener& listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(&listener);
}

void ManualHostClock::removeListener(Listener& listener) {
    std::unique_lock lock(mutex_);
    // Called from within the listener's own runDue, this wait would never end, since busy_ is
    // cleared only after runDue returns.
    released_.wait(lock, [&] { return busy_ != &listener; });
    std::erase(listeners_, &listener);
}

}  // namespace kadro
