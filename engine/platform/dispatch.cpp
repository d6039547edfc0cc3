/*
 * Turns a delay in seconds into a wait for the main queue; zero, negative and NaN delays all queue
 * the closure with no wait.
 */
#include "platform/dispatch.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/main_queue.h"

namespace kadro {

void kadro_dispatch_delay(double delay, std::function<void()> closure) {
    std::chrono::nanoseconds wait{0};
    if (delay > 0.0) {
        const double ns = std::trunc(delay * 1e9);
        // Casting a double beyond int64_t's range is undefined, so huge or infinite delays stop at
        // half its maximum, about 146 years.
        wait = ns >= static_cast<double>(std::numeric_limits<int64_t>::max() / 2)
                   ? std::chrono::nanoseconds(std::numeric_limits<int64_t>::max() / 2)
                   : std::chrono::nanoseconds(static_cast<int64_t>(ns));
    }
    MainQueue::shared().asyncAfter(wait, std::move(closure));
}

}  // namespace kadro
