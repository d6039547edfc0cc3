#pragma once
// Work handed to the main queue after a delay, and work run under an object's
// recursive monitor.

#include <functional>
#include <utility>

#include "platform/monitor.h"

namespace kadro {

// Runs the closure once on the main queue after the delay (truncated to nanoseconds).
void kadro_dispatch_delay(double delay, std::function<void()> closure);
// Runs the closure inside the recursive monitor of the lock object.
template <typename F>
void kadro_synchronized(const void* lock, F&& closure) {
    MonitorGuard guard(lock);
    std::forward<F>(closure)();
}

}  // namespace kadro
