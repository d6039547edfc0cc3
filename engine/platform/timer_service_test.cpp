// The timer service, driven by a manual clock: order, repeats, cancellation from every
// side, handlers that schedule, weakly held targets, destruction and bad arguments.
// One test runs on the steady clock.

#include "platform/timer_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace kadro {
namespace {

// Which timer ran, and the clock's time when it did. Written by handlers on the service's
// queue; read by the test once advance() has returned.
using Runs = std::vector<std::pair<std::string, double>>;

// Fixture pairing one manual clock with one service. Member order matters: the service's
// initialiser reads the clock, and the service is destroyed before the runs that its handlers
// write through the captured this pointer.
struct Manual {
    std::shared_ptr<ManualHostClock> clock = std::make_shared<ManualHostClock>();
    Runs runs;
    TimerService timers{clock, "test.timer"};

    TimerHandle arm(const std::string& name, double deadline, double interval = 0.0) {
        return timers.schedule(deadline, interval, 0.002,
                               [this, name] { runs.emplace_back(name, clock->now()); });
    }
};

TEST(TimerService, RunsTimersInDeadlineOrderThenSchedulingOrderEachAtItsDeadline) {
    struct Arm {
        const char* name;
        double deadline;
        double interval;
    };
    struct Case {
        const char* title;
        std::vector<Arm> arms;
        double advanceTo;
        Runs expected;
    };
    // In the tie case, r is scheduled before s and keeps its sequence number when re-armed, so its
    // key (1.0, 0) sorts ahead of (1.0, 1) and r runs first at 1.0. The deadlines and intervals
    // are exact in binary, which lets the recorded times be compared with plain equality.
    const Case cases[] = {
        {"earlier deadline first, whatever the scheduling order",
         {{"b", 2.0, 0.0}, {"a", 1.0, 0.0}, {"c", 3.0, 0.0}},
         3.0,
         {{"a", 1.0}, {"b", 2.0}, {"c", 3.0}}},
        {"equal deadlines in scheduling order",
         {{"x", 1.0, 0.0}, {"y", 1.0, 0.0}, {"z", 1.0, 0.0}, {"w", 0.5, 0.0}},
         1.0,
         {{"w", 0.5}, {"x", 1.0}, {"y", 1.0}, {"z", 1.0}}},
        {"a repeat keeps its place in scheduling order at a tie",
         {{"r", 0.5, 0.5}, {"s", 1.0, 0.0}},
         1.5,
         {{"r", 0.5}, {"r", 1.0}, {"s", 1.0}, {"r", 1.5}}},
        {"two repeats interleave by deadline",
         {{"a", 0.0, 0.5}, {"b", 0.0, 0.75}},
         1.5,
         {{"a", 0.0}, {"b", 0.0}, {"a", 0.5}, {"b", 0.75}, {"a", 1.0}, {"a", 1.5}, {"b", 1.5}}},
        {"nothing past the target runs", {{"a", 1.0, 0.0}, {"b", 2.5, 0.0}}, 2.0, {{"a", 1.0}}},
        {"a deadline at the start runs on advance(0)", {{"now", 0.0, 0.0}}, 0.0, {{"now", 0.0}}},
    };
    for (const auto& c : cases) {
        Manual m;
        for (const auto& arm : c.arms) {
            m.arm(arm.name, arm.deadline, arm.interval);
        }
        // Scheduling on a manual clock only arms the timer; even a deadline of 0.0, already
        // reached, waits for an advance.
        EXPECT_TRUE(m.runs.empty()) << c.title << ": ran before the clock moved";
        m.clock->advanceTo(c.advanceTo);
        EXPECT_EQ(m.runs, c.expected) << c.title;
        EXPECT_EQ(m.clock->now(), c.advanceTo) << c.title;
    }
}

TEST(TimerService, RepeatsFireOncePerIntervalInsideEachAdvanceWithoutDrift) {
    Manual m;
    m.arm("beat", 1.0, 0.25);
    m.clock->advance(0.99);
    EXPECT_TRUE(m.runs.empty());
    m.clock->advance(1.01);  // to 2.0
    EXPECT_EQ(m.runs,
              (Runs{{"beat", 1.0}, {"beat", 1.25}, {"beat", 1.5}, {"beat", 1.75}, {"beat", 2.0}}));
    // Small steps that straddle deadlines do not shift the grid.
    m.runs.clear();
    // The steps go from 2.0 to about 2.6. The run at 2.25 falls inside the step from 2.2 to 2.3,
    // yet the handler sees 2.25, because the clock shows each deadline rather than the end of the
    // step.
    for (int i = 0; i < 6; ++i) {
        m.clock->advance(0.1);
    }
    EXPECT_EQ(m.runs, (Runs{{"beat", 2.25}, {"beat", 2.5}}));
    // The one pending entry is the same timer, re-armed for 2.75.
    EXPECT_EQ(m.timers.pendingCount(), 1u);
}

TEST(TimerService, TimersOnOneClockInterleaveAcrossServices) {
    auto clock = std::make_shared<ManualHostClock>();
    // Two queue threads append here without a lock. Each service's runDue goes through sync, so it
    // returns only after that service's due handlers have run.
    Runs runs;
    TimerService first(clock);
    TimerService second(clock);
    first.schedule(3.0, [&] { runs.emplace_back("first", clock->now()); });
    second.schedule(2.0, [&] { runs.emplace_back("second", clock->now()); });
    first.schedule(1.0, [&] { runs.emplace_back("first", clock->now()); });
    clock->advance(5.0);
    EXPECT_EQ(runs, (Runs{{"first", 1.0}, {"second", 2.0}, {"first", 3.0}}));
}

TEST(TimerService, ATimerScheduledInThePastRunsAtTheNextAdvanceWithoutMovingTimeBack) {
    Manual m;
    m.clock->advanceTo(5.0);
    m.arm("late", 1.0);
    m.arm("on time", 5.0);
    EXPECT_TRUE(m.runs.empty());
    m.clock->advance(0.0);
    // The late timer goes first because its deadline of 1.0 sorts before 5.0, but it records 5.0,
    // since the clock does not step back to meet it.
    EXPECT_EQ(m.runs, (Runs{{"late", 5.0}, {"on time", 5.0}}));
}

TEST(TimerService, CancelBetweenAdvancesStopsTheTimerAndIsIdempotent) {
    Manual m;
    TimerHandle beat = m.arm("beat", 1.0, 1.0);
    TimerHandle never = m.arm("never", 3.0);
    // Runs the repeat at 1.0 and 2.0 and leaves both timers armed for 3.0, so the cancels below
    // act on pending entries.
    m.clock->advance(2.5);
    EXPECT_EQ(m.runs.size(), 2u);
    EXPECT_TRUE(beat.isActive());
    beat.cancel();
    never.cancel();
    beat.cancel();
    // A copy shares the same timer, so it finds the cancelled flag already set.
    TimerHandle copy = beat;
    copy.cancel();
    // A default handle has no service to lock, so cancel returns before it touches any timer.
    TimerHandle().cancel();
    EXPECT_FALSE(beat.isActive());
    EXPECT_FALSE(copy.isActive());
    EXPECT_EQ(m.timers.pendingCount(), 0u);
    m.clock->advance(10.0);
    EXPECT_EQ(m.runs, (Runs{{"beat", 1.0}, {"beat", 2.0}}));
}

TEST(TimerService, CancelFromAHandlerEndsItsOwnRepeatsAndStopsOthersBeforeTheyStart) {
    Manual m;
    TimerHandle self;
    TimerHandle tieMate;
    int ownRuns = 0;
    // The handler reaches its own handle by reference. That handle is assigned only after schedule
    // returns, which is early enough here because nothing runs until the clock advances.
    self = m.timers.schedule(1.0, 1.0, 0.0, [&] {
        m.runs.emplace_back("self", m.clock->now());
        if (++ownRuns == 3) {
            // Cancel sees that the handler is running on this very thread, so it neither waits nor
            // releases the handler; fireDue does the release when the run ends and does not
            // re-arm.
            self.cancel();  // returns at once; this run completes
            m.runs.emplace_back("self after cancel", m.clock->now());
        }
    });
    tieMate = m.arm("tie mate", 3.0);  // same deadline as the third run, scheduled later
    // Runs at 2.0, which takes the tie mate out of the armed map before the clock gets to 3.0.
    m.timers.schedule(2.0, [&] { tieMate.cancel(); });
    m.clock->advance(10.0);
    EXPECT_EQ(m.runs,
              (Runs{{"self", 1.0}, {"self", 2.0}, {"self", 3.0}, {"self after cancel", 3.0}}));
    EXPECT_FALSE(self.isActive());
    EXPECT_FALSE(tieMate.isActive());
}

TEST(TimerService, CancelFromAnotherThreadWaitsForTheRunningHandler) {
    auto clock = std::make_shared<ManualHostClock>();
    TimerService timers(clock);
    std::latch started(1);
    std::atomic<bool> release{false};
    std::atomic<bool> handlerDone{false};
    std::atomic<int> runs{0};
    TimerHandle handle = timers.schedule(1.0, 1.0, 0.0, [&] {
        runs++;
        started.count_down();
        // Holds the handler open until the test lets go, so that the cancel is certain to arrive
        // in the middle of a run.
        while (!release) {
            std::this_thread::yield();
        }
        handlerDone = true;
    });
    // Advancing blocks until the due handlers have run, so it needs a thread of its own while the
    // test holds the handler.
    std::thread advancer([&] { clock->advance(5.0); });
    started.wait();
    bool doneWhenCancelReturned = false;
    std::thread canceller([&] {
        handle.cancel();
        doneWhenCancelReturned = handlerDone;
    });
    // Cancel sets the flag and starts waiting under one hold of the mutex, so once isActive
    // reports false the canceller is already waiting for this run.
    while (handle.isActive()) {  // the cancel has been recorded; the handler still runs
        std::this_thread::yield();
    }
    release = true;
    canceller.join();
    advancer.join();
    EXPECT_TRUE(doneWhenCancelReturned);
    // The advance to 5.0 covers five deadlines; the cancel during the first run prevents the
    // re-arm and so the other four.
    EXPECT_EQ(runs.load(), 1);
}

TEST(TimerService, AHandlerCanScheduleTimersThatRunInTheSameAdvance) {
    Manual m;
    m.timers.schedule(1.0, [&] {
        m.runs.emplace_back("outer", m.clock->now());
        // fireDue looks up the earliest armed timer again after each handler, so timers added here
        // join the same advance when due by 2.0. The one due at 1.0 overtakes the one due at 1.5
        // although it is scheduled second, and the one due at 6.0 stays pending.
        m.arm("later", m.clock->now() + 0.5);
        m.arm("now", m.clock->now());
        m.arm("beyond", m.clock->now() + 5.0);
    });
    m.clock->advance(2.0);
    EXPECT_EQ(m.runs, (Runs{{"outer", 1.0}, {"now", 1.0}, {"later", 1.5}}));
    EXPECT_EQ(m.timers.pendingCount(), 1u);
}

TEST(TimerService, AHandlerHoldingItsTargetWeaklyDoesNothingOnceTheTargetIsGone) {
    struct Target {
        int hits = 0;
    };
    Manual m;
    auto target = std::make_shared<Target>();
    int emptyRuns = 0;
    // The handler stores only a weak pointer and locks it for the length of one run, so ownership
    // stays with the test.
    TimerHandle handle =
        m.timers.schedule(1.0, 1.0, 0.002, [weak = std::weak_ptr(target), &emptyRuns] {
            if (const auto strong = weak.lock()) {
                strong->hits++;
            } else {
                emptyRuns++;
            }
        });
    m.clock->advance(2.0);
    EXPECT_EQ(target->hits, 2);
    EXPECT_EQ(target.use_count(), 1);  // the armed timer does not keep it alive
    std::weak_ptr<Target> watch = target;
    target.reset();
    EXPECT_TRUE(watch.expired());
    // Moves from 2.0 to 4.0. The timer is still armed and runs at 3.0 and 4.0, both times finding
    // the target gone.
    m.clock->advance(2.0);
    EXPECT_EQ(emptyRuns, 2);
    handle.cancel();
}

TEST(TimerService, DestructionCancelsPendingTimersAndReleasesTheirHandlers) {
    auto clock = std::make_shared<ManualHostClock>();
    auto token = std::make_shared<int>(0);
    TimerHandle repeating;
    TimerHandle once;
    {
        TimerService timers(clock);
        repeating = timers.schedule(1.0, 1.0, 0.0, [token] { ++*token; });
        once = timers.schedule(5.0, [token] { ++*token; });
        clock->advance(1.0);
        EXPECT_EQ(*token, 1);
        // One owner is the local token and the other two are the handlers' copies; the repeating
        // timer is armed again, for 2.0.
        EXPECT_EQ(token.use_count(), 3);
    }
    // The handles still keep their timer objects alive, so the count drops only because the
    // destructor moves the handlers out and destroys them.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(repeating.isActive());
    EXPECT_FALSE(once.isActive());
    // The handle holds the service's shared core weakly; that core is gone, so this returns
    // without effect.
    repeating.cancel();
    clock->advance(10.0);
    EXPECT_EQ(*token, 1);
}

TEST(TimerService, AdvancingTheClockFromItsOwnHandlerIsRefused) {
    Manual m;
    bool refused = false;
    m.timers.schedule(1.0, [&] {
        // The exception has to be caught inside the handler: handlers are called through a
        // noexcept function, and one that escaped would end the process.
        try {
            m.clock->advance(1.0);
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    m.clock->advance(1.0);
    EXPECT_TRUE(refused);
    // The refused advance adds nothing; the clock stops at the outer target of 1.0.
    EXPECT_EQ(m.clock->now(), 1.0);
}

TEST(TimerService, RefusesInvalidArguments) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    struct Case {
        const char* name;
        double deadline;
        double interval;
        double leeway;
    };
    // Each row spoils one argument and keeps the others valid, so a missing check on any of them
    // shows up. NaN needs the finiteness test, as comparing it with zero is false.
    const Case cases[] = {
        {"negative deadline", -1.0, 0.0, 0.0}, {"NaN deadline", nan, 0.0, 0.0},
        {"infinite deadline", inf, 0.0, 0.0},  {"negative interval", 1.0, -0.5, 0.0},
        {"NaN interval", 1.0, nan, 0.0},       {"infinite interval", 1.0, inf, 0.0},
        {"negative leeway", 1.0, 0.5, -0.002}, {"NaN leeway", 1.0, 0.5, nan},
        {"infinite leeway", 1.0, 0.5, inf},
    };
    Manual m;
    for (const auto& c : cases) {
        EXPECT_THROW(m.timers.schedule(c.deadline, c.interval, c.leeway, [] {}),
                     std::invalid_argument)
            << c.name;
    }
    EXPECT_THROW(m.timers.schedule(1.0, TimerService::Handler{}), std::invalid_argument);
    EXPECT_THROW(TimerService(nullptr), std::invalid_argument);
    // Arguments are checked before a timer is created, so a refused call leaves nothing armed.
    EXPECT_EQ(m.timers.pendingCount(), 0u);
}

TEST(TimerService, OnTheSteadyClockAOneShotFiresAndACancelledOneDoesNot) {
    TimerService timers(SteadyHostClock::shared());
    std::atomic<bool> cancelledRan{false};
    std::promise<std::thread::id> fired;
    // Deadlines are absolute times on the service's clock, so the offsets below must start from
    // that clock's reading.
    const double now = timers.clock()->now();
    TimerHandle cancelled = timers.schedule(now + 0.01, [&] { cancelledRan = true; });
    cancelled.cancel();
    // Scheduled later than the cancelled one, so when it has run, the other would have.
    timers.schedule(now + 0.02, [&] { fired.set_value(std::this_thread::get_id()); });
    // Still waiting when the service goes: destruction wakes the worker and joins.
    timers.schedule(now + 3600.0, [&] { cancelledRan = true; });
    // Taking the future after scheduling is fine even if the handler has already run, because the
    // promise keeps the value.
    auto result = fired.get_future();
    // The 30 s limit only bounds a failing run; normally the value arrives after about 20 ms.
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_NE(result.get(), std::this_thread::get_id());
    EXPECT_FALSE(cancelledRan.load());
}

}  // namespace
}  // namespace kadro
