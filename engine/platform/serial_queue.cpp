/*
 * Runs closures on one worker thread that takes them from a mutex-guarded deque. Every submission
 * goes through async; sync adds a promise and waits on it, unless it is already on the worker. The
 * destructor raises a flag and wakes the worker, which empties the deque before it returns.
 */
#include "platform/serial_queue.h"

#include <atomic>

namespace kadro {

namespace {

std::atomic<int> workersAlive{0};

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    // Counted from here, so that the count is right as soon as the queue exists.
    workersAlive.fetch_add(1);
    worker_ = std::thread([state = state_] {
        run(state);
        workersAlive.fetch_sub(1);
    });
}

int SerialQueue::liveWorkers() {
    return workersAlive.load();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->available.notify_all();
    // A closure may destroy its own queue; a thread cannot join itself, so the worker is detached
    // and carries on with its share of the state.
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

void SerialQueue::async(Work work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->work.push_back(std::move(work));
    }
    state_->available.notify_one();
}

void SerialQueue::sync(const Work& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing locals by reference works because the caller blocks in get() until the closure has
    // finished with them.
    async([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

bool SerialQueue::isCurrent() const {
    return worker_.get_id() == std::this_thread::get_id();
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
    while (true) {
        Work next;
        {
            std::unique_lock lock(state->mutex);
            state->available.wait(lock, [&] { return state->stopping || !state->work.empty(); });
            // Empty after the wait means stopping, so a backlog is always run first.
            if (state->work.empty()) {
                return;
            }
            next = std::move(state->work.front());
            state->work.pop_front();
        }
        next();
    }
}

}  // namespace kadro
