// Host clocks: the manual clock moves only when told and never backwards; every clock
// reads safely from several threads.

#include "platform/host_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace kadro {
namespace {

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
    const Case cases[] = {
        {"advance by a negative span", [](ManualHostClock& c) { c.advance(-0.001); }},
        {"advance by NaN", [](ManualHostClock& c) { c.advance(std::nan("")); }},
        {"advance by infinity", [](ManualHostClock& c) { c.advance(inf); }},
        {"advanceTo the past", [](ManualHostClock& c) { c.advanceTo(4.999); }},
        {"advanceTo NaN", [](ManualHostClock& c) { c.advanceTo(std::nan("")); }},
        {"advanceTo infinity", [](ManualHostClock& c) { c.advanceTo(inf); }},
    };
    for (const auto& c : cases) {
        ManualHostClock clock(5.0);
        EXPECT_THROW(c.move(clock), std::invalid_argument) << c.name;
        EXPECT_EQ(clock.now(), 5.0) << c.name;
    }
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
    EXPECT_NEAR(clock.now(), 10.0, 1e-9);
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
        EXPECT_LE(last, a);
        EXPECT_LE(a, b);
        last = b;
    }
}

}  // namespace
}  // namespace kadro
