/*
 * Checks the serial queue, the main queue and the monitor lock by having closures record what
 * happened into locals that the test reads back. The locals are mostly plain, unlocked variables,
 * so each test needs a point after which no closure writes them: a sync call, a queue's
 * destructor, a thread join, or a drain on the test's own thread. Ordering is judged from the
 * recorded values, while the timing checks use lower bounds or generous limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/main_queue.h"
#include "platform/monitor.h"
#include "platform/serial_queue.h"

using namespace std::chrono_literals;

namespace kadro {
namespace {

TEST(SerialQueue, RunsWorkInSubmissionOrderOnOneThread) {
    SerialQueue queue("test");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 100; ++i) {
        // The index is captured by value because the loop variable has moved on by the time the
        // worker runs the closure.
        queue.async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // The empty closure queues behind the other 100, so its return means they have all run and
    // their writes to the two vectors are visible here.
    queue.sync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(threads[static_cast<std::size_t>(i)], threads[0]);
    }
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(SerialQueue, SyncFromItsOwnThreadRunsInlineAndExceptionsReachTheCaller) {
    SerialQueue queue;
    int value = 0;
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        queue.sync([&] { value = 42; });  // would deadlock if not run inline
    });
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(queue.isCurrent());
    // The worker catches the exception and stores it in a promise, and sync rethrows it here; the
    // worker survives, as the next call shows.
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(queue.syncResult([] { return 7; }), 7);
}

TEST(SerialQueue, DestructionFinishesPendingWork) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue;
        for (int i = 0; i < 10; ++i) {
            // The sleeps leave a backlog when the scope closes. The destructor only sets the
            // stopping flag, and the worker returns once its deque is empty, so all 10 closures
            // still count.
            queue.async([&] {
                std::this_thread::sleep_for(1ms);
                ran++;
            });
        }
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(MainQueue, DrainRunsOnlyDueWorkInDeadlineOrder) {
    // A queue of its own: the closure left pending must not outlive the test on the
    // process-wide queue (a repeated run would find it there).
    MainQueue queue;
    std::vector<int> order;
    const auto now = MainQueue::Clock::now();
    queue.asyncAt(now + 2ms, [&] { order.push_back(2); });
    queue.asyncAt(now + 1ms, [&] { order.push_back(1); });
    // Submitted third but due first, so it must overtake the two deadlines set ahead of now.
    queue.async([&] { order.push_back(0); });
    queue.asyncAfter(10s, [&] { order.push_back(99); });
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(queue.drain(), 3u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(queue.pendingCount(), 1u);
}

// A backlog (triggers queued while nobody drained) runs in deadline order and, among
// equal deadlines, in the order it was submitted. The fuzzing input that found the
// backlog draining in quadratic time is replayed by scripts/fuzz.sh.
TEST(MainQueue, ABacklogRunsInDeadlineThenSubmissionOrder) {
    MainQueue queue;
    const auto now = MainQueue::Clock::now();
    std::vector<std::pair<int, int>> order;  // (deadline in ms before now, submission)
    std::vector<std::pair<int, int>> expected;
    for (int i = 0; i < 5000; ++i) {
        // 7919 leaves 19 modulo 50, so the deadlines come scrambled (0, 19, 38, 7, ...), yet each
        // run of 50 submissions uses every one once.
        const int before = (i * 7919) % 50;  // 50 deadlines, each shared by 100 closures
        queue.asyncAt(now - std::chrono::milliseconds(before),
                      [&order, before, i] { order.emplace_back(before, i); });
        expected.emplace_back(before, i);
    }
    queue.asyncAt(now + 10s, [&order] { order.emplace_back(-1, -1); });
    // A larger offset before now is an earlier deadline, hence the descending first key.
    // Submission numbers are unique, so no two entries compare equal and the unstable sort has one
    // result.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    EXPECT_EQ(queue.drain(), 5000u);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(queue.pendingCount(), 1u);
}

TEST(MainQueue, DispatchDelayRunsOnTheDrainingThreadAfterTheDelay) {
    MainQueue& queue = MainQueue::shared();
    std::atomic<bool> ran{false};
    std::thread::id where;
    const auto start = MainQueue::Clock::now();
    MainQueue::Clock::time_point when;
    kadro_dispatch_delay(0.02, [&] {
        ran = true;
        where = std::this_thread::get_id();
        when = MainQueue::Clock::now();
    });
    EXPECT_FALSE(ran.load());
    // Bounded at 200 rounds of 5 ms, so a closure that never arrives fails the assertion below
    // instead of looping forever.
    for (int i = 0; i < 200 && !ran; ++i) {
        queue.runFor(5ms);
    }
    ASSERT_TRUE(ran.load());
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_GE(when - start, 20ms);
}

TEST(Monitor, NestsOnOneThreadAndSerialisesAcrossThreads) {
    int lockObject = 0;
    int depth = 0;
    kadro_synchronized(&lockObject, [&] { kadro_synchronized(&lockObject, [&] { depth = 2; }); });
    EXPECT_EQ(depth, 2);

    int inside = 0;
    int maxInside = 0;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                kadro_synchronized(&lockObject, [&] {
                    // Plain ints on purpose: if two threads were ever inside together, the count
                    // could reach 2 and increments of the counter could be lost.
                    maxInside = std::max(maxInside, ++inside);
                    counter++;
                    --inside;
                });
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(maxInside, 1);
}

}  // namespace
}  // namespace kadro
