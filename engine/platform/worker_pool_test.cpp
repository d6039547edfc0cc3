// The worker pool: bounded concurrency, results and errors through futures, nested
// submission, and what destruction does with running and waiting work.

#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace kadro {
namespace {

// The peak must equal the thread count exactly for pools of 1, 2 and 4 threads: a higher one
// breaks the bound, a lower one means that some thread never worked alongside the rest.
TEST(WorkerPool, RunsAtMostItsThreadCountAtOnceAndAnswersEveryFuture) {
    for (std::size_t threads : {1u, 2u, 4u}) {
        WorkerPool pool(threads, "test");
        EXPECT_EQ(pool.threadCount(), threads);
        std::atomic<int> running{0};
        std::atomic<int> mostAtOnce{0};
        std::vector<std::future<int>> results;
        for (int i = 0; i < 24; ++i) {
            results.push_back(pool.submit([&, i] {
                const int now = ++running;
                int seen = mostAtOnce.load();
                // An atomic maximum: a failed exchange reloads seen, and the loop ends once the
                // stored peak is at least now.
                while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
                }
                // The first jobs, one for each thread, wait for one another (with a
                // deadline), so that a pool which never runs them all at once shows.
                if (i < static_cast<int>(threads)) {
                    const auto deadline = std::chrono::steady_clock::now() + 10s;
                    while (mostAtOnce.load() < static_cast<int>(threads) &&
                           std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(100us);
                    }
                }
                // Keeps the later jobs alive long enough to overlap, so that a pool running too
                // many at once would show in the peak.
                std::this_thread::sleep_for(1ms);
                // Lowered before the closure returns, so a thread that goes on to its next job is
                // not counted twice.
                --running;
                return i * i;
            }));
        }
        // Collecting all 24 results also ensures that no closure still uses the counters, which
        // are declared after the pool and so destroyed before it.
        for (int i = 0; i < 24; ++i) {
            EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i * i);
        }
        EXPECT_EQ(mostAtOnce.load(), static_cast<int>(threads)) << threads << " threads";
    }
}

// An exception belongs to the future of the closure that threw it: the other results must still
// arrive, and the pool must accept new work afterwards.
TEST(WorkerPool, ErrorsSurfaceFromGetAndThePoolGoesOn) {
    WorkerPool pool(2);
    // The explicit int return type gives this future a value type although the body only throws;
    // the next closure covers the void case.
    auto failing = pool.submit([]() -> int { throw std::runtime_error("bad input"); });
    auto voidFailing = pool.submit([] { throw std::logic_error("broken"); });
    auto fine = pool.submit([] { return 7; });
    try {
        failing.get();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "bad input");
    }
    EXPECT_THROW(voidFailing.get(), std::logic_error);
    EXPECT_EQ(fine.get(), 7);
    EXPECT_EQ(pool.submit([] { return 8; }).get(), 8);
}

// With a single thread, a queued inner closure could not start while the outer one blocks in
// get(). The equal thread ids show that it ran inline.
TEST(WorkerPool, WorkSubmittedFromAWorkerRunsInlineSoWaitingForItCannotDeadlock) {
    WorkerPool pool(1);
    auto outer = pool.submit([&pool] {
        EXPECT_TRUE(pool.isWorkerThread());
        const auto here = std::this_thread::get_id();
        auto inner = pool.submit([here] { return std::this_thread::get_id() == here; });
        return inner.get();
    });
    EXPECT_TRUE(outer.get());
    EXPECT_FALSE(pool.isWorkerThread());
}

// The only thread is held by the first closure until release is set, so the second is still in the
// queue when the destructor starts.
TEST(WorkerPool, DestructionFinishesRunningWorkAndDropsWaitingWork) {
    std::latch started(1);
    // This flag, the latch and the futures live outside the block because the running closure uses
    // the first two until the join, and the futures are read after the pool has gone.
    std::atomic<bool> release{false};
    std::future<int> running;
    std::future<int> waiting;
    std::thread releaser;
    {
        WorkerPool pool(1);
        running = pool.submit([&] {
            started.count_down();
            while (!release) {
                std::this_thread::sleep_for(1ms);
            }
            return 1;
        });
        waiting = pool.submit([] { return 2; });
        // Without this wait the first closure could still be queued when destruction begins; it
        // would then be dropped too, and running.get() would throw.
        started.wait();
        // This thread will be blocked joining in the pool's destructor, so another one has to set
        // release. The 20 ms delay gives the destructor time to drop the waiting closure first.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            release = true;
        });
    }  // joins: returns only after the running closure has finished
    releaser.join();
    EXPECT_EQ(running.get(), 1);
    try {
        waiting.get();
        FAIL() << "the waiting closure ran after destruction began";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(WorkerPool, RefusesZeroThreadsAndSharesOnePoolPerProcess) {
    EXPECT_THROW(WorkerPool(0), std::invalid_argument);
    EXPECT_EQ(&WorkerPool::shared(), &WorkerPool::shared());
    EXPECT_EQ(WorkerPool::shared().threadCount(), WorkerPool::defaultThreadCount());
    EXPECT_GE(WorkerPool::defaultThreadCount(), 1u);
}

}  // namespace
}  // namespace kadro
