#include "platform/timer_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kadro {

// One timer. Everything but the constants is guarded by the core's mutex.
struct TimerHandle::Timer {
    Timer(double firstDeadline, double interval, TimerService::Handler handler)
        : interval(interval), deadline(firstDeadline), handler(std::move(handler)) {}

    const double interval;
    std::uint64_t sequence = 0;
    double deadline;
    // Released (outside the lock) once the timer can no longer run.
    TimerService::Handler handler;
    bool armed = false;
    bool cancelled = false;
    bool finished = false;
    // The queue's thread while the handler runs.
    std::optional<std::thread::id> runningOn;
};

// What the service shares with its handles, which may outlive it.
struct TimerHandle::Core {
    using Key = std::pair<double, std::uint64_t>;  // deadline, scheduling order

    std::mutex mutex;
    // Signalled when a timer is armed or cancelled, a run ends, or the service stops.
    std::condition_variable changed;
    std::map<Key, std::shared_ptr<Timer>> armed;
    std::uint64_t nextSequence = 0;
    bool stopping = false;
    // The worker has handed due timers to the queue and waits for them to have run.
    bool firePosted = false;

    void disarm(Timer& timer) {
        if (timer.armed) {
            armed.erase(Key{timer.deadline, timer.sequence});
            timer.armed = false;
        }
    }
};

namespace {

void requireNonNegative(double value, const char* what) {
    if (!std::isfinite(value) || value < 0.0) {
        throw std::invalid_argument(std::string("TimerService::schedule: ") + what +
                                    " must be finite and >= 0");
    }
}

// A handler that throws ends the process, on either kind of clock.
void runHandler(const TimerService::Handler& handler) noexcept {
    handler();
}

// The longest single wait, so that a far deadline cannot overflow the wait's duration.
constexpr double kLongestWait = 3600.0;

}  // namespace

void TimerHandle::cancel() {
    const auto core = core_.lock();
    if (!core || !timer_) {
        return;
    }
    TimerService::Handler released;
    {
        std::unique_lock lock(core->mutex);
        if (!timer_->cancelled) {
            timer_->cancelled = true;
            core->disarm(*timer_);
            if (!timer_->runningOn) {
                released = std::move(timer_->handler);
            }
        }
        if (timer_->runningOn && *timer_->runningOn != std::this_thread::get_id()) {
            core->changed.wait(lock, [&] { return !timer_->runningOn; });
        }
    }
    core->changed.notify_all();
}

bool TimerHandle::isActive() const {
    const auto core = core_.lock();
    if (!core || !timer_) {
        return false;
    }
    std::lock_guard lock(core->mutex);
    return !core->stopping && !timer_->cancelled && !timer_->finished;
}

TimerService::TimerService(std::shared_ptr<HostClock> clock, std::string label)
    : clock_(std::move(clock)),
      manual_(dynamic_cast<ManualHostClock*>(clock_.get())),
      core_(std::make_shared<TimerHandle::Core>()),
      queue_(std::move(label)) {
    if (!clock_) {
        throw std::invalid_argument("TimerService: a clock is required");
    }
    if (manual_ != nullptr) {
        manual_->addListener(*this);
    } else {
        worker_ = std::thread([this] { runWorker(); });
    }
}

TimerService::~TimerService() {
    if (manual_ != nullptr) {
        manual_->removeListener(*this);
    }
    std::vector<Handler> released;
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
        for (auto& [key, timer] : core_->armed) {
            timer->armed = false;
            timer->cancelled = true;
            released.push_back(std::move(timer->handler));
        }
        core_->armed.clear();
    }
    core_->changed.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
    released.clear();
    // The queue's destructor then lets a running handler finish; anything it still
    // holds finds the service stopping and runs nothing.
}

TimerHandle TimerService::schedule(double firstDeadline, double repeatInterval, double leeway,
                                   Handler handler) {
    requireNonNegative(firstDeadline, "the deadline");
    requireNonNegative(repeatInterval, "the repeat interval");
    requireNonNegative(leeway, "the leeway");
    if (!handler) {
        throw std::invalid_argument("TimerService::schedule: the handler is empty");
    }
    auto timer =
        std::make_shared<TimerHandle::Timer>(firstDeadline, repeatInterval, std::move(handler));
    {
        std::lock_guard lock(core_->mutex);
        timer->sequence = core_->nextSequence++;
        if (core_->stopping) {
            // Scheduled by a handler that outlives the service's destruction.
            timer->cancelled = true;
        } else {
            core_->armed.emplace(TimerHandle::Core::Key{timer->deadline, timer->sequence}, timer);
            timer->armed = true;
        }
    }
    core_->changed.notify_all();
    return TimerHandle(std::move(timer), core_);
}

std::size_t TimerService::pendingCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->armed.size();
}

std::optional<double> TimerService::nextDeadline() const {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping || core_->armed.empty()) {
        return std::nullopt;
    }
    return core_->armed.begin()->first.first;
}

void TimerService::runDue(double now) {
    queue_.sync([&] { fireDue(now); });
}

void TimerService::fireDue(double limit) {
    auto& core = *core_;
    while (true) {
        std::shared_ptr<TimerHandle::Timer> timer;
        {
            std::lock_guard lock(core.mutex);
            if (core.stopping || core.armed.empty() || core.armed.begin()->first.first > limit) {
                return;
            }
            timer = std::move(core.armed.extract(core.armed.begin()).mapped());
            timer->armed = false;
            timer->runningOn = std::this_thread::get_id();
        }
        // Nothing else touches the handler while runningOn is set.
        runHandler(timer->handler);
        Handler released;
        {
            std::lock_guard lock(core.mutex);
            timer->runningOn.reset();
            if (!timer->cancelled && !core.stopping && timer->interval > 0.0) {
                timer->deadline += timer->interval;
                core.armed.emplace(TimerHandle::Core::Key{timer->deadline, timer->sequence}, timer);
                timer->armed = true;
            } else {
                timer->finished = true;
                released = std::move(timer->handler);
            }
        }
        core.changed.notify_all();
    }
}

void TimerService::runWorker() {
    auto& core = *core_;
    std::unique_lock lock(core.mutex);
    while (!core.stopping) {
        if (core.firePosted || core.armed.empty()) {
            core.changed.wait(lock);
            continue;
        }
        const double deadline = core.armed.begin()->first.first;
        const double now = clock_->now();
        if (deadline <= now) {
            core.firePosted = true;
            queue_.async([this] {
                fireDue(clock_->now());
                {
                    std::lock_guard done(core_->mutex);
                    core_->firePosted = false;
                }
                core_->changed.notify_all();
            });
            continue;
        }
        core.changed.wait_for(
            lock, std::chrono::duration<double>(std::min(deadline - now, kLongestWait)));
    }
}

}  // namespace kadro
