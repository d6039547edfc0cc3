// Host clocks: the manual clock moves only when told and never backwards; every clock
// reads safely from several threads.

#include "platform/host_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/main_queue.h"
#include "platform/timer_service.h"

namespace kadro {
namespace {

// The readings can be compared exactly because 10, 0.25, 10.25 and 12 have exact binary forms. A
// zero step and a move to the current time are accepted, so only a move strictly behind the clock
// counts as going back.
TEST(ManualHostClock, MovesOnlyWhenAdvanced) {
    ManualHostClock clock(10.0);
    EXPECT_EQ(clock.now(), 10.0);
    EXPECT_EQ(clock.now(), 10.0);
    clock.advance(0.25);
    EXPECT_EQ(clock.now(), 10.25);
    clock.advance(0.0);
    EXPECT_EQ(clock.now(), 10.25);
    clock.advanceTo(12.0);
    EXPECT_EQ(clock.now(), 12.0);
    clock.advanceTo(12.0);
    EXPECT_EQ(clock.now(), 12.0);
}

TEST(ManualHostClock, RefusesToGoBackOrToLeaveTheFiniteNumbers) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    struct Case {
        const char* name;
        void (*move)(ManualHostClock&);
    };
    // The lambdas must capture nothing, or they would not convert to the plain function pointer in
    // Case. A constexpr inf can be read without a capture; NaN is built again inside the lambdas
    // that need it.
    const Case cases[] = {
        {"advance by a negative span", [](ManualHostClock& c) { c.advance(-0.001); }},
        {"advance by NaN", [](ManualHostClock& c) { c.advance(std::nan("")); }},
        {"advance by infinity", [](ManualHostClock& c) { c.advance(inf); }},
        {"advanceTo the past", [](ManualHostClock& c) { c.advanceTo(4.999); }},
        {"advanceTo NaN", [](ManualHostClock& c) { c.advanceTo(std::nan("")); }},
        {"advanceTo infinity", [](ManualHostClock& c) { c.advanceTo(inf); }},
    };
    for (const auto& c : cases) {
        // A fresh clock at 5.0 puts 4.999 just in the past, and the second check shows that a
        // refused move left the reading alone.
        ManualHostClock clock(5.0);
        EXPECT_THROW(c.move(clock), std::invalid_argument) << c.name;
        EXPECT_EQ(clock.now(), 5.0) << c.name;
    }
    // The braces matter: ManualHostClock(nan) as a statement would declare a default-constructed
    // clock named nan, and nothing would throw.
    EXPECT_THROW(ManualHostClock{nan}, std::invalid_argument);
    EXPECT_THROW(ManualHostClock{-inf}, std::invalid_argument);
}

TEST(ManualHostClock, ReadersOnOtherThreadsNeverSeeTimeGoBack) {
    ManualHostClock clock;
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    std::thread reader([&] {
        double last = clock.now();
        while (!done) {
            const double t = clock.now();
            if (t < last) {
                backwards++;
            }
            last = t;
        }
    });
    for (int i = 0; i < 10000; ++i) {
        clock.advance(0.001);
    }
    done = true;
    reader.join();
    EXPECT_EQ(backwards.load(), 0);
    // Adding 0.001 ten thousand times accumulates rounding, hence the tolerance.
    EXPECT_NEAR(clock.now(), 10.0, 1e-9);
}

// Timers that hand their work to a main queue, as the beat-sync engine's do: what each
// closure read from the clock when the queue ran it.
struct QueuedTimers {
    std::shared_ptr<ManualHostClock> clock = std::make_shared<ManualHostClock>();
    MainQueue queue;
    std::vector<std::pair<std::string, double>> ran;
    // Declared last because it is built from clock, and so that it is destroyed before the queue
    // and the list its closures use.
    TimerService timers{clock, "test.queued"};

    // The clock is read when the queue runs the closure, not when the timer fires, so a clock that
    // moved on before draining would show up in ran. Both lambdas hold this, so the struct must
    // not move while timers are armed.
    TimerHandle arm(const std::string& name, double deadline, double interval = 0.0) {
        return timers.schedule(deadline, interval, 0.0, [this, name] {
            queue.async([this, name] { ran.emplace_back(name, clock->now()); });
        });
    }
};

TEST(ManualHostClock, AdvancingThroughRunsTheQueueAtEveryDeadline) {
    using Runs = std::vector<std::pair<std::string, double>>;
    struct Case {
        const char* title;
        double from;  // where the clock stands when the timers are armed
        double through;
        Runs expected;
        double endsAt;
    };
    // "every" starts at 1.0 and repeats each 1.0, so a target of 2.6 or 2.5 covers its runs at 1.0
    // and 2.0 but not the one at 3.0. In the last case "once", due at 0.5, is already late and
    // reads 0.75.
    const Case cases[] = {
        {"each closure at its own deadline, repeats included, then the target",
         0.0,
         2.6,
         {{"once", 0.5}, {"every", 1.0}, {"every", 2.0}, {"late", 2.5}},
         2.6},
        {"a deadline at the target runs",
         0.0,
         2.5,
         {{"once", 0.5}, {"every", 1.0}, {"every", 2.0}, {"late", 2.5}},
         2.5},
        {"nothing due yet moves the clock only", 0.0, 0.25, {}, 0.25},
        {"a target behind the clock runs what is due now and moves nothing",
         0.75,
         0.0,
         {{"once", 0.75}},
         0.75},
    };
    for (const Case& c : cases) {
        QueuedTimers t;
        // The clock moves before the timers are armed, so this step itself fires nothing.
        t.clock->advanceTo(c.from);
        t.arm("once", 0.5);
        t.arm("every", 1.0, 1.0);
        t.arm("late", 2.5);
        t.clock->advanceThrough(c.through, t.queue);
        EXPECT_EQ(t.ran, c.expected) << c.title;
        EXPECT_EQ(t.clock->now(), c.endsAt) << c.title;
        EXPECT_EQ(t.queue.pendingCount(), 0u) << c.title;
    }
}

TEST(ManualHostClock, AdvancingThroughRefusesATimeThatIsNotFinite) {
    QueuedTimers t;
    t.arm("once", 0.5);
    for (const double time : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(t.clock->advanceThrough(time, t.queue), std::invalid_argument) << time;
    }
    // Infinity lies beyond the 0.5 deadline, yet "once" must not run: the refusal has to come
    // before any work.
    EXPECT_EQ(t.clock->now(), 0.0);
    EXPECT_TRUE(t.ran.empty());
}

TEST(SteadyHostClock, IsMonotonicAndSharedAcrossInstances) {
    const auto& shared = SteadyHostClock::shared();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared.get(), SteadyHostClock::shared().get());
    SteadyHostClock other;
    double last = shared->now();
    for (int i = 0; i < 1000; ++i) {
        const double a = other.now();
        const double b = shared->now();
        // Readings from two instances interleave in order only if both count from the same origin.
        // Equal readings are allowed, since two calls can fall within one tick.
        EXPECT_LE(last, a);
        EXPECT_LE(a, b);
        last = b;
    }
}

}  // namespace
}  // namespace kadro
